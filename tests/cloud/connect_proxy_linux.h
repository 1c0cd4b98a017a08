// A tiny HTTP CONNECT proxy on a free loopback port for tests: it tunnels to 127.0.0.1 only,
// counts the tunnels and keeps each request's head. Linux only (POSIX sockets).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudtest {

class ConnectProxy {
 public:
  // status: what every CONNECT is answered with (200 tunnels; anything else refuses).
  explicit ConnectProxy(int status = 200);
  ~ConnectProxy();
  int Port() const { return port_; }
  int Tunnels() const { return tunnels_; }
  std::vector<std::string> Requests();

 private:
  void acceptLoop(std::stop_token st);
  void serve(int fd, std::stop_token st);

  int status_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> tunnels_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::jthread> conns_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace cloudtest
