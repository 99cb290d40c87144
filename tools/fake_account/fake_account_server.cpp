#include "fake_account/fake_account_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "test_tls/test_tls.h"
#include "zorvik/platform/thread.h"

namespace zorvik::fake_account {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using json = nlohmann::json;

namespace {

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}


std::string http_date(double t) {
  std::time_t secs = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string b64url_raw(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::string> unb64url(const std::string& s) {
  std::string out(s.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unform(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
      out += static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
      i += 2;
    } else out += s[i];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_fields(const std::string& s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= s.size() && !s.empty()) {
    auto amp = s.find('&', pos);
    std::string field = s.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = field.find('=');
    if (eq != std::string::npos) out.emplace_back(unform(field.substr(0, eq)), unform(field.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::string form_value(const std::vector<std::pair<std::string, std::string>>& f, const std::string& key) {
  for (const auto& [k, v] : f)
    if (k == key) return v;
  return {};
}

std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Session {
  std::string device_id;
  std::string public_key;  // raw 32 bytes
  std::string access_token;
  std::string refresh_token;
  std::string email;
};

struct Answer {
  Reply reply;
  bool raw_close = false;  // no answer at all
};

}  // namespace

std::string Request::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return {};
}

bool Request::has_header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return true;
  return false;
}

struct FakeAccountServer::Impl {
  Options options;
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::filesystem::path cert_path;
  int port = 0;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> not_listening{false};

  // A blocked accept wakes for a connection: make one once the flag is set.
  void wake_acceptor() {
    net::io_context io;
    tcp::socket s(io);
    beast::error_code ignored;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ignored);
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::thread> workers;
  std::set<int> open_fds;
  std::map<std::string, std::deque<Reply>> pushed;
  std::map<std::string, Reply> sticky;
  std::uint64_t release_generation = 0;
  std::vector<Request> log;
  std::vector<RefreshCheck> checks;
  std::function<double()> clock;
  std::map<std::string, Session> sessions;  // by device id
  int serial = 0;
  std::deque<GoogleRedirect> redirects;
  std::map<std::string, std::string> code_challenges;  // code -> challenge
  std::set<std::string> id_tokens;
  TokenAnswer token_answer = TokenAnswer::IdToken;
  int good_tokens = 0;
  int bad_tokens = 0;

  double now() {
    std::function<double()> c;
    {
      std::lock_guard lock(mu);
      c = clock;
    }
    if (c) return c();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  std::optional<Reply> scripted(const std::string& route) {
    std::lock_guard lock(mu);
    if (auto it = pushed.find(route); it != pushed.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = sticky.find(route); it != sticky.end()) return it->second;
    return std::nullopt;
  }

  json session_json(const Session& s, double t) {
    return json{{"accessToken", s.access_token},
                {"accessExpiresAt", t + 900.0},
                {"refreshToken", s.refresh_token},
                {"deviceId", s.device_id},
                {"account", {{"email", s.email}, {"displayName", "Test User"}, {"balanceMs", 600000}}}};
  }

  Reply make_session(const json& body, const std::string& email) {
    const json& device = body.contains("device") ? body["device"] : json();
    std::string key_b64 = device.is_object() && device.contains("publicKey") && device["publicKey"].is_string()
                              ? device["publicKey"].get<std::string>()
                              : "";
    auto key = unb64url(key_b64);
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES)
      return Reply::json(400, R"({"code":"bad_device","message":"device publicKey missing"})");
    const double t = now();
    std::lock_guard lock(mu);
    ++serial;
    Session s{"dev-" + std::to_string(serial), *key, "at-" + std::to_string(serial) + "-1",
              "rt-" + std::to_string(serial) + "-1", email};
    sessions[s.device_id] = s;
    return Reply::json(200, session_json(s, t).dump());
  }

  Reply refresh(const json& body) {
    auto text = [&](const char* k) {
      return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : "";
    };
    const std::string device_id = text("deviceId");
    const std::string token = text("refreshToken");
    const std::string sig_b64 = text("sig");
    const bool ts_ok = body.is_object() && body.contains("ts") && body["ts"].is_number_integer();
    const std::int64_t ts = ts_ok ? body["ts"].get<std::int64_t>() : 0;
    const double t = now();
    std::lock_guard lock(mu);
    auto it = sessions.find(device_id);
    auto refuse = [&](const char* code, int status = 401) {
      checks.push_back({false, code});
      return Reply::json(status, json{{"code", code}, {"message", code}}.dump());
    };
    if (it == sessions.end() || it->second.refresh_token != token) return refuse("invalid_refresh");
    const std::string message = "murvane-rfsh-v1\n" + device_id + "\n" + token + "\n" + std::to_string(ts);
    auto sig = unb64url(sig_b64);
    if (!ts_ok || !sig || sig->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    reinterpret_cast<const unsigned char*>(it->second.public_key.data())) != 0)
      return refuse("bad_signature");
    if (std::fabs(static_cast<double>(ts) - t) > 300.0) {
      checks.push_back({false, "stale_ts"});
      return Reply::json(401, R"({"code":"bad_signature","message":"ts outside its window"})");
    }
    Session& s = it->second;
    ++serial;
    s.access_token = "at-" + std::to_string(serial) + "-r";
    s.refresh_token = "rt-" + std::to_string(serial) + "-r";
    checks.push_back({true, ""});
    return Reply::json(200, session_json(s, t).dump());
  }

  Reply google_auth(const Request& req) {
    auto q = form_fields(req.query);
    GoogleRedirect r;
    {
      std::lock_guard lock(mu);
      if (!redirects.empty()) {
        r = redirects.front();
        redirects.pop_front();
      }
    }
    std::string target = form_value(q, "redirect_uri");
    std::string query;
    if (!r.error.empty()) {
      query = "error=" + pct(r.error);
    } else {
      std::string code;
      {
        std::lock_guard lock(mu);
        code = r.code ? *r.code : "gc-" + std::to_string(++serial);
        code_challenges[code] = form_value(q, "code_challenge");
      }
      query = "code=" + pct(code);
    }
    query += "&state=" + pct(r.state ? *r.state : form_value(q, "state"));
    Reply out;
    out.status = 302;
    out.headers = {{"Location", target + "?" + query}};
    return out;
  }

  std::optional<Reply> google_token(const Request& req) {
    auto f = form_fields(req.body);
    std::vector<std::string> names;
    for (auto& [k, v] : f) names.push_back(k);
    std::vector<std::string> want{"code", "client_id", "redirect_uri", "grant_type", "code_verifier"};
    std::vector<std::string> with_secret = want;
    with_secret.push_back("client_secret");
    const std::string verifier = form_value(f, "code_verifier");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    TokenAnswer answer;
    bool good;
    std::string id_token;
    {
      std::lock_guard lock(mu);
      auto ch = code_challenges.find(form_value(f, "code"));
      good = (names == want || names == with_secret) && form_value(f, "grant_type") == "authorization_code" &&
             ch != code_challenges.end() && ch->second == b64url_raw(digest, sizeof digest);
      good ? ++good_tokens : ++bad_tokens;
      answer = token_answer;
      id_token = "gid-" + std::to_string(++serial);
      if (good) id_tokens.insert(id_token);
    }
    if (!good) return Reply::json(400, R"({"error":"invalid_request","error_description":"bad token request"})");
    switch (answer) {
      case TokenAnswer::IdToken:
        return Reply::json(200, json{{"id_token", id_token}, {"access_token", "ya29.x"}}.dump());
      case TokenAnswer::InvalidGrant: return Reply::json(400, R"({"error":"invalid_grant"})");
      case TokenAnswer::BadGatewayHtml: {
        Reply r;
        r.status = 502;
        r.headers = {{"Content-Type", "text/html"}};
        r.body = "<html><body>Bad Gateway</body></html>";
        return r;
      }
      case TokenAnswer::NoIdToken: return Reply::json(200, R"({"access_token":"ya29.x"})");
      case TokenAnswer::Nothing: return std::nullopt;
    }
    return std::nullopt;
  }

  // The default service behaviour; nullopt: close without an answer.
  std::optional<Reply> serve(const Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) body = json::object();
    if (req.method == "POST" && req.path == "/v1/auth/dev") {
      std::string email = body.is_object() && body.contains("email") && body["email"].is_string()
                              ? body["email"].get<std::string>()
                              : "";
      return make_session(body, email);
    }
    if (req.method == "POST" && req.path == "/v1/auth/google") {
      std::string token = body.is_object() && body.contains("idToken") && body["idToken"].is_string()
                              ? body["idToken"].get<std::string>()
                              : "";
      bool known;
      {
        std::lock_guard lock(mu);
        known = id_tokens.count(token) > 0;
      }
      if (!known) return Reply::json(401, R"({"code":"bad_id_token","message":"unknown ID token"})");
      return make_session(body, "google.user@example.com");
    }
    if (req.method == "POST" && req.path == "/v1/auth/refresh") return refresh(body);
    if (req.method == "GET" && req.path == "/v1/config")
      return Reply::json(200, R"({"minAppVersion":{"windows":"1.0.0"},"supportEmail":"help@example.com"})");
    if (req.method == "GET" && req.path == "/o/oauth2/v2/auth") return google_auth(req);
    if (req.method == "POST" && req.path == "/token") return google_token(req);
    return Reply::json(404, R"({"code":"not_found","message":"no such route"})");
  }

  std::string render(const Reply& r) {
    std::string reason = r.reason.empty() ? std::string(http::obsolete_reason(static_cast<http::status>(r.status)))
                                          : r.reason;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
    bool has_date = false;
    for (const auto& [n, v] : r.headers) {
      has_date = has_date || same_name(n, "Date");
      out += n + ": " + v + "\r\n";
    }
    if (!has_date && !r.no_date) out += "Date: " + http_date(now()) + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    return out;
  }

  void wait_release(std::uint64_t seen) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release_generation != seen || stopping.load(); });
  }

