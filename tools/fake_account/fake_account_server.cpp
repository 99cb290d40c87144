/*
 * Runs an HTTP or HTTPS account service on a free loopback port, with sessions, refresh tokens and
 * pairings kept in memory, for tests to script and inspect. One thread accepts connections and
 * starts a thread for each, which reads a single request, logs it, takes a scripted reply or
 * computes one, and writes it before closing. A plain-HTTP WebSocket upgrade goes to the relay
 * instead. The public setters and getters share their state with those threads under one mutex,
 * and a condition variable announces logged requests, releases and shutdown.
 */
#include "fake_account/server_impl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <type_traits>

#include <boost/asio/write.hpp>
#include <sodium.h>

#include "test_tls/test_tls.h"
#include "zorvik/platform/thread.h"
#include "zorvik/text/ascii.h"

namespace zorvik::fake_account {

namespace {

// Rounds down to a whole second and formats it in GMT, so t = 0.9 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string http_date(double t) {
  std::time_t secs = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Decodes unpadded URL-safe base64. No characters are set to be skipped and no end pointer is
// passed, so a stray character or padding makes the whole decode fail instead of giving a
// shortened result.
std::optional<std::string> unb64url(const std::string& s) {
  // Decoded data is never longer than its base64 text, so the input size is enough room; the
  // resize below cuts it to the real length.
  std::string out(s.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Gives the value of one hex digit, or -1 for any other character, which unform uses to tell a
// real escape from a bare percent sign.
int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Undoes form encoding: "a+b%20c" becomes "a b c". An escape that is cut short or has a non-hex
// digit is kept as it stands, so "%2" and "%zz" come out unchanged.
std::string unform(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The index then skips both digits, and the
      // loop's own step passes the percent sign.
      out += static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Names compare without regard to ASCII case and the first match wins. An absent header and an
// empty one both give an empty string; has_header tells them apart.
std::string Request::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (text::ascii_iequals(n, name)) return v;
  return {};
}

bool Request::has_header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (text::ascii_iequals(n, name)) return true;
  return false;
}

// Opens a throwaway connection to the server's own port so that the accept thread, blocked waiting
// for a client, returns and looks at its flags. Callers set stopping or not_listening first;
// otherwise the thread would treat this as an ordinary client and go on waiting.
void FakeAccountServer::Impl::wake_acceptor() {
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ignored;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ignored);
}

// The server's time in seconds since the epoch, from the test's clock if one is set, else the
// system clock, plus the date offset. It locks mu itself, so the callers here take the time before
// they lock.
double FakeAccountServer::Impl::now() {
  std::function<double()> c;
  {
    std::lock_guard lock(mu);
    // The clock is copied and called after the lock is gone, so a test's clock function may itself
    // use the server's methods.
    c = clock;
  }
  double offset;
  {
    std::lock_guard lock(mu);
    offset = date_offset;
  }
  if (c) return c() + offset;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + offset;
}

// Looks for a reply the test has set for a route such as "POST /v1/auth/refresh". Queued replies
// go first, each used once in the order pushed; when the queue is empty the standing reply is
// copied out and stays for the next request.
std::optional<Reply> FakeAccountServer::Impl::scripted(const std::string& route) {
  std::lock_guard lock(mu);
  if (auto it = pushed.find(route); it != pushed.end() && !it->second.empty()) {
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  if (auto it = sticky.find(route); it != sticky.end()) return it->second;
  return std::nullopt;
}

// Builds the session object that sign-in, refresh and pairing share. It reads the balances through
// account_json, so the caller holds mu.
json FakeAccountServer::Impl::session_json(const Session& s) {
  json out{{"accessToken", s.record.access_token}};
  // Leaving the expiry out lets a test see how a client copes without it; the server still
  // enforces the expiry it has recorded.
  if (send_expiry) out["accessExpiresAt"] = s.record.access_expires_at;
  out["refreshToken"] = s.record.refresh_token;
  out["deviceId"] = s.record.device_id;
  out["account"] = account_json(s.record.email);
  return out;
}

json FakeAccountServer::Impl::account_json(const std::string& email) {
  auto it = balances.find(email);
  // An account with no balance set gets 600000 ms, which is ten minutes.
  return json{{"email", email}, {"displayName", "Test User"}, {"balanceMs", it == balances.end() ? 600000 : it->second}};
}

// Reads device.publicKey out of the request body. A missing field, a wrong type, bad base64 and a
// wrong length all end as nullopt, so callers need only one error path. The key is 32 bytes, which
// is 43 characters in this encoding.
std::optional<std::string> FakeAccountServer::Impl::public_key_of(const json& body) {
  const json& device = body.is_object() && body.contains("device") ? body["device"] : json();
  std::string key_b64 = device.is_object() && device.contains("publicKey") && device["publicKey"].is_string()
                            ? device["publicKey"].get<std::string>()
                            : "";
  auto key = unb64url(key_b64);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  return key;
}

// Adds a session under a fresh device id and returns a reference into the sessions map, so the
// caller must hold mu while using it.
Session& FakeAccountServer::Impl::new_session(const std::string& key, const std::string& email, double t) {
  // Sessions, pairings and refreshes draw on one counter, so no two of them share a number. If the
  // first call makes a session, it gets dev-1, at-1-1 and rt-1-1, and a refresh after it gives
  // at-2-r and rt-2-r.
  ++serial;
  Session s;
  s.record.device_id = "dev-" + std::to_string(serial);
  s.record.email = email;
  s.record.access_token = "at-" + std::to_string(serial) + "-1";
  s.record.refresh_token = "rt-" + std::to_string(serial) + "-1";
  s.record.access_expires_at = t + access_lifetime;
  s.public_key = key;
  return sessions[s.record.device_id] = std::move(s);
}

// The common end of both sign-in routes: the device key is checked before anything is stored, so a
// bad request leaves no session behind.
Reply FakeAccountServer::Impl::make_session(const json& body, const std::string& email) {
  auto key = public_key_of(body);
  if (!key) return Reply::json(400, R"({"code":"bad_device","message":"device publicKey missing"})");
  const double t = now();
  std::lock_guard lock(mu);
  return Reply::json(200, session_json(new_session(*key, email, t)).dump());
}

// Rotates a session's tokens. The checks run in a fixed order: session, refresh token, signature,
// then timestamp, and the first to fail decides the answer. Every outcome adds an entry to checks,
// which tests read through refresh_checks. Nothing is rotated until all checks have passed.
Reply FakeAccountServer::Impl::refresh(const json& body, const std::string& raw) {
  // A missing field or one of another type reads as an empty string, so a malformed body falls
  // through to the ordinary refusals below instead of throwing.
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
  // Records the refusal and builds its answer in one step; it writes to checks, so it may run only
  // while mu is held.
  auto refuse = [&](const char* code, int status = 401) {
    checks.push_back({false, code});
    return Reply::json(status, json{{"code", code}, {"message", code}}.dump());
  };
  if (it == sessions.end() || it->second.record.revoked) return refuse("invalid_refresh");
  Session& s = it->second;
  if (s.record.refresh_token != token) {
    // A client that lost the answer may send the same request again. This has to come before the
    // reuse check: the token in such a request is already spent, and the session would otherwise
    // be revoked. Only a byte-for-byte copy of the last successful body counts.
    if (replay_answers && raw == s.last_refresh_body && !s.last_refresh_answer.empty()) {
      checks.push_back({true, "replayed"});
      return Reply::json(200, s.last_refresh_answer);
    }
    if (s.spent_refresh.count(token)) {
      // A rotated-away token came back: someone else holds a copy.
      s.record.revoked = true;
      // The session is revoked by now, so even the holder of the current refresh token gets
      // invalid_refresh from here on.
      return refuse("refresh_reused");
    }
    // The token was never issued for this session, so the request is refused but the session stays
    // usable.
    return refuse("invalid_refresh");
  }
  // The signed text is rebuilt from the values received, one per line, and must match the client's
  // byte for byte. The timestamp goes in as plain decimal digits, without a line break after it.
  const std::string message = "murvane-rfsh-v1\n" + device_id + "\n" + token + "\n" + std::to_string(ts);
  auto sig = unb64url(sig_b64);
  // The length test comes before the verify call, which reads a full 64-byte signature from the
  // pointer it is given. A missing timestamp is refused here too, whatever the signature says.
  if (!ts_ok || !sig || sig->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  reinterpret_cast<const unsigned char*>(s.public_key.data())) != 0)
    return refuse("bad_signature");
  // The window is open to both sides and includes its edge: with ts_window at 300 and t at 1000,
  // timestamps from 700 to 1300 pass. The client sees bad_signature, while the recorded check says
  // stale_ts so that a test can tell the two apart.
  if (std::fabs(static_cast<double>(ts) - t) > ts_window) {
    checks.push_back({false, "stale_ts"});
    return Reply::json(401, R"({"code":"bad_signature","message":"ts outside its window"})");
  }
  ++serial;
  // The old token must enter the spent set before it is overwritten, or its later reuse would look
  // like an unknown token and would not revoke the session.
  s.spent_refresh.insert(s.record.refresh_token);
  s.record.access_token = "at-" + std::to_string(serial) + "-r";
  s.record.refresh_token = "rt-" + std::to_string(serial) + "-r";
  s.record.access_expires_at = t + access_lifetime;
  checks.push_back({true, ""});
  // The raw request and the exact answer are kept together for the replay case above. Only the
  // latest pair is held, so an older request sent again counts as reuse.
  s.last_refresh_body = raw;
  s.last_refresh_answer = session_json(s).dump();
  return Reply::json(200, s.last_refresh_answer);
}

// Finds the session behind the Authorization header. The scheme must be spelled exactly "Bearer "
// with one space; the 7 characters are cut off and the rest is the token.
Session* FakeAccountServer::Impl::bearer(const Request& req, double t) {
  const std::string auth = req.header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return nullptr;
  return session_for_token(auth.substr(7), t);
}

// Returns a pointer into sessions, or null if the token is empty, unknown, revoked or expired.
// Callers hold mu for as long as they use the pointer. A token ends at its expiry time exactly: at
// t equal to access_expires_at it is refused.
Session* FakeAccountServer::Impl::session_for_token(const std::string& token, double t) {
  for (auto& [id, s] : sessions)
    if (!s.record.revoked && !token.empty() && s.record.access_token == token && t < s.record.access_expires_at)
      return &s;
  return nullptr;
}

// Answers with the caller's account and its devices that are not revoked. Sessions of other
// accounts are left out by comparing the email.
Reply FakeAccountServer::Impl::me(const Request& req) {
  const double t = now();
  std::lock_guard lock(mu);
  Session* self = bearer(req, t);
  if (!self) return unauthorized();
  json devices = json::array();
  for (const auto& [id, s] : sessions) {
    // Access expiry is not looked at here, so a device whose access token has run out is still
    // listed until it is revoked.
    if (s.record.revoked || s.record.email != self->record.email) continue;
    devices.push_back(json{{"id", s.record.device_id},
                           {"platform", "windows"},
                           {"name", "Test PC"},
                           {"appVersion", "1.0.0"},
                           {"createdAt", "2026-01-01T00:00:00Z"},
                           {"lastSeenAt", "2026-01-02T00:00:00Z"},
                           {"current", &s == self}});
  }
  return Reply::json(200, json{{"account", account_json(self->record.email)}, {"devices", devices}}.dump());
}

// Revokes one device of the caller's account, which may be the calling device itself. The session
// stays in the map, marked as revoked, so devices() still reports it.
Reply FakeAccountServer::Impl::delete_device(const Request& req) {
  const double t = now();
  std::lock_guard lock(mu);
  Session* self = bearer(req, t);
  if (!self) return unauthorized();
  // serve sends only paths with this prefix here, so the substr start is always within the path.
  const std::string id = unform(req.path.substr(std::string("/v1/devices/").size()));
  auto it = sessions.find(id);
  // Another account's device gets the same 404 as an unknown or already revoked one, so the answer
  // does not reveal that it exists.
  if (it == sessions.end() || it->second.record.revoked || it->second.record.email != self->record.email)
    return Reply::json(404, R"({"code":"device_not_found","message":"no such device"})");
  it->second.record.revoked = true;
  Reply r;
  r.status = 204;
  return r;
}

Reply FakeAccountServer::Impl::logout(const Request& req) {
  const double t = now();
  std::lock_guard lock(mu);
  Session* self = bearer(req, t);
  if (!self) return unauthorized();
  // Revoking the session ends its refresh token along with the access token, as refresh turns away
  // revoked sessions.
  self->record.revoked = true;
  Reply r;
  r.status = 204;
  return r;
}

// Opens a pairing with the code and options the test has set. The device key is stored now,
// because the session is made only later, in pair_poll, from a body that need not carry it.
Reply FakeAccountServer::Impl::pair_start(const json& body) {
  auto key = public_key_of(body);
  if (!key) return Reply::json(400, R"({"code":"bad_device","message":"device publicKey missing"})");
  const double t = now();
  std::lock_guard lock(mu);
  ++serial;
  Pairing p;
  p.record.pairing_id = "pr-" + std::to_string(serial);
  p.record.poll_secret = "ps-" + std::to_string(serial);
  p.record.code = offer_code;
  // Without a set lifetime the offer still ends after 300 seconds, but the answer then leaves out
  // expiresAt. The optional fields appear only if the test gave them a value; a negative poll
  // interval means none.
  p.record.expires_at = t + offer_lifetime.value_or(300.0);
  p.public_key = *key;
  json out{{"pairingId", p.record.pairing_id}, {"pollSecret", p.record.poll_secret}, {"code", offer_code}};
  if (!offer_qr.empty()) out["qr"] = offer_qr;
  if (offer_lifetime) out["expiresAt"] = p.record.expires_at;
  if (offer_poll_ms >= 0) out["pollIntervalMs"] = offer_poll_ms;
  pairings.push_back(std::move(p));
  return Reply::json(200, out.dump());
}

// Moves a pairing on by one poll: 202 until it is approved, then 200 with a session, then 410.
Reply FakeAccountServer::Impl::pair_poll(const json& body) {
  auto text = [&](const char* k) {
    return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : "";
  };
  const double t = now();
  std::lock_guard lock(mu);
  for (auto& p : pairings) {
    // The id and the secret must both match; a right id with a wrong secret ends as an unknown
    // pairing.
    if (p.record.pairing_id != text("pairingId") || p.record.poll_secret != text("pollSecret")) continue;
    // Expiry is tested before approval, so an offer approved too late gives no session. The same
    // test answers any poll after the session was handed out, since the expiry is then set to 0.
    if (t > p.record.expires_at) return Reply::json(410, R"({"code":"pairing_expired","message":"expired"})");
    if (!p.record.approved) return Reply::json(202, R"({"status":"pending"})");
    json session = session_json(new_session(p.public_key, p.record.email, t));
    // An offer gives one session.
    p.record.expires_at = 0.0;
    return Reply::json(200, json{{"status", "approved"}, {"session", session}}.dump());
  }
  return Reply::json(400, R"({"code":"bad_pairing","message":"unknown pairing"})");
}

// Picks the handler by method and path and returns its reply, or 404 for an unknown route. The
// handlers lock mu themselves, so this must run without it.
std::optional<Reply> FakeAccountServer::Impl::serve(const Request& req) {
  json body = json::parse(req.body, nullptr, false);
  // An empty or broken JSON body becomes an empty object, so it is refused for its missing fields
  // instead of raising a parse error.
  if (body.is_discarded()) body = json::object();
  if (req.method == "POST" && req.path == "/v1/auth/dev") {
    std::string email = body.is_object() && body.contains("email") && body["email"].is_string()
                            ? body["email"].get<std::string>()
                            : "";
    bool allowed;
    {
      // The lock covers only the list lookup and is gone before make_session, which takes mu
      // again. An empty list lets every address in.
      std::lock_guard lock(mu);
      allowed = dev_emails.empty() || std::find(dev_emails.begin(), dev_emails.end(), email) != dev_emails.end();
    }
    if (!allowed) return Reply::json(403, R"({"code":"dev_not_allowed","message":"address not allowed"})");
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
    // Any ID token the server knows signs in to this one fixed account.
    return make_session(body, "google.user@example.com");
  }
  if (req.method == "POST" && req.path == "/v1/auth/refresh") return refresh(body, req.body);
  if (req.method == "POST" && req.path == "/v1/auth/logout") return logout(req);
  if (req.method == "GET" && req.path == "/v1/me") return me(req);
  if (req.method == "DELETE" && req.path.rfind("/v1/devices/", 0) == 0) return delete_device(req);
  if (req.method == "POST" && req.path == "/v1/pair/start") return pair_start(body);
  if (req.method == "POST" && req.path == "/v1/pair/poll") return pair_poll(body);
  if (req.method == "GET" && req.path == "/v1/config")
    return Reply::json(200, R"({"minAppVersion":{"windows":"1.0.0"},"supportEmail":"help@example.com"})");
  if (req.method == "GET" && req.path == "/o/oauth2/v2/auth") return google_auth(req);
  if (req.method == "POST" && req.path == "/token") return google_token(req);
  return Reply::json(404, R"({"code":"not_found","message":"no such route"})");
}

// Turns a reply into the bytes of a whole HTTP/1.1 answer. It may call now(), so mu must not be
// held.
std::string FakeAccountServer::Impl::render(const Reply& r) {
  std::string reason = r.reason.empty() ? http::http_status_text(r.status)
                                        : r.reason;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  bool has_date = false;
  for (const auto& [n, v] : r.headers) {
    has_date = has_date || text::ascii_iequals(n, "Date");
    out += n + ": " + v + "\r\n";
  }
  // The date comes from the shifted clock, so a test can show the client a server whose time is
  // off. A Date header set by the reply is kept, and no_date drops the header altogether.
  if (!has_date && !r.no_date) out += "Date: " + http_date(now()) + "\r\n";
  // The connection carries one exchange, so the answer tells the client that it will be closed.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
  return out;
}

// Blocks this connection's thread until the test calls release() or the server stops. seen is the
// generation noted when the request was logged, so a release that came between the logging and
// this wait is noticed and the wait is skipped.
void FakeAccountServer::Impl::wait_release(std::uint64_t seen, Exchange& ex) {
  std::unique_lock lock(mu);
  if (release_generation != seen || stopping) return;
  ex.socket.mute();
  ex.busy.reset();
  // While held, the exchange gives up its busy mark and lists it here, so that release() can set
  // it again before this thread has even woken.
  held.insert(&ex.busy);
  cv.wait(lock, [&] { return release_generation != seen || stopping.load(); });
  // release() has already emptied the set; this matters on shutdown, when the entry would
  // otherwise point into an Exchange that is going away.
  held.erase(&ex.busy);
  ex.socket.unmute();
}

// Handles one request from reading to writing. An upgrade is passed back through the out
// parameters for run_connection to relay; everything else is answered here, and leaving early
// without an answer just closes the connection.
loop::Task<void> FakeAccountServer::Impl::serve_connection(http::HttpStream& stream, Exchange& ex,
                                                           std::optional<Request>& upgrade, std::string& early) {
  http::HttpLimits limits;
  // Request bodies are limited to 1 MiB.
  limits.body_bytes = 1024 * 1024;
  const http::IoResult read = co_await stream.read_request(limits);
  if (!read.ok()) co_return;
  const http::HttpRequestMessage msg = stream.request();
  Request req;
  req.method = msg.method;
  req.target = msg.target;
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers = msg.headers;
  req.body = msg.body.value_or(std::string());
  req.at = now();
  std::uint64_t generation;
  {
    std::lock_guard lock(mu);
    // The request is logged before any reply is chosen, so tests see it even if the answer is
    // held, cut or never sent. The release generation is read under the same lock, which fixes the
    // point from which a release counts.
    log.push_back(req);
    generation = release_generation;
  }
  cv.notify_all();
  const std::string route = req.method + " " + req.path;
  if (!options.tls && text::ascii_iequals(req.header("Upgrade"), "websocket")) {
    // The reader may have taken in bytes that followed the upgrade request; they would be lost to
    // the relay unless carried along.
    early = stream.take_buffered();
    upgrade = std::move(req);
    co_return;
  }
  // A scripted reply takes the place of the handler, so tokens, sessions and pairings stay
  // untouched.
  std::optional<Reply> reply = scripted(route);
  if (!reply) {
    std::optional<Reply> how;
    {
      std::lock_guard lock(mu);
      // A queued entry here changes only how the computed answer is delivered. The handler still
      // runs, and the entry's own status, headers and body are ignored.
      if (auto it = served.find(route); it != served.end() && !it->second.empty()) {
        how = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    reply = serve(req);
    if (reply && how) {
      reply->hold = how->hold;
      reply->delay_s = how->delay_s;
      reply->close_after_read = how->close_after_read;
      reply->drop_mid_answer = how->drop_mid_answer;
      reply->interim = how->interim;
    }
  }
  if (!reply) co_return;
  // The handler has already run by now, so a refresh closed at this point has rotated the tokens
  // without the client learning the new ones.
  if (reply->close_after_read) co_return;
  if (reply->hold) wait_release(generation, ex);
  if (stopping) co_return;
  // Sleeping blocks only this connection, which has its own thread and loop.
  if (reply->delay_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(reply->delay_s));
  std::string bytes;
  // Interim answers go out in front of the final one, in the same write; 103 also carries a Link
  // header.
  for (int code : reply->interim) {
    bytes += "HTTP/1.1 " + std::to_string(code) + (code == 100 ? " Continue" : code == 103 ? " Early Hints" : " Interim");
    bytes += code == 103 ? "\r\nLink: </app.css>; rel=preload\r\n\r\n" : "\r\n\r\n";
  }
  bytes += render(*reply);
  // Half of all the bytes is sent, interim answers included: 300 bytes become 150. Content-Length
  // still names the full body, so the client can see that the answer was cut.
  if (reply->drop_mid_answer) bytes.resize(bytes.size() / 2);
  (void)co_await stream.write_bytes(std::move(bytes));
}

// Wraps the exchange in TLS when it is switched on. A failed handshake ends it before any request
// is read, so nothing is logged.
loop::Task<void> FakeAccountServer::Impl::run_exchange(http::HttpStream& stream, Exchange& ex,
                                                       std::optional<Request>& upgrade, std::string& early) {
  if (options.tls) {
    stream.use_tls_server(tls);
    const http::IoResult shaken = co_await stream.handshake();
    if (!shaken.ok()) co_return;
  }
  co_await serve_connection(stream, ex, upgrade, early);
  if (options.tls) (void)co_await stream.tls_shutdown();
}

// Body of a connection thread. It lists the descriptor in open_fds for the time it is in use, runs
// the exchange on a loop of its own, relays if an upgrade was asked for, and then closes.
void FakeAccountServer::Impl::run_connection(tcp::socket socket, std::optional<loop::PeerBusy> busy) {
  const int fd = socket.native_handle();
  {
    std::lock_guard lock(mu);
    // The destructor sets stopping before it locks mu to walk open_fds. So either this test sees
    // the flag, or the descriptor is already listed and gets shut down there.
    if (stopping) return;
    open_fds.insert(fd);
  }
  Exchange ex;
  ex.busy = std::move(busy);
  ex.socket = loop::PeerSocket(fd, "a connection to the fake account service");
  std::optional<Request> upgrade;
  std::string early;
  {
    loop::Loop own;
    // The stream takes over the descriptor from the socket and hands it back after the run, so
    // exactly one of them owns it at any time.
    http::HttpStream stream(own, socket.release(), false);
    own.run(run_exchange(stream, ex, upgrade, early));
    // The descriptor comes back, so that it is closed below, after it has
    // left `open_fds`.
    socket.assign(tcp::v4(), stream.release());
  }
  // The loop is gone by now, so the relay has the socket to itself on this thread.
  if (upgrade) relay(socket, *upgrade, early, ex);
  {
    std::lock_guard lock(mu);
    // This must come before the close: once closed, the number can be given to another socket,
    // which the destructor would then shut down by mistake.
    open_fds.erase(fd);
  }
  // The client waits for the end of a cut answer: the mark goes only once
  // the socket is closed.
  ex.socket.reset();
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void FakeAccountServer::Impl::accept_loop() {
  // Once a connection is taken, the thread that serves it holds the mark
  // taken here.
  for (;;) {
    std::optional<loop::PeerBusy> busy = loop::wait_readable(acceptor.native_handle(), -1.0, "the fake account service");
    boost::system::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    // The flags are read after the accept, because the connection from wake_acceptor is what ends
    // the wait. That connection is dropped without a worker.
    if (stopping || not_listening) return;
    if (ec) {
      if (!acceptor.is_open()) return;
      // A failed accept on an open listener, such as a client that left at once, does not end the
      // service.
      continue;
    }
    std::lock_guard lock(mu);
    // The socket can only be moved, so it travels in a shared_ptr, which keeps the lambda
    // copyable. Finished threads stay in workers until the destructor joins them.
    workers.push_back(start_named_thread(
        "zorvik-fake-account-conn", [this, s = std::make_shared<tcp::socket>(std::move(socket)),
                                     b = std::make_shared<std::optional<loop::PeerBusy>>(std::move(busy))]() mutable {
          run_connection(std::move(*s), std::move(*b));
        }));
  }
}

FakeAccountServer::FakeAccountServer() : FakeAccountServer(Options{}) {}

FakeAccountServer::FakeAccountServer(Options options) : impl_(std::make_shared<Impl>()) {
  // sodium_init gives 1 if the library was already set up, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  impl_->options = options;
  if (options.tls) {
    // The certificate is made afresh for each server and written to a temporary file, so that a
    // client can be told to trust it through cert_file().
    auto [cert, key] = test_tls::make_certificate("fake-account", options.cert_names);
    char tmpl[] = "/tmp/zorvik-fake-account-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    impl_->cert_path = tmpl;
    std::ofstream(impl_->cert_path) << cert;
    impl_->tls = http::TlsContext::server(cert, key);
  }
  // Port 0 lets the system choose a free port. It is read back below, before the accept thread
  // starts, so port() is right as soon as the constructor returns.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->listening = loop::PeerSocket(impl_->acceptor.native_handle(), "the fake account service's listener");
  // The thread holds a plain pointer to the state; the destructor joins it before the state can
  // go.
  impl_->accept_thread = start_named_thread("zorvik-fake-account", [impl = impl_.get()] { impl->accept_loop(); });
}

// Stops in a strict order: the accept thread first, so that no worker can be added, then the open
// connections, and last the workers themselves.
FakeAccountServer::~FakeAccountServer() {
  impl_->stopping = true;
  impl_->cv.notify_all();
  if (impl_->accept_thread.joinable()) {
    impl_->wake_acceptor();
    impl_->accept_thread.join();
  }
  impl_->listening.reset();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Shutting a socket down makes a blocked read or write in its worker return, without closing
    // the descriptor the worker still owns.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without mu, which they need in order to
    // finish.
    workers = std::move(impl_->workers);
  }
  // The first notify ran without mu and could fall between a waiter's test and its sleep. Since mu
  // has been taken after stopping was set, this one reaches such a waiter.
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

// Queues a reply for one request to the route; it goes ahead of any standing reply from set_reply.
void FakeAccountServer::push_reply(const std::string& route, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->pushed[route].push_back(std::move(reply));
}
void FakeAccountServer::set_reply(const std::string& route, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->sticky[route] = std::move(reply);
}
// Drops everything scripted, both replies and delivery changes. Answers already on hold stay held
// until release().
void FakeAccountServer::clear_replies() {
  std::lock_guard lock(impl_->mu);
  impl_->pushed.clear();
  impl_->sticky.clear();
  impl_->served.clear();
}
// Queues a change in delivery for the next computed answer on the route. It stays in the queue
// while scripted replies are being used.
void FakeAccountServer::push_served(const std::string& route, Reply how) {
  std::lock_guard lock(impl_->mu);
  impl_->served[route].push_back(std::move(how));
}
// Lets go of all answers held now, along with those whose request is logged but not yet waiting. A
// request logged later waits for the next call.
void FakeAccountServer::release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->release_generation;
    // The marks are set again before the threads are woken, so there is no moment in which a
    // released answer counts as idle.
    for (std::optional<loop::PeerBusy>* busy : impl_->held) busy->emplace("a released answer of the fake account service");
    impl_->held.clear();
  }
  impl_->cv.notify_all();
}
// Ends only the accepting; connections already taken run on. The destructor finds the thread
// joined and skips that step.
void FakeAccountServer::stop_listening() {
  // The accept thread sees the closed listener and ends; the socket itself
  // goes with the server.
  impl_->not_listening = true;
  if (impl_->accept_thread.joinable()) {
    impl_->wake_acceptor();
    impl_->accept_thread.join();
  }
  impl_->listening.reset();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}
void FakeAccountServer::set_clock(std::function<double()> clock) {
  std::lock_guard lock(impl_->mu);
  impl_->clock = std::move(clock);
}
void FakeAccountServer::set_date_offset(double seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->date_offset = seconds;
}
void FakeAccountServer::set_ts_window(double seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->ts_window = seconds;
}
// Applies to tokens issued from now on; sessions keep the expiry they have until their next
// refresh.
void FakeAccountServer::set_access_lifetime(double seconds, bool send_expiry) {
  std::lock_guard lock(impl_->mu);
  impl_->access_lifetime = seconds;
  impl_->send_expiry = send_expiry;
}
void FakeAccountServer::set_dev_emails(std::vector<std::string> emails) {
  std::lock_guard lock(impl_->mu);
  impl_->dev_emails = std::move(emails);
}
void FakeAccountServer::set_replay_answers(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->replay_answers = on;
}
void FakeAccountServer::set_balance(const std::string& email, std::int64_t balance_ms) {
  std::lock_guard lock(impl_->mu);
  impl_->balances[email] = balance_ms;
}
// Shapes the offers that pair_start makes from now on, while open pairings keep their values. No
// lifetime means 300 seconds with no expiresAt sent.
void FakeAccountServer::set_pairing_offer(std::string code, std::string qr, std::int64_t poll_ms,
                                          std::optional<double> lifetime_s) {
  std::lock_guard lock(impl_->mu);
  impl_->offer_code = std::move(code);
  impl_->offer_qr = std::move(qr);
  impl_->offer_poll_ms = poll_ms;
  impl_->offer_lifetime = lifetime_s;
}
// Approves the newest pairing that is still waiting and ties it to the email; false means there
// was none. Expiry is not looked at, so an offer that has run out can be approved and its poll
// still answers 410.
bool FakeAccountServer::approve_pairing(const std::string& email) {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->pairings.rbegin(); it != impl_->pairings.rend(); ++it) {
    if (it->record.approved) continue;
    it->record.approved = true;
    it->record.email = email;
    return true;
  }
  return false;
}
std::vector<PairingRecord> FakeAccountServer::pairings() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PairingRecord> out;
  for (const auto& p : impl_->pairings) out.push_back(p.record);
  return out;
}
std::vector<DeviceRecord> FakeAccountServer::devices() const {
  std::lock_guard lock(impl_->mu);
  std::vector<DeviceRecord> out;
  for (const auto& [id, s] : impl_->sessions) out.push_back(s.record);
  return out;
}
// Ends the access token early by setting its expiry to 0. The session itself is not revoked, so
// its refresh token can still get a new one.
void FakeAccountServer::revoke_access_token(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  for (auto& [id, s] : impl_->sessions)
    if (s.record.access_token == token) s.record.access_expires_at = 0.0;
  // A relay cuts the sessions that run on a revoked token.
  auto [from, to] = impl_->relay_fds.equal_range(token);
  for (auto it = from; it != to; ++it) ::shutdown(it->second, SHUT_RDWR);
}
void FakeAccountServer::set_relay_target(int port) {
  std::lock_guard lock(impl_->mu);
  impl_->relay_port = port;
}
std::vector<std::string> FakeAccountServer::relayed_tokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->relayed;
}
int FakeAccountServer::relay_refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->relay_refused;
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
// Compares the path without the query and whatever the method, in the order the requests arrived.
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
// Waits until the predicate accepts the request log and returns its last verdict when the time is
// up. A log that already fits returns at once. The predicate runs with mu held, so it should work
// on the list it is given and not call methods such as requests(), which lock mu again.
bool FakeAccountServer::wait_until(const std::function<bool(const std::vector<Request>&)>& pred,
                                   std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->log); });
}

}  // namespace zorvik::fake_account
