#include "zorvik/gemini/client.h"

#include <chrono>
#include <deque>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "zorvik/gemini/live.h"

namespace zorvik::gemini {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);
constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
constexpr double CLOSE_TIMEOUT_S = 2.0;

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

std::string endpoint_from(std::string_view scheme, std::string_view rest, std::string_view version) {
  std::string base(rest);
  // A bare host gets its root path; the service's clients then append
  // "/ws/..." to whatever the base ends with.
  if (base.find('/') == std::string::npos) base += '/';
  return std::string(scheme) + "://" + base + "/ws/google.ai.generativelanguage." + std::string(version) +
         ".GenerativeService.BidiGenerateContent";
}

std::pair<std::string_view, std::string_view> split_scheme(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos) throw std::invalid_argument("not an absolute URL: '" + std::string(url) + "'");
  return {url.substr(0, pos), url.substr(pos + 3)};
}

// Runs `op` and reports how it ended as a value: the `||` operator below
// waits for the first *successful* branch, so a failure must not be thrown
// through it.
inline Awaitable<std::exception_ptr> capture_void(Awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

Awaitable<void> timed(Awaitable<void> op, double limit_s, std::string what) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex);
  timer.expires_after(seconds(limit_s));
  auto r = co_await (capture_void(std::move(op)) || timer.async_wait(net::use_awaitable));
  if (r.index() == 1) throw LiveError(what + " timed out", {});
  if (std::exception_ptr e = std::get<0>(r)) std::rethrow_exception(e);
}

// Turns a failed read into what the session classifies; cancellation stays
// a plain system error so that it passes as cancellation.
template <typename Ws>
[[noreturn]] void throw_read_error(const beast::error_code& ec, Ws& ws) {
  if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == websocket::error::closed) {
    const auto& r = ws.reason();
    int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
    std::string reason(r.reason.data(), r.reason.size());
    std::string msg = "live connection closed (code " + std::to_string(code) + ")";
    if (!reason.empty()) msg += ": " + reason;
    LiveError::Facts facts;
    facts.rcvd = CloseFrame{code, reason};
    throw LiveError(msg, std::move(facts));
  }
  throw LiveError("live connection lost: " + ec.message(), {});
}

template <typename Stream>
class Connection final : public LiveConnection {
 public:
  template <typename... Args>
  explicit Connection(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }
  std::deque<ServerMessage>& early() { return early_; }

  Awaitable<ServerMessage> read_one() {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, use_nothrow);
    if (ec) throw_read_error(ec, ws_);
    auto data = buffer_.cdata();
    co_return decode_server_message(
        std::string_view(static_cast<const char*>(data.data()), data.size()));
  }

  Awaitable<void> send_realtime_input(std::span<const std::uint8_t> data, std::string_view mime) override {
    if (closed_) throw LiveError("live connection is closed", {});
    out_ = encode_audio(data, mime);
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(out_), use_nothrow);
    if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) throw LiveError("live connection lost while sending: " + ec.message(), {});
  }

  Awaitable<ServerMessage> receive() override {
    if (!early_.empty()) {
      ServerMessage m = std::move(early_.front());
      early_.pop_front();
      co_return m;
    }
    co_return co_await read_one();
  }

  Awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    if (ws_.is_open()) {
      auto ex = co_await net::this_coro::executor;
      net::steady_timer timer(ex);
      timer.expires_after(seconds(CLOSE_TIMEOUT_S));
      co_await (ws_.async_close(websocket::close_code::normal, use_nothrow) ||
                timer.async_wait(use_nothrow));
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  ~Connection() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<ServerMessage> early_;
  std::string out_;
  bool closed_ = false;
};

template <typename Conn>
Awaitable<void> open_websocket(Conn& conn, const WsUrl& url, const ClientOptions& options) {
  auto& ws = conn.ws();
  auto& tcp_layer = beast::get_lowest_layer(ws);
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, use_nothrow);
  if (rec) throw LiveError("cannot resolve the live service host " + url.host + ": " + rec.message(), {});
  auto [cec, ep] = co_await tcp_layer.async_connect(results, use_nothrow);
  if (cec) throw LiveError("cannot reach the live service at " + url.host + ": " + cec.message(), {});
  tcp_layer.socket().set_option(tcp::no_delay(true));

  if constexpr (!std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
    boost::system::error_code addr_ec;
    net::ip::make_address(url.host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
      throw LiveError("cannot set the TLS server name for " + url.host, {});
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, use_nothrow);
    if (tec) throw LiveError("TLS handshake with " + url.host + " failed: " + tec.message(), {});
  }

  tcp_layer.expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = seconds(options.open_timeout_s);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(MAX_MESSAGE_BYTES);
  ws.set_option(websocket::stream_base::decorator([&options](websocket::request_type& req) {
    req.set(http::field::user_agent, "murvane-live/1");
    req.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : options.headers) req.set(name, value);
    req.set("x-goog-api-key", options.api_key);
  }));

  bool default_port = (url.tls && url.port == "443") || (!url.tls && url.port == "80");
  std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!default_port) host_header += ":" + url.port;
  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, host_header, url.target, use_nothrow);
  if (hec == websocket::error::upgrade_declined) {
    int status = static_cast<int>(res.result_int());
    LiveError::Facts facts;
    facts.refused_upgrade = true;
    facts.status_code = status;
    throw LiveError("live connection refused: HTTP " + std::to_string(status), std::move(facts));
  }
  if (hec) throw LiveError("live connection upgrade failed: " + hec.message(), {});
}

