// A tiny HTTP/1.1 server on a free loopback port for client tests: each connection carries
// one request; a handler sees the request and answers with raw bytes, or with nothing to drop
// the connection. Linux only (POSIX sockets).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// head is the request line and headers without the blank line that ends them; body is whatever
// came after that blank line.
struct RawRequest {
  std::string method, target, head, body;
  // The value of a header (name compared without regard to case), or empty.
  std::string Header(const std::string& name) const {
    // The search begins at the first line break, so the request line is not taken for a header.
    // When a name occurs twice, the first one wins.
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      const size_t colon = head.find(':', pos);
      const size_t eol = head.find("\r\n", pos);
      // A colon past the line's end belongs to a later header, so this line has none of its own
      // and is skipped.
      if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
      std::string key = head.substr(pos, colon - pos);
      if (strcasecmp(key.c_str(), name.c_str()) == 0) {
        // The last header has no CRLF behind it, because head stops before the blank line; its
        // value then runs to the end of head.
        std::string v = head.substr(colon + 1, (eol == std::string::npos ? head.size() : eol) - colon - 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        return v;
      }
    }
    return "";
  }
};

// A complete response with a Content-Length and "Connection: close".
inline std::string RawResponse(int status, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One thread accepts connections and serves them in turn, so a handler that blocks also holds up
// the next client. mu_ guards requests_ and is not held while the handler runs, so a handler may
// call Count() or Requests().
class RawHTTPServer {
 public:
  // The handler runs on the server's thread; an empty answer closes the connection unanswered.
  using Handler = std::function<std::string(const RawRequest&)>;

  explicit RawHTTPServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port in the zeroed address is 0, which lets the kernel choose a free one. If bind or
    // listen fails, no thread starts and Port() stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Set before the thread starts, so a handler can read the port without a lock.
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~RawHTTPServer() {
    // The thread is joined before the socket closes, because loop() polls that descriptor until it
    // ends.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return requests_.size();
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long a stop request goes unnoticed while no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::optional<RawRequest> req = readRequest(c, st);
      if (req) {
        {
          // Recorded before the handler runs: a client that has its answer will find its request
          // in Requests().
          std::lock_guard l(mu_);
          requests_.push_back(*req);
        }
        const std::string answer = handler_(*req);
        size_t done = 0;
        // send may take just part of a long answer, so the rest is sent again from done.
        // MSG_NOSIGNAL turns a client that hung up into an error here instead of a SIGPIPE that
        // would end the test process.
        while (done < answer.size()) {
          const ssize_t n = ::send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += size_t(n);
        }
      }
      ::close(c);
    }
  }

  static std::optional<RawRequest> readRequest(int c, std::stop_token st) {
    std::string data;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    while (!st.stop_requested()) {
      // With a 50-byte head and a Content-Length of 10, the request is complete at 50 + 4 + 10 =
      // 64 bytes.
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, size_t(n));
      // The search covers all the data so far, so a blank line split between two reads is still
      // found.
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        RawRequest tmp;
        tmp.head = data.substr(0, headEnd);
        const std::string cl = tmp.Header("Content-Length");
        want = cl.empty() ? 0 : std::stoul(cl);
      }
    }
    if (headEnd == std::string::npos) return std::nullopt;
    RawRequest r;
    r.head = data.substr(0, headEnd);
    r.body = data.substr(headEnd + 4);
    const size_t sp1 = r.head.find(' ');
    const size_t sp2 = r.head.find(' ', sp1 + 1);
    r.method = r.head.substr(0, sp1);
    r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    return r;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::jthread thread_;
};

}  // namespace testsupport
