#include "zorvik/gemini/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "zorvik/gemini/live.h"
#include "zorvik/gemini/task_stop.h"
#include "zorvik/loop/asio.h"
#include "zorvik/platform/log.h"

namespace zorvik::gemini {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_nothrow = net::as_tuple(loop::use_task);
constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
constexpr double CLOSE_TIMEOUT_S = 2.0;
// TCP keep-alive probes once the link has been idle for the connection's
// idle time-out: every 5 s, given up after 3 unanswered.
constexpr int TCP_PROBE_INTERVAL_S = 5;
constexpr int TCP_PROBE_COUNT = 3;

const LoggerPtr& logger() {
  static const LoggerPtr log = get_logger("zorvik.gemini.live");
  return log;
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

// Runs `op` with a deadline on the loop's clock; running out is a LiveError.
loop::Task<void> bounded(loop::Task<void> op, double limit_s, std::string what) {
  bool timed_out = false;
  try {
    loop::Task<void> limited = loop::timeout(limit_s, std::move(op));
    co_await std::move(limited);
  } catch (const loop::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) throw LiveError(what + " timed out", {});
}

// TCP keep-alive, so that even a connection nobody writes to finds out
// that the other side is gone.
void keep_tcp_alive(tcp::socket& socket, double idle_s) {
  beast::error_code ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  const int idle = idle_s > 0 && std::isfinite(idle_s) ? static_cast<int>(std::clamp(idle_s, 1.0, 7200.0)) : 20;
  const int interval = TCP_PROBE_INTERVAL_S;
  const int count = TCP_PROBE_COUNT;
  const int fd = socket.native_handle();
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// The WebSocket stream and what the connection shares with its keep-alive
// task. The task holds it too, so a connection dropped while a ping is in
// flight leaves the stream alive until the ping has ended.
template <typename Stream>
struct Link {
  template <typename... Args>
  explicit Link(std::shared_ptr<ssl::context> context, double idle, Args&&... args)
      : tls(std::move(context)), ws(std::forward<Args>(args)...), idle_s(idle) {
    ws.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  websocket::stream<Stream> ws;
  double idle_s;
  double last_heard = 0.0;  // loop time of the server's last frame
  bool lost = false;        // the keep-alive gave the connection up
  bool pinging = false;     // a ping is on its way out

  void heard() { last_heard = loop::monotonic(); }
  std::string lost_text() const {
    return "live connection lost: nothing heard from the live service for " + std::to_string(std::lround(idle_s)) +
           " s";
  }
  // Closes the socket: every read and write in flight fails at once.
  void drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
  void give_up() {
    if (lost) return;
    lost = true;
    logger()->info("{}", lost_text());
    drop();
  }
};

template <typename Stream>
loop::Task<void> send_ping(Link<Stream>& link) {
  auto [ec] = co_await link.ws.async_ping(websocket::ping_data{}, use_nothrow);
  if (ec) throw LiveError("ping failed: " + ec.message(), {});
}

// Pings a quiet connection and gives it up when the server stays silent
// for the whole idle time-out. Runs on the loop's clock, so virtual-time
// tests see it.
template <typename Stream>
loop::Task<void> keep_alive(std::shared_ptr<Link<Stream>> link) {
  const double idle = link->idle_s;
  const double half = idle / 2.0;
  double pinged_at = -std::numeric_limits<double>::infinity();
  for (;;) {
    const double now = loop::monotonic();
    const double quiet = now - link->last_heard;
    if (quiet >= idle) {
      link->give_up();
      co_return;
    }
    if (quiet >= half && pinged_at < link->last_heard) {
      pinged_at = now;
      // A ping stuck behind a blocked write must not hold the verdict.
      bool sent = true;
      link->pinging = true;
      try {
        loop::Task<void> ping = loop::timeout(idle - quiet, send_ping(*link));
        co_await std::move(ping);
      } catch (const loop::TimeoutError&) {
        sent = false;
      } catch (const LiveError&) {
        sent = false;
      } catch (const loop::Cancelled&) {
        link->pinging = false;
        throw;
      }
      link->pinging = false;
      if (!sent) {
        link->give_up();
        co_return;
      }
      continue;
    }
    co_await loop::sleep(quiet < half ? half - quiet : idle - quiet);
  }
}

// Turns a failed read into what the session classifies.
template <typename Stream>
[[noreturn]] void throw_read_error(const beast::error_code& ec, Link<Stream>& link) {
  if (link.lost) throw LiveError(link.lost_text(), {});
  if (ec == websocket::error::closed) {
    const auto& r = link.ws.reason();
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
  explicit Connection(std::shared_ptr<Link<Stream>> link) : link_(std::move(link)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override {
    keep_alive_.cancel();
    link_->drop();
  }

  Link<Stream>& link() { return *link_; }
  std::deque<ServerMessage>& early() { return early_; }

  void start_keep_alive() {
    link_->heard();
    if (link_->idle_s > 0 && std::isfinite(link_->idle_s))
      keep_alive_ = loop::spawn("zorvik-live-keepalive", keep_alive(link_));
  }

  loop::Task<ServerMessage> read_one() {
    buffer_.clear();
    auto [ec, n] = co_await link_->ws.async_read(buffer_, use_nothrow);
    if (ec) throw_read_error(ec, *link_);
    link_->heard();
    auto data = buffer_.cdata();
    co_return decode_server_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }

  loop::Task<void> send_realtime_input(std::span<const std::uint8_t> data, std::string_view mime) override {
    if (link_->lost) throw LiveError(link_->lost_text(), {});
    if (closed_) throw LiveError("live connection is closed", {});
    out_ = encode_audio(data, mime);
    link_->ws.text(true);
    auto [ec, n] = co_await link_->ws.async_write(net::buffer(out_), use_nothrow);
    if (ec && link_->lost) throw LiveError(link_->lost_text(), {});
    if (ec) throw LiveError("live connection lost while sending: " + ec.message(), {});
  }

  loop::Task<ServerMessage> receive() override {
    if (!early_.empty()) {
      ServerMessage m = std::move(early_.front());
      early_.pop_front();
      co_return m;
    }
    co_return co_await read_one();
  }

  loop::Task<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    // No ping may follow the close frame: the keep-alive ends first. A ping
    // cut off on its way leaves the stream unfit for a close handshake (it
    // is rare: a ping takes no time unless the link is stuck anyway).
    const bool ping_cut = link_->pinging;
    bool cancelled = co_await detail::stop_task(keep_alive_);
    if (!cancelled && !ping_cut && !link_->lost && link_->ws.is_open()) {
      try {
        loop::Task<void> handshake = loop::timeout(CLOSE_TIMEOUT_S, close_handshake(*link_));
        co_await std::move(handshake);
      } catch (const loop::TimeoutError&) {
      } catch (const loop::Cancelled&) {
        cancelled = true;
      }
    }
    beast::error_code ignored;
    beast::get_lowest_layer(link_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    link_->drop();
    if (cancelled) throw loop::Cancelled();
  }

 private:
  static loop::Task<void> close_handshake(Link<Stream>& link) {
    auto [ec] = co_await link.ws.async_close(websocket::close_code::normal, use_nothrow);
    (void)ec;  // a connection that is already gone needs no handshake
  }

  std::shared_ptr<Link<Stream>> link_;
  loop::Task<void> keep_alive_;
  beast::flat_buffer buffer_;
  std::deque<ServerMessage> early_;
  std::string out_;
  bool closed_ = false;
};

template <typename Stream>
loop::Task<void> open_websocket(Link<Stream>& link, const WsUrl& url, const ClientOptions& options) {
  auto& ws = link.ws;
  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp::resolver resolver(ws.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, use_nothrow);
  if (rec) throw LiveError("cannot resolve the live service host " + url.host + ": " + rec.message(), {});
  // (Asio's own connect and TLS stream: their operations take any
  // completion token, Beast's wrappers only those of the older kind.)
  auto [cec, ep] = co_await net::async_connect(tcp_layer.socket(), results, use_nothrow);
  if (cec) throw LiveError("cannot reach the live service at " + url.host + ": " + cec.message(), {});
  tcp_layer.socket().set_option(tcp::no_delay(true));
  keep_tcp_alive(tcp_layer.socket(), options.idle_timeout_s);

  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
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

  // The loop's clock bounds the opening and watches the idle connection
  // (see `bounded` and `keep_alive`); Beast's own timers stay off.
  tcp_layer.expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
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

template <typename Stream>
loop::Task<void> await_setup(Connection<Stream>& conn, const std::string& setup) {
  auto& ws = conn.link().ws;
  ws.text(true);
  auto [wec, n] = co_await ws.async_write(net::buffer(setup), use_nothrow);
  if (wec) throw LiveError("live connection lost while sending the setup: " + wec.message(), {});
  for (;;) {
    ServerMessage m = co_await conn.read_one();
    if (m.setup_complete) co_return;
    conn.early().push_back(std::move(m));  // delivered in order after setup
  }
}

// Opens the WebSocket on `link`, sends the setup and waits for its answer,
// each step bounded; then the keep-alive starts.
template <typename Stream>
loop::Task<std::unique_ptr<LiveConnection>> open_connection(std::shared_ptr<Link<Stream>> link, WsUrl url,
                                                            ClientOptions options, std::string setup) {
  auto conn = std::make_unique<Connection<Stream>>(link);
  co_await bounded(open_websocket(*link, url, options), options.open_timeout_s, "opening the live connection");
  co_await bounded(await_setup(*conn, setup), options.setup_timeout_s, "waiting for the live session setup");
  conn->start_keep_alive();
  std::unique_ptr<LiveConnection> out = std::move(conn);
  co_return out;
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

loop::Task<std::unique_ptr<LiveConnection>> LiveClient::connect(std::string model, LiveConnectConfig config) {
  WsUrl url = parse_ws_url(live_url());
  if (!url.tls && !is_loopback_host(url.host))
    throw std::runtime_error("unencrypted ws:// live connections are allowed only to this computer; " + url.host +
                             " needs https://");
  std::string setup = encode_setup(model, config);
  loop::Executor ex = loop::executor(*loop::Loop::current());
  const double idle = options_.idle_timeout_s;

  if (url.tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (options_.ca_file) ctx->load_verify_file(*options_.ca_file, ec);
    else ctx->set_default_verify_paths(ec);
    if (ec) throw LiveError("cannot load the trusted certificates: " + ec.message(), {});
    using Stream = ssl::stream<beast::tcp_stream>;
    auto link = std::make_shared<Link<Stream>>(ctx, idle, ex, *ctx);
    co_return co_await open_connection(std::move(link), std::move(url), options_, std::move(setup));
  }
  auto link = std::make_shared<Link<beast::tcp_stream>>(nullptr, idle, ex);
  co_return co_await open_connection(std::move(link), std::move(url), options_, std::move(setup));
}

}  // namespace zorvik::gemini