template <typename Conn>
Awaitable<void> await_setup(Conn& conn, const std::string& setup) {
  auto& ws = conn.ws();
  ws.text(true);
  auto [wec, n] = co_await ws.async_write(net::buffer(setup), use_nothrow);
  if (wec) throw LiveError("live connection lost while sending the setup: " + wec.message(), {});
  for (;;) {
    ServerMessage m = co_await conn.read_one();
    if (m.setup_complete) co_return;
    conn.early().push_back(std::move(m));  // delivered in order after setup
  }
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = net::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

WsUrl parse_ws_url(std::string_view url) {
  auto [scheme, rest] = split_scheme(url);
  WsUrl out;
  if (scheme == "wss") out.tls = true;
  else if (scheme == "ws") out.tls = false;
  else throw std::invalid_argument("not a WebSocket URL: '" + std::string(url) + "'");
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!out.target.empty() && out.target.front() == '?') out.target = "/" + out.target;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("bad host in '" + std::string(url) + "'");
    out.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') out.port = std::string(after.substr(1));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) throw std::invalid_argument("no host in '" + std::string(url) + "'");
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  return out;
}

std::string live_endpoint(std::string_view base_url, std::string_view api_version) {
  auto [scheme, rest] = split_scheme(base_url);
  return endpoint_from(scheme == "http" ? "ws" : "wss", rest, api_version);
}

std::shared_ptr<LiveClient> LiveClient::create(ClientOptions options) {
  return std::shared_ptr<LiveClient>(new LiveClient(std::move(options)));
}

std::string LiveClient::live_url() const {
  std::string version = options_.api_version && !options_.api_version->empty() ? *options_.api_version
                                                                                : std::string(DEFAULT_API_VERSION);
  if (plain_ws_base_) {
    auto [scheme, rest] = split_scheme(*plain_ws_base_);
    return endpoint_from("ws", rest, version);
  }
  return live_endpoint(options_.base_url.value_or(std::string(DEFAULT_BASE_URL)), version);
}

void LiveClient::set_plain_ws_base(std::string ws_base) {
  WsUrl url = parse_ws_url(ws_base);
  if (url.tls) throw std::invalid_argument("not a plain ws:// base: '" + ws_base + "'");
  plain_ws_base_ = std::move(ws_base);
}

Awaitable<std::unique_ptr<LiveConnection>> LiveClient::connect(std::string model, LiveConnectConfig config) {
  WsUrl url = parse_ws_url(live_url());
  if (!url.tls && !is_loopback_host(url.host))
    throw std::runtime_error("unencrypted ws:// live connections are allowed only to this computer; " + url.host +
                             " needs https://");
  std::string setup = encode_setup(model, config);
  auto ex = co_await net::this_coro::executor;

  if (url.tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (options_.ca_file) ctx->load_verify_file(*options_.ca_file, ec);
    else ctx->set_default_verify_paths(ec);
    if (ec) throw LiveError("cannot load the trusted certificates: " + ec.message(), {});
    using Conn = Connection<beast::ssl_stream<beast::tcp_stream>>;
    auto conn = std::make_unique<Conn>(ctx, ex, *ctx);
    co_await timed(open_websocket(*conn, url, options_), options_.open_timeout_s, "opening the live connection");
    co_await timed(await_setup(*conn, setup), options_.setup_timeout_s, "waiting for the live session setup");
    co_return conn;
  }
  using Conn = Connection<beast::tcp_stream>;
  auto conn = std::make_unique<Conn>(nullptr, ex);
  co_await timed(open_websocket(*conn, url, options_), options_.open_timeout_s, "opening the live connection");
  co_await timed(await_setup(*conn, setup), options_.setup_timeout_s, "waiting for the live session setup");
  co_return conn;
}

}  // namespace zorvik::gemini