  template <class Stream>
  void serve_connection(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = msg.body();
    std::uint64_t generation;
    {
      std::lock_guard lock(mu);
      log.push_back(req);
      generation = release_generation;
    }
    cv.notify_all();
    const std::string route = req.method + " " + req.path;
    std::optional<Reply> reply = scripted(route);
    if (!reply) reply = serve(req);
    if (!reply) return;
    if (reply->close_after_read) return;
    if (reply->hold) wait_release(generation);
    if (stopping) return;
    if (reply->delay_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(reply->delay_s));
    std::string bytes = render(*reply);
    if (reply->drop_mid_answer) bytes.resize(bytes.size() / 2);
    net::write(stream, net::buffer(bytes), ec);
  }

  void run_connection(tcp::socket socket) {
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      open_fds.insert(fd);
    }
    if (options.tls) {
      ssl::stream<tcp::socket&> stream(socket, tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve_connection(stream);
      if (!ec) stream.shutdown(ec);
    } else {
      serve_connection(socket);
    }
    {
      std::lock_guard lock(mu);
      open_fds.erase(fd);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (stopping || not_listening) return;
      if (ec) {
        if (!acceptor.is_open()) return;
        continue;
      }
      std::lock_guard lock(mu);
      workers.push_back(start_named_thread("zorvik-fake-account-conn",
                                           [this, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
                                             run_connection(std::move(*s));
                                           }));
    }
  }
};

