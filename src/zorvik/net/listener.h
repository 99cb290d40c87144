#pragma once
// A listening TCP socket whose connections are awaited on the loop: the
// accepting half for the WebSocket servers' test peers, whose listening
// socket is made (and its port known) before their loop thread runs.
#include <memory>

#include "zorvik/loop/loop.h"

namespace zorvik::net {

class Listener {
 public:
  // Takes over `fd`, a socket already bound and listening, for the loop
  // running on this thread.
  static std::unique_ptr<Listener> adopt(int fd, bool v6);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection's socket (the caller owns it), or -1 once the
  // listener has failed or been closed.
  loop::Task<int> accept();
  void close();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::net
