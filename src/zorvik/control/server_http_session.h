#pragma once
// One TCP connection of the control server: one request, read within
// HEADER_DEADLINE_S, passed through the gate, then answered (a refusal or a
// panel file, with "Connection: close") or upgraded to a WebSocket session
// on the request already read.
#include <memory>

#include "zorvik/control/server_websocket_session.h"
#include "zorvik/loop/loop.h"

namespace zorvik::control {

class ServerHub;

class HttpSession {
 public:
  HttpSession(std::shared_ptr<ServerHub> hub, RawConnection conn);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  loop::Task<void> run();

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace zorvik::control
