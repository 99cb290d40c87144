#pragma once
// A fake account service for tests: answers the account API on 127.0.0.1
// (random port), plain http or https with a self-signed certificate made at
// start, and a fake Google authorization and token endpoint beside it. It
// records every request with the time it arrived on the fake's clock. By
// default it behaves like the service: developer and Google sign-in and an
// approved phone pairing make sessions bound to the sent public key;
// refresh checks the signature, the time stamp and the refresh token,
// rotates the tokens and treats a spent refresh token as stolen (the
// session ends); the profile, device removal and logout answer for the
// bearer's session. Plain http also carries a relay front: a WebSocket
// upgrade whose `x-goog-api-key` is a live access token is piped byte for
// byte to the live server set as its target; any other gets 401. Any route
// can be scripted instead: status, reason, headers, body, a delay, an
// answer held until released, a close after reading, a drop in the middle
// of the answer. Runs on threads of its own; every method is thread-safe.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::fake_account {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;
  std::string query;
  HeaderList headers;  // in the order sent, names as sent
  std::string body;
  double at = 0.0;  // arrival on the fake's clock (Date offset included)
  // The first header of this name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// A scripted answer for one route.
struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase
  HeaderList headers;  // a "Date" here replaces the fake's own
  std::string body;
  bool no_date = false;
  double delay_s = 0.0;           // real seconds before answering
  bool hold = false;              // answer only after release()
  bool close_after_read = false;  // read the request, close without answer
  bool drop_mid_answer = false;   // write half of the answer, then close
  std::vector<int> interim;       // 1xx heads sent before the answer, in order

  static Reply json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  }
};

// What the fake Google's authorization endpoint redirects with.
struct GoogleRedirect {
  std::optional<std::string> code;   // none: a fresh code of its own
  std::optional<std::string> state;  // none: the state that was sent
  std::string error;                 // non-empty: error=<this>, no code
};

enum class TokenAnswer { IdToken, InvalidGrant, BadGatewayHtml, NoIdToken, Nothing };

struct RefreshCheck {
  bool ok = false;
  std::string why;  // "", "bad_signature", "invalid_refresh", "stale_ts", "refresh_reused", "replayed"
};

// One device session as the fake holds it.
struct DeviceRecord {
  std::string device_id;
  std::string email;
  std::string access_token;
  std::string refresh_token;
  double access_expires_at = 0.0;  // server clock
  bool revoked = false;            // signed out, removed or caught reusing
};

// A pairing offer as the fake holds it.
struct PairingRecord {
  std::string pairing_id;
  std::string poll_secret;
  std::string code;
  double expires_at = 0.0;  // server clock
  bool approved = false;
  std::string email;        // the approving phone's account
}; 

class FakeAccountServer {
 public:
  struct Options {
    bool tls = false;
    // The names the certificate is made for.
    std::string cert_names = "IP:127.0.0.1,DNS:localhost";
  };
  FakeAccountServer();
  explicit FakeAccountServer(Options options);
  ~FakeAccountServer();
  FakeAccountServer(const FakeAccountServer&) = delete;
  FakeAccountServer& operator=(const FakeAccountServer&) = delete;

  int port() const;
  std::string base_url() const;  // "http(s)://127.0.0.1:PORT"
  const std::filesystem::path& cert_file() const;
  std::string google_auth_url() const;
  std::string google_token_url() const;

  // Scripted answers for "METHOD /path" (the path without its query):
  // pushed ones are used once each, in order; a sticky one serves after.
  void push_reply(const std::string& route, Reply reply);
  void set_reply(const std::string& route, Reply reply);
  void clear_replies();
  // The next request to `route` gets the fake's own answer (its state
  // changes as usual), delivered as `how` says: its hold, delay, close
  // and drop flags and interim heads; the rest of `how` is not used.
  void push_served(const std::string& route, Reply how);
  // Lets every answer held so far go.
  void release();
  // Closes the listener: new connections are refused.
  void stop_listening();

  // The clock of Date headers and of time stamp checks (seconds since the
  // epoch); default: the real clock. Called on the fake's threads.
  void set_clock(std::function<double()> clock);
  // The server's clock runs this many seconds ahead of `clock` (Date
  // headers, time stamp checks, expiries).
  void set_date_offset(double seconds);
  // A signed refresh is accepted when its ts is within this many seconds
  // of the server's clock (default 300).
  void set_ts_window(double seconds);
  // Access tokens live this long (default 900 s); absent expiries in the
  // session answer when `send_expiry` is false.
  void set_access_lifetime(double seconds, bool send_expiry = true);
  // The addresses that may use developer sign-in (empty: any).
  void set_dev_emails(std::vector<std::string> emails);
  // A refresh whose body is byte for byte the last accepted one gets that
  // answer again instead of counting as reuse (a client that lost the
  // answer and replays the same request).
  void set_replay_answers(bool on);
  void set_balance(const std::string& email, std::int64_t balance_ms);
  // What pair/start offers: `qr` empty leaves the member out; the poll
  // interval in milliseconds (negative: left out).
  void set_pairing_offer(std::string code, std::string qr = {}, std::int64_t poll_ms = 1000,
                         std::optional<double> lifetime_s = 300.0);
  // Approves the newest pending pairing for `email`; false when none.
  bool approve_pairing(const std::string& email = "phone.user@example.com");
  std::vector<PairingRecord> pairings() const;
  std::vector<DeviceRecord> devices() const;
  // Kills one access token (the session and its refresh token live on) and
  // cuts the relayed sessions that run on it.
  void revoke_access_token(const std::string& token);
  // The relay front pipes accepted upgrades to 127.0.0.1:`port`.
  void set_relay_target(int port);
  // The access tokens the relay front accepted, in order.
  std::vector<std::string> relayed_tokens() const;
  int relay_refusals() const;

  void push_google_redirect(GoogleRedirect redirect);
  void set_token_answer(TokenAnswer answer);
  // The token requests whose fields came in order and whose verifier
  // matched the challenge.
  int good_token_requests() const;
  int bad_token_requests() const;

  std::vector<Request> requests() const;
  std::size_t request_count() const;
  std::vector<Request> requests_to(const std::string& path) const;
  std::vector<RefreshCheck> refresh_checks() const;
  bool wait_until(const std::function<bool(const std::vector<Request>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvik::fake_account
