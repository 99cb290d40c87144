/*
 * Converts ISO-8601 text and HTTP dates into seconds since the epoch. Both parsers read left to
 * right, check the ranges of the fields, and refuse text left over at the end. When the zone is
 * known, the date becomes a day count through days_from_civil and the offset is subtracted; ISO
 * text without an offset goes through mktime instead. The parsers report bad input as nullopt,
 * which parse_time turns into 0.0.
 */
#include "zorvik/account/dates.h"

#include <cmath>
#include <ctime>
#include <string>

#include "zorvik/text/ascii.h"
#include "zorvik/text/text.h"

namespace zorvik::account {
namespace {

// A cursor over the text. At the end peek gives '\0', so take fails there for any real character
// without a separate bounds check.
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> digits(std::size_t n) {
    // On failure the cursor does not move; it advances only once all n digits are read.
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
};

// 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; the caller tests the month before calling.
int month_days(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

// For example, "2024-03-01T12:00:00+02:00" is day 19783 at 10:00 UTC, which gives 1709287200.
std::optional<double> parse_iso_time(std::string_view text) {
  Reader r{text};
  auto year = r.digits(4);
  if (!year || !r.take('-')) return std::nullopt;
  auto month = r.digits(2);
  if (!month || !r.take('-')) return std::nullopt;
  auto day = r.digits(2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > month_days(*year, *month)) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  double fraction = 0.0;
  std::optional<int> offset_min;
  if (!r.done()) {
    if (!(r.take('T') || r.take('t') || r.take(' '))) return std::nullopt;
    auto h = r.digits(2);
    if (!h || !r.take(':')) return std::nullopt;
    auto m = r.digits(2);
    if (!m) return std::nullopt;
    hh = *h;
    mm = *m;
    if (r.take(':')) {
      auto sec = r.digits(2);
      if (!sec) return std::nullopt;
      ss = *sec;
      if (r.take('.') || r.take(',')) {
        // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01. A
        // separator with no digit after it is refused.
        double scale = 0.1;
        std::size_t n = 0;
        while (!r.done() && r.peek() >= '0' && r.peek() <= '9') {
          fraction += (r.peek() - '0') * scale;
          scale /= 10;
          ++r.i;
          ++n;
        }
        if (n == 0) return std::nullopt;
      }
    }
    // Second 60 is refused here, though parse_http_date accepts it.
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    if (r.take('Z') || r.take('z')) {
      offset_min = 0;
    } else if (r.peek() == '+' || r.peek() == '-') {
      const int sign = r.peek() == '-' ? -1 : 1;
      ++r.i;
      auto oh = r.digits(2);
      if (!oh) return std::nullopt;
      // The minutes may be absent or follow with or without a colon: "+05", "+0530" and "+05:30"
      // all pass. The sign covers hours and minutes together, so "-03:30" is -210.
      int om = 0;
      if (r.take(':')) {
        auto v = r.digits(2);
        if (!v) return std::nullopt;
        om = *v;
      } else if (!r.done()) {
        auto v = r.digits(2);
        if (!v) return std::nullopt;
        om = *v;
      }
      if (*oh > 23 || om > 59) return std::nullopt;
      offset_min = sign * (*oh * 60 + om);
    }
    if (!r.done()) return std::nullopt;
  }
  // Text with an offset is computed by arithmetic alone and does not depend on this computer's
  // time zone.
  if (offset_min) {
    const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return static_cast<double>(days * 86400 + hh * 3600 + mm * 60 + ss - *offset_min * 60) + fraction;
  }
  // No offset: the local time of this computer.
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // Minus one makes mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t) + fraction;
}


// 0.0 also stands for "no usable time", so a caller cannot tell it from the epoch itself.
double parse_time(const nlohmann::ordered_json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? v : 0.0;
  }
  if (!value.is_string()) return 0.0;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 64) return 0.0;
  return parse_iso_time(text).value_or(0.0);
}


// "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777. The weekday must be a known name but is not
// compared with the date.
std::optional<double> parse_http_date(std::string_view text) {
  // [day-name ","] day month year hh:mm[:ss] zone
  std::string_view s = text::strip(text);
  auto skip_space = [&] {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  };
  // Stops before a comma without consuming it, so the weekday check can see it. At the end of the
  // text it returns an empty word, which the later checks refuse.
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
  if (!word.empty() && !text::ascii_digit(word.front())) {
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
  // 0 means that no month name matched.
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (month_word == months[i]) month = i + 1;
  std::string_view year_word = take_word();
  auto year = number(year_word, 2, 4);
  std::string_view time_word = take_word();
  std::string zone = text::ascii_lower(take_word());
  skip_space();
  // Must come before the values are dereferenced; text after the zone is refused here as well.
  if (!day || !month || !year || !s.empty() || *day < 1 || *day > 31) return std::nullopt;
  int y = *year;
  // Short years are expanded: 49 becomes 2049, 50 becomes 1950, and the three-digit 124 becomes
  // 2024.
  if (year_word.size() == 2) y += y < 50 ? 2000 : 1900;
  else if (year_word.size() == 3) y += 1900;
  // Only "hh:mm" and "hh:mm:ss" have these lengths, which keeps the fixed positions read below
  // within the word.
  if (time_word.size() != 5 && time_word.size() != 8) return std::nullopt;
  auto hh = number(time_word.substr(0, 2), 2, 2);
  auto mm = number(time_word.substr(3, 2), 2, 2);
  std::optional<int> ss = 0;
  if (time_word[2] != ':') return std::nullopt;
  if (time_word.size() == 8) {
    if (time_word[5] != ':') return std::nullopt;
    ss = number(time_word.substr(6, 2), 2, 2);
  }
  // Second 60 allows for a leap second; it counts as the first second of the next minute.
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
    // Zone names of the form e, c, m or p plus "st" or "dt", with daylight time one hour ahead:
    // "est" is -300 minutes and "pdt" is (-8 + 1) * 60 = -420.
    const int base = zone[0] == 'e' ? -5 : zone[0] == 'c' ? -6 : zone[0] == 'm' ? -7 : -8;
    offset_min = (base + (zone[1] == 'd' ? 1 : 0)) * 60;
  } else {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(y, month, static_cast<unsigned>(*day));
  // Subtracting the offset leads to UTC: with "-0500", 08:00 becomes 13:00.
  return static_cast<double>(days * 86400 + *hh * 3600 + *mm * 60 + *ss - offset_min * 60);
}

}  // namespace zorvik::account
