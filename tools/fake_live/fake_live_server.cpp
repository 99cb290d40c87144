#include "fake_live/fake_live_server.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "test_tls/test_tls.h"
#include "zorvik/platform/thread.h"

namespace zorvik::fake_live {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using json = nlohmann::json;
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

namespace {

std::string base64(const std::string& in) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += T[v >> 18 & 63], out += T[v >> 12 & 63], out += T[v >> 6 & 63], out += T[v & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += T[v >> 18 & 63], out += T[v >> 12 & 63], out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += T[v >> 18 & 63], out += T[v >> 12 & 63], out += T[v >> 6 & 63], out += '=';
  }
  return out;
}

std::string unbase64(const std::string& in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}


}  // namespace

struct FakeLiveServer::Impl {
  Options options;
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::filesystem::path cert_path;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Script> scripts;
  Script default_script;
  std::vector<Connection> conns;

  template <typename F>
  void record(std::size_t index, F&& f) {
    {
      std::lock_guard lock(mu);
      f(conns[index]);
    }
    cv.notify_all();
  }

  Script next_script() {
    std::lock_guard lock(mu);
    if (scripts.empty()) return default_script;
    Script s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }

  std::size_t audio_count(std::size_t index) {
    std::lock_guard lock(mu);
    return conns[index].audio.size();
  }

  bool ended(std::size_t index) {
    std::lock_guard lock(mu);
    return conns[index].client_closed || conns[index].ended;
  }

  template <typename Ws>
  net::awaitable<void> reader(Ws& ws, std::size_t index, std::shared_ptr<bool> done,
                              std::shared_ptr<bool> silent) {
    beast::flat_buffer buf;
    // A read that had already completed when the silent step cancelled the
    // socket is not cancelled, so the flag is checked before every read as
    // well: a further read would answer the client's pings.
    while (!*silent) {
      buf.clear();
      auto [ec, n] = co_await ws.async_read(buf, nothrow);
      if (*silent) co_return;  // stopped on purpose: the client is not gone
      if (ec) {
        int code = ec == websocket::error::closed ? (ws.reason().code ? int(ws.reason().code) : 1005) : 0;
        record(index, [&](Connection& c) {
          c.client_closed = true;
          c.client_close_code = code;
        });
        *done = true;
        co_return;
      }
      std::string text = beast::buffers_to_string(buf.data());
      json j = json::parse(text, nullptr, false);
      record(index, [&](Connection& c) {
        c.messages.push_back(text);
        if (j.is_object() && j.contains("realtimeInput") && j["realtimeInput"].contains("audio")) {
          const auto& a = j["realtimeInput"]["audio"];
          c.audio.push_back(unbase64(a.value("data", "")));
          c.audio_mime.push_back(a.value("mimeType", ""));
        }
      });
    }
  }

  net::awaitable<void> pause(double seconds) {
    net::steady_timer t(co_await net::this_coro::executor);
    t.expires_after(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
    co_await t.async_wait(nothrow);
  }

  template <typename Stream>
  net::awaitable<void> serve(Stream stream, std::size_t index) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buf, req, nothrow);
    if (rec) co_return;
    std::string target(req.target());
    auto q = target.find('?');
    record(index, [&](Connection& c) {
      c.path = target.substr(0, q);
      c.query = q == std::string::npos ? "" : target.substr(q + 1);
      for (const auto& f : req) {
        std::string n(f.name_string());
        for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.headers[n] = std::string(f.value());
      }
    });
    Script script = next_script();
    if (script.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(script.refuse_status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(stream, res, nothrow);
      record(index, [](Connection& c) { c.ended = true; });
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    auto [aec] = co_await ws.async_accept(req, nothrow);
    if (aec) co_return;
    buf.clear();
    auto [sec, sn] = co_await ws.async_read(buf, nothrow);
    if (sec) co_return;
    record(index, [&](Connection& c) { c.setup = beast::buffers_to_string(buf.data()); });

    if (script.setup == Script::CloseFirst) {
      co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(script.setup_close_code),
                                                      script.setup_close_reason),
                              nothrow);
      record(index, [](Connection& c) { c.ended = true; });
      co_return;
    }
    auto done = std::make_shared<bool>(false);
    auto silent = std::make_shared<bool>(false);
    net::co_spawn(ioc, reader(ws, index, done, silent), net::detached);
    if (script.setup == Script::Complete) {
      ws.text(true);
      std::string msg = setup_complete();
      co_await ws.async_write(net::buffer(msg), nothrow);
      for (const Step& step : script.steps) {
        if (*done) break;
        switch (step.kind) {
          case Step::Send:
          case Step::SendBinary: {
            ws.text(step.kind == Step::Send);
            co_await ws.async_write(net::buffer(step.payload), nothrow);
            break;
          }
          case Step::Close: {
            websocket::close_reason cr;
            if (step.code) cr = websocket::close_reason(static_cast<websocket::close_code>(step.code), step.reason);
            co_await ws.async_close(cr, nothrow);
            break;
          }
          case Step::Drop: {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            break;
          }
          case Step::Wait: co_await pause(step.seconds); break;
          case Step::AwaitAudio:
            for (int i = 0; i < 1000 && audio_count(index) < step.count && !*done; ++i) co_await pause(0.005);
            break;
          case Step::AwaitClose:
            for (int i = 0; i < 2000 && !*done; ++i) co_await pause(0.005);
            break;
          case Step::Silent: {
            // The reader stops (so pings go unanswered) and nothing is sent;
            // the socket stays open until the server goes.
            *silent = true;
            beast::get_lowest_layer(ws).cancel();
            record(index, [](Connection& c) { c.silenced = true; });
            net::steady_timer forever(co_await net::this_coro::executor);
            forever.expires_at(net::steady_timer::time_point::max());
            co_await forever.async_wait(nothrow);
            co_return;
          }
        }
      }
    }
    // Keep the connection (and the reader's stream) until the client goes.
    while (!*done) co_await pause(0.005);
    record(index, [](Connection& c) { c.ended = true; });
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(nothrow);
      if (ec) co_return;
      std::size_t index;
      {
        std::lock_guard lock(mu);
        conns.emplace_back();
        index = conns.size() - 1;
      }
      cv.notify_all();
      if (options.tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls);
        net::co_spawn(ioc, serve_tls(std::move(stream), index), net::detached);
      } else {
        net::co_spawn(ioc, serve(beast::tcp_stream(std::move(sock)), index), net::detached);
      }
    }
  }

  net::awaitable<void> serve_tls(beast::ssl_stream<beast::tcp_stream> stream, std::size_t index) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, nothrow);
    if (ec) co_return;
    co_await serve(std::move(stream), index);
  }
};

