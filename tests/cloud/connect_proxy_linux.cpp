/*
 * Runs a small CONNECT proxy with one accept thread and one thread per client. acceptLoop hands
 * each accepted socket to serve, which records the request head and then either refuses or relays
 * bytes between client and target. The recorded heads and the client threads are shared under mu_.
 * Each poll wakes after 50 ms, so a stop request is noticed even on idle sockets, and the
 * destructor depends on that to join its threads.
 */
#include "connect_proxy_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace cloudtest {

namespace {

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result where SIGPIPE would end the test process.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(int status) : status_(status) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_, 16);
  socklen_t len = sizeof a;
  // The port was bound as 0, so the kernel picked one; this reads it back for Port().
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once the socket listens and port_ is set.
  acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
}

ConnectProxy::~ConnectProxy() {
  acceptor_.request_stop();
  // Once the acceptor has ended, nothing adds to conns_ any more.
  acceptor_.join();
  std::vector<std::jthread> conns;
  {
    std::lock_guard lock(mu_);
    // Joined outside the lock, because serve takes mu_ to store its head and would deadlock with a
    // destructor holding it.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.request_stop();
  conns.clear();  // joins
  close(listen_);
}

std::vector<std::string> ConnectProxy::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ConnectProxy::acceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, fd](std::stop_token cst) { serve(fd, cst); });
  }
}

// One client: the CONNECT head, then bytes both ways until either side closes.
void ConnectProxy::serve(int fd, std::stop_token st) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }
  int up = -1;
  int port = 0;
  if (status_ == 200 && sscanf(head.c_str(), "CONNECT 127.0.0.1:%d HTTP/1.1", &port) == 1) {
    up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(up);
      up = -1;
    }
  }
  if (up < 0) {
    const std::string no = "HTTP/1.1 " + std::to_string(status_ == 200 ? 502 : status_) + " Refused\r\nContent-Length: 0\r\n\r\n";
    sendAll(fd, no.data(), no.size());
    close(fd);
    return;
  }
  // Counted before the reply, so a client that has read the 200 already finds its tunnel in
  // Tunnels().
  tunnels_++;
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool alive = sendAll(fd, ok, sizeof ok - 1);
  while (alive && !st.stop_requested()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && alive; ++i) {
      // Hang-ups and errors are read too: recv then gives 0 or -1, which ends the tunnel.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      alive = n > 0 && sendAll(p[1 - i].fd, buf, static_cast<size_t>(n));
    }
  }
  close(up);
  close(fd);
}

}  // namespace cloudtest
