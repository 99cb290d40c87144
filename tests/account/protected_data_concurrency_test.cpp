// Two threads protecting at once make one key between them.
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "zorvik/platform/protected_data.h"

namespace zorvik::platform {
namespace {

TEST(ProtectedDataConcurrency, TwoThreadsMakingTheKeyEndWithOne) {
  for (int round = 0; round < 20; ++round) {
    zorvik::testing::TempDir dir;
    const auto key = dir / "protect.key";
    std::string a, b;
    std::thread t1([&] { a = protect_data("first", "e", key); });
    std::thread t2([&] { b = protect_data("second", "e", key); });
    t1.join();
    t2.join();
    // Both blobs open under the one key that stayed.
    EXPECT_EQ(unprotect_data(a, "e", key), "first");
    EXPECT_EQ(unprotect_data(b, "e", key), "second");
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u);  // no temporary left behind
  }
}

}  // namespace
}  // namespace zorvik::platform
