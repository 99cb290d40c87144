/*
 * Runs one WebSocket connection as coroutines over Beast, from the opening handshake to the close,
 * with a switchable layer between Beast and the transport. A client calls `handshake`; a server
 * gets its request from `read_request` or `set_request`, which both fill `request_`, and then
 * calls `accept` or `refuse`. Messages then pass through Beast and the gate to the socket.
 * `send_close` goes round Beast: it waits for Beast's writes, seals the gate and writes on the
 * layer below, so reading can go on. The object must stay where it was built, because the control
 * callback holds its address.
 */
#pragma once
// StreamOf<Ws>: WebSocket::Impl over one Beast WebSocket stream type (see
// websocket_stream.h). Included only by the transports' own files.
#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "zorvik/loop/asio.h"
#include "zorvik/net/websocket_stream.h"

namespace zorvik::net {

namespace stream_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Makes an awaited operation yield a tuple that starts with its error code instead of throwing,
// hence the `auto [ec, n]` below.
inline constexpr auto nothrow = asio::as_tuple(loop::use_task);
inline constexpr std::size_t DEFAULT_MESSAGE_MAX = 16 * 1024 * 1024;
inline constexpr std::size_t REQUEST_HEAD_MAX = 16 * 1024;

// Zero or less means no handshake limit, while 2.5 becomes 2500 ms in the steady clock's ticks.
// Beast does not end an open connection for silence in either case.
inline websocket::stream_base::timeout timeouts(double handshake_s) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake_s > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(handshake_s))
                                        : websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

// The transport under Beast's WebSocket stream: everything passes through
// until `seal`, after which what Beast writes is reported written and goes
// nowhere. Beast's own close operation discards every message until the
// peer's close frame; a close that must go on reading writes its close
// frame itself (StreamOf::send_close) and seals, so that Beast's reads go on
// delivering messages, and its answer to the peer's close frame (and any
// pong) never follows ours onto the wire.
template <class Next>
class Gate {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit Gate(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // There is no way back, and a write already handed to the next layer still runs to its end,
  // which is why `send_close` waits first.
  void seal() noexcept { sealed_ = true; }
  bool sealed() const noexcept { return sealed_; }
  // Writes of Beast's in flight on the next layer.
  int writing() const noexcept { return writing_; }
  // Until no write of Beast's is in flight.
  loop::Task<void> writes_done() {
    // Checked again after each wake-up, since Beast can start another write before this coroutine
    // runs. The event is cleared first because it may still be set from an earlier write.
    while (writing_ > 0) {
      idle_.clear();
      co_await idle_.wait();
    }
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // Executor and cancellation slot are taken before the handler is moved into the lambda
          // below, which carries neither by itself. Without binding them again, completions could
          // run elsewhere and a cancel would not reach the write.
          auto ex = asio::get_associated_executor(handler, get_executor());
          if (sealed_) {
            // Reports every byte as written, so Beast regards its frame as sent. It is posted
            // because a handler must not run inside the call that started the operation.
            asio::post(ex, asio::append(std::move(handler), beast::error_code{}, asio::buffer_size(b)));
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          ++writing_;
          next_.async_write_some(
              b, asio::bind_cancellation_slot(
                     slot, asio::bind_executor(ex, [this, h = std::move(handler)](beast::error_code ec,
                                                                                  std::size_t n) mutable {
                       // Counted down before the handler runs, as the handler may start the next
                       // write at once and count up again.
                       if (--writing_ == 0) idle_.set();
                       std::move(h)(ec, n);
                     })));
        },
        token, buffers);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    if (sealed_) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    return next_.write_some(buffers, ec);
  }

 private:
  Next next_;
  bool sealed_ = false;
  int writing_ = 0;
  loop::Event idle_;
};