FakeAccountServer::FakeAccountServer() : FakeAccountServer(Options{}) {}

FakeAccountServer::FakeAccountServer(Options options) : impl_(std::make_shared<Impl>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  impl_->options = options;
  if (options.tls) {
    auto [cert, key] = test_tls::make_certificate("fake-account");
    char tmpl[] = "/tmp/zorvik-fake-account-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    impl_->cert_path = tmpl;
    std::ofstream(impl_->cert_path) << cert;
    impl_->tls.use_certificate_chain(net::buffer(cert));
    impl_->tls.use_private_key(net::buffer(key), ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = start_named_thread("zorvik-fake-account", [impl = impl_.get()] { impl->accept_loop(); });
}

FakeAccountServer::~FakeAccountServer() {
  impl_->stopping = true;
  impl_->cv.notify_all();
  if (impl_->accept_thread.joinable()) {
    impl_->wake_acceptor();
    impl_->accept_thread.join();
  }
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(impl_->workers);
  }
  impl_->cv.notify_all();
  for (auto& w : workers) w.join();
  if (!impl_->cert_path.empty()) std::filesystem::remove(impl_->cert_path, ignored);
}

int FakeAccountServer::port() const { return impl_->port; }
std::string FakeAccountServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
const std::filesystem::path& FakeAccountServer::cert_file() const { return impl_->cert_path; }
std::string FakeAccountServer::google_auth_url() const { return base_url() + "/o/oauth2/v2/auth"; }
std::string FakeAccountServer::google_token_url() const { return base_url() + "/token"; }

void FakeAccountServer::push_reply(const std::string& route, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->pushed[route].push_back(std::move(reply));
}
void FakeAccountServer::set_reply(const std::string& route, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->sticky[route] = std::move(reply);
}
void FakeAccountServer::clear_replies() {
  std::lock_guard lock(impl_->mu);
  impl_->pushed.clear();
  impl_->sticky.clear();
}
void FakeAccountServer::release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->release_generation;
  }
  impl_->cv.notify_all();
}
void FakeAccountServer::stop_listening() {
  // The accept thread sees the closed listener and ends; the socket itself
  // goes with the server.
  impl_->not_listening = true;
  if (impl_->accept_thread.joinable()) {
    impl_->wake_acceptor();
    impl_->accept_thread.join();
  }
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}
void FakeAccountServer::set_clock(std::function<double()> clock) {
  std::lock_guard lock(impl_->mu);
  impl_->clock = std::move(clock);
}
void FakeAccountServer::push_google_redirect(GoogleRedirect redirect) {
  std::lock_guard lock(impl_->mu);
  impl_->redirects.push_back(std::move(redirect));
}
void FakeAccountServer::set_token_answer(TokenAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->token_answer = answer;
}
int FakeAccountServer::good_token_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->good_tokens;
}
int FakeAccountServer::bad_token_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bad_tokens;
}
std::vector<Request> FakeAccountServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
std::size_t FakeAccountServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}
std::vector<Request> FakeAccountServer::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}
std::vector<RefreshCheck> FakeAccountServer::refresh_checks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->checks;
}
bool FakeAccountServer::wait_until(const std::function<bool(const std::vector<Request>&)>& pred,
                                   std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->log); });
}

}  // namespace zorvik::fake_account
