// A reader during repeated saves always finds a whole record.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "zorvik/account/store.h"

namespace zorvik::account {
namespace {

// One thread loads in a loop while the main thread saves 200 times through a second store on the
// same folder and key, and a load that mixes or lacks fields counts as broken.
TEST(AccountStoreConcurrency, ReaderDuringSavesSeesWholeRecords) {
  zorvik::testing::TempDir tmp;
  StoreOptions o;
  o.directory = tmp / "account";
  o.protect = default_protect(tmp / "protect.key");
  o.unprotect = default_unprotect(tmp / "protect.key");
  AccountStore writer(o), reader(o);
  // The first save comes before the thread starts, because loading with no file gives an empty
  // account, which the reader would count as broken.
  writer.save(StoredAccount{"seed", "dev", "rt-0", "e"});
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread t([&] {
    while (!done) {
      StoredAccount a = reader.load();
      // Only the token's number changes between saves, so its prefix is all that can be checked
      // here.
      const bool whole = a.private_key == "seed" && a.device_id == "dev" && a.email == "e" &&
                         a.refresh_token.rfind("rt-", 0) == 0;
      if (!whole) ++broken;
      ++reads;
    }
  });
  for (int i = 1; i <= 200; ++i) writer.save(StoredAccount{"seed", "dev", "rt-" + std::to_string(i), "e"});
  while (reads < 50) std::this_thread::yield();
  done = true;
  t.join();
  EXPECT_EQ(broken, 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "account" / "account.bin.bad"));
  EXPECT_EQ(writer.load().refresh_token, "rt-200");
}

}  // namespace
}  // namespace zorvik::account
