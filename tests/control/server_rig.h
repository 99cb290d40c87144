#pragma once
// What the control server's tests share: a server on a real loopback port in
// front of a real Controller, raw HTTP requests over TCP, a WebSocket client
// that reads the server's messages in order, and a log capture that fails
// the test if the control token ever shows in a log line.
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "support/control_server_peer.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/server.h"
#include "zorvik/loop/asio.h"
#include "zorvik/platform/log.h"

namespace zorvik::control::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Every log record of the test, at debug level for the server's logger.
class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_formatter(make_record_formatter());
    set_root_sinks({sink_, std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    set_log_level("zorvik.control.server", LogLevel::DEBUG);
  }
  ~LogCapture() {
    set_log_level("zorvik.control.server", std::nullopt);
    set_root_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
  std::string text() const { return out_.str(); }
  std::vector<std::string> lines_with(const std::string& part) const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// One HTTP exchange over a fresh TCP connection: sends `request` as given
// and reads until the server closes.
inline loop::Task<std::string> raw_http(int port, std::string request, std::string address = "127.0.0.1") {
  tcp::socket sock(loop::executor(*loop::Loop::current()));
  co_await sock.async_connect({net::ip::make_address(address), static_cast<unsigned short>(port)}, loop::use_task);
  co_await net::async_write(sock, net::buffer(request), loop::use_task);
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), net::as_tuple(loop::use_task));
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// A GET with the given header lines (each "Name: value").
inline std::string get_request(const std::string& target, const std::vector<std::string>& headers) {
  std::string r = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

// An upgrade request with a fixed key.
inline std::string upgrade_request(const std::string& target, const std::vector<std::string>& headers) {
  std::vector<std::string> all = {"Upgrade: websocket", "Connection: Upgrade",
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
  all.insert(all.end(), headers.begin(), headers.end());
  return get_request(target, all);
}

inline std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
inline std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}
inline std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }

// A page's WebSocket connection.
class Page {
 public:
  Page() = default;

  loop::Task<void> open(int port, const std::string& token, std::optional<std::string> origin = std::nullopt) {
    ws_.emplace(loop::executor(*loop::Loop::current()));
    co_await beast::get_lowest_layer(*ws_).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), loop::use_task);
    if (origin) {
      ws_->set_option(websocket::stream_base::decorator(
          [o = *origin](websocket::request_type& req) { req.set(beast::http::field::origin, o); }));
    }
    ws_->read_message_max(0);
    co_await ws_->async_handshake("127.0.0.1:" + std::to_string(port), "/?token=" + token, loop::use_task);
  }

  // The next message as ordered JSON, and its raw text in `raw`.
  loop::Task<nlohmann::ordered_json> next() {
    beast::flat_buffer buf;
    co_await ws_->async_read(buf, loop::use_task);
    last_raw = beast::buffers_to_string(buf.data());
    co_return nlohmann::ordered_json::parse(last_raw);
  }

  // The next message whose type is `type`, skipping others (state pushes,
  // levels).
  loop::Task<nlohmann::ordered_json> next_of(std::string type) {
    for (;;) {
      auto m = co_await next();
      if (m.value("type", "") == type) co_return m;
    }
  }

  loop::Task<void> send(const std::string& text, bool binary = false) {
    ws_->binary(binary);
    co_await ws_->async_write(net::buffer(text), loop::use_task);
  }
  loop::Task<void> send(const nlohmann::json& msg) { co_await send(msg.dump()); }

  loop::Task<void> close() { co_await ws_->async_close(websocket::close_code::normal, loop::use_task); }
  // Gone without a close frame.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  websocket::stream<beast::tcp_stream>& ws() { return *ws_; }
  std::string last_raw;

 private:
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
};

// Reads messages until `type` arrives or `seconds` of loop time pass: the
// message, or none.
inline loop::Task<std::optional<nlohmann::ordered_json>> maybe_next_of(Page& page, std::string type, double seconds) {
  try {
    auto read = loop::timeout(seconds, page.next_of(type));
    co_return co_await std::move(read);
  } catch (const loop::TimeoutError&) {
  }
  co_return std::nullopt;
}

}  // namespace zorvik::control::testing
