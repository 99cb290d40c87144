/*
 * Runs one browser sign-in from start to ID token. sign_in starts a loopback listener, has the
 * browser opened on the authorization address, and waits for an event. Meanwhile accept_loop hands
 * each connection to a task that reads one request, answers it and, if its state matches, stores
 * the query in the shared Flow and sets the event. sign_in then closes the listener and its tasks,
 * reads the stored query and posts the code to the token endpoint. The Flow is held by shared
 * pointer, so it outlives whichever of these coroutines ends first.
 */
#include "zorvik/account/google_oauth.h"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "zorvik/account/api.h"
#include "zorvik/account/identity.h"
#include "zorvik/app/identity.h"
#include "zorvik/loop/asio.h"
#include "zorvik/net/url.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/process.h"
#include "zorvik/platform/thread.h"
#include "zorvik/text/json.h"
#include "zorvik/text/text.h"
#include "zorvik/text/values.h"

namespace zorvik::account {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Asio calls awaited with this hand back the error code as a value instead of throwing, so the
// callers below can tell end of stream or a closed acceptor from other failures.
constexpr auto use_nothrow = asio::as_tuple(loop::use_task);

const LoggerPtr& oauth_log() {
  static const LoggerPtr log = get_logger("zorvik.account.google_oauth");
  return log;
}

// Unpadded base64url of fresh random bytes: 32 bytes give 43 characters, 16 give 22. The raw bytes
// are wiped, so the returned text is what remains of them.
std::string random_b64(std::size_t bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string out = b64url(raw);
  sodium_memzero(raw.data(), raw.size());
  return out;
}

struct PageTexts {
  const char* ok_title;
  const char* ok_body;
  const char* err_title;
  const char* err_body;
};

// Only the exact text "tr" selects Turkish; any other value, "tr-TR" included, gets English.
const PageTexts& texts_for(std::string_view lang) {
  static const PageTexts en{"You're signed in", "You can close this tab and go back to {name}.",
                            "Sign-in didn't finish", "Go back to {name} and try again."};
  static const PageTexts tr{"Giriş yapıldı", "Bu sekmeyi kapatıp {name} uygulamasına dönebilirsin.",
                            "Giriş tamamlanmadı", "{name} uygulamasına dönüp tekrar dene."};
  return lang == "tr" ? tr : en;
}

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again.
std::string escape_html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The search goes on after the inserted name, so a name that itself held the mark could not make
// this loop forever.
std::string with_name(std::string s) {
  const std::string mark = "{name}";
  for (auto pos = s.find(mark); pos != std::string::npos; pos = s.find(mark, pos + app::NAME.size()))
    s.replace(pos, mark.size(), app::NAME);
  return s;
}

// A query field as the browser sent it, made valid text.
std::string query_text(std::string_view s) { return text::to_valid_utf8(text::form_decode(s)); }

// One sign-in's listener, result slot and connection tasks.
struct Flow {
  explicit Flow(loop::Loop& lp) : acceptor(loop::executor(lp)) {}
  tcp::acceptor acceptor;
  std::string state;
  std::string lang;
  // Set once result is filled; sign_in sleeps on it.
  loop::Event done;
  // Written at most once, by the first request that carries the right state.
  std::optional<CallbackQuery> result;
  std::vector<loop::Task<void>> connections;
  loop::Task<void> accepting;
};

struct LineReader {
  tcp::socket& socket;
  // Outlives a single call: a read may bring in more than one line, and the bytes after the first
  // line end wait here for the next call.
  std::string buffer;
  // One line (with its end), within MAX_LINE_BYTES; "" at the end of the stream.
  loop::Task<std::string> next() {
    auto dyn = asio::dynamic_buffer(buffer, MAX_LINE_BYTES);
    auto [ec, n] = co_await asio::async_read_until(socket, dyn, '\n', use_nothrow);
    // End of stream counts as a clean end only between lines. With part of a line already buffered
    // it falls through to the error below, as does a line that fills the buffer without a line
    // end.
    if (ec == asio::error::eof && buffer.empty()) co_return std::string();
    if (ec) throw std::runtime_error("redirect request cut short or too long");
    std::string line = buffer.substr(0, n);
    buffer.erase(0, n);
    co_return line;
  }
};

// Puts the time limit on one line rather than on the whole request, so the clock starts again with
// each call. A timeout becomes an ordinary runtime_error, which on_connection logs like any other
// broken request.
loop::Task<std::string> read_line(LineReader& reader) {
  bool timed_out = false;
  std::string line;
  try {
    loop::Task<std::string> limited = loop::timeout(LINE_TIMEOUT_S, reader.next());
    line = co_await std::move(limited);
  } catch (const loop::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) throw std::runtime_error("redirect request line did not arrive in time");
  co_return line;
}

// Splits "/callback?code=a&state=b#top" into "/callback" and "code=a&state=b". The order of the
// cuts matters: the fragment goes first, so a "?" inside it starts no query, and the query goes
// before the scheme is looked for, so a "://" inside a value is not taken for an absolute address.
std::pair<std::string, std::string> split_target(const std::string& target) {
  std::string_view t = target;
  if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  std::string_view query;
  if (auto q = t.find('?'); q != std::string_view::npos) {
    query = t.substr(q + 1);
    t = t.substr(0, q);
  }
  // An absolute form (scheme://authority/path): the path after the authority.
  if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  } else if (t.substr(0, 2) == "//") {
    auto slash = t.find('/', 2);
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  return {std::string(t), std::string(query)};
}

// Serves a single request and then returns, leaving the socket for on_connection to close.
// Failures are thrown, and a throw before the last step leaves the flow waiting for another
// request.
loop::Task<void> handle(std::shared_ptr<Flow> flow, tcp::socket& socket) {
  LineReader reader{socket, {}};
  std::string request_line = co_await read_line(reader);
  // Header lines are read only to reach the end of the request; their content is dropped. The
  // closing blank line counts towards the limit, so with a limit of 100 at most 99 headers fit. An
  // empty string, the end of the stream, also ends the headers.
  for (std::size_t lines = 0;; ++lines) {
    if (lines >= MAX_HEADER_LINES) throw std::runtime_error("redirect request has too many header lines");
    std::string line = co_await read_line(reader);
    if (line.empty() || line == "\r\n" || line == "\n") break;
  }
  // Latin-1: one character per byte; split at runs of white space.
  std::vector<std::string> fields;
  std::string cur;
  for (char c : request_line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      if (!cur.empty()) fields.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  // "GET /callback?code=a HTTP/1.1" gives three fields, the target being the second. A line with
  // fewer than two is treated as a request for "/" and gets the 404.
  const std::string target = fields.size() >= 2 ? fields[1] : "/";
  auto [path, query] = split_target(target);
  std::string response;
  bool ours = false;
  CallbackQuery params;
  if (path != "/callback") {
    response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    params = parse_query(query);
    auto st = params.find("state");
    // The state ties the redirect to this sign-in. A request without it, or with another one, is
    // shown the error page but leaves the flow untouched, so the real redirect can still arrive.
    ours = st != params.end() && st->second == flow->state;
    // A redirect that reports an error with the right state is ours but not ok: the browser sees
    // the error page, and sign_in still gets the query to tell the reason.
    const bool ok = ours && params.count("code") > 0;
    const std::string body = GoogleLoopback::page(ok, flow->lang);
    response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
               "Connection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response), use_nothrow);
  (void)n;
  if (ec) throw std::runtime_error("redirect answer could not be written");
  // Recorded only after the answer has gone out: setting the event wakes sign_in, which cancels
  // the connection tasks and could otherwise cut the page short. A reloaded page gets its answer
  // again but cannot replace the first result.
  if (ours && !flow->result) {
    flow->result = std::move(params);
    flow->done.set();
  }
}

// Takes the socket by value, so it lives in this coroutine while handle works on a reference to
// it. A failed request is logged and goes no further, so one bad connection does not end the
// sign-in.
loop::Task<void> on_connection(std::shared_ptr<Flow> flow, tcp::socket socket) {
  bool failed = false;
  std::string why;
  try {
    co_await handle(flow, socket);
  } catch (const std::exception& e) {
    failed = true;
    why = e.what();
  }
  if (failed) oauth_log()->debug("loopback request failed: {}", why);
  // The peer may have closed already, so errors from the shutdown and close are of no interest.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Runs until close_flow closes the acceptor. Other accept errors concern a single connection
// attempt and are passed over.
loop::Task<void> accept_loop(std::shared_ptr<Flow> flow) {
  for (;;) {
    auto [ec, socket] = co_await flow->acceptor.async_accept(use_nothrow);
    if (ec == asio::error::operation_aborted || !flow->acceptor.is_open()) co_return;
    if (ec) continue;
    // Ended tasks go, so a long wait with many connections stays small.
    std::erase_if(flow->connections, [](const loop::Task<void>& t) { return t.done(); });
    // The task is kept in the flow, not let go, so that close_flow can cancel and await it.
    flow->connections.push_back(loop::spawn("zorvik-google-redirect", on_connection(flow, std::move(socket))));
  }
}

// Stops accepting, then cancels and awaits every connection task.
loop::Task<void> close_flow(std::shared_ptr<Flow> flow) {
  boost::system::error_code ignored;
  // Closing the acceptor makes a pending accept end with operation_aborted. The accept loop is
  // then awaited before the connections are walked: it adds to and erases from that vector, which
  // would break the loops below while they are suspended.
  flow->acceptor.close(ignored);
  if (flow->accepting.valid()) {
    flow->accepting.cancel();
    loop::AnyTask accepting(flow->accepting);
    try {
      // Whatever the task ends with, cancellation included, is swallowed, so the rest of the
      // clean-up still runs.
      co_await accepting;
    } catch (...) {
    }
  }
  // All are cancelled before the first is awaited, so they wind down together instead of one after
  // another.
  for (auto& t : flow->connections) t.cancel();
  for (auto& t : flow->connections) {
    loop::AnyTask any(t);
    try {
      co_await any;
    } catch (...) {
    }
  }
  flow->connections.clear();
}

}  // namespace

void open_in_browser(const std::string& url) {
  std::string error;
  platform::SpawnOptions options;
  options.quiet = true;
  // In a session of its own, as a desktop's launcher starts it: the
  // browser outlives a terminal's Ctrl+C to this program.
  options.new_session = true;
  auto pid = platform::spawn_process({"xdg-open", url}, options, &error);
  // Covers only a failure to start. What xdg-open does afterwards, and its exit status, is not
  // reported.
  if (!pid) throw std::runtime_error("cannot start xdg-open: " + error);
  const pid_t child = *pid;
  // Someone has to wait for the child or it stays behind as a zombie; a detached thread does so
  // without holding up the caller.
  start_named_thread("zorvik-reap-open", [child] { platform::wait_process(child); }).detach();
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += text::form_encode(k) + "=" + text::form_encode(v);
  }
  return out;
}

// "code=a&code=b&x=&y" gives just code = "a": the second code comes too late, x has no value and y
// has no "=".
CallbackQuery parse_query(std::string_view query) {
  CallbackQuery out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    // Moves on before the field is looked at, so the early continues below still make progress.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = query_text(field.substr(0, eq));
    std::string value = query_text(field.substr(eq + 1));
    // Skipped before the insert, so an empty field does not take the key: "code=&code=b" gives
    // "b".
    if (value.empty()) continue;
    out.emplace(std::move(key), std::move(value));  // keeps the first value
  }
  return out;
}

// An empty client secret is accepted, and exchange then leaves that field out. An empty client id
// is refused at once, before anything is opened.
GoogleLoopback::GoogleLoopback(std::string client_id, std::string client_secret, GoogleOptions options) {
  if (client_id.empty()) throw AccountError("Google sign-in is not configured", "google_unavailable");
  client_id_ = std::move(client_id);
  secret_ = std::move(client_secret);
  lang_ = std::move(options.lang);
  open_ = options.open_browser ? std::move(options.open_browser) : BrowserOpener(open_in_browser);
  transport_ = options.transport;
  // ca_file matters only here; a transport passed in by the caller is used as it is.
  if (!transport_) {
    NetworkTransportOptions n;
    n.ca_file = options.ca_file;
    transport_ = make_network_transport(std::move(n));
  }
  timeout_ = options.timeout_s;
  auth_url_ = std::move(options.auth_url);
  token_url_ = std::move(options.token_url);
  // Checked at construction, so the check comes before a browser is opened or a code is issued.
  net::check_url_allowed(token_url_);
}

// The challenge is the SHA-256 of the verifier's 43 characters, not of the 32 random bytes behind
// them, because the server hashes the text it is sent. The 32-byte digest again encodes to 43
// characters.
std::pair<std::string, std::string> GoogleLoopback::pkce_pair() {
  std::string verifier = random_b64(32);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  std::string challenge = b64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return {std::move(verifier), std::move(challenge)};
}

std::string GoogleLoopback::page(bool ok, std::string_view lang) {
  const PageTexts& t = texts_for(lang);
  const std::string title = ok ? t.ok_title : t.err_title;
  // The name goes in before the text is escaped below, so a name with "&" or "<" in it is escaped
  // too.
  const std::string body = with_name(ok ? t.ok_body : t.err_body);
  // Already HTML, so it goes into the page unescaped; escaping it would show the entity's letters
  // instead of the tick.
  const std::string mark = ok ? "&#10003;" : "!";
  std::string out;
  out += "<!doctype html><html lang=\"" + std::string(lang) + "\"><meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  out += "<title>" + escape_html(app::NAME) + "</title>\n";
  out += "<style>\n";
  out += ":root{color-scheme:dark}\n";
  out += "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#05060b;"
         "font:15px/1.45 -apple-system,\"Segoe UI\",Inter,system-ui,sans-serif;color:#fff}\n";
  out += ".bg{position:fixed;inset:0;background:radial-gradient(40% 50% at 25% 30%,#0a84ff55,transparent),\n"
         "radial-gradient(45% 55% at 75% 70%,#8b5cf655,transparent)}\n";
  out += ".card{position:relative;padding:36px 40px;border-radius:24px;text-align:center;max-width:360px;\n"
         "background:rgba(28,28,30,.6);border:1px solid rgba(255,255,255,.12);\n"
         "backdrop-filter:blur(30px);box-shadow:0 20px 60px rgba(0,0,0,.45)}\n";
  out += ".mark{width:56px;height:56px;margin:0 auto 16px;border-radius:50%;display:grid;place-items:center;\n"
         "font-size:26px;background:linear-gradient(135deg,#0a84ff,#8b5cf6)}\n";
  out += "h1{margin:0 0 6px;font-size:22px;letter-spacing:-.3px}p{margin:0;color:rgba(235,235,245,.6)}\n";
  out += "</style>";
  out += "<div class=\"bg\"></div>";
  out += "<div class=\"card\"><div class=\"mark\">" + mark + "</div>\n";
  out += "<h1>" + escape_html(title) + "</h1><p>" + escape_html(body) + "</p>";
  out += "</div></html>";
  return out;
}

// Must run on a loop, since it takes the current one for its listener and tasks. The listener is
// up before the browser is opened, so even an immediate redirect finds it.
loop::Task<std::string> GoogleLoopback::sign_in() {
  auto [verifier, challenge] = pkce_pair();
  loop::Loop& lp = *loop::Loop::current();
  auto flow = std::make_shared<Flow>(lp);
  flow->state = random_b64(16);
  flow->lang = lang_;
  // The loopback address keeps the listener out of reach of other computers. Port 0 asks the
  // system for a free one, so the real number can be read only after the bind.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  flow->acceptor.open(where.protocol());
  flow->acceptor.bind(where);
  flow->acceptor.listen();
  const int port = flow->acceptor.local_endpoint().port();
  flow->accepting = lp.spawn("zorvik-google-listener", accept_loop(flow));

  // From here every way out closes the listener first.
  bool timed_out = false;
  std::exception_ptr failure;
  // Sent twice, in the browser's address and again in the token request; OAuth requires the two to
  // be identical, so both use this one string.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  try {
    const std::string url = auth_url_ + "?" +
                            form_encode({{"client_id", client_id_},
                                         {"redirect_uri", redirect_uri},
                                         {"response_type", "code"},
                                         {"scope", std::string(SCOPE)},
                                         {"code_challenge", challenge},
                                         {"code_challenge_method", "S256"},
                                         {"state", flow->state},
                                         {"prompt", "select_account"}});
    BrowserOpener opener = open_;
    // The job holds its own copies of the opener and the address, so the worker thread does not
    // reach into this object or this coroutine.
    auto open_job = [opener, url] { opener(url); };
    loop::Task<void> opening = loop::to_thread("zorvik-open-browser", open_job);
    co_await std::move(opening);
    // The wait begins once the opener has returned, so the time it takes does not count against
    // timeout_.
    const bool arrived = co_await flow->done.wait_for(timeout_);
    timed_out = !arrived;
  } catch (...) {
    // Kept and rethrown later because C++ does not allow co_await inside a catch handler, and
    // close_flow has to be awaited first.
    failure = std::current_exception();
  }
  co_await close_flow(flow);
  if (failure) std::rethrow_exception(failure);
  if (timed_out) throw AccountError("Google sign-in timed out", "google_timeout");