FakeLiveServer::FakeLiveServer() : FakeLiveServer(Options{}) {}

FakeLiveServer::FakeLiveServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    auto [cert, key] = test_tls::make_certificate("fake-live");
    impl_->tls.use_certificate_chain(net::buffer(cert));
    impl_->tls.use_private_key(net::buffer(key), ssl::context::pem);
    impl_->cert_path = std::filesystem::temp_directory_path() /
                       ("fake-live-" + std::to_string(::getpid()) + "-" +
                        std::to_string(reinterpret_cast<std::uintptr_t>(impl_.get())) + ".pem");
    std::ofstream(impl_->cert_path) << cert;
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->thread = start_named_thread("zorvik-fake-live", [impl = impl_] { impl->ioc.run(); });
}

FakeLiveServer::~FakeLiveServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->cert_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl_->cert_path, ec);
  }
}

int FakeLiveServer::port() const { return impl_->port; }
std::string FakeLiveServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
const std::filesystem::path& FakeLiveServer::cert_file() const { return impl_->cert_path; }

void FakeLiveServer::push_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(script));
}
void FakeLiveServer::set_default_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->default_script = std::move(script);
}

std::vector<Connection> FakeLiveServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns;
}
std::size_t FakeLiveServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

bool FakeLiveServer::wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->conns); });
}

std::string FakeLiveServer::setup_complete() { return R"({"setupComplete":{}})"; }
std::string FakeLiveServer::audio(const std::string& pcm, int rate) {
  json part = {{"inlineData", {{"mimeType", "audio/pcm;rate=" + std::to_string(rate)}, {"data", base64(pcm)}}}};
  return json{{"serverContent", {{"modelTurn", {{"parts", json::array({part})}}}}}}.dump();
}
std::string FakeLiveServer::input_transcription(const std::string& text, bool finished) {
  return json{{"serverContent", {{"inputTranscription", {{"text", text}, {"finished", finished}}}}}}.dump();
}
std::string FakeLiveServer::output_transcription(const std::string& text) {
  return json{{"serverContent", {{"outputTranscription", {{"text", text}}}}}}.dump();
}
std::string FakeLiveServer::interrupted(bool turn_complete) {
  json c = {{"interrupted", true}};
  if (turn_complete) c["turnComplete"] = true;
  return json{{"serverContent", c}}.dump();
}
std::string FakeLiveServer::turn_complete() { return R"({"serverContent":{"turnComplete":true}})"; }
std::string FakeLiveServer::usage(std::int64_t prompt, std::int64_t response, std::int64_t total,
                                  std::int64_t prompt_audio, std::int64_t response_audio) {
  return json{{"usageMetadata",
               {{"promptTokenCount", prompt},
                {"responseTokenCount", response},
                {"totalTokenCount", total},
                {"promptTokensDetails", json::array({{{"modality", "AUDIO"}, {"tokenCount", prompt_audio}}})},
                {"responseTokensDetails", json::array({{{"modality", "AUDIO"}, {"tokenCount", response_audio}}})}}}}
      .dump();
}
std::string FakeLiveServer::go_away(const std::string& time_left) {
  return json{{"goAway", {{"timeLeft", time_left}}}}.dump();
}
std::string FakeLiveServer::resumption(const std::string& handle, bool resumable) {
  return json{{"sessionResumptionUpdate", {{"newHandle", handle}, {"resumable", resumable}}}}.dump();
}
std::string FakeLiveServer::voice_activity(const std::string& type) {
  return json{{"voiceActivity", {{"voiceActivityType", type}}}}.dump();
}

}  // namespace zorvik::fake_live
