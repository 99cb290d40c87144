#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "zorvik/platform/process.h"

namespace zorvik::platform {
namespace {

PipedChild start(const std::string& script) {
  std::string error;
  auto child = spawn_piped({"sh", "-c", script}, {}, &error);
  EXPECT_TRUE(child) << error;
  return child ? std::move(*child) : PipedChild{};
}

bool gone(pid_t pid) {
  // Reaped: no longer our child at all.
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Collect, BothStreamsWholeAndTheExitCode) {
  auto child = start("printf 'out1'; printf 'err1' >&2; printf 'out2'; exit 3");
  EXPECT_NE(::fcntl(child.out.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(child.err.get(), F_GETFD) & FD_CLOEXEC, 0);
  const pid_t pid = child.pid;
  const auto r = collect(child);
  EXPECT_EQ(r.out, "out1out2");
  EXPECT_EQ(r.err, "err1");
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(r.killed);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(child.out);
}

TEST(Collect, LargeOutputOnBothPipesDoesNotStall) {
  // Far beyond a pipe's buffer on each stream: a reader of one stream at a
  // time would leave the child blocked on the other.
  auto child = start("head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; head -c 100 /dev/zero >&2");
  const auto r = collect(child, {.limit_s = 60});
  EXPECT_EQ(r.err.size(), 3000100u);
  EXPECT_EQ(r.out.size(), 5000000u);
  EXPECT_EQ(r.code, 0);
}

TEST(Collect, AChildThatNeverEndsIsKilledAndReaped) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"keeps its pipes open", "printf 'rate=1\\n' >&2; exec sleep 600"},
      {"closed its pipes but lives on", "printf 'x'; exec >&- 2>&-; exec sleep 600"},
  };
  for (const auto& c : cases) {
    auto child = start(c.script);
    const pid_t pid = child.pid;
    const auto r = collect(child, {.limit_s = 0.3});
    EXPECT_TRUE(r.killed) << c.name;
    EXPECT_EQ(r.code, 128 + SIGKILL) << c.name;
    EXPECT_TRUE(gone(pid)) << c.name;
  }
}

TEST(Collect, ARunawayWriterIsStoppedAtTheByteBound) {
  auto child = start("exec cat /dev/zero");
  const auto r = collect(child, {.max_bytes = 1 << 20});
  EXPECT_TRUE(r.killed);
  EXPECT_GT(r.out.size(), 1u << 20);
  EXPECT_LT(r.out.size(), (1u << 20) + 65536 * 2);
}

// A child that counts the pipes among its own descriptors: find reads its
// own /proc/self/fd and prints one 'p' per pipe. No shell stands between, so
// no pipeline of a shell's own is counted with them.
PipedChild start_pipe_count() {
  std::string error;
  auto child = spawn_piped({"find", "/proc/self/fd", "-lname", "pipe:*", "-printf", "p"}, {}, &error);
  EXPECT_TRUE(child) << error;
  return child ? std::move(*child) : PipedChild{};
}

TEST(Collect, ReadEndsDoNotReachALaterChild) {
  // What a child sees before any other child runs: its own stdout and
  // stderr, and whatever pipes the test runner itself handed down.
  auto alone = start_pipe_count();
  const auto before = collect(alone, {.limit_s = 30});
  ASSERT_EQ(before.code, 0) << before.err;
  auto first = start("exec sleep 600");
  auto second = start_pipe_count();
  const auto r = collect(second, {.limit_s = 30});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.size(), before.out.size()) << "none of the first child's";
  EXPECT_GE(r.out.size(), 2u) << "its own stdout and stderr at least";
  ::kill(first.pid, SIGKILL);
  const auto r1 = collect(first, {.limit_s = 30});
  EXPECT_EQ(r1.code, 128 + SIGKILL);
}

}  // namespace
}  // namespace zorvik::platform
