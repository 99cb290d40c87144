#pragma once
// StreamOf<Ws>: WebSocket::Impl over one Beast WebSocket stream type (see
// websocket_stream.h). Included only by the transports' own files.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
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

inline constexpr auto nothrow = asio::as_tuple(loop::use_task);
inline constexpr std::size_t DEFAULT_MESSAGE_MAX = 16 * 1024 * 1024;
inline constexpr std::size_t REQUEST_HEAD_MAX = 16 * 1024;

inline websocket::stream_base::timeout timeouts(double handshake_s) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake_s > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(handshake_s))
                                        : websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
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
    auto [ec] = co_await ws_.async_handshake(res, host, target, nothrow);
    out.ec = ec;
    if (ec == websocket::error::upgrade_declined) {
      out.declined = true;
      out.status = static_cast<int>(res.result_int());
    }
    co_return out;
  }

  loop::Task<ErrorCode> read_request(Request& out) override {
    http::request_parser<http::empty_body> parser;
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
    auto [ec] = co_await ws_.async_accept(asio::buffer(raw), nothrow);
    co_return ec;
  }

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

  CloseReason reason() const override {
    const auto& r = ws_.reason();
    CloseReason out;
    out.code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
    out.reason.assign(r.reason.data(), r.reason.size());
    return out;
  }

  bool is_open() const override { return ws_.is_open(); }
  Socket& socket() override { return beast::get_lowest_layer(ws_).socket(); }

 private:
  std::shared_ptr<void> keep_;
  Ws ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer head_;
  std::optional<http::request<http::empty_body>> request_;
};

}  // namespace stream_detail
}  // namespace zorvik::net
