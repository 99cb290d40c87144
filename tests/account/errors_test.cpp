// The account errors: codes, messages, text forms and kinds.
#include "zorvik/account/errors.h"

#include <gtest/gtest.h>

#include "zorvik/gemini/live.h"

namespace zorvik::account {
namespace {

TEST(AccountErrors, CodesMessagesAndTextForms) {
  struct Row {
    // Each row holds a function returning the base type, so the derived error is already cut down
    // to an AccountError when it comes back.
    std::function<AccountError()> make;
    std::string code, message, what;
  };
  // An empty message falls back to the code, and an empty ApiError code becomes "http_" plus the
  // status. ApiError(502, "", "Bad Gateway") thus has the code http_502, keeps its message, and
  // reads "502 http_502: Bad Gateway". AccountError takes the message first and the code second,
  // ApiError the status, then the code.
  std::vector<Row> rows{
      {[] { return AccountError(); }, "account_error", "account_error", "account_error"},
      {[] { return SignedOut(); }, "signed_out", "signed_out", "signed_out"},
      {[] { return NetworkError(); }, "network", "network", "network"},
      {[] { return Cancelled(); }, "cancelled", "cancelled", "cancelled"},
      {[] { return AccountError("x", ""); }, "account_error", "x", "x"},
      {[] { return SignedOut("", "session_expired"); }, "session_expired", "session_expired", "session_expired"},
      {[] { return AccountError("broken", "storage"); }, "storage", "broken", "broken"},
      {[] { return ApiError(500, "", ""); }, "http_500", "http_500", "500 http_500: http_500"},
      {[] { return ApiError(410, "pairing_expired"); }, "pairing_expired", "pairing_expired",
       "410 pairing_expired: pairing_expired"},
      {[] { return ApiError(502, "", "Bad Gateway"); }, "http_502", "Bad Gateway", "502 http_502: Bad Gateway"},
  };
  for (const auto& row : rows) {
    // Only what the base holds is left here, so ApiError's longer text has to be stored in
    // AccountError or what() would lose it.
    AccountError e = row.make();
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.message(), row.message);
    EXPECT_STREQ(e.what(), row.what.c_str());
  }
}

TEST(AccountErrors, ApiErrorExtrasDefaultAndKeep) {
  ApiError plain(503, "");
  EXPECT_FALSE(plain.retryable());
  EXPECT_FALSE(plain.retry_after().has_value());
  EXPECT_EQ(plain.status(), 503);
  // The message is left empty and the extras are passed as one aggregate: retryable first, then
  // the wait.
  ApiError hinted(429, "slow_down", "", ApiError::Extra{true, 2.5});
  EXPECT_TRUE(hinted.retryable());
  EXPECT_EQ(hinted.retry_after(), 2.5);
}

// SignedOut can be caught both as the mark and as an AccountError, so code that knows only the
// mark type still reads the same code.
TEST(AccountErrors, SignedOutCarriesTheSessionGuardsMark) {
  try {
    throw SignedOut("", "session_expired");
  } catch (const state::SignedOutMark& mark) {
    EXPECT_EQ(mark.code(), "session_expired");
  }
  try {
    throw SignedOut();
  } catch (const AccountError& e) {
    EXPECT_EQ(e.code(), "signed_out");
  }
  // The other kinds carry no mark.
  std::exception_ptr p = std::make_exception_ptr(NetworkError());
  // The mark handler stands first because handlers are tried in order. After the runtime_error
  // one, it would never see an error that is both, and the check could not fail.
  bool marked = false;
  try {
    std::rethrow_exception(p);
  } catch (const state::SignedOutMark&) {
    marked = true;
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(marked);
}

}  // namespace
}  // namespace zorvik::account
