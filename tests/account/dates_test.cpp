// The server times: the Date header's RFC 5322 form and the API's expiries.
#include "zorvik/account/dates.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::account {
namespace {

// TZ belongs to the whole process, so it is set and tzset called before the first parse. The UTC
// result z then serves as the reference for the offset and local time checks.
TEST(AccountFunctions, ParseTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Numbers are taken as epoch seconds as they stand, fractions included.
  EXPECT_DOUBLE_EQ(parse_time(nlohmann::ordered_json(1700000000)), 1700000000.0);
  EXPECT_DOUBLE_EQ(parse_time(nlohmann::ordered_json(1.5)), 1.5);
  const double z = parse_time(nlohmann::ordered_json("2026-03-01T12:00:00Z"));
  EXPECT_DOUBLE_EQ(z, 1772366400.0);
  EXPECT_DOUBLE_EQ(parse_time(nlohmann::ordered_json("2026-03-01T12:00:00+00:00")), z);
  // The offset is taken off to reach UTC: 12:00 at +03:00 is 09:00Z, 10800 seconds before z.
  EXPECT_DOUBLE_EQ(parse_time(nlohmann::ordered_json("2026-03-01T12:00:00+03:00")), z - 3 * 3600);
  EXPECT_DOUBLE_EQ(parse_time(nlohmann::ordered_json("2026-03-01T12:00:00.250Z")), z + 0.25);
  // An offset without a colon is read too, and a negative one moves the time later: 12:00 at
  // -01:30 is 13:30Z, 5400 seconds after z.
  EXPECT_DOUBLE_EQ(parse_time(nlohmann::ordered_json("2026-03-01T12:00:00-0130")), z + 5400);
  // Bad text gives 0.0 and no exception. A well-shaped but impossible date fails, and so does a
  // valid time with anything after it.
  for (const char* bad : {"", "tomorrow", "2026-02-30", "2026-03-01T25:00:00Z", "2026-03-01T12:00:00Zjunk"})
    EXPECT_EQ(parse_time(nlohmann::ordered_json(bad)), 0.0) << bad;
  EXPECT_EQ(parse_time(nlohmann::ordered_json()), 0.0);
  EXPECT_EQ(parse_time(nlohmann::ordered_json::object()), 0.0);
  EXPECT_EQ(parse_time(nlohmann::ordered_json::array()), 0.0);
  // No offset is local time; a date alone its local midnight.
  ::setenv("TZ", "Europe/Istanbul", 1);
  ::tzset();
  // Istanbul is at UTC+3 on this date, so local noon is 09:00Z. Local midnight is 21:00Z the day
  // before, 15 hours ahead of z.
  EXPECT_DOUBLE_EQ(parse_time(nlohmann::ordered_json("2026-03-01T12:00:00")), z - 3 * 3600);
  EXPECT_DOUBLE_EQ(parse_time(nlohmann::ordered_json("2026-03-01")), z - 15 * 3600);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(AccountApiDate, Rfc5322Forms) {
  struct Row {
    std::string text;
    std::optional<double> epoch;
  };
  // The zone is applied before comparing: 10:49:37 +0200 and 03:49:37 EST are both 08:49:37Z.
  // Without seconds the result is 37 lower, and the year 94 means 1994. Epoch 0 is a real answer,
  // which is why failure is an empty optional and not zero.
  std::vector<Row> rows{
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"6 Nov 1994 08:49:37 +0000", 784111777},
      {"Sun, 06 Nov 1994 10:49:37 +0200", 784111777},
      {"Sun, 06 Nov 1994 03:49:37 EST", 784111777},
      {"Sun, 06 Nov 1994 08:49 UT", 784111740},
      {"Sun, 06 Nov 94 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"", {}},
      {"Sunday, 06-Nov-94 08:49:37 GMT", {}},
      {"Sun Nov  6 08:49:37 1994", {}},
      {"Sun, 06 Nov 1994 25:49:37 GMT", {}},
      {"Sun, 06 Foo 1994 08:49:37 GMT", {}},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_http_date(row.text), row.epoch) << row.text;
}

}  // namespace
}  // namespace zorvik::account
