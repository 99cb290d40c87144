#pragma once
// The server times the account module reads: the Date header of every
// answer (for the clock skew) and the API's expiries, as seconds since the
// epoch. Dates are proleptic Gregorian; nothing here reads the locale.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::account {

// Days since 1970-01-01 of a date.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An RFC 5322 date-time (the HTTP Date header) as seconds since the epoch.
std::optional<double> parse_http_date(std::string_view text);

// ISO-8601 text: a date, or a date and time with an optional fraction and
// offset ("Z" is UTC; no offset means local time; a date alone its local
// midnight).
std::optional<double> parse_iso_time(std::string_view text);

// A server time: a number of seconds since the epoch, or ISO-8601 text of
// at most 64 bytes. 0.0 for anything else. Never throws.
double parse_time(const nlohmann::ordered_json& value);

}  // namespace zorvik::account
