#include "zorvik/app/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/temp_dir.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::app {
namespace {

using zorvik::testing::read_file;
using zorvik::testing::TempDir;

// Captures the records that reach the root's sinks.
struct Capture {
  std::ostringstream out;
  Capture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(make_record_formatter());
    set_root_sinks({sink});
  }
};

TEST(RoleLog, RotatesBeforeARecordThatWouldReachTheLimit) {
  TempDir tmp;
  auto file = tmp / "app.log";
  auto sink = make_role_log_sink(file, 1000, 2);
  ASSERT_TRUE(sink);
  spdlog::logger log("zorvik.t", sink);
  // Each record: "YYYY-MM-DD HH:MM:SS,mmm <pid> INFO zorvik.t: <msg>\n".
  auto record_len = [&](const std::string& msg) {
    return 24 + std::to_string(::getpid()).size() + 1 + 5 + 10 + msg.size() + 1;
  };
  std::string older = "older";
  log.info(older);
  tmp.write("app.log.1", "first copy\n");
  tmp.write("app.log.2", "oldest copy\n");
  std::size_t used = read_file(file).size();
  ASSERT_EQ(used, record_len(older));
  // Fill up to one byte below the limit: no rotation yet.
  std::string fill(1000 - used - 1 - record_len(""), 'x');
  log.info(fill);
  EXPECT_EQ(read_file(file).size(), 999u);
  EXPECT_EQ(tmp.read("app.log.1"), "first copy\n");
  // Any further record would reach 1000 bytes: the file rotates first.
  log.info("next");
  EXPECT_NE(read_file(file).find("INFO zorvik.t: next\n"), std::string::npos);
  EXPECT_EQ(read_file(file).size(), record_len("next"));
  EXPECT_EQ(tmp.read("app.log.1").size(), 999u);
  EXPECT_EQ(tmp.read("app.log.2"), "first copy\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "app.log.3"));
}

// Role-log records of a fixed length ("<writer> <number>\n", 8 bytes), and
// a limit that fits exactly RECORDS_PER_FILE of them in a file.
constexpr std::size_t RECORD_BYTES = 8;
constexpr std::size_t RECORDS_PER_FILE = 5;
constexpr std::size_t SHARED_LIMIT = RECORDS_PER_FILE * RECORD_BYTES + 1;

spdlog::sink_ptr fixed_record_sink(const std::filesystem::path& file) {
  auto sink = make_role_log_sink(file, SHARED_LIMIT, 2);
  if (sink) sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  return sink;
}

std::string record(char writer, int number) {
  char text[16];
  std::snprintf(text, sizeof text, "%c %05d", writer, number);
  return text;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::istringstream in(std::filesystem::exists(file) ? read_file(file) : std::string());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The records a log keeps after `total` records of the fixed length: full
// copies of RECORDS_PER_FILE records, the file itself with the rest.
struct Kept {
  std::size_t file, copy1, copy2;
};
Kept kept_after(std::size_t total) {
  const std::size_t rotations = (total - 1) / RECORDS_PER_FILE;
  return {total - rotations * RECORDS_PER_FILE, rotations >= 1 ? RECORDS_PER_FILE : 0,
          rotations >= 2 ? RECORDS_PER_FILE : 0};
}

// Two writers of one file, as two processes have them (each its own sink and
// descriptor), taking turns: each follows the other's rotation, so every
// copy holds exactly what a single writer would have put there.
TEST(RoleLog, WritersTakingTurnsFollowEachOthersRotation) {
  TempDir tmp;
  auto file = tmp / "cli.log";
  spdlog::logger a("a", fixed_record_sink(file));
  spdlog::logger b("b", fixed_record_sink(file));
  std::vector<std::string> order;
  for (int i = 0; i < 11; ++i) {
    a.info(record('a', i));
    order.push_back(record('a', i));
    b.info(record('b', i));
    order.push_back(record('b', i));
  }
  // 22 records: four rotations, two records in the file.
  const auto end = order.end();
  EXPECT_EQ(lines_of(file), std::vector<std::string>(end - 2, end));
  EXPECT_EQ(lines_of(tmp / "cli.log.1"), std::vector<std::string>(end - 7, end - 2));
  EXPECT_EQ(lines_of(tmp / "cli.log.2"), std::vector<std::string>(end - 12, end - 7));
  EXPECT_FALSE(std::filesystem::exists(tmp / "cli.log.3"));
}

// Two processes write one log at once across many rotations. Each copy holds
// exactly as many records as fit, no record is written twice or into a copy
// already rotated away, and what survives is the newest records: for each
// writer, an unbroken run of its numbers ending with its last one.
TEST(RoleLog, TwoProcessesRotateTogether) {
  TempDir tmp;
  auto file = tmp / "cli.log";
  constexpr int PER_WRITER = 1003;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (char writer : {'a', 'b'}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      // Both start together once the parent closes the gate.
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      auto sink = fixed_record_sink(file);
      if (!sink) ::_exit(2);
      spdlog::logger log(std::string(1, writer), sink);
      for (int i = 0; i < PER_WRITER; ++i) log.info(record(writer, i));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const auto copy2 = lines_of(tmp / "cli.log.2");
  const auto copy1 = lines_of(tmp / "cli.log.1");
  const auto current = lines_of(file);
  const Kept want = kept_after(2 * PER_WRITER);
  EXPECT_EQ(current.size(), want.file);
  EXPECT_EQ(copy1.size(), want.copy1);
  EXPECT_EQ(copy2.size(), want.copy2);
  EXPECT_FALSE(std::filesystem::exists(tmp / "cli.log.3"));

  // Oldest to newest: each writer's numbers rise by one and end at its last.
  std::map<char, std::vector<int>> seen;
  for (const auto* part : {&copy2, &copy1, &current}) {
    for (const auto& line : *part) {
      ASSERT_EQ(line.size() + 1, RECORD_BYTES) << line;
      seen[line[0]].push_back(std::stoi(line.substr(2)));
    }
  }
  for (const auto& [writer, numbers] : seen) {
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << writer;
    EXPECT_EQ(numbers.back(), PER_WRITER - 1) << writer;
  }
}

// A record that alone reaches the limit rotates the file even when the file
// is empty: every such record starts a file of its own.
TEST(RoleLog, ARecordThatAloneReachesTheLimitRotatesAnEmptyFile) {
  TempDir tmp;
  auto file = tmp / "app.log";
  auto sink = make_role_log_sink(file, RECORD_BYTES, 2);
  ASSERT_TRUE(sink);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  spdlog::logger log("w", sink);
  tmp.write("app.log.1", "first copy\n");
  ASSERT_EQ(read_file(file), "");
  log.info(record('w', 0));
  EXPECT_EQ(lines_of(file), std::vector<std::string>{record('w', 0)});
  EXPECT_EQ(tmp.read("app.log.1"), "");
  EXPECT_EQ(tmp.read("app.log.2"), "first copy\n");
  log.info(record('w', 1));
  EXPECT_EQ(lines_of(file), std::vector<std::string>{record('w', 1)});
  EXPECT_EQ(lines_of(tmp / "app.log.1"), std::vector<std::string>{record('w', 0)});
  EXPECT_EQ(tmp.read("app.log.2"), "");
}

TEST(RoleLog, UnwritableFolderGivesNoSink) {
  EXPECT_EQ(make_role_log_sink("/proc/no-such-dir/app.log", 100, 2), nullptr);
}

TEST(Levels, ProgramLoggersFollowZorvikAndLibrariesTheRoot) {
  Capture cap;
  set_log_level("", LogLevel::WARNING);
  set_log_level("zorvik", LogLevel::INFO);
  get_logger("zorvik.audio.capture")->info("mine at info");
  get_logger("somelib")->info("library at info");
  get_logger("somelib")->warn("library at warning");
  set_log_level("", LogLevel::DEBUG);
  get_logger("zorvik.audio.capture")->debug("mine at debug");
  get_logger("somelib")->debug("library at debug");
  std::string out = cap.out.str();
  EXPECT_NE(out.find("INFO zorvik.audio.capture: mine at info"), std::string::npos);
  EXPECT_EQ(out.find("library at info"), std::string::npos);
  EXPECT_NE(out.find("WARNING somelib: library at warning"), std::string::npos);
  EXPECT_EQ(out.find("mine at debug"), std::string::npos);
  EXPECT_NE(out.find("DEBUG somelib: library at debug"), std::string::npos);
  set_log_level("", LogLevel::WARNING);
}

TEST(ConsoleToLog, Lines) {
  Capture cap;
  set_log_level("console", LogLevel::INFO);
  ConsoleToLog c(get_logger("console"), LogLevel::INFO);
  EXPECT_EQ(c.write(""), 0u);
  EXPECT_EQ(c.write("abc"), 3u);
  EXPECT_EQ(cap.out.str(), "");
  c.write("def\n");
  EXPECT_NE(cap.out.str().find("INFO console: abcdef\n"), std::string::npos);
  EXPECT_EQ(c.last_line(), "abcdef");
  c.write("a\nb\nc");
  EXPECT_EQ(c.last_line(), "a b");
  EXPECT_EQ(cap.out.str().find("console: c"), std::string::npos);
  c.write("\n");
  EXPECT_NE(cap.out.str().find("console: c\n"), std::string::npos);
  EXPECT_EQ(c.last_line(), "c");
  c.write("  indented  \r\n");
  EXPECT_NE(cap.out.str().find("console:   indented\n"), std::string::npos);
  EXPECT_EQ(c.last_line(), "indented");
  c.write("\n \t\n\n");
  EXPECT_EQ(c.last_line(), "indented");
  // Unicode white space counts as white space: an ideographic space before,
  // no-break and em spaces after.
  c.write("\u3000wide\u00a0\u2003\n");
  EXPECT_NE(cap.out.str().find("console: \u3000wide\n"), std::string::npos);
  EXPECT_EQ(c.last_line(), "wide");
  c.write("\u00a0\u3000\n");
  EXPECT_EQ(c.last_line(), "wide");
  c.write("100% done {}\n");
  EXPECT_NE(cap.out.str().find("console: 100% done {}\n"), std::string::npos);
  ConsoleToLog err(get_logger("console"), LogLevel::WARNING);
  err.write("careful\n");
  EXPECT_NE(cap.out.str().find("WARNING console: careful\n"), std::string::npos);
}

TEST(Nowhere, ClosedAndNullDeviceCountAsNowhere) {
  int null_fd = ::open("/dev/null", O_WRONLY);
  EXPECT_TRUE(fd_is_nowhere(null_fd));
  ::close(null_fd);
  EXPECT_TRUE(fd_is_nowhere(null_fd));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(fd_is_nowhere(p[1]));
  ::close(p[0]);
  ::close(p[1]);
  TempDir tmp;
  int f = ::open((tmp / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_FALSE(fd_is_nowhere(f));
  ::close(f);
}

// Runs `body` in a forked child that sets up logging for `role` in `logs`;
// returns the child's wait status.
template <typename Body>
int in_child(const std::filesystem::path& logs, const char* role, Body body, bool null_stdio = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (null_stdio) {
      int n = ::open("/dev/null", O_RDWR);
      ::dup2(n, 1);
      ::dup2(n, 2);
    }
    setup_logging(role, logs);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(SetupLogging, MakesBothLogsAndKeepsColumns) {
  TempDir tmp;
  ::setenv("COLUMNS", "80", 1);
  int st = in_child(tmp / "logs", "cli", [] {
    if (std::string(std::getenv("COLUMNS")) != "80") ::_exit(3);
  });
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(std::filesystem::exists(tmp / "logs/cli.log"));
  // A process that never faulted leaves no crash log.
  EXPECT_FALSE(std::filesystem::exists(tmp / "logs/cli-crash.log"));
}

TEST(SetupLogging, UnmakeableLogsFolderRunsWithoutALog) {
  TempDir tmp;
  tmp.write("file", "x");
  int st = in_child(tmp / "file/logs", "cli", [] { get_logger("zorvik.x")->error("lost"); });
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(SetupLogging, AnUnmakeableLogsFolderIsAnnouncedOncePerRun) {
  TempDir tmp;
  tmp.write("file", "x");
  const auto err = tmp / "err.txt";
  ::unsetenv("ZORVIK_NO_LOG_WARNED");
  pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    setup_logging("app", tmp / "file/logs");
    // A process this one starts (the panel, a worker) stays quiet.
    pid_t child = ::fork();
    if (child == 0) {
      setup_logging("overlay", tmp / "file/logs");
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(err), "No log for this run: the logs folder " + (tmp / "file/logs").string() +
                                " cannot be used (Not a directory). Set ZORVIK_DATA_DIR to a folder you can write.\n");
}

// Records that cannot be written (a full disk) are announced at the first
// one, once: neither the later records nor a process this one starts (the
// mark in its environment) say it again.
TEST(SetupLogging, ALogWhoseWritesFailIsAnnouncedOncePerRun) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "logs");
  std::filesystem::create_symlink("/dev/full", tmp / "logs/app.log");
  const auto err = tmp / "err.txt";
  ::unsetenv("ZORVIK_NO_LOG_WARNED");
  pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    setup_logging("app", tmp / "logs");
    get_logger("zorvik.app")->info("first record");
    get_logger("zorvik.app")->warn("second record");
    // The processes it starts inherit the mark that keeps them quiet.
    const char* mark = std::getenv("ZORVIK_NO_LOG_WARNED");
    ::_exit(mark && std::string(mark) == "1" ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(err), "No log for this run: " + (tmp / "logs/app.log").string() +
                                " cannot be written (No space left on device). Free some space or set ZORVIK_DATA_DIR "
                                "to a folder you can write.\n");
}

TEST(SetupLogging, ConsoleTextReachesTheLogOnceWhereverTheConsoleGoes) {
  struct Case {
    bool null_stdio;
    const char* what;
  };
  for (const Case c : {Case{false, "a console of its own"}, Case{true, "no console"}}) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    int st = in_child(
        tmp / "logs", "app",
        [] {
          // What the console writer does with each line it prints.
          std::printf("  oturum hatasi: cannot resolve\n");
          std::fflush(stdout);
          log_console_text("  oturum hatasi: cannot resolve", true);
          std::printf("  durum: translate\n");
          std::fflush(stdout);
          log_console_text("  durum: translate", false);
          flush_console_capture();
        },
        c.null_stdio);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    const std::string log = read_file(tmp / "logs/app.log");
    // A captured console logs its own lines (all at INFO); otherwise the
    // copies do, errors as warnings.
    const std::string error_line = c.null_stdio ? "INFO console:   oturum hatasi: cannot resolve\n"
                                                : "WARNING console:   oturum hatasi: cannot resolve\n";
    const auto at = log.find(error_line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("oturum hatasi", at + error_line.size()), std::string::npos) << log;
    const auto status = log.find("INFO console:   durum: translate\n");
    EXPECT_NE(status, std::string::npos) << log;
    EXPECT_EQ(log.find("durum: translate", status + 20), std::string::npos) << log;
  }
}

TEST(SetupLogging, ConsoleWithoutATerminalGoesToTheLog) {
  TempDir tmp;
  int st = in_child(
      tmp / "logs", "cli",
      [] {
        std::printf("from stdout\n");
        std::fprintf(stderr, "from stderr\n");
        std::fflush(nullptr);
        if (last_console_line() != "from stdout") ::_exit(4);
      },
      true);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string log = read_file(tmp / "logs/cli.log");
  EXPECT_NE(log.find("INFO console: from stdout"), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING console: from stderr"), std::string::npos) << log;
}

TEST(CrashLog, FatalSignalWritesAReport) {
  TempDir tmp;
  int st = in_child(tmp / "logs", "app", [] { ::raise(SIGSEGV); });
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  std::string crash = read_file(tmp / "logs/app-crash.log");
  EXPECT_NE(crash.find("SIGSEGV"), std::string::npos) << crash;
  EXPECT_NE(crash.find("Stack"), std::string::npos) << crash;
}

TEST(ThreadErrors, AreLoggedAndTheProcessLives) {
  TempDir tmp;
  int st = in_child(tmp / "logs", "app", [] {
    start_named_thread("zorvik-osc", [] { throw std::runtime_error("socket closed"); }).join();
    get_logger("zorvik.app")->info("still here");
  });
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string log = read_file(tmp / "logs/app.log");
  EXPECT_NE(log.find("ERROR zorvik.app: unhandled error in thread zorvik-osc\n"), std::string::npos) << log;
  EXPECT_NE(log.find("std::runtime_error: socket closed"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO zorvik.app: still here"), std::string::npos) << log;
}

TEST(MainThreadErrors, AreLoggedAsCritical) {
  TempDir tmp;
  int st = in_child(tmp / "logs", "app", [] {
    // What the runtime does with an error nothing caught.
    try {
      throw std::logic_error("bad state");
    } catch (...) {
      std::terminate();
    }
  });
  EXPECT_TRUE(WIFSIGNALED(st));
  std::string log = read_file(tmp / "logs/app.log");
  EXPECT_NE(log.find("CRITICAL zorvik.app: unhandled error\nstd::logic_error: bad state"), std::string::npos) << log;
}

}  // namespace
}  // namespace zorvik::app
