#pragma once
// AccountApi: the one client through which the program talks to the account
// server, a JSON API under "/v1/". Connection failures are retried on a
// short fixed schedule; a request that may have reached the server is sent
// again only when the caller marked it repeatable; the server's clock offset
// is tracked from every answer's Date header; every answer outside 200..299
// becomes an ApiError and every transport failure given up on a
// NetworkError. Loop thread only; several calls may be in flight at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/account/errors.h"
#include "zorvik/account/transport.h"
#include "zorvik/loop/loop.h"

namespace zorvik::account {

using Json = nlohmann::ordered_json;

// A server's error code, message or reason phrase is cut to this many code
// points: it reaches the log and the panel.
inline constexpr std::size_t SERVER_TEXT_MAX_CHARS = 1024;
inline constexpr double CONNECT_TIMEOUT_S = 5.0;
inline constexpr double READ_TIMEOUT_S = 15.0;
inline const std::vector<double> RETRY_DELAYS_S{0.5, 1.5};

struct ApiOptions {
  // Replaces the network; none: the network transport.
  std::shared_ptr<HttpTransport> transport;
  std::vector<double> retry_delays = RETRY_DELAYS_S;
  // Trusted certificates for the network transport (tests).
  std::optional<std::filesystem::path> ca_file;
};

struct RequestOptions {
  std::optional<Json> body;
  std::string token;
  bool repeatable = false;
  std::optional<int> max_replays;
};

struct ApiReply {
  int status = 0;
  Json data = Json::object();
};

class AccountApi {
 public:
  // std::invalid_argument for a base URL that is not https, or http to a
  // host other than this computer.
  explicit AccountApi(std::string base_url, ApiOptions options = {});
  AccountApi(const AccountApi&) = delete;
  AccountApi& operator=(const AccountApi&) = delete;

  const std::string& base_url() const noexcept { return base_url_; }
  // Server clock minus local clock, seconds; 0 while they agree within 30 s.
  double clock_skew() const noexcept { return clock_skew_; }

  loop::Task<ApiReply> request(std::string method, std::string path, RequestOptions options = {});

  loop::Task<Json> config();
  loop::Task<Json> pair_start(Json device);
  loop::Task<ApiReply> pair_poll(std::string pairing_id, std::string poll_secret);
  loop::Task<Json> auth_google(std::string id_token, Json device);
  loop::Task<Json> auth_dev(std::string email, Json device);
  loop::Task<Json> auth_refresh(std::string device_id, std::string refresh_token, std::int64_t ts, std::string sig);
  loop::Task<void> logout(std::string token);
  loop::Task<Json> me(std::string token);
  loop::Task<void> delete_device(std::string token, std::string device_id);

  // Ends the client; no call is made afterwards. (Nothing is pooled, so
  // there is nothing to close but the flag.)
  loop::Task<void> aclose();

 private:
  friend class AccountApiPeer;
  void note_clock(const HttpResponse& response);

  std::string base_url_;
  std::shared_ptr<HttpTransport> transport_;
  std::vector<double> retry_delays_;
  double clock_skew_ = 0.0;
  bool closed_ = false;
};

// The server's retry hint: `retryAfterSeconds` when it is a JSON number
// (true and false count as 1 and 0), else the Retry-After header read as
// seconds, else none.
std::optional<double> retry_after(const HttpResponse& response, const Json& data);

// Percent-encodes one path segment: everything but A-Z a-z 0-9 - . _ ~.
std::string encode_path_segment(std::string_view text);

// The product's User-Agent: "<NAME>/<VERSION> (windows)".
std::string user_agent();

}  // namespace zorvik::account
