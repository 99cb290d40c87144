#include "zorvik/platform/named_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_dir.h"

namespace zorvik::platform {
namespace {

TEST(RuntimeDir, IsPrivateAndRefusesAForeignMode) {
  zorvik::testing::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  auto dir = runtime_dir("slugtest");
  ASSERT_EQ(dir, tmp / "slugtest");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);
  // A folder others can read is not used; the /tmp fallback is.
  auto other = runtime_dir("slugtest");
  EXPECT_NE(other, dir);
  if (!other.empty()) std::filesystem::remove(other);
}

TEST(NamedLock, SecondAcquireInTheSameProcessIsRefused) {
  zorvik::testing::TempDir tmp;
  std::unique_ptr<NamedLock> a, b;
  EXPECT_EQ(NamedLock::acquire(tmp.path(), "x", &a), NamedLock::Result::ACQUIRED);
  EXPECT_EQ(NamedLock::acquire(tmp.path(), "x", &b), NamedLock::Result::TAKEN);
  a.reset();
  EXPECT_EQ(NamedLock::acquire(tmp.path(), "x", &b), NamedLock::Result::ACQUIRED);
  EXPECT_EQ(NamedLock::acquire({}, "x", &a), NamedLock::Result::UNAVAILABLE);
}

// A waiting acquire gets the lock once its holder lets go during the wait,
// and gives up as taken when the holder keeps it past the wait.
TEST(NamedLock, AWaitingAcquireGetsTheLockWhenItsHolderLetsGo) {
  zorvik::testing::TempDir tmp;
  std::unique_ptr<NamedLock> held, waited;
  ASSERT_EQ(NamedLock::acquire(tmp.path(), "x", &held), NamedLock::Result::ACQUIRED);
  EXPECT_EQ(NamedLock::acquire_waiting(tmp.path(), "x", 0.05, &waited), NamedLock::Result::TAKEN);
  EXPECT_FALSE(waited);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    held.reset();
  });
  // The wait is long enough for any machine: it ends when the lock is free.
  EXPECT_EQ(NamedLock::acquire_waiting(tmp.path(), "x", 30.0, &waited), NamedLock::Result::ACQUIRED);
  EXPECT_TRUE(released.load());
  holder.join();
  EXPECT_EQ(NamedLock::acquire_waiting({}, "x", 1.0, &waited), NamedLock::Result::UNAVAILABLE);
}

TEST(ManualResetEvent, StaysSetAndIsSharedByName) {
  zorvik::testing::TempDir tmp;
  auto a = ManualResetEvent::create(tmp.path(), "q");
  auto b = ManualResetEvent::create(tmp.path(), "q");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(b->is_set());
  a->set();
  EXPECT_TRUE(b->is_set());
  EXPECT_EQ(wait_any({b.get()}), std::optional<std::size_t>(0));
  EXPECT_EQ(wait_any({b.get()}), std::optional<std::size_t>(0));  // still set
  // Once the creator removes the name, a new event of that name is unset.
  a->remove();
  auto c = ManualResetEvent::create(tmp.path(), "q");
  EXPECT_FALSE(c->is_set());
}

TEST(AutoResetEvent, SignalsCoalesceAndAWaitTakesThem) {
  zorvik::testing::TempDir tmp;
  EXPECT_FALSE(signal_auto_reset_event(tmp.path(), "s"));
  auto ev = AutoResetEvent::create(tmp.path(), "s");
  ASSERT_TRUE(ev);
  LocalEvent halt;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(signal_auto_reset_event(tmp.path(), "s"));
  EXPECT_EQ(wait_any({ev.get(), &halt}), std::optional<std::size_t>(0));
  halt.set();
  // The three signals were one: the next wait ends on the halt event.
  EXPECT_EQ(wait_any({ev.get(), &halt}), std::optional<std::size_t>(1));
  // A pending signal wins over the halt event (lower index).
  EXPECT_TRUE(signal_auto_reset_event(tmp.path(), "s"));
  EXPECT_EQ(wait_any({ev.get(), &halt}), std::optional<std::size_t>(0));
  ev.reset();
  EXPECT_FALSE(signal_auto_reset_event(tmp.path(), "s"));
}

TEST(ProcessHandle, NoSuchProcess) {
  EXPECT_EQ(ProcessHandle::open(0), nullptr);
  EXPECT_EQ(ProcessHandle::open(-1), nullptr);
}

}  // namespace
}  // namespace zorvik::platform