  // The result is there by now: without a failure or timeout the event was set, and handle fills
  // the result before setting it.
  const CallbackQuery query = std::move(*flow->result);
  // Looked at before the code, so a redirect carrying both counts as a failure. "access_denied",
  // the answer when the user declines, becomes Cancelled so that callers can tell it from a real
  // failure by type.
  if (auto err = query.find("error"); err != query.end() && !err->second.empty()) {
    if (err->second == "access_denied") throw Cancelled("Google sign-in was cancelled");
    throw AccountError("Google: " + err->second, "google_failed");
  }
  auto code = query.find("code");
  if (code == query.end()) throw AccountError("no authorization code", "google_failed");
  // Passes on the verifier itself; the browser's address carried only its hash, so a code picked
  // up on the way is of no use without it.
  co_return co_await exchange(code->second, verifier, redirect_uri);
}

// The arguments come by value, so this coroutine owns them across its awaits and can move them
// into the request.
loop::Task<std::string> GoogleLoopback::exchange(std::string code, std::string verifier, std::string redirect_uri) {
  std::vector<std::pair<std::string, std::string>> fields{{"code", std::move(code)},
                                                          {"client_id", client_id_},
                                                          {"redirect_uri", std::move(redirect_uri)},
                                                          {"grant_type", "authorization_code"},
                                                          {"code_verifier", std::move(verifier)}};
  if (!secret_.empty()) fields.emplace_back("client_secret", secret_);
  HttpRequest req;
  req.method = "POST";
  req.url = token_url_;
  req.headers = {{"User-Agent", user_agent()},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_encode(fields);
  req.connect_timeout_s = TOKEN_TIMEOUT_S;
  req.read_timeout_s = TOKEN_TIMEOUT_S;
  // Zeroes the values in place, so the body has to be encoded before this point.
  for (auto& f : fields) sodium_memzero(f.second.data(), f.second.size());
  std::optional<HttpResponse> res;
  std::exception_ptr unreachable;
  std::string why;
  try {
    // Only a TransportError is turned into a NetworkError; any other exception leaves as it is. An
    // HTTP error status is no exception here and is handled below.
    res.emplace(co_await transport_->send(std::move(req)));
  } catch (const TransportError& e) {
    // The transport's text never holds request bytes (the code stays out).
    unreachable = std::current_exception();
    why = e.what();
  }
  if (unreachable) throw NetworkError("Google token endpoint unreachable: " + why, {}, unreachable);
  // A body that is not JSON, or is JSON but not an object, is read as an empty object, so the
  // failure below can still report the status.
  nlohmann::json data = text::read_json(res->body).value_or(nlohmann::json::object());
  if (!data.is_object()) data = nlohmann::json::object();
  const std::string id_token = text::member_text(data, "id_token");
  // A 200 without an ID token fails as well. The detail is the first text found among
  // error_description, error and the status: a 400 with just {"error":"invalid_grant"} reads
  // "Google token exchange failed: invalid_grant". It is cut to length because the server chooses
  // it.
  if (res->status != 200 || id_token.empty()) {
    std::string detail = text::member_text(data, "error_description");
    if (detail.empty()) detail = text::member_text(data, "error");
    if (detail.empty()) detail = std::to_string(res->status);
    throw AccountError("Google token exchange failed: " + std::string(text::cut(detail, SERVER_TEXT_MAX_CHARS)),
                       "google_failed");
  }
  co_return id_token;
}

}  // namespace zorvik::account
