// The program itself, started as a process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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
  // The bound only guards against a hang: the show request was made before
  // the second run ended.
  EXPECT_EQ(shown.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  panel.stop();
}

TEST(Murvane, PrereqCheckFindsNothingMissing) {
  zorvik::testing::TempDir tmp;
  // The program's runtime folder is its own, so it is told the test
  // server's address: a cable that no server could be asked about would
  // count as missing.
  if (!std::getenv("PULSE_SERVER")) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr) << "scripts/test starts the private sound server";
    ::setenv("PULSE_SERVER", ("unix:" + std::string(runtime) + "/pulse/native").c_str(), 1);
  }
  EXPECT_EQ(run_murvane(tmp, {"prereq"}).code, 0);
  const Result check = run_murvane(tmp, {"prereq", "check"});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("The virtual audio cable: installed.\n"), std::string::npos) << check.out;
  EXPECT_EQ(run_murvane(tmp, {"prereq", "bogus"}).code, 64);
  EXPECT_TRUE(fs::exists(tmp / "data/logs/prereq.log"));
}

// Where no dialog can be shown, the error box is told on stderr: after the
// parser's lines, so a start from a launcher still shows what went wrong.
TEST(Murvane, UsageErrorOfAnEngineStartExitsTwoAndShowsTheErrorBox) {
  zorvik::testing::TempDir tmp;
  const std::string box = "Murvane: Murvane stopped because of an error.\n\nDetails are in the log:\n" +
                          (tmp / "data/logs/app.log").string() + "\n";
  for (const char* command : {"run", "listen"}) {
    auto r = run_murvane(tmp, {command, "--no-such-option"});
    EXPECT_EQ(r.code, 2) << command;
    EXPECT_EQ(r.err.rfind(std::string("usage: murvane ") + command, 0), 0u) << r.err;
    const auto usage = r.err.find("error: unrecognized arguments: --no-such-option");
    EXPECT_NE(usage, std::string::npos) << r.err;
    const auto shown = r.err.find(box);
    ASSERT_NE(shown, std::string::npos) << r.err;
    EXPECT_GT(shown, usage) << r.err;
    EXPECT_EQ(r.err.size(), shown + box.size()) << r.err;  // the box comes last
  }
  const std::string log = zorvik::testing::read_file(tmp / "data/logs/app.log");
  EXPECT_NE(log.find("INFO zorvik.app: exit 2"), std::string::npos) << log;
  // The box sends the user to the log, which holds what went wrong.
  EXPECT_NE(log.find("WARNING console: usage: murvane run"), std::string::npos) << log;
  EXPECT_NE(log.find("murvane listen: error: unrecognized arguments: --no-such-option"), std::string::npos) << log;
}

TEST(Murvane, HelpListsPrereqAndPrereqHelpPrintsItsUsage) {
  zorvik::testing::TempDir tmp;
  auto help = run_murvane(tmp, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("\n    prereq "), std::string::npos) << help.out;
  struct Case {
    std::vector<std::string> args;
    bool error_line;
  };
  const Case cases[] = {{{"prereq", "--help"}, false}, {{"prereq", "-h"}, false}, {{"prereq", "bogus"}, true}};
  for (const auto& c : cases) {
    auto r = run_murvane(tmp, c.args);
    EXPECT_EQ(r.code, 64) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err.rfind("usage: murvane prereq [{check,webview2,cable,decline-cable}]\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("error: unknown action '" + c.args[1] + "'") != std::string::npos, c.error_line) << r.err;
  }
}

TEST(Murvane, TheLogHoldsTheConsoleAndVerboseAddsTheProgramsDebugRecords) {
  zorvik::testing::TempDir tmp;
  tmp.write("bad.yaml", "audio:\n  monitor_volume: abc\n");
  const std::string bad = (tmp / "bad.yaml").string();
  auto quiet = run_murvane(tmp, {"--config", bad, "devices"});
  EXPECT_EQ(quiet.code, 1);
  std::string log = zorvik::testing::read_file(tmp / "data/logs/cli.log");
  // Run with its output in a file (not nowhere): the red line reaches the
  // log as well, and names the file that held the value.
  const std::string red = "config.yaml okunamadi: " + bad + ": audio.monitor_volume 'abc': expected a number";
  EXPECT_NE(quiet.out.find(red), std::string::npos) << quiet.out;
  EXPECT_NE(log.find("WARNING console: " + red + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("DEBUG zorvik.cli: command devices"), std::string::npos) << log;
  auto verbose = run_murvane(tmp, {"-v", "--config", bad, "devices"});
  EXPECT_EQ(verbose.code, 1);
  log = zorvik::testing::read_file(tmp / "data/logs/cli.log");
  EXPECT_NE(log.find("DEBUG zorvik.cli: command devices"), std::string::npos) << log;
}

TEST(Murvane, AStartRemovesTheTemporaryFilesOfSavesThatAKillCutShort) {
  zorvik::testing::TempDir tmp;
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale = ".config.local.yaml.tmp-" + std::to_string(dead) + "-0";
  const std::string live = ".config.local.yaml.tmp-" + std::to_string(::getpid()) + "-0";
  tmp.write("data/" + stale, "audio:\n");
  tmp.write("data/" + live, "audio:\n");
  tmp.write("bad.yaml", "audio:\n  monitor_volume: abc\n");
  // A command that ends at the settings: the clean-up comes before them.
  EXPECT_EQ(run_murvane(tmp, {"--config", (tmp / "bad.yaml").string(), "devices"}).code, 1);
  EXPECT_FALSE(fs::exists(tmp / "data" / stale));
  EXPECT_TRUE(fs::exists(tmp / "data" / live));
}

TEST(Murvane, AnUnusableDataFolderSaysSoOnce) {
  zorvik::testing::TempDir tmp;
  tmp.write("data", "a file, not a folder");
  auto r = run_murvane(tmp, {"--help"});
  EXPECT_EQ(r.code, 0);
  const std::string line = "No log for this run: the logs folder " + (tmp / "data/logs").string() + " cannot be used";
  const auto at = r.err.find(line);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
}

// A disk that is full before the start: the logs folder is there and its
// files open, but no record can be written (here the role logs lead to
// /dev/full, whose writes fail as a full disk's do). One line says so.
TEST(Murvane, ALogThatCannotBeWrittenSaysSoOnce) {
  zorvik::testing::TempDir tmp;
  fs::create_directories(tmp / "data/logs");
  for (const char* role : {"app", "cli", "overlay", "prereq"}) {
    fs::create_symlink("/dev/full", tmp / "data/logs" / (std::string(role) + ".log"));
  }
  auto r = run_murvane(tmp, {"--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("usage: murvane", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "No log for this run: " + (tmp / "data/logs/cli.log").string() +
                       " cannot be written (No space left on device). Free some space or set ZORVIK_DATA_DIR to a "
                       "folder you can write.\n");
}

}  // namespace
