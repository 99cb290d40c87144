// The fake Google: the consent page's redirect and the token endpoint,
// which checks the PKCE verifier against the challenge of the code.
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <sodium.h>

#include "fake_account/server_impl.h"

namespace zorvik::fake_account {

namespace {

// Plays the two Google endpoints of a sign-in: google_auth answers with a redirect carrying a
// code, and google_token exchanges that code for an id token. The two meet in code_challenges,
// where google_auth stores the challenge sent with each code and google_token looks it up to
// compare with the hash of the verifier. So a code must be handed out by google_auth before
// google_token can accept it. Queued redirects, the serial and the counters are read and changed
// under mu, while the replies are built outside it.
std::string b64url_raw(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts the closing NUL: a 32-byte digest gives 44, cut here to 43
  // characters.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Splits at "&" before decoding, so an escaped "&" stays inside its value. Order and duplicates
// are kept, which google_token relies on; a piece without "=" is dropped, so "a=1&&b" yields only
// a=1.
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

// The unsigned char keeps bytes above 127 valid for isalnum and as table indexes; "/" (0x2F)
// becomes "%2F".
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

}  // namespace

Reply FakeAccountServer::Impl::google_auth(const Request& req) {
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
      // A scripted code is registered too, so it can be exchanged like a fresh one; the same code
      // again replaces its challenge.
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

std::optional<Reply> FakeAccountServer::Impl::google_token(const Request& req) {
  auto f = form_fields(req.body);
  std::vector<std::string> names;
  for (auto& [k, v] : f) names.push_back(k);
  // Names are compared as whole lists, so a missing, repeated, extra or reordered field makes the
  // request bad.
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
  // A bad request gets this 400 whatever answer is set; the set answer applies to good ones only.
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
    // No reply at all: the connection is closed without an answer.
    case TokenAnswer::Nothing: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zorvik::fake_account
