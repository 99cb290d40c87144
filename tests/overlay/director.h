#pragma once
// A loopback director for the panel test page: the page's reports arrive
// over one WebSocket, commands go out over another.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zorvik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Hang guard for every wait: each one ends on an event, long before this.
inline constexpr auto GUARD = std::chrono::seconds(60);

// The loopback director: the page's reports arrive in order; commands go
// to the page's command socket.
class Director {
 public:
  Director() : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Director() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (auto& s : streams_) {
        beast::error_code ec;
        s->next_layer().shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    // A connection of our own ends the blocking accept.
    beast::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    accept_thread_.join();
    for (auto& t : readers_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // The next report of this kind (earlier ones of other kinds stay).
  json next(const std::string& kind) {
    std::unique_lock lk(mu_);
    json found;
    const bool ok = cv_.wait_for(lk, GUARD, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if ((*it)["kind"] == kind) {
          found = *it;
          inbox_.erase(it);
          return true;
        }
      }
      return false;
    });
    if (!ok) failures_.push_back("no '" + kind + "' report");
    return found;
  }
  // What went wrong in the waits and sends so far.
  std::vector<std::string> failures() {
    std::lock_guard lk(mu_);
    return failures_;
  }
  std::vector<json> all() {
    std::lock_guard lk(mu_);
    return {inbox_.begin(), inbox_.end()};
  }
  void send(const json& command) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, GUARD, [&] { return command_ != nullptr; });
    if (!command_) {
      failures_.push_back("the page has no command socket");
      return;
    }
    beast::error_code ec;
    command_->write(asio::buffer(command.dump()), ec);
    if (ec) failures_.push_back("command not sent: " + ec.message());
  }
  json call(const std::string& op, json args = json::array()) {
    send({{"do", "call"}, {"op", op}, {"args", std::move(args)}});
    for (;;) {
      json r = next("result");
      if (r.is_null() || r["op"] == op) return r;
    }
  }

 private:
  using Stream = beast::websocket::stream<tcp::socket>;
  void accept_loop() {
    for (;;) {
      tcp::socket socket(ioc_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lk(mu_);
        if (stopping_ || ec) return;
      }
      auto ws = std::make_shared<Stream>(std::move(socket));
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(ws->next_layer(), buffer, req, ec);
      if (ec) continue;
      ws->accept(req, ec);
      if (ec) continue;
      std::lock_guard lk(mu_);
      streams_.push_back(ws);
      if (req.target() == "/command") {
        command_ = ws;
        cv_.notify_all();
      } else {
        readers_.emplace_back([this, ws] { read_loop(ws); });
      }
    }
  }
  void read_loop(std::shared_ptr<Stream> ws) {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code ec;
      ws->read(b, ec);
      if (ec) return;
      json m = json::parse(beast::buffers_to_string(b.data()), nullptr, false);
      std::lock_guard lk(mu_);
      inbox_.push_back(std::move(m));
      cv_.notify_all();
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
  std::vector<std::thread> readers_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::shared_ptr<Stream> command_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> inbox_;
  std::vector<std::string> failures_;
  bool stopping_ = false;
};

// The page fixture in `dir`'s ui folder, with the director.js beside it that
// tells the page where `director` listens.
inline void install_page(const TempDir& dir, const Director& director) {
  for (const char* f : {"index.html", "frame.html"}) {
    std::ifstream in(std::string(ZORVIK_SOURCE_DIR) + "/tests/overlay/page/" + f);
    std::stringstream text;
    text << in.rdbuf();
    dir.write(std::string("ui/") + f, text.str());
  }
  dir.write("ui/director.js", "var DIRECTOR_PORT = " + std::to_string(director.port()) + ";\n");
}

}  // namespace zorvik::testing
