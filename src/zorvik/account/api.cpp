#include "zorvik/account/api.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "zorvik/account/civil_time.h"
#include "zorvik/account/wire.h"
#include "zorvik/app/identity.h"
#include "zorvik/net/url.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/json.h"
#include "zorvik/text/text.h"
#include "zorvik/text/values.h"
#include "zorvik/text/ascii.h"

namespace zorvik::account {

namespace {

const LoggerPtr& api_log() {
  static const LoggerPtr log = get_logger("zorvik.account.api");
  return log;
}

Json body_data(const std::string& body) {
  if (body.empty()) return Json::object();
  std::optional<Json> parsed = text::read_json(body);
  if (!parsed) return Json::object();
  if (parsed->is_object()) return std::move(*parsed);
  Json out = Json::object();
  out["items"] = std::move(*parsed);
  return out;
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string server_text(std::string_view text) { return std::string(text::cut(text, SERVER_TEXT_MAX_CHARS)); }

const Json* member(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::optional<double> parse_seconds(std::string_view s) {
  s = text::strip(s);
  if (s.empty()) return std::nullopt;
  std::string copy(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  // strtod also reads hexadecimal and "inf"/"nan"; a decimal number only.
  for (char c : copy)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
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
  net::check_url_allowed(base_url_);
  transport_ = options.transport;
  if (!transport_) {
    NetworkTransportOptions n;
    n.ca_file = options.ca_file;
    transport_ = make_network_transport(std::move(n));
  }
}

loop::Task<ApiReply> AccountApi::request(std::string method, std::string path, RequestOptions options) {
  Headers headers{{"User-Agent", user_agent()}, {"Accept", "application/json"}};
  if (!options.token.empty()) headers.emplace_back("Authorization", "Bearer " + options.token);
  std::optional<std::string> body;
  if (options.body) {
    body = options.body->dump();
    headers.emplace_back("Content-Type", "application/json");
  }
  std::size_t attempt = 0;
  int replays = 0;
  std::optional<HttpResponse> response;
  for (;;) {
    HttpRequest req{method, base_url_ + path, headers, body, CONNECT_TIMEOUT_S, READ_TIMEOUT_S};
    std::exception_ptr failure;
    TransportFailure kind = TransportFailure::ConnectError;
    std::string detail;
    try {
      response.emplace(co_await transport_->send(std::move(req)));
    } catch (const TransportError& e) {
      failure = std::current_exception();
      kind = e.kind();
      // The kind and what the layer below said ("certificate verify
      // failed", "Host not found"): never request or answer bytes.
      detail = e.what();
    }
    if (response) break;
    const std::string message = method + " " + path + ": " + detail;
    if (!never_sent(kind)) {
      if (!options.repeatable) throw NetworkError(message, {}, failure);
      if (options.max_replays && replays >= *options.max_replays) throw NetworkError(message, {}, failure);
      ++replays;
    }
    if (attempt >= retry_delays_.size()) throw NetworkError(message, {}, failure);
    const double delay = retry_delays_[attempt++];
    api_log()->debug("{} {} failed ({}), retry in {:.1f}s", method, path, detail, delay);
    co_await loop::sleep(delay);
  }

  note_clock(*response);
  Json data = body_data(response->body);
  if (response->status >= 200 && response->status <= 299) co_return ApiReply{response->status, std::move(data)};

  const Json* code = member(data, "code");
  const Json* message = member(data, "message");
  const Json* retryable = member(data, "retryable");
  ApiError::Extra extra;
  extra.retryable = retryable && truthy(*retryable);
  extra.retry_after = retry_after(*response, data);
  throw ApiError(response->status, code && truthy(*code) ? server_text(as_text(*code)) : std::string(),
                 server_text(message && truthy(*message) ? as_text(*message) : response->reason), extra);
}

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

loop::Task<Json> AccountApi::pair_start(Json device) {
  RequestOptions o;
  o.body = Json{{"device", std::move(device)}};
  loop::Task<ApiReply> call = request("POST", "/v1/pair/start", std::move(o));
  ApiReply r = co_await std::move(call);
  co_return std::move(r.data);
}

loop::Task<ApiReply> AccountApi::pair_poll(std::string pairing_id, std::string poll_secret) {
  RequestOptions o;
  o.body = Json{{"pairingId", std::move(pairing_id)}, {"pollSecret", std::move(poll_secret)}};
  o.repeatable = true;
  loop::Task<ApiReply> call = request("POST", "/v1/pair/poll", std::move(o));
  co_return co_await std::move(call);
}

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
  o.max_replays = 1;
  loop::Task<ApiReply> call = request("POST", "/v1/auth/refresh", std::move(o));
  ApiReply r = co_await std::move(call);
  co_return std::move(r.data);
}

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
  loop::Task<ApiReply> call = request("DELETE", "/v1/devices/" + encode_path_segment(device_id), std::move(o));
  co_await std::move(call);
}

loop::Task<void> AccountApi::aclose() {
  closed_ = true;
  co_return;
}

std::optional<double> retry_after(const HttpResponse& response, const Json& data) {
  if (const Json* v = member(data, "retryAfterSeconds")) {
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
  }
  auto header = response.header("Retry-After");
  if (!header || header->empty()) return std::nullopt;
  return parse_seconds(*header);
}

std::optional<double> parse_http_date(std::string_view text) {
  // [day-name ","] day month year hh:mm[:ss] zone
  std::string_view s = text::strip(text);
  auto skip_space = [&] {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  };
  auto take_word = [&]() {
    skip_space();
    std::size_t n = 0;
    while (n < s.size() && s[n] != ' ' && s[n] != '\t' && s[n] != ',') ++n;
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
  };
  auto number = [](std::string_view w, std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
    if (w.size() < min_digits || w.size() > max_digits) return std::nullopt;
    int v = 0;
    for (char c : w) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  std::string_view word = take_word();
  if (!word.empty() && !std::isdigit(static_cast<unsigned char>(word.front()))) {
    static const char* days[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    bool known = false;
    for (const char* d : days) known = known || text::ascii_lower(word) == d;
    skip_space();
    if (!known || s.empty() || s.front() != ',') return std::nullopt;
    s.remove_prefix(1);
    word = take_word();
  }
  auto day = number(word, 1, 2);
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string month_word = text::ascii_lower(take_word());
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (month_word == months[i]) month = i + 1;
  std::string_view year_word = take_word();
  auto year = number(year_word, 2, 4);
  std::string_view time_word = take_word();
  std::string zone = text::ascii_lower(take_word());
  skip_space();
  if (!day || !month || !year || !s.empty() || *day < 1 || *day > 31) return std::nullopt;
  int y = *year;
  if (year_word.size() == 2) y += y < 50 ? 2000 : 1900;
  else if (year_word.size() == 3) y += 1900;
  if (time_word.size() != 5 && time_word.size() != 8) return std::nullopt;
  auto hh = number(time_word.substr(0, 2), 2, 2);
  auto mm = number(time_word.substr(3, 2), 2, 2);
  std::optional<int> ss = 0;
  if (time_word[2] != ':') return std::nullopt;
  if (time_word.size() == 8) {
    if (time_word[5] != ':') return std::nullopt;
    ss = number(time_word.substr(6, 2), 2, 2);
  }
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  int offset_min = 0;
  if (zone == "gmt" || zone == "ut" || zone == "utc" || zone == "z") {
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto zh = number(std::string_view(zone).substr(1, 2), 2, 2);
    auto zm = number(std::string_view(zone).substr(3, 2), 2, 2);
    if (!zh || !zm || *zm > 59) return std::nullopt;
    offset_min = (zone[0] == '-' ? -1 : 1) * (*zh * 60 + *zm);
  } else if (zone.size() == 3 && (zone[1] == 's' || zone[1] == 'd') && zone[2] == 't' &&
             std::string_view("ecmp").find(zone[0]) != std::string_view::npos) {
    const int base = zone[0] == 'e' ? -5 : zone[0] == 'c' ? -6 : zone[0] == 'm' ? -7 : -8;
    offset_min = (base + (zone[1] == 'd' ? 1 : 0)) * 60;
  } else {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(y, month, static_cast<unsigned>(*day));
  return static_cast<double>(days * 86400 + *hh * 3600 + *mm * 60 + *ss - offset_min * 60);
}

std::string encode_path_segment(std::string_view text) { return text::percent_encode(text); }

}  // namespace zorvik::account
