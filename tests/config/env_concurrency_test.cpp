// The environment accessor may be read and written from any thread.
#include "zorvik/config/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorvik::config {
namespace {

// Four threads each write a variable name of their own, so a read must return that thread's last
// write, while all of them contend for the one shared overlay.
TEST(EnvOverlay, ConcurrentReadersAndWriters) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      const std::string name = "ZORVIK_TEST_CONC_" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        set_env(name, std::to_string(i));
        if (get_env(name) != std::to_string(i)) bad = true;
        (void)get_env("PATH");
        if (i % 100 == 0) (void)environment();
      }
      unset_env(name);
      if (has_env(name)) bad = true;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  reset_env_overlay();
}

TEST(EnvOverlay, OverlayHidesAndShowsThrough) {
  ASSERT_TRUE(get_env("PATH"));
  // The unset only masks PATH in the overlay, so the reset below can bring it back.
  unset_env("PATH");
  EXPECT_FALSE(get_env("PATH"));
  bool listed = false;
  // Searching from position 0 matches only a prefix: "PATH=/bin" counts, "MYPATH=/bin" does not.
  for (const auto& e : environment()) listed |= e.rfind("PATH=", 0) == 0;
  EXPECT_FALSE(listed);
  reset_env_overlay();
  EXPECT_TRUE(get_env("PATH"));
}

}  // namespace
}  // namespace zorvik::config
