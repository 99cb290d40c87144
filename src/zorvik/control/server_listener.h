#pragma once
// The listening sockets of the control server and their accept loops: each
// accepted connection becomes an HTTP session of its own.
#include <memory>
#include <string>

#include "zorvik/loop/loop.h"

namespace zorvik::control {

class ServerHub;

class ServerListener {
 public:
  // Binds and listens on `host` (a loopback name) and `port` (0: the system
  // picks one); "localhost" gets 127.0.0.1 and, where IPv6 exists, ::1 on
  // the same port. Throws std::system_error with the system's errno.
  ServerListener(std::shared_ptr<ServerHub> hub, const std::string& host, int port);
  ~ServerListener();
  ServerListener(const ServerListener&) = delete;
  ServerListener& operator=(const ServerListener&) = delete;

  // The local port of the first listening socket.
  int port() const;
  // Starts the accept loops.
  void start();
  // Stops accepting and waits until the accept loops have ended.
  loop::Task<void> close();

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace zorvik::control