// Beast finds this overload and the asynchronous one through the gate's namespace when it ends a
// connection. They go straight to the next layer, so a TLS shutdown or socket close takes place
// even when sealed.
template <class Next>
void teardown(beast::role_type role, Gate<Next>& gate, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, gate.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Gate<Next>& gate, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

// One connection over the Beast WebSocket stream `Ws`. `keep` holds what the
// stream refers to (the TLS context) and is released after it.
template <class Ws>
class StreamOf : public WebSocket::Impl {
 public:
  template <class... Args>
  explicit StreamOf(std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(DEFAULT_MESSAGE_MAX);
    // `control` is looked up when a frame arrives, so it may be set after construction; while it
    // is empty, control frames go unreported.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (!control) return;
      control(kind == websocket::frame_type::ping   ? WebSocket::Control::ping
              : kind == websocket::frame_type::pong ? WebSocket::Control::pong
                                                    : WebSocket::Control::close);
    });
  }

  Ws& ws() { return ws_; }

  loop::Task<Handshake> handshake(const std::string& host, const std::string& target,
                                  const Headers& headers) override {
    beast::get_lowest_layer(ws_).expires_never();
    auto decorate = [headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    };
    ws_.set_option(timeouts(0));
    ws_.set_option(websocket::stream_base::decorator(decorate));
    websocket::response_type res;
    Handshake out;
    client_ = true;
    auto [ec] = co_await ws_.async_handshake(res, host, target, nothrow);
    out.ec = ec;
    // A server that answers 403 gives `ec` set, `declined` true and `status` 403. Other failures
    // leave `status` at 0.
    if (ec == websocket::error::upgrade_declined) {
      out.declined = true;
      out.status = static_cast<int>(res.result_int());
    }
    co_return out;
  }

  loop::Task<ErrorCode> read_request(Request& out) override {
    http::request_parser<http::empty_body> parser;
    // A longer head ends the read with an error, and so does a request with a body, which
    // empty_body does not accept.
    parser.header_limit(static_cast<std::uint32_t>(REQUEST_HEAD_MAX));
    auto [ec, n] = co_await http::async_read(ws_.next_layer(), head_, parser, nothrow);
    if (ec) co_return ec;
    request_.emplace(parser.release());
    const auto& req = *request_;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.version = static_cast<int>(req.version());
    out.headers.clear();
    for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_return ErrorCode{};
  }

  loop::Task<ErrorCode> refuse(int status, std::string body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), request_ ? request_->version() : 11};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(ws_.next_layer(), res, nothrow);
    // The socket is closed whether or not the answer went out; `ec` tells which.
    drop();
    co_return ec;
  }

  loop::Task<ErrorCode> accept(WebSocket::ServerOptions o) override {
    if (!request_) co_return make_error_code(boost::system::errc::invalid_argument);
    ws_.set_option(timeouts(o.handshake_timeout_s));
    if (o.omit_server_header) {
      ws_.set_option(
          websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
    }
    if (o.buffered.empty()) {
      auto [ec] = co_await ws_.async_accept(*request_, nothrow);
      co_return ec;
    }
    // Beast takes early bytes only together with the request they follow,
    // into its small read buffer: the request goes again with just the
    // fields the handshake reads.
    std::string raw = handshake_head(*request_) + o.buffered;
    // `raw` lives in the coroutine's frame, so the buffer stays valid during the handshake.
    auto [ec] = co_await ws_.async_accept(asio::buffer(raw), nothrow);
    co_return ec;
  }

  // Writes the request head as text again. Fields outside KEPT, such as a long Cookie, are
  // dropped, and the blank line at the end separates the head from the early bytes.
  static std::string handshake_head(const http::request<http::empty_body>& req) {
    static constexpr http::field KEPT[] = {
        http::field::host, http::field::upgrade, http::field::connection, http::field::origin,
        http::field::sec_websocket_key, http::field::sec_websocket_version, http::field::sec_websocket_protocol,
        http::field::sec_websocket_extensions};
    std::string out = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/1.1\r\n";
    for (const auto& f : req) {
      for (auto kept : KEPT) {
        if (f.name() == kept) {
          out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
          break;
        }
      }
    }
    return out + "\r\n";
  }

  void set_request(const Request& request) override {
    http::request<http::empty_body> req;
    req.method_string(request.method.empty() ? std::string_view("GET") : std::string_view(request.method));
    req.target(request.target);
    req.version(static_cast<unsigned>(request.version));
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    request_.emplace(std::move(req));
  }

  void set_read_message_max(std::size_t bytes) override { ws_.read_message_max(bytes); }

  // The view points into `buffer_` and holds only until the next `read` clears it. An empty view
  // with no error is a real, empty message.
  loop::Task<ErrorCode> read(std::string_view& message) override {
    buffer_.clear();
    message = {};
    auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
    if (!ec) {
      auto data = buffer_.cdata();
      message = std::string_view(static_cast<const char*>(data.data()), data.size());
    }
    co_return ec;
  }

  bool last_was_binary() const override { return ws_.got_binary(); }

  loop::Task<ErrorCode> write(std::string_view data, bool binary) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), nothrow);
    co_return ec;
  }

  loop::Task<ErrorCode> ping() override {
    auto [ec] = co_await ws_.async_ping(websocket::ping_data{}, nothrow);
    co_return ec;
  }

  loop::Task<ErrorCode> close(int code, std::string reason) override {
    websocket::close_reason cr;
    if (code != 0) cr = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_.async_close(cr, nothrow);
    co_return ec;
  }

  loop::Task<ErrorCode> send_close(int code, std::string reason) override {
    auto& gate = ws_.next_layer();
    if (gate.sealed() || !ws_.is_open()) co_return make_error_code(boost::system::errc::not_connected);
    // The frame must not land inside one of Beast's: its writes end first,
    // and none after ours goes out.
    co_await gate.writes_done();
    // The connection may have ended during the wait. From here to `seal` nothing suspends, so no
    // new write of Beast's slips in between.
    if (!ws_.is_open()) co_return make_error_code(boost::system::errc::not_connected);
    gate.seal();
    const std::string frame = close_frame(code, reason);
    // Written to the layer below, because the gate would now swallow it. Beast is not told and
    // still counts the connection as open.
    auto [ec, n] = co_await asio::async_write(gate.next_layer(), asio::buffer(frame), nothrow);
    co_return ec;
  }

  // A close frame as this side sends it: masked from a client.
  std::string close_frame(int code, const std::string& reason) const {
    // The code goes first in network order, 1000 as 0x03 0xe8, which leaves 123 bytes for the
    // reason. If a two-byte character sits at 122 and 123, reason[123] is a continuation byte and
    // the cut moves back to 122.
    std::string payload;
    if (code != 0) {
      payload.push_back(static_cast<char>((code >> 8) & 0xff));
      payload.push_back(static_cast<char>(code & 0xff));
      // A control frame carries at most 125 bytes; a longer reason is cut
      // where no UTF-8 sequence is split.
      std::size_t keep = std::min<std::size_t>(reason.size(), 123);
      while (keep > 0 && keep < reason.size() && (static_cast<unsigned char>(reason[keep]) & 0xc0) == 0x80) --keep;
      payload.append(reason, 0, keep);
    }
    std::string out;
    out.push_back(static_cast<char>(0x88));  // FIN, close
    // At most 125, the length fits the low seven bits; the top bit announces the mask key. Code
    // 1000 without a reason gives 0x02 from a server, 0x82 from a client.
    out.push_back(static_cast<char>((client_ ? 0x80 : 0) | payload.size()));
    if (client_) {
      std::random_device rd;
      std::array<char, 4> key{};
      for (auto& k : key) k = static_cast<char>(rd() & 0xff);
      out.append(key.data(), key.size());
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return out + payload;
  }

  // Counts what waits in the system's socket buffer, not what Beast has already taken out. Over
  // TLS these are encrypted bytes.
  std::size_t unread_bytes() override {
    boost::system::error_code ec;
    const std::size_t n = socket().available(ec);
    return ec ? 0 : n;
  }

  CloseReason reason() const override {
    const auto& r = ws_.reason();
    CloseReason out;
    // 1005 is the protocol's code for a close frame that carried no code.
    out.code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
    out.reason.assign(r.reason.data(), r.reason.size());
    return out;
  }

  bool is_open() const override { return ws_.is_open(); }
  Socket& socket() override { return beast::get_lowest_layer(ws_).socket(); }

 private:
  // Declared before `ws_`: members are destroyed in reverse order, so the stream goes first.
  std::shared_ptr<void> keep_;
  Ws ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer head_;
  bool client_ = false;
  std::optional<http::request<http::empty_body>> request_;
};

}  // namespace stream_detail
}  // namespace zorvik::net
