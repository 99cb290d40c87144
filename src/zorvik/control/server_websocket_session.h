#pragma once
// One panel page's WebSocket connection: the opening handshake on the
// request the HTTP session already read, then the hello, the state and the
// page's messages until it goes.
//
// Writes go out one at a time from a FIFO, so a page that stops reading
// holds up only its own queue. That queue is bound by time (the keep-alive
// ping closes such a page within PING_INTERVAL_S + PING_TIMEOUT_S) and by
// bytes: a newer whole state takes the place of one still waiting, and a
// page with more than OUTBOX_MAX_BYTES waiting is closed. One reader
// always reads, so pongs and close frames are seen while a command runs; the
// messages it reads wait, at most INBOX_MAX of them, for the one handler
// that answers them in order. The socket machinery lives in the source file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/control/server_gate.h"
#include "zorvik/loop/loop.h"

namespace zorvik::control {

class ServerHub;

// An accepted TCP connection handed from one role to the next by its
// descriptor; closed on destruction unless taken.
class RawConnection {
 public:
  RawConnection() = default;
  RawConnection(int fd, bool v6) : _fd(fd), _v6(v6) {}
  RawConnection(RawConnection&& o) noexcept : _fd(std::exchange(o._fd, -1)), _v6(o._v6) {}
  RawConnection& operator=(RawConnection&& o) noexcept;
  ~RawConnection();
  int take() { return std::exchange(_fd, -1); }
  bool v6() const { return _v6; }

 private:
  int _fd = -1;
  bool _v6 = false;
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  // `buffered`: bytes the page sent right after its upgrade request, read
  // with it; they are the page's first frames.
  WebSocketSession(std::shared_ptr<ServerHub> hub, RawConnection conn, HttpRequest request,
                   std::string buffered = {});
  ~WebSocketSession();
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  // The connection's life: handshake, greeting, the receive loop; ends when
  // the page goes, a send fails or the task is cancelled, always leaving
  // the client set and closing the socket.
  loop::Task<void> run();

  // Queues `text` as one text message at the call (so messages go out in
  // the order of the calls), and the task waits until it is written: true
  // when it was, or when a newer message of the same `whole` kind (a string
  // of static storage, "state" or "level") took its place while it waited;
  // false when the connection failed or closed first, or the page is so far
  // behind that it is closed now.
  loop::Task<bool> send(std::shared_ptr<const std::string> text, std::string_view whole = {});

  // The Origin of the opening handshake, if it had one.
  const std::optional<std::string>& origin() const { return _origin; }

  // Writes queued and not yet written (the one in flight included).
  std::size_t backlog() const;
  // Bytes of the writes queued and not yet begun.
  std::size_t queued_bytes() const;
  // Messages read and not yet handled.
  std::size_t inbox() const;

  // Queues a close frame with `code` behind the writes already queued;
  // later sends fail. The connection ends once the page has answered it.
  void begin_close(int code);
  // Set when the connection's reader has ended (the page closed or went).
  loop::Event& read_ended();

  // The socket side, private to the source file.
  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
  std::optional<std::string> _origin;
};

}  // namespace zorvik::control
