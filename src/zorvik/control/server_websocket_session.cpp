#include "zorvik/control/server_websocket_session.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/control/server_hub.h"
#include "zorvik/control/server_messages.h"
#include "zorvik/control/server_protocol.h"
#include "zorvik/net/websocket.h"

namespace zorvik::control {
namespace {

// A send of the connection's own messages (hello, state, replies) failed.
class SendFailed : public std::runtime_error {
 public:
  SendFailed() : std::runtime_error("send failed") {}
};

}  // namespace

RawConnection& RawConnection::operator=(RawConnection&& o) noexcept {
  if (this != &o) {
    if (_fd >= 0) ::close(_fd);
    _fd = std::exchange(o._fd, -1);
    _v6 = o._v6;
  }
  return *this;
}

RawConnection::~RawConnection() {
  if (_fd >= 0) ::close(_fd);
}

struct WebSocketSession::Impl {
  struct Outcome {
    loop::Event done;
    bool ok = false;
  };
  enum class Kind { text, ping, close };
  struct Item {
    Kind kind = Kind::text;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<Outcome> outcome;
    int close_code = 0;
    // The kind of whole message this is ("state", "level"), if it is one:
    // a newer one of the same kind makes it needless.
    std::string_view whole;
  };

  Impl(std::shared_ptr<ServerHub> s, RawConnection conn, HttpRequest req, std::string early)
      : hub(std::move(s)), request(std::move(req)), buffered(std::move(early)) {
    const bool v6 = conn.v6();
    ws = net::WebSocket::server(conn.take(), v6);
  }

  std::shared_ptr<ServerHub> hub;
  std::unique_ptr<net::WebSocket> ws;
  HttpRequest request;
  // Bytes the page sent after its upgrade request, read with it.
  std::string buffered;
  std::deque<Item> queue;
  // Bytes of the texts in `queue` (the one being written is not in it).
  std::size_t queued_bytes = 0;
  loop::Event wake;
  loop::Event pong;
  bool writing = false;
  // Set once the writer has ended or a close frame is queued: later sends
  // fail at once.
  bool failed = false;
  bool closing = false;
  std::deque<WaitingMessage> inbox;
  loop::Event inbox_wake;
  // Set when the reader has ended: the page closed, went or was dropped.
  loop::Event read_ended;
  std::optional<loop::Task<void>> writer;
  std::optional<loop::Task<void>> keepalive;
  std::optional<loop::Task<void>> reader;

  void fail_pending() {
    for (auto& item : queue) {
      if (item.outcome) item.outcome->done.set();
    }
    queue.clear();
    queued_bytes = 0;
  }

  // Queues a close frame behind what is already queued; nothing is sent
  // after it.
  void begin_close(int code) {
    if (closing || failed) return;
    closing = true;
    queue.push_back({Kind::close, nullptr, nullptr, code, {}});
    wake.set();
  }

