#include "zorvik/control/server_websocket_session.h"

#include <unistd.h>

#include <deque>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "zorvik/config/errors.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/control/server_protocol.h"
#include "zorvik/control/server_state.h"
#include "zorvik/loop/asio.h"

namespace zorvik::control {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A send of the connection's own messages (hello, state, replies) failed.
class SendFailed : public std::runtime_error {
 public:
  SendFailed() : std::runtime_error("send failed") {}
};

bool is_dev_request(std::string_view kind) {
  for (auto k : DEV_REQUESTS) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace

RawConnection& RawConnection::operator=(RawConnection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    v6_ = o.v6_;
  }
  return *this;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

struct WebSocketSession::Impl {
  struct Outcome {
    loop::Event done;
    bool ok = false;
  };
  struct Item {
    bool ping = false;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<Outcome> outcome;
  };

  Impl(std::shared_ptr<ServerState> s, RawConnection conn, HttpRequest req)
      : state(std::move(s)),
        ws(tcp::socket(loop::executor(*loop::Loop::current()), conn.v6() ? tcp::v6() : tcp::v4(), conn.take())),
        request(std::move(req)) {}

  std::shared_ptr<ServerState> state;
  websocket::stream<beast::tcp_stream> ws;
  HttpRequest request;
  std::deque<Item> queue;
  loop::Event wake;
  loop::Event pong;
  bool writing = false;
  // Set once the writer has ended: later sends fail at once.
  bool failed = false;
  std::optional<loop::Task<void>> writer;
  std::optional<loop::Task<void>> keepalive;

  void fail_pending() {
    for (auto& item : queue) {
      if (item.outcome) item.outcome->done.set();
    }
    queue.clear();
  }

  // Drops the TCP connection: every operation in flight on it ends at once.
  void drop() {
    failed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

namespace {

loop::Task<void> accept_handshake(websocket::stream<beast::tcp_stream>& ws,
                                  const http::request<http::empty_body>& req) {
  co_await ws.async_accept(req, loop::use_task);
}

// One write in flight: the FIFO is written in order; a failed write ends the
// connection and fails everything still queued.
loop::Task<void> write_loop([[maybe_unused]] std::shared_ptr<WebSocketSession> keep, WebSocketSession::Impl& im) {
  bool cancelled = false;
  std::shared_ptr<WebSocketSession::Impl::Outcome> current;
  try {
    for (;;) {
      while (im.queue.empty()) {
        im.wake.clear();
        co_await im.wake.wait();
      }
      auto item = std::move(im.queue.front());
      im.queue.pop_front();
      current = item.outcome;
      im.writing = true;
      if (item.ping) {
        co_await im.ws.async_ping({}, loop::use_task);
      } else {
        im.ws.text(true);
        co_await im.ws.async_write(net::buffer(*item.text), loop::use_task);
      }
      im.writing = false;
      if (current) {
        current->ok = true;
        current->done.set();
      }
      current.reset();
    }
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  im.writing = false;
  if (current) current->done.set();
  im.fail_pending();
  im.drop();
  if (cancelled) throw loop::Cancelled();
}

// Pings every PING_INTERVAL_S; a ping whose pong has not come within
// PING_TIMEOUT_S drops the connection. Runs on the loop's timers, so a
// virtual clock sees it.
loop::Task<void> keepalive_loop([[maybe_unused]] std::shared_ptr<WebSocketSession> keep, WebSocketSession::Impl& im) {
  for (;;) {
    co_await loop::sleep(PING_INTERVAL_S);
    im.pong.clear();
    im.queue.push_back({true, nullptr, nullptr});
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

}  // namespace

WebSocketSession::WebSocketSession(std::shared_ptr<ServerState> state, RawConnection conn, HttpRequest request)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(conn), std::move(request))) {
  auto origins = impl_->request.values("Origin");
  if (!origins.empty()) origin_ = origins.front();
}

WebSocketSession::~WebSocketSession() = default;

std::size_t WebSocketSession::backlog() const { return impl_->queue.size() + (impl_->writing ? 1 : 0); }

loop::Task<bool> WebSocketSession::send(std::shared_ptr<const std::string> text) {
  if (impl_->failed) co_return false;
  auto outcome = std::make_shared<Impl::Outcome>();
  impl_->queue.push_back({false, std::move(text), outcome});
  impl_->wake.set();
  co_await outcome->done.wait();
  co_return outcome->ok;
}

loop::Task<void> WebSocketSession::run() {
  auto self = shared_from_this();
  Impl& im = *impl_;
  auto state = im.state;
  auto log = server_log();

  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(im.request.target);
  req.version(im.request.version);
  for (const auto& [name, value] : im.request.headers) req.insert(name, value);

  im.ws.read_message_max(MESSAGE_MAX_BYTES);
  // Beast's own timer guards only the opening and closing handshakes; the
  // keep-alive is ours, on the loop.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(static_cast<int>(HEADER_DEADLINE_S));
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  im.ws.set_option(limits);
  im.ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  im.ws.control_callback([&im](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) im.pong.set();
  });

  bool cancelled = false;
  bool accepted = false;
  try {
    auto handshake = accept_handshake(im.ws, req);
    co_await std::move(handshake);
    accepted = true;
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
    // A failed opening handshake is the page's problem; Beast has answered it.
  }
  if (!accepted) {
    im.drop();
    if (cancelled) throw loop::Cancelled();
    co_return;
  }

  im.writer = loop::spawn("zorvik-control-write", write_loop(self, im));
  im.keepalive = loop::spawn("zorvik-control-ping", keepalive_loop(self, im));
  state->add_client(self);
  log->info("control client connected (origin {})", origin_ ? *origin_ : std::string("none"));
  if (origin_ && (*origin_ == "file://" || *origin_ == "null")) state->panel_seen.set();

  Controller& controller = state->controller;
  try {
    auto hello = std::make_shared<const std::string>(_encode("hello", _hello(controller, state->hotkeys)));
    const bool hello_sent = co_await send(hello);
    if (!hello_sent) throw SendFailed();
    auto first_state = std::make_shared<const std::string>(_encode("state", controller.state.to_dict()));
    const bool state_sent = co_await send(first_state);
    if (!state_sent) throw SendFailed();

    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      co_await im.ws.async_read(buf, loop::use_task);
      auto msg = decode_frame(beast::buffers_to_string(buf.data()), im.ws.got_binary());
      if (!msg || !msg->is_object()) continue;
      auto type_it = msg->find("type");
      const std::string kind = (type_it != msg->end() && type_it->is_string()) ? type_it->get<std::string>() : "";
      if (kind == "devices") {
        auto text = std::make_shared<const std::string>(_encode("devices", device_catalog()));
        const bool sent = co_await send(text);
        if (!sent) throw SendFailed();
      } else if (is_dev_request(kind)) {
        if (controller.cfg.consumer()) {
          auto payload = _error_payload(config::InvalidValue(kind + ": not available in this edition"), "not_available");
          auto text = std::make_shared<const std::string>(_encode("log", payload));
          const bool sent = co_await send(text);
          if (!sent) throw SendFailed();
        } else {
          state->_spawn("zorvik-control-voice", ServerState::_voice_request(state, self, kind, std::move(*msg)));
        }
      } else if (kind == "account") {
        state->_spawn("zorvik-control-account", ServerState::_command(state, self, std::move(*msg)));
      } else {
        auto command = ServerState::_command(state, self, std::move(*msg));
        co_await std::move(command);
      }
    }
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (const boost::system::system_error& e) {
    const auto code = im.ws.reason().code;
    const bool normal = e.code() == websocket::error::closed &&
                        (code == websocket::close_code::normal || code == websocket::close_code::going_away ||
                         code == websocket::close_code::none);
    if (!normal) log_current_exception(*log, LogLevel::DEBUG, "istemci koptu");
  } catch (...) {
    log_current_exception(*log, LogLevel::DEBUG, "istemci koptu");
  }

  state->remove_client(this);
  im.failed = true;
  im.fail_pending();
  im.writer->cancel();
  im.keepalive->cancel();
  co_await internal::settle(*im.writer);
  co_await internal::settle(*im.keepalive);
  im.drop();
  if (cancelled) throw loop::Cancelled();
}

}  // namespace zorvik::control
