/*
 * Exercises the engine lock, the show request and the quit event between real processes. A forked
 * Child runs one side, reports a one-byte result and stays alive until finish(), so whatever it
 * holds remains held meanwhile. Listener and watcher callbacks run in the test process, which
 * waits for them through promises with a time limit.
 */
#include "zorvik/app/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "support/temp_dir.h"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;

// Each test gets its own runtime folder, so that the names are private.
class Instance : public ::testing::Test {
 protected:
  // Set before any fork, so every Child inherits the same folder and meets the others there.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1); }
  zorvik::testing::TempDir tmp_;
};

// A child process that runs `body` and then waits until told to end
// (by a byte on its pipe) or killed.
struct Child {
  pid_t pid = -1;
  // The parent's pipe ends: ready_r delivers the body's result, go_w takes the byte that lets the
  // child end.
  int ready_r = -1, go_w = -1;
  template <typename Body>
  explicit Child(Body body) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // The result goes out before the child blocks on go, so the parent can act while the child
      // still lives.
      char r = body() ? 'y' : 'n';
      (void)!::write(ready[1], &r, 1);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ready_r = ready[0];
    go_w = go[1];
  }
  // What the body returned.
  bool result() {
    // Blocks until the body has returned. Call it once: only one byte is ever sent, and a second
    // read would wait as long as the child lives.
    char r = 0;
    EXPECT_EQ(::read(ready_r, &r, 1), 1);
    return r == 'y';
  }
  // Returns only after the child is reaped, so its locks are gone by then.
  void finish() {
    char c = 'x';
    (void)!::write(go_w, &c, 1);
    int st;
    ::waitpid(pid, &st, 0);
    ::close(ready_r);
    ::close(go_w);
  }
};

TEST_F(Instance, SecondEngineFindsTheLockUntilTheFirstEnds) {
  Child first([] { return acquire(); });
  ASSERT_TRUE(first.result());
  Child second([] { return acquire(); });
  EXPECT_FALSE(second.result());
  second.finish();
  first.finish();
  Child third([] { return acquire(); });
  EXPECT_TRUE(third.result());
  third.finish();
}

TEST_F(Instance, SecondAcquireInTheHoldingProcessFails) {
  // The second acquire() runs only if the first succeeded, so true means exactly one success
  // followed by one refusal.
  Child c([] { return acquire() && !acquire(); });
  EXPECT_TRUE(c.result());
  c.finish();
}

TEST_F(Instance, ShowRequestReachesTheListenerInAnotherProcess) {
  Child nobody([] { return show_running(); });
  EXPECT_FALSE(nobody.result());
  nobody.finish();

  std::promise<void> shown;
  std::atomic<int> calls{0};
  ShowListener listener([&] {
    // A promise throws if set twice, so only the first call sets it.
    if (calls++ == 0) shown.set_value();
  });
  listener.start();
  Child asker([] { return show_running(); });
  EXPECT_TRUE(asker.result());
  asker.finish();
  EXPECT_EQ(shown.get_future().wait_for(10s), std::future_status::ready);
  listener.stop();
}

TEST_F(Instance, ShowRequestsDuringACallCoalesceIntoOne) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> calls{0};
  std::promise<void> second;
  auto listener = std::make_unique<ShowListener>([&] {
    int n = ++calls;
    if (n == 1) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    } else if (n == 2) {
      second.set_value();
    }
  });
  listener->start();
  ASSERT_TRUE(show_running());
  {
    std::unique_lock lock(mu);
    // Without this wait the five requests could arrive before the first call begins and merge into
    // it, leaving no second call.
    cv.wait(lock, [&] { return entered; });
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(show_running());
  {
    // Changed under the mutex, so the callback cannot miss the wake-up between testing release and
    // going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
  // Stopping joins the thread; no third request was pending.
  listener.reset();
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(Instance, QuitEventNamesAgree) {
  EXPECT_EQ(quit_event_name(812), "Murvane.panel-quit.812");
}

TEST_F(Instance, WatchFiresWhenTheEngineSetsTheQuitEvent) {
  // The "engine" is a child that creates its quit event and sets it on cue.
  int cue[2];
  ASSERT_EQ(::pipe(cue), 0);
  Child engine([&] {
    auto ev = create_quit_event(::getpid());
    char c;
    (void)!::read(cue[0], &c, 1);
    ev->set();
    return true;
  });
  std::promise<void> gone;
  // Give the engine's event time to exist is not needed: the watcher opens
  // or creates the same name.
  ASSERT_TRUE(watch_engine(engine.pid, [&] { gone.set_value(); }));
  auto fut = gone.get_future();
  // An event that merely exists must not fire the watch; only setting it may.
  EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);
  (void)!::write(cue[1], "x", 1);
  // Must follow the cue: the body returns only after setting the event, so an earlier result()
  // would block forever.
  EXPECT_TRUE(engine.result());
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  engine.finish();
  ::close(cue[0]);
  ::close(cue[1]);
}

TEST_F(Instance, WatchFiresAtOnceForAnEventSetBeforehand) {
  // Watching the test's own, living process leaves the event as the only thing that can fire the
  // callback.
  auto ev = create_quit_event(::getpid());
  ev->set();
  std::promise<void> gone;
  ASSERT_TRUE(watch_engine(::getpid(), [&] { gone.set_value(); }));
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
  ev->remove();
}

TEST_F(Instance, WatchFiresWhenTheEngineDies) {
  // This engine never creates a quit event, so its death alone must fire the watch.
  Child engine([] { return true; });
  EXPECT_TRUE(engine.result());
  std::promise<void> gone;
  ASSERT_TRUE(watch_engine(engine.pid, [&] { gone.set_value(); }));
  ::kill(engine.pid, SIGKILL);
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
  // Reaped only now, so the watch had to notice a dead child still awaiting waitpid. finish()
  // would write to a pipe without a reader and raise SIGPIPE.
  int st;
  ::waitpid(engine.pid, &st, 0);
}

TEST_F(Instance, WatchOfNoProcessStartsNothing) {
  EXPECT_FALSE(watch_engine(0, [] {}));
  EXPECT_FALSE(watch_engine(-5, [] {}));
}

}  // namespace
}  // namespace zorvik::app