  // Drops the TCP connection: every operation in flight on it ends at once.
  void drop() {
    failed = true;
    ws->drop();
  }
};

namespace {

// One write in flight: the FIFO is written in order; a failed write ends the
// connection and fails everything still queued. A close frame is the last
// thing written; the reader then sees the page's answer to it.
loop::Task<void> write_loop([[maybe_unused]] std::shared_ptr<WebSocketSession> keep, WebSocketSession::Impl& im) {
  using Kind = WebSocketSession::Impl::Kind;
  bool cancelled = false;
  bool closed = false;
  std::shared_ptr<WebSocketSession::Impl::Outcome> current;
  try {
    for (;;) {
      while (im.queue.empty()) {
        im.wake.clear();
        co_await im.wake.wait();
      }
      auto item = std::move(im.queue.front());
      im.queue.pop_front();
      if (item.text) im.queued_bytes -= item.text->size();
      current = item.outcome;
      im.writing = true;
      net::ErrorCode ec;
      if (item.kind == Kind::ping) {
        ec = co_await im.ws->ping();
      } else if (item.kind == Kind::close) {
        ec = co_await im.ws->close(item.close_code);
        closed = !ec;
      } else {
        ec = co_await im.ws->write(*item.text);
      }
      if (ec) throw SendFailed();
      im.writing = false;
      if (current) {
        current->ok = true;
        current->done.set();
      }
      current.reset();
      if (closed) break;
    }
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  im.writing = false;
  im.failed = true;
  if (current) current->done.set();
  im.fail_pending();
  // After a clean closing handshake the socket is left to the reader,
  // which has seen the page's close frame by now.
  if (!closed) im.drop();
  if (cancelled) throw loop::Cancelled();
}

// Pings every `interval_s` (the hub's, PING_INTERVAL_S); a ping whose pong
// has not come within PING_TIMEOUT_S drops the connection. Runs on the
// loop's timers, so a virtual clock sees it.
loop::Task<void> keepalive_loop([[maybe_unused]] std::shared_ptr<WebSocketSession> keep, WebSocketSession::Impl& im,
                                double interval_s) {
  for (;;) {
    co_await loop::sleep(interval_s);
    if (im.closing) co_return;
    im.pong.clear();
    im.queue.push_back({WebSocketSession::Impl::Kind::ping, nullptr, nullptr, 0, {}});
    im.wake.set();
    const bool answered = co_await im.pong.wait_for(PING_TIMEOUT_S);
    if (!answered) {
      server_log()->debug("no answer to the keep-alive ping; closing the connection");
      im.fail_pending();
      im.drop();
      co_return;
    }
  }
}

// The connection's one reader: always reading, so pongs and close frames
// are seen while a command runs. Messages wait in the inbox for the
// handler; a page that gets INBOX_MAX messages ahead of it is closed with
// 1008, and what it sends after that is not read as commands.
loop::Task<void> read_loop([[maybe_unused]] std::shared_ptr<WebSocketSession> keep, WebSocketSession::Impl& im) {
  auto log = server_log();
  bool cancelled = false;
  try {
    for (;;) {
      std::string_view frame;
      const net::ErrorCode ec = co_await im.ws->read(frame);
      if (ec) {
        const int code = im.ws->reason().code;
        const bool normal = net::WebSocket::is_closed(ec) && (code == 1000 || code == 1001 || code == 1005);
        if (!normal && !im.closing) log->debug("istemci koptu\n{}", ec.message());
        break;
      }
      if (im.closing) continue;
      // A frame that is no JSON object gets no answer: it takes no place.
      auto waiting = classify_message(frame, im.ws->last_was_binary(), im.hub->controller().cfg.consumer());
      if (!waiting) continue;
      if (supersede_waiting(im.inbox, *waiting)) continue;
      if (im.inbox.size() >= INBOX_MAX) {
        log->warn("a page sent more than {} messages ahead of their answers; closing it", INBOX_MAX);
        im.begin_close(1008);
        continue;
      }
      im.inbox.push_back(std::move(*waiting));
      im.inbox_wake.set();
    }
  } catch (const loop::Cancelled&) {
    cancelled = true;
  }
  im.read_ended.set();
  im.inbox_wake.set();
  if (cancelled) throw loop::Cancelled();
}

}  // namespace

WebSocketSession::WebSocketSession(std::shared_ptr<ServerHub> hub, RawConnection conn, HttpRequest request,
                                   std::string buffered)
    : _impl(std::make_unique<Impl>(std::move(hub), std::move(conn), std::move(request), std::move(buffered))) {
  auto origins = _impl->request.values("Origin");
  if (!origins.empty()) _origin = origins.front();
}

WebSocketSession::~WebSocketSession() = default;

std::size_t WebSocketSession::backlog() const { return _impl->queue.size() + (_impl->writing ? 1 : 0); }

std::size_t WebSocketSession::inbox() const { return _impl->inbox.size(); }

std::size_t WebSocketSession::queued_bytes() const { return _impl->queued_bytes; }

namespace {

loop::Task<bool> written(std::shared_ptr<WebSocketSession::Impl::Outcome> outcome) {
  if (!outcome) co_return false;
  co_await outcome->done.wait();
  co_return outcome->ok;
}

}  // namespace

loop::Task<bool> WebSocketSession::send(std::shared_ptr<const std::string> text, std::string_view whole) {
  // Queued at the call, not when the returned task first runs: messages
  // reach the page in the order they were made, a broadcast state before
  // the refusal of a later command.
  Impl& im = *_impl;
  if (im.failed || im.closing) return written(nullptr);
  if (!whole.empty()) {
    // The waiting one would be read and at once replaced by this one: it is
    // as good as delivered.
    auto old = std::find_if(im.queue.begin(), im.queue.end(), [&](const Impl::Item& item) {
      return item.kind == Impl::Kind::text && item.whole == whole;
    });
    if (old != im.queue.end()) {
      im.queued_bytes -= old->text->size();
      if (old->outcome) {
        old->outcome->ok = true;
        old->outcome->done.set();
      }
      im.queue.erase(old);
    }
  }
  const std::size_t size = text->size();
  if (!im.queue.empty() && im.queued_bytes + size > OUTBOX_MAX_BYTES) {
    // Only a page that stopped reading gets this far behind: its socket is
    // full and the messages that would follow are no whole state.
    server_log()->warn("a page left {} bytes of messages unread; closing it", im.queued_bytes + size);
    im.fail_pending();
    im.drop();
    return written(nullptr);
  }
  auto outcome = std::make_shared<Impl::Outcome>();
  im.queued_bytes += size;
  im.queue.push_back({Impl::Kind::text, std::move(text), outcome, 0, whole});
  im.wake.set();
  return written(std::move(outcome));
}

void WebSocketSession::begin_close(int code) { _impl->begin_close(code); }

loop::Event& WebSocketSession::read_ended() { return _impl->read_ended; }

loop::Task<void> WebSocketSession::run() {
  auto self = shared_from_this();
  Impl& im = *_impl;
  auto hub = im.hub;
  auto log = server_log();

  net::Request req;
  req.method = "GET";
  req.target = im.request.target;
  req.version = static_cast<int>(im.request.version);
  req.headers = im.request.headers;

  im.ws->set_read_message_max(MESSAGE_MAX_BYTES);
  im.ws->on_control([&im](net::WebSocket::Control kind) {
    if (kind == net::WebSocket::Control::pong) im.pong.set();
  });
  // Beast's own timer guards only the opening and closing handshakes; the
  // keep-alive is ours, on the loop.
  net::WebSocket::ServerOptions options;
  options.handshake_timeout_s = HEADER_DEADLINE_S;
  options.buffered = std::move(im.buffered);

  // A failed opening handshake is the page's problem; it has been answered.
  bool cancelled = false;
  net::ErrorCode accept_ec;
  try {
    accept_ec = co_await im.ws->accept(req, options);
  } catch (const loop::Cancelled&) {
    cancelled = true;
  }
  if (cancelled || accept_ec) {
    if (accept_ec) log->debug("WebSocket handshake failed: {}", accept_ec.message());
    im.drop();
    if (cancelled) throw loop::Cancelled();
    co_return;
  }

  im.writer = loop::spawn("zorvik-control-write", write_loop(self, im));
  im.keepalive = loop::spawn("zorvik-control-ping", keepalive_loop(self, im, hub->ping_interval_s()));
  hub->join(self);
  log->info("control client connected (origin {})", _origin ? *_origin : std::string("none"));
  if (_origin && (*_origin == "file://" || *_origin == "null")) hub->panel_seen().set();

  Controller& controller = hub->controller();
  try {
    nlohmann::ordered_json devices = co_await device_catalog_off_loop();
    auto hello =
        std::make_shared<const std::string>(_encode("hello", _hello(controller, hub->hotkeys(), std::move(devices))));
    const bool hello_sent = co_await send(hello);
    if (!hello_sent) throw SendFailed();
    auto first_state = std::make_shared<const std::string>(_encode("state", controller.state.to_dict()));
    const bool state_sent = co_await send(first_state, "state");
    if (!state_sent) throw SendFailed();
    // A page that comes while the settings cannot be written hears it now,
    // not only at the next stretch: its changes would not outlast a quit.
    if (const std::optional<state::Event> notice = controller.settings_notice()) {
      nlohmann::ordered_json payload = nlohmann::ordered_json::object();
      for (auto it = notice->begin(); it != notice->end(); ++it) {
        if (it.key() != "type") payload[it.key()] = it.value();
      }
      auto told = std::make_shared<const std::string>(_encode("log", payload));
      const bool notice_sent = co_await send(told);
      if (!notice_sent) throw SendFailed();
    }
    // The reader starts after the greeting, so a page's first answer never
    // overtakes the hello.
    im.reader = loop::spawn("zorvik-control-read", read_loop(self, im));

    for (;;) {
      while (im.inbox.empty() && !im.read_ended.is_set()) {
        im.inbox_wake.clear();
        co_await im.inbox_wake.wait();
      }
      // What the page sent before it went is still handled; a page being
      // closed gets nothing more.
      if (im.inbox.empty() || im.closing) break;
      auto waiting = std::move(im.inbox.front());
      im.inbox.pop_front();
      auto handled = handle_message(hub, self, std::move(waiting.msg));
      const bool answered = co_await std::move(handled);
      if (!answered) throw SendFailed();
    }
    // A page that is being closed answers the close frame, which ends the
    // reader; stop bounds the wait.
    co_await im.read_ended.wait();
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
    log_current_exception(*log, LogLevel::DEBUG, "istemci koptu");
  }

  hub->leave(this);
  im.failed = true;
  im.fail_pending();
  im.writer->cancel();
  im.keepalive->cancel();
  if (im.reader) im.reader->cancel();
  co_await internal::settle(*im.writer);
  co_await internal::settle(*im.keepalive);
  if (im.reader) co_await internal::settle(*im.reader);
  im.drop();
  if (cancelled) throw loop::Cancelled();
}

}  // namespace zorvik::control
