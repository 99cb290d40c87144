#include "zorvik/gemini/client.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>

#include "zorvik/gemini/live_log.h"
#include "zorvik/gemini/live.h"
#include "zorvik/gemini/task_stop.h"
#include "zorvik/net/url.h"
#include "zorvik/net/websocket.h"
#include "zorvik/platform/log.h"

namespace zorvik::gemini {

namespace {

constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
constexpr double CLOSE_TIMEOUT_S = 2.0;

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
template <class T>
loop::Task<T> bounded(loop::Task<T> op, double limit_s, std::string what) {
  bool timed_out = false;
  std::optional<T> out;
  try {
    loop::Task<T> limited = loop::timeout(limit_s, std::move(op));
    out.emplace(co_await std::move(limited));
  } catch (const loop::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) throw LiveError(what + " timed out", {});
  co_return std::move(*out);
}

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

// The WebSocket and what the connection shares with its keep-alive task.
// The task holds it too, so a connection dropped while a ping is in flight
// leaves the socket alive until the ping has ended.
struct Link {
  Link(std::unique_ptr<net::WebSocket> socket, double idle) : ws(std::move(socket)), idle_s(idle) {
    ws->set_read_message_max(MAX_MESSAGE_BYTES);
    ws->on_control([this](net::WebSocket::Control) { heard(); });
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::unique_ptr<net::WebSocket> ws;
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
  void drop() { ws->drop(); }
  void give_up() {
    if (lost) return;
    lost = true;
    live_log()->info("{}", lost_text());
    drop();
  }
};

loop::Task<void> send_ping(Link& link) {
  const net::ErrorCode ec = co_await link.ws->ping();
  if (ec) throw LiveError("ping failed: " + ec.message(), {});
}

// Pings a quiet connection and gives it up when the server stays silent
// for the whole idle time-out. Runs on the loop's clock, so virtual-time
// tests see it.
loop::Task<void> keep_alive(std::shared_ptr<Link> link) {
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
[[noreturn]] void throw_read_error(const net::ErrorCode& ec, Link& link) {
  if (link.lost) throw LiveError(link.lost_text(), {});
  if (net::WebSocket::is_closed(ec)) {
    const net::CloseReason r = link.ws->reason();
    std::string msg = "live connection closed (code " + std::to_string(r.code) + ")";
    if (!r.reason.empty()) msg += ": " + r.reason;
    LiveError::Facts facts;
    facts.rcvd = CloseFrame{r.code, r.reason};
    throw LiveError(msg, std::move(facts));
  }
  throw LiveError("live connection lost: " + ec.message(), {});
}

class Connection final : public LiveConnection {
 public:
  explicit Connection(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override {
    keep_alive_.cancel();
    link_->drop();
  }

  Link& link() { return *link_; }
  std::deque<ServerMessage>& early() { return early_; }

  void start_keep_alive() {
    link_->heard();
    if (link_->idle_s > 0 && std::isfinite(link_->idle_s))
      keep_alive_ = loop::spawn("zorvik-live-keepalive", keep_alive(link_));
  }

  loop::Task<ServerMessage> read_one() {
    std::string_view data;
    const net::ErrorCode ec = co_await read_frame(data, reading_);
    if (ec) throw_read_error(ec, *link_);
    link_->heard();
    co_return decode_server_message(data);
  }

  loop::Task<void> send_realtime_input(std::span<const std::uint8_t> data, std::string_view mime) override {
    if (link_->lost) throw LiveError(link_->lost_text(), {});
    if (closed_) throw LiveError("live connection is closed", {});
    out_ = encode_audio(data, mime);
    last_audio_bytes_ = out_.size();
    const net::ErrorCode ec = co_await link_->ws->write(out_);
    if (ec && link_->lost) throw LiveError(link_->lost_text(), {});
    if (ec) throw LiveError("live connection lost while sending: " + ec.message(), {});
  }

  std::size_t audio_in_socket() const override {
    if (last_audio_bytes_ == 0 || !link_->ws) return 0;
    const std::size_t held = link_->ws->unacknowledged_bytes();
    return (held + last_audio_bytes_ - 1) / last_audio_bytes_;
  }

  loop::Task<ServerMessage> receive() override {
    if (!early_.empty()) {
      ServerMessage m = std::move(early_.front());
      early_.pop_front();
      co_return m;
    }
    // The close is reading the rest itself: a second read may not join it.
    if (self_reading_) {
      co_await read_ended_.wait();
      throw LiveError("live connection is closed", {});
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
    if (!cancelled && !ping_cut && !link_->lost && link_->ws->is_open()) {
      try {
        loop::Task<void> handshake = loop::timeout(CLOSE_TIMEOUT_S, close_handshake());
        co_await std::move(handshake);
      } catch (const loop::TimeoutError&) {
      } catch (const loop::Cancelled&) {
        cancelled = true;
      }
    }
    link_->drop();
    if (cancelled) throw loop::Cancelled();
  }

 private:
  // The close frame goes out and the reads go on until the server's answer:
  // what the service sends meanwhile (its last usage report among it) still
  // reaches a receive that is waiting. Without one, the close reads the rest
  // itself, for no one.
  loop::Task<void> close_handshake() {
    const net::ErrorCode ec = co_await link_->ws->send_close(1000);
    if (ec) co_return;  // a connection that is already gone needs no handshake
    if (reading_) {
      co_await read_ended_.wait();
      co_return;
    }
    for (;;) {
      std::string_view data;
      const net::ErrorCode rec = co_await read_frame(data, self_reading_);
      if (rec) break;
    }
  }

  // One read of the stream, with `reading` set while it waits; a read that
  // ends the stream (or is cancelled) tells whoever waits for that.
  loop::Task<net::ErrorCode> read_frame(std::string_view& data, bool& reading) {
    reading = true;
    net::ErrorCode ec;
    try {
      ec = co_await link_->ws->read(data);
    } catch (...) {
      reading = false;
      read_ended_.set();
      throw;
    }
    reading = false;
    if (ec) read_ended_.set();
    co_return ec;
  }

  std::shared_ptr<Link> link_;
  loop::Task<void> keep_alive_;
  std::deque<ServerMessage> early_;
  std::string out_;
  std::size_t last_audio_bytes_ = 0;  // the last audio message's size
  bool closed_ = false;
  bool reading_ = false;       // a receive waits for the server
  bool self_reading_ = false;  // the close reads the rest itself
  loop::Event read_ended_;  // a read ended the stream (or was cancelled)
};

// Opens the WebSocket: each failing step becomes the LiveError the session
// classifies.
loop::Task<std::unique_ptr<net::WebSocket>> open_websocket(const WsUrl& url, const ClientOptions& options) {
  using Stage = net::ConnectError::Stage;
  net::WebSocket::ClientOptions o;
  o.host = url.host;
  o.port = url.port;
  o.target = url.target;
  o.tls = url.tls;
  o.ca_file = options.ca_file;
  o.tcp_keepalive_idle_s = options.idle_timeout_s > 0 && std::isfinite(options.idle_timeout_s)
                               ? options.idle_timeout_s
                               : 20.0;
  o.unsent_limit_bytes = LIVE_UNSENT_LIMIT_BYTES;
  o.headers = {{"User-Agent", "murvane-live/1"}, {"Content-Type", "application/json"}};
  for (const auto& h : options.headers) o.headers.push_back(h);
  o.headers.emplace_back("x-goog-api-key", options.api_key);
  std::optional<net::ConnectError> failed;
  std::unique_ptr<net::WebSocket> ws;
  try {
    auto connecting = net::WebSocket::connect(std::move(o));
    ws = co_await std::move(connecting);
  } catch (const net::ConnectError& e) {
    failed = e;
  }
  if (!failed) co_return ws;
  const auto& e = *failed;
  const std::string why = e.code().message();
  switch (e.stage()) {
    case Stage::trust: throw LiveError(e.what(), {});
    case Stage::resolve: throw LiveError("cannot resolve the live service host " + url.host + ": " + why, {});
    case Stage::connect: throw LiveError("cannot reach the live service at " + url.host + ": " + why, {});
    case Stage::tls:
      if (!e.code()) throw LiveError("cannot set the TLS server name for " + url.host, {});
      throw LiveError("TLS handshake with " + url.host + " failed: " + why, {});
    case Stage::upgrade:
      if (e.upgrade_declined()) {
        LiveError::Facts facts;
        facts.refused_upgrade = true;
        facts.status_code = e.status();
        throw LiveError("live connection refused: HTTP " + std::to_string(e.status()), std::move(facts));
      }
      throw LiveError("live connection upgrade failed: " + why, {});
  }
  throw LiveError(e.what(), {});
}

loop::Task<void> await_setup(Connection& conn, const std::string& setup) {
  const net::ErrorCode wec = co_await conn.link().ws->write(setup);
  if (wec) throw LiveError("live connection lost while sending the setup: " + wec.message(), {});
  for (;;) {
    ServerMessage m = co_await conn.read_one();
    if (m.setup_complete) co_return;
    conn.early().push_back(std::move(m));  // delivered in order after setup
  }
}

// Opens the WebSocket, sends the setup and waits for its answer, each step
// bounded; then the keep-alive starts.
loop::Task<std::unique_ptr<LiveConnection>> open_connection(WsUrl url, ClientOptions options, std::string setup) {
  auto opening = open_websocket(url, options);
  std::unique_ptr<net::WebSocket> ws =
      co_await bounded(std::move(opening), options.open_timeout_s, "opening the live connection");
  auto link = std::make_shared<Link>(std::move(ws), options.idle_timeout_s);
  auto conn = std::make_unique<Connection>(link);
  co_await bounded(await_setup(*conn, setup), options.setup_timeout_s, "waiting for the live session setup");
  conn->start_keep_alive();
  std::unique_ptr<LiveConnection> out = std::move(conn);
  co_return out;
}

}  // namespace

WsUrl parse_ws_url(std::string_view url) {
  auto [scheme, rest] = split_scheme(url);
  WsUrl out;
  if (scheme == "wss") out.tls = true;
  else if (scheme == "ws") out.tls = false;
  else throw std::invalid_argument("not a WebSocket URL: '" + std::string(url) + "'");
  net::Url parsed;
  try {
    parsed = net::parse_url(url);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(e.what()) + " in '" + std::string(url) + "'");
  }
  out.host = std::move(parsed.host);
  out.port = std::move(parsed.port);
  out.target = std::move(parsed.target);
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
  if (!url.tls && !net::is_loopback_host(url.host))
    throw std::runtime_error("unencrypted ws:// live connections are allowed only to this computer; " + url.host +
                             " needs https://");
  std::string setup = encode_setup(model, config);
  co_return co_await open_connection(std::move(url), options_, std::move(setup));
}

}  // namespace zorvik::gemini
