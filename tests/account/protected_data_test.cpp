// Protected data under the per-user key, and the DPAPI contract here.
#include "zorvik/platform/protected_data.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "zorvik/account/dpapi.h"

namespace zorvik::platform {
namespace {

using zorvik::testing::TempDir;

// True only when the call throws ProtectedDataFailure with the refused code. A call that returns
// normally gives false, and an exception of another type passes through to the test.
bool refused(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProtectedDataFailure& e) {
    return e.code() == ProtectedDataError::refused;
  }
  return false;
}

TEST(ProtectedData, RoundTripWithZeroBytesAndKeyFileMode) {
  TempDir dir;
  const auto key = dir / "protect.key";
  // The explicit length of 6 keeps the zero bytes; built from the literal alone, the string would
  // end after "a".
  const std::string data("a\0b\0\0c", 6);
  const std::string blob = protect_data(data, "entropy", key);
  EXPECT_EQ(static_cast<unsigned char>(blob[0]), 1);
  // A blob is 41 bytes longer than its data, so these 6 bytes give 47 and empty data would give
  // 41.
  EXPECT_EQ(blob.size(), 1 + 24 + 16 + data.size());
  EXPECT_EQ(blob.find("a\0b", 0, 3), std::string::npos);
  EXPECT_EQ(unprotect_data(blob, "entropy", key), data);
  EXPECT_EQ(unprotect_data(protect_data("", "entropy", key), "entropy", key), "");
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  // Two blobs of the same data differ (fresh nonce).
  EXPECT_NE(protect_data(data, "entropy", key), blob);
}

TEST(ProtectedData, EveryRefusedRow) {
  TempDir dir;
  const auto key = dir / "protect.key";
  const std::string blob = protect_data("{\"refreshToken\":\"rt\"}", "entropy", key);
  std::string flipped = blob;
  // The format byte at index 0 stays as it was, so this row is refused for its damaged content and
  // not for its format.
  flipped[30] ^= 1;
  std::string wrong_format = blob;
  wrong_format[0] = 2;
  TempDir other;
  const auto other_key = other / "protect.key";
  // The blob is dropped; the call is here to make the second key file. Without it the "another
  // user's key" row would only repeat the missing file case.
  protect_data("x", "entropy", other_key);
  struct Row {
    const char* name;
    std::function<void()> f;
  };
  // The "header only" row keeps 41 bytes, the length of a blob of empty data, so length alone does
  // not give it away.
  std::vector<Row> rows{
      {"other entropy", [&] { unprotect_data(blob, "entropy2", key); }},
      {"empty entropy", [&] { unprotect_data(blob, "", key); }},
      {"damaged", [&] { unprotect_data(flipped, "entropy", key); }},
      {"truncated", [&] { unprotect_data(blob.substr(0, blob.size() - 1), "entropy", key); }},
      {"header only", [&] { unprotect_data(blob.substr(0, 41), "entropy", key); }},
      {"zero bytes", [&] { unprotect_data("", "entropy", key); }},
      {"plain JSON", [&] { unprotect_data("{\"version\":1}", "entropy", key); }},
      {"unknown format byte", [&] { unprotect_data(wrong_format, "entropy", key); }},
      {"another user's key", [&] { unprotect_data(blob, "entropy", other_key); }},
      {"no key file", [&] { unprotect_data(blob, "entropy", dir / "missing.key"); }},
  };
  for (const auto& row : rows) EXPECT_TRUE(refused(row.f)) << row.name;
  // Unprotect never makes a key.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.key"));
}

TEST(ProtectedData, KeyUnavailableIsNotRefused) {
  TempDir dir;
  const auto key = dir / "protect.key";
  std::filesystem::create_directory(key);  // a folder cannot be read, even by root
  // The 60 bytes of value 1 begin with the accepted format byte and exceed the 41-byte minimum, so
  // the failure has to come from the key and not from the blob's shape.
  for (auto f : std::vector<std::function<void()>>{[&] { protect_data("x", "e", key); },
                                                   [&] { unprotect_data(std::string(60, '\1'), "e", key); }}) {
    bool unavailable = false;
    try {
      f();
    } catch (const ProtectedDataFailure& e) {
      unavailable = e.key_unavailable();
      // The failure must also be a std::system_error, so a handler written for that type catches
      // it too.
      EXPECT_TRUE(dynamic_cast<const std::system_error*>(&e));
    }
    EXPECT_TRUE(unavailable);
  }
  TempDir short_key;
  // Five bytes where a key file has 32: a key of the wrong length counts as unavailable, just like
  // one that cannot be read.
  short_key.write("protect.key", "short");
  bool damaged = false;
  try {
    protect_data("x", "e", short_key / "protect.key");
  } catch (const ProtectedDataFailure& e) {
    damaged = e.key_unavailable();
  }
  EXPECT_TRUE(damaged);
}

// Holds for builds outside Windows, where both calls must throw instead of handing the data back
// unprotected.
TEST(Dpapi, NotAvailableHere) {
  EXPECT_FALSE(account::dpapi_available());
  EXPECT_EQ(account::ENTROPY.size(), 20u);
  EXPECT_EQ(account::ENTROPY, "murvane-acct-entropy");
  for (auto f : std::vector<std::function<void()>>{[] { account::dpapi_protect("x"); },
                                                   [] { account::dpapi_unprotect("x"); }}) {
    bool raised = false;
    try {
      f();
    } catch (const account::DpapiError& e) {
      raised = true;
      EXPECT_STREQ(e.what(), "DPAPI is only available on Windows");
    }
    EXPECT_TRUE(raised);
  }
}

}  // namespace
}  // namespace zorvik::platform
