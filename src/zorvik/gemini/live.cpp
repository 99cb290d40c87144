/*
 * Turns a failed session's exception into what a reconnect policy asks for: a relay code, a quota
 * failure, a sign-out or plain text. The classifiers rethrow the pointer to find its type and give
 * an empty or false answer for null. as_relay_closed and is_quota_error both build on
 * relay_close_code, so a change to its order of checks reaches them too. The duration parser at
 * the end stands apart from this.
 */
#include "zorvik/gemini/live.h"
#include "zorvik/text/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zorvik::gemini {

namespace {

std::string relay_message(int code, const std::string& reason) {
  return std::string(text::strip_right("relay closed the session (" + std::to_string(code) + ") " + reason));
}

}  // namespace

bool is_relay_code(int code) {
  return std::find(RELAY_CODES.begin(), RELAY_CODES.end(), code) != RELAY_CODES.end();
}

std::optional<int> relay_code_for_http(int status) {
  switch (status) {
    case 401: return RELAY_UNAUTHORIZED;
    case 402: return RELAY_OUT_OF_MINUTES;
    case 403: return RELAY_FORBIDDEN;
    case 429: return RELAY_BUSY;
    default: return std::nullopt;
  }
}

// The base is built before _reason, so relay_message still sees the text that is moved afterwards.
RelayClosed::RelayClosed(int code, std::string reason)
    : std::runtime_error(relay_message(code, reason)), _code(code), _reason(std::move(reason)) {}

std::optional<int> relay_close_code(const std::exception_ptr& err) {
  if (!err) return std::nullopt;
  try {
    std::rethrow_exception(err);
  } catch (const RelayClosed& e) {
    return e.code();
  } catch (const LiveError& e) {
    const auto& f = e.facts();
    // The service's own code goes first, then the received close frame, then the HTTP status of a
    // refused upgrade: a 429 there gives RELAY_BUSY, a 500 gives none.
    if (f.code && is_relay_code(*f.code)) return *f.code;
    if (f.rcvd && is_relay_code(f.rcvd->code)) return f.rcvd->code;
    if (f.refused_upgrade && f.status_code) return relay_code_for_http(*f.status_code);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::exception_ptr as_relay_closed(const std::exception_ptr& err) {
  auto code = relay_close_code(err);
  if (!code) return nullptr;
  try {
    std::rethrow_exception(err);
  } catch (const RelayClosed&) {
    return err;
  } catch (const LiveError& e) {
    // The detail text is preferred; the close frame's reason fills in when it is missing or empty.
    std::string reason = e.facts().details.value_or("");
    if (reason.empty() && e.facts().rcvd) reason = e.facts().rcvd->reason;
    return std::make_exception_ptr(RelayClosed(*code, reason));
  } catch (...) {
    return nullptr;
  }
}

std::string error_text(const std::exception_ptr& err) {
  if (!err) return {};
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_quota_error(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const QuotaExceeded&) {
    return true;
  } catch (...) {
  }
  // Relay codes have to be ruled out before the text search: the message of a RelayClosed with
  // code 4429 contains "4429", which would match the marker "429".
  if (relay_close_code(err)) return false;
  const std::string lowered = text::lower(error_text(err));
  for (std::string_view marker : {"quota", "resource_exhausted", "rate limit", "1011", "429"})
    if (lowered.find(marker) != std::string::npos) return true;
  return false;
}

bool is_signed_out(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const state::SignedOutMark&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<double> duration_seconds(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view s = *value;
  s = text::strip(s);
  while (!s.empty() && (s.back() == 's' || s.back() == 'S')) s = text::strip_right(s.substr(0, s.size() - 1));
  // " 12.5 S " arrives here as "12.5", while a lone "s" is now empty and gives none.
  if (s.empty()) return std::nullopt;
  // strtod on a copy: from_chars for doubles is locale-free but rejects "+".
  std::string copy(s);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // Text left over after the number, as in "5m", rejects the whole value instead of giving 5.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // "inf", "nan" and numbers beyond a double ("1e400") are no time.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace zorvik::gemini
