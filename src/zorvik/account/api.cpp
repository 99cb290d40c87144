/*
 * Turns each account call into one HTTP exchange and its answer into JSON or an exception. The
 * endpoint methods only fill RequestOptions and pass it to request, which builds the headers,
 * sends through the transport, waits and resends after failures, and then reads the answer. Each
 * answer received first updates the shared clock skew, then has its body normalised to a JSON
 * object, and only then is split by status into ApiReply or ApiError. Whether a failed send may be
 * repeated depends on the flags the endpoint method set.
 */
#include "zorvik/account/api.h"

#include <cmath>
#include <cstdlib>

#include "zorvik/account/dates.h"
#include "zorvik/account/wire.h"
#include "zorvik/app/identity.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/json.h"
#include "zorvik/text/text.h"
#include "zorvik/text/url.h"
#include "zorvik/text/values.h"
#include "zorvik/text/ascii.h"

namespace zorvik::account {

namespace {

const LoggerPtr& api_log() {
  static const LoggerPtr log = get_logger("zorvik.account.api");
  return log;
}

// Yields an object whatever the server sent, so callers can look members up without checking the
// type first. An empty or unreadable body becomes {}, and a bare value is wrapped: [1,2] becomes
// {"items":[1,2]}.
Json body_data(const std::string& body) {
  if (body.empty()) return Json::object();
  std::optional<Json> parsed = text::read_json(body);
  if (!parsed) return Json::object();
  if (parsed->is_object()) return std::move(*parsed);
  Json out = Json::object();
  out["items"] = std::move(*parsed);
  return out;
}

std::string server_text(std::string_view text) { return std::string(text::cut(text, SERVER_TEXT_MAX_CHARS)); }

// Accepts a finite decimal number with nothing after it: "120" gives 120, while "12 s", "1e999"
// and the date form of Retry-After give none.
std::optional<double> parse_seconds(std::string_view s) {
  s = text::strip(s);
  if (s.empty()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string copy(s);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  // strtod also reads hexadecimal and "inf"/"nan"; a decimal number only.
  for (char c : copy)
    if (!(text::ascii_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  return v;
}

}  // namespace

std::string user_agent() {
  return std::string(app::NAME) + "/" + std::string(app::VERSION) + " " + std::string(WIRE_AGENT_PLATFORM);
}

AccountApi::AccountApi(std::string base_url, ApiOptions options)
    : base_url_(std::move(base_url)), retry_delays_(std::move(options.retry_delays)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // The rule the settings check relay.api_base by when they load.
  text::check_url_allowed(base_url_);
  transport_ = options.transport;
  // A transport given by the caller is used as it is; ca_file then has no effect.
  if (!transport_) {
    NetworkTransportOptions n;
    n.ca_file = options.ca_file;
    transport_ = make_network_transport(std::move(n));
  }
}

// The arguments are taken by value because the coroutine suspends while sending and sleeping, when
// a caller's temporaries may be gone. The AccountApi itself must outlive the task, since its
// members are read after each suspension.
loop::Task<ApiReply> AccountApi::request(std::string method, std::string path, RequestOptions options) {
  Headers headers{{"User-Agent", user_agent()}, {"Accept", "application/json"}};
  if (!options.token.empty()) headers.emplace_back("Authorization", "Bearer " + options.token);
  std::optional<std::string> body;
  if (options.body) {
    body = options.body->dump();
    headers.emplace_back("Content-Type", "application/json");
  }
  // attempt counts every failed send that is retried and picks the next delay; replays counts only
  // those where the server may have received the request.
  std::size_t attempt = 0;
  int replays = 0;
  std::optional<HttpResponse> response;
  for (;;) {
    // Built anew for each attempt, because send takes the request by move.
    HttpRequest req{method, base_url_ + path, headers, body, CONNECT_TIMEOUT_S, READ_TIMEOUT_S};
    std::exception_ptr failure;
    TransportFailure kind = TransportFailure::ConnectError;
    std::string detail;
    try {
      // Any HTTP answer ends the loop, whatever its status, so a 503 is not retried here but
      // becomes an ApiError below.
      response.emplace(co_await transport_->send(std::move(req)));
    } catch (const TransportError& e) {
      // The failure is saved and handled after the handler, since co_await, needed for the sleep,
      // is not allowed inside a catch block.
      failure = std::current_exception();
      kind = e.kind();
      // The kind and what the layer below said ("certificate verify
      // failed", "Host not found"): never request or answer bytes.
      detail = e.what();
    }
    if (response) break;
    const std::string message = method + " " + path + ": " + detail;
    // A request that never left can be sent again without risk of doing the work twice, so it
    // skips these limits. With max_replays 1, the first doubtful failure is retried and the second
    // throws, even if a delay is left.
    if (!never_sent(kind)) {
      if (!options.repeatable) throw NetworkError(message, {}, failure);
      if (options.max_replays && replays >= *options.max_replays) throw NetworkError(message, {}, failure);
      ++replays;
    }
    // The delays also bound the attempts: with the default 0.5 and 1.5 there are at most three
    // sends, and the third failure throws.
    if (attempt >= retry_delays_.size()) throw NetworkError(message, {}, failure);
    const double delay = retry_delays_[attempt++];
    api_log()->debug("{} {} failed ({}), retry in {:.1f}s", method, path, detail, delay);
    co_await loop::sleep(delay);
  }

  // Done before the status is looked at, so error answers correct the skew too.
  note_clock(*response);
  Json data = body_data(response->body);
  if (response->status >= 200 && response->status <= 299) co_return ApiReply{response->status, std::move(data)};

  const Json* retryable = text::member_of(data, "retryable");
  ApiError::Extra extra;
  extra.retryable = retryable && text::truthy(*retryable);
  extra.retry_after = retry_after(*response, data);
  const std::string message = text::member_text(data, "message");
  // When the body has no message, the HTTP reason phrase takes its place.
  throw ApiError(response->status, server_text(text::member_text(data, "code")),
                 server_text(message.empty() ? response->reason : message), extra);
}

// A missing or unreadable Date leaves the last skew as it was. A server 60 s ahead gives 60; one
// 15 s ahead gives 0, which also clears an earlier larger skew.
void AccountApi::note_clock(const HttpResponse& response) {
  auto date = response.header("Date");
  if (!date || date->empty()) return;
  auto server = parse_http_date(*date);
  if (!server) return;
  const double skew = *server - loop::wall_clock();
  clock_skew_ = std::fabs(skew) > 30.0 ? skew : 0.0;
}

loop::Task<Json> AccountApi::config() {
  RequestOptions o;
  o.repeatable = true;
  loop::Task<ApiReply> call = request("GET", "/v1/config", std::move(o));
  ApiReply r = co_await std::move(call);
  co_return std::move(r.data);
}

// Not marked repeatable: if the answer is lost after sending, the caller gets a NetworkError
// instead of a possible second pairing.
loop::Task<Json> AccountApi::pair_start(Json device) {
  RequestOptions o;
  o.body = Json{{"device", std::move(device)}};
  loop::Task<ApiReply> call = request("POST", "/v1/pair/start", std::move(o));
  ApiReply r = co_await std::move(call);
  co_return std::move(r.data);
}

// Returns the whole reply, not just the data, so the caller can also tell the 2xx statuses apart.
loop::Task<ApiReply> AccountApi::pair_poll(std::string pairing_id, std::string poll_secret) {
  RequestOptions o;
  o.body = Json{{"pairingId", std::move(pairing_id)}, {"pollSecret", std::move(poll_secret)}};
  o.repeatable = true;
  loop::Task<ApiReply> call = request("POST", "/v1/pair/poll", std::move(o));
  co_return co_await std::move(call);
}

// Not repeatable, so a sign-in that may have reached the server is not sent twice.
loop::Task<Json> AccountApi::auth_google(std::string id_token, Json device) {
  RequestOptions o;
  o.body = Json{{"idToken", std::move(id_token)}, {"device", std::move(device)}};
  loop::Task<ApiReply> call = request("POST", "/v1/auth/google", std::move(o));
  ApiReply r = co_await std::move(call);
  co_return std::move(r.data);
}

loop::Task<Json> AccountApi::auth_dev(std::string email, Json device) {
  RequestOptions o;
  o.body = Json{{"email", std::move(email)}, {"device", std::move(device)}};
  loop::Task<ApiReply> call = request("POST", "/v1/auth/dev", std::move(o));
  ApiReply r = co_await std::move(call);
  co_return std::move(r.data);
}

loop::Task<Json> AccountApi::auth_refresh(std::string device_id, std::string refresh_token, std::int64_t ts,
                                          std::string sig) {
  RequestOptions o;
  Json body = Json::object();
  body["deviceId"] = std::move(device_id);
  body["refreshToken"] = std::move(refresh_token);
  body["ts"] = ts;
  body["sig"] = std::move(sig);
  o.body = std::move(body);
  o.repeatable = true;
  // Lets a refresh whose answer was lost be sent once more with the same token, ts and signature,
  // but no further.
  o.max_replays = 1;
  loop::Task<ApiReply> call = request("POST", "/v1/auth/refresh", std::move(o));
  ApiReply r = co_await std::move(call);
  co_return std::move(r.data);
}

// The reply body is dropped, but a status outside 2xx still throws from request.
loop::Task<void> AccountApi::logout(std::string token) {
  RequestOptions o;
  o.token = std::move(token);
  o.repeatable = true;
  loop::Task<ApiReply> call = request("POST", "/v1/auth/logout", std::move(o));
  co_await std::move(call);
}

loop::Task<Json> AccountApi::me(std::string token) {
  RequestOptions o;
  o.token = std::move(token);
  o.repeatable = true;
  loop::Task<ApiReply> call = request("GET", "/v1/me", std::move(o));
  ApiReply r = co_await std::move(call);
  co_return std::move(r.data);
}

loop::Task<void> AccountApi::delete_device(std::string token, std::string device_id) {
  RequestOptions o;
  o.token = std::move(token);
  o.repeatable = true;
  // Encoding keeps the id within its segment: "a/b" becomes "a%2Fb" and cannot name another path.
  loop::Task<ApiReply> call = request("DELETE", "/v1/devices/" + encode_path_segment(device_id), std::move(o));
  co_await std::move(call);
}

loop::Task<void> AccountApi::aclose() {
  closed_ = true;
  co_return;
}

std::optional<double> retry_after(const HttpResponse& response, const Json& data) {
  if (const Json* v = text::member_of(data, "retryAfterSeconds")) {
    // Booleans need their own branch because the JSON library does not count them as numbers. Any
    // other type, such as a string, falls through to the header.
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
  }
  auto header = response.header("Retry-After");
  if (!header || header->empty()) return std::nullopt;
  return parse_seconds(*header);
}


std::string encode_path_segment(std::string_view text) { return text::percent_encode(text); }

}  // namespace zorvik::account
