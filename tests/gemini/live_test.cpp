/*
 * Pins down how a captured exception from a live connection is read: as a relay close code, as a
 * RelayClosed, or as a sign of an exhausted quota. The helpers wrap LiveError facts in an
 * exception_ptr, since that is the form the readers take, and keep a received close frame apart
 * from a refused upgrade so each source can be tested alone. The remaining tests cover duration
 * parsing and the callbacks a caller may leave out.
 */
#include "zorvik/gemini/live.h"

#include <limits>

#include <gtest/gtest.h>

namespace zorvik::gemini {
namespace {

std::exception_ptr live(LiveError::Facts f, std::string msg = "x") {
  return std::make_exception_ptr(LiveError(msg, std::move(f)));
}

LiveError::Facts close_frame(int code, std::string reason = {}) {
  LiveError::Facts f;
  f.rcvd = CloseFrame{code, std::move(reason)};
  return f;
}

LiveError::Facts refused(int status) {
  LiveError::Facts f;
  f.refused_upgrade = true;
  f.status_code = status;
  return f;
}

TEST(RelayCloseCode, ReadsEachFact) {
  EXPECT_EQ(relay_close_code(nullptr), std::nullopt);
  EXPECT_EQ(relay_close_code(std::make_exception_ptr(RelayClosed(4410))), 4410);
  // The error's own code, here 1011 with no received frame, yields no relay code.
  LiveError::Facts own;
  own.code = 1011;
  EXPECT_EQ(relay_close_code(live(own)), std::nullopt);
  // With both present, the code of the received frame is returned and the error's own 429 is
  // passed over.
  LiveError::Facts both = close_frame(4402);
  both.code = 429;
  EXPECT_EQ(relay_close_code(live(both)), 4402);
  // A refused upgrade is judged by its HTTP status, lifted by 4000: 429 gives 4429 and 401 gives
  // 4401. A 500 gives nothing rather than 4500.
  EXPECT_EQ(relay_close_code(live(refused(429))), 4429);
  EXPECT_EQ(relay_close_code(live(refused(401))), 4401);
  EXPECT_EQ(relay_close_code(live(refused(500))), std::nullopt);
  EXPECT_EQ(relay_close_code(live(close_frame(1000))), std::nullopt);
  EXPECT_EQ(relay_close_code(std::make_exception_ptr(std::runtime_error("4401"))), std::nullopt);
}

TEST(AsRelayClosed, ReasonFromDetailsOrFrame) {
  auto from_frame = as_relay_closed(live(close_frame(4402, "no minutes")));
  try {
    std::rethrow_exception(from_frame);
  } catch (const RelayClosed& rc) {
    EXPECT_EQ(rc.code(), 4402);
    EXPECT_EQ(rc.reason(), "no minutes");
  }
  LiveError::Facts f = close_frame(4402, "frame");
  f.details = "details";
  try {
    std::rethrow_exception(as_relay_closed(live(f)));
  } catch (const RelayClosed& rc) {
    EXPECT_EQ(rc.reason(), "details");
  }
  EXPECT_EQ(as_relay_closed(live(close_frame(1011))), nullptr);
  // exception_ptr equality means the same exception object, so a RelayClosed must come back as it
  // is and not as a rebuilt copy.
  auto same = std::make_exception_ptr(RelayClosed(4401));
  EXPECT_EQ(as_relay_closed(same), same);
}

TEST(RelayClosed, MessageHasNoTrailingBlank) {
  EXPECT_STREQ(RelayClosed(4401).what(), "relay closed the session (4401)");
  EXPECT_STREQ(RelayClosed(4410, "idle").what(), "relay closed the session (4410) idle");
}

TEST(IsQuotaError, MarkersButNeverRelayCodes) {
  auto text = [](const char* s) { return std::make_exception_ptr(std::runtime_error(s)); };
  EXPECT_FALSE(is_quota_error(nullptr));
  EXPECT_FALSE(is_quota_error(std::make_exception_ptr(RelayClosed(4429))));
  EXPECT_TRUE(is_quota_error(std::make_exception_ptr(QuotaExceeded("x"))));
  EXPECT_TRUE(is_quota_error(text("got RESOURCE_EXHAUSTED")));
  EXPECT_TRUE(is_quota_error(text("Rate Limit hit")));
  EXPECT_FALSE(is_quota_error(text("rate-limit hit")));
  // Close code 1011 counts as quota here though neither the reason nor the message names a limit.
  EXPECT_TRUE(is_quota_error(live(close_frame(1011, "internal"), "live connection closed (code 1011)")));
}

TEST(DurationSeconds, Table) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<double> out;
  };
  // Blanks and a capital S are accepted, and "2ss" still reads as 2.0. In "1.5ms" an m stands
  // between number and s, so the text is refused instead of being read as 1.5.
  for (const auto& c : std::vector<Case>{{"12.5s", 12.5},
                                         {" 3S ", 3.0},
                                         {"5 s", 5.0},
                                         {"2ss", 2.0},
                                         {"7", 7.0},
                                         {"1.5ms", std::nullopt},
                                         {"", std::nullopt},
                                         {"s", std::nullopt},
                                         {"abc", std::nullopt},
                                         // Not finite, or past a double: no time at all.
                                         {"inf", std::nullopt},
                                         {"-infinity s", std::nullopt},
                                         {"nan", std::nullopt},
                                         {"NaNs", std::nullopt},
                                         {"1e400", std::nullopt},
                                         {"-1e400s", std::nullopt},
                                         {"1e300", 1e300},
                                         {std::nullopt, std::nullopt}})
    EXPECT_EQ(duration_seconds(c.in), c.out) << (c.in ? *c.in : "none");
  EXPECT_EQ(duration_seconds(90.0), 90.0);
  EXPECT_EQ(duration_seconds(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(duration_seconds(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

TEST(LiveCallbacks, OptionalOnesDoNothing) {
  // Just the first four callbacks are given; calling the others must return without throwing,
  // which an empty std::function would not do.
  LiveCallbacks cb{[](std::string_view) {}, [](std::string_view) {}, [](std::string_view) {}, [] {}};
  cb.on_interrupted();
  cb.on_activity(true);
  cb.on_usage(5);
  cb.on_billed(TokenCount{});
  EXPECT_EQ(CHUNK_SAMPLES, 1600);
}

}  // namespace
}  // namespace zorvik::gemini
