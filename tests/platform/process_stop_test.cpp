// Signals meant for a child we started never reach a process that was given
// its pid after the child was reaped. Each case runs a peer in a pid
// namespace of its own, where the reaped child's pid goes to an unrelated
// process for certain (tests/platform/children_stop_peer_main.cpp).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "zorvik/platform/process.h"

namespace zorvik::platform {
namespace {

TEST(ReapedChild, ASignalForItNeverReachesTheProcessGivenItsPid) {
  if (find_program("unshare").empty()) GTEST_SKIP() << "no unshare(1) to make a pid namespace";
  const std::string peer = std::string(ZORVIK_BINARY_DIR) + "/tests/children_stop_peer";
  // How the children are signalled: a stop signal to the process that
  // watches them (after platform::collect reaped one), and a ChildProcess's
  // terminate (after platform::wait_process reaped its child).
  for (const char* mode : {"stop", "terminate"}) {
    SCOPED_TRACE(mode);
    std::string error;
    auto child = spawn_piped({"unshare", "--pid", "--fork", "--kill-child", peer, mode}, {}, &error);
    ASSERT_TRUE(child) << error;
    // A hang guard only: the case takes a fraction of a second.
    const Collected r = collect(*child, {.limit_s = 60});
    ASSERT_FALSE(r.killed) << r.out << r.err;
    if (r.code != 0 && r.err.find("unshare failed") != std::string::npos) {
      GTEST_SKIP() << "no pid namespace here (it takes root): " << r.err;
    }
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::istringstream line(r.out);
    int worker = 0, unrelated = 0, live_code = 0, unrelated_code = 0;
    ASSERT_TRUE(line >> worker >> unrelated >> live_code >> unrelated_code) << r.out;
    EXPECT_EQ(unrelated, worker) << "the reaped worker's pid did not go to the unrelated process";
    // The live worker ended by the signal; the unrelated process lived until
    // the peer's own SIGKILL.
    EXPECT_EQ(live_code, 128 + SIGTERM) << r.out;
    EXPECT_EQ(unrelated_code, 128 + SIGKILL) << "the signal for the reaped worker reached the unrelated process";
  }
}

}  // namespace
}  // namespace zorvik::platform
