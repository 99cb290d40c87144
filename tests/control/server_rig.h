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

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "support/control_server_peer.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/server.h"
#include "zorvik/loop/loop.h"
#include "zorvik/loop/peer.h"
#include "zorvik/net/websocket.h"
#include "zorvik/platform/log.h"

namespace zorvik::control::testing {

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
loop::Task<std::string> raw_http(int port, std::string request, std::string address = "127.0.0.1");
// The same, reading only up to the end of the answer's head.
loop::Task<std::string> raw_http_head(int port, std::string request);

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

  // Throws net::ConnectError when the server refuses the upgrade.
  loop::Task<void> open(int port, const std::string& token, std::optional<std::string> origin = std::nullopt);

  // The next message as ordered JSON, and its raw text in `raw`. A closed
  // or failed connection throws boost::system::system_error.
  loop::Task<nlohmann::ordered_json> next();

  // The next message whose type is `type`, skipping others (state pushes,
  // levels).
  loop::Task<nlohmann::ordered_json> next_of(std::string type) {
    for (;;) {
      auto m = co_await next();
      if (m.value("type", "") == type) co_return m;
    }
  }

  loop::Task<void> send(const std::string& text, bool binary = false);
  loop::Task<void> send(const nlohmann::json& msg) { co_await send(msg.dump()); }

  loop::Task<void> close();
  // Gone without a close frame.
  void drop() {
    muted_.reset();
    ws_->drop();
  }
  // The page stops reading on purpose: what the server sends it from now on
  // waits unread, and a virtual clock need not wait for it.
  void stop_reading() {
    muted_ = loop::PeerSocket(ws_->native_handle(), "a page that stopped reading");
    muted_.mute();
  }

  // What the server's close frame said.
  net::CloseReason reason() const { return ws_->reason(); }
  std::string last_raw;

 private:
  std::unique_ptr<net::WebSocket> ws_;
  loop::PeerSocket muted_;  // goes before the socket does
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
