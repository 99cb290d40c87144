// The program itself, started as a process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>

#include "support/temp_dir.h"
#include "zorvik/app/instance.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs murvane with `args`, a private data and runtime folder, and no
// desktop session.
Result run_murvane(const zorvik::testing::TempDir& tmp, std::vector<std::string> args) {
  std::string exe = std::string(ZORVIK_BINARY_DIR) + "/bin/murvane";
  auto out = tmp / "out.txt";
  auto err = tmp / "err.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ZORVIK_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  Result r;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = zorvik::testing::read_file(out);
  r.err = zorvik::testing::read_file(err);
  return r;
}

TEST(Murvane, HelpExitsZeroWithoutTakingTheLock) {
  zorvik::testing::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  ASSERT_TRUE(zorvik::app::acquire());  // an engine "runs"
  auto r = run_murvane(tmp, {"--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("usage: murvane"), std::string::npos) << r.out;
  EXPECT_NE(zorvik::testing::read_file(tmp / "data/logs/cli.log").find("exit 0"), std::string::npos);
}

TEST(Murvane, SecondRunSaysAlreadyRunningAndLeavesNoLog) {
  zorvik::testing::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  ASSERT_TRUE(zorvik::app::acquire());
  auto r = run_murvane(tmp, {"run"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("Murvane is already running."), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(tmp / "data/logs/app.log"));
  // The bare command is an engine start too.
  auto bare = run_murvane(tmp, {});
  EXPECT_EQ(bare.code, 0);
  EXPECT_NE(bare.err.find("Murvane is already running."), std::string::npos);
}

TEST(Murvane, SecondRunBringsTheRunningPanelForward) {
  zorvik::testing::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  ASSERT_TRUE(zorvik::app::acquire());
  std::promise<void> shown;
  std::atomic<int> calls{0};
  zorvik::app::ShowListener panel([&] {
    if (calls++ == 0) shown.set_value();
  });
  panel.start();
  auto r = run_murvane(tmp, {"run"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.find("already running"), std::string::npos) << r.err;
  EXPECT_EQ(shown.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  panel.stop();
}

TEST(Murvane, PrereqCheckFindsNothingMissing) {
  zorvik::testing::TempDir tmp;
  EXPECT_EQ(run_murvane(tmp, {"prereq"}).code, 0);
  EXPECT_EQ(run_murvane(tmp, {"prereq", "check"}).code, 0);
  EXPECT_EQ(run_murvane(tmp, {"prereq", "bogus"}).code, 64);
  EXPECT_TRUE(fs::exists(tmp / "data/logs/prereq.log"));
}

TEST(Murvane, UsageErrorOfAnEngineStartExitsTwoWithTheErrorBox) {
  zorvik::testing::TempDir tmp;
  auto r = run_murvane(tmp, {"run", "--no-such-option"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Murvane stopped because of an error."), std::string::npos) << r.err;
  EXPECT_NE(zorvik::testing::read_file(tmp / "data/logs/app.log").find("exit 2"), std::string::npos);
}

}  // namespace
