#include "zorvik/app/logging.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "zorvik/app/paths.h"
#include "zorvik/platform/thread.h"
#include "zorvik/text/text.h"

namespace fs = std::filesystem;

namespace zorvik::app {
namespace {

// A run without a log says so once: the processes it starts (the panel, the
// wire-test workers) inherit the mark and stay quiet.
constexpr const char* NO_LOG_WARNED_ENV = "ZORVIK_NO_LOG_WARNED";

// The line on the console that says the log is lost: yellow on a terminal.
void print_no_log_line(const std::string& text) {
  const bool tty = ::isatty(2) == 1;
  std::string line = tty ? "\033[33m" : "";
  line += text;
  if (tty) line += "\033[0m";
  line += '\n';
  // One write, not stdio: the sink's writer may be any thread.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The first record that cannot be written (a full disk, a quota, a failing
// device) is announced once per run. It is the start's own record, written
// on the main thread before any thread that reads the environment runs: the
// mark for the processes started later is set there only.
void warn_log_lost(const fs::path& file, int err) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  if (const char* seen = std::getenv(NO_LOG_WARNED_ENV); seen && *seen) return;
  if (::gettid() == ::getpid()) ::setenv(NO_LOG_WARNED_ENV, "1", 1);
  print_no_log_line("No log for this run: " + file.string() + " cannot be written (" + std::strerror(err) +
                    "). Free some space or set ZORVIK_DATA_DIR to a folder you can write.");
}

// ---- the role log -------------------------------------------------------

// Several processes of one role append to one log (a tool and its workers
// share cli.log). Each record is written under an exclusive lock on
// <file>.lock, after the writer has made sure its descriptor still names the
// file at the log's path: so exactly one writer rotates a full file, the
// others follow it to the new one, and no copy is rotated twice.
class RoleLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RoleLogSink(fs::path file, std::size_t max_bytes, int backups, int fd)
      : file_(std::move(file)), max_(max_bytes), backups_(backups), fd_(fd) {
    const fs::path lock = file_.string() + ".lock";
    // Without a lock file (a read-only folder) the sink still writes; only
    // the rotation is no longer shared safely.
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~RoleLogSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    WriterLock lock(lock_fd_);
    follow();
    if (fd_ < 0) return;
    struct stat st {};
    std::size_t size = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // Also from an empty file: a record that alone reaches the limit starts
    // a file of its own, as every record that reaches it does.
    if (size + buf.size() >= max_) rotate();
    if (fd_ < 0) return;
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A failing write drops the record, and the first one says so.
        warn_log_lost(file_, n < 0 ? errno : ENOSPC);
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  // The lock every writer of this log takes around a record (none when the
  // lock file could not be opened).
  class WriterLock {
   public:
    explicit WriterLock(int fd) : fd_(fd) {
      while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) fd_ = -1;
      }
    }
    ~WriterLock() {
      if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

   private:
    int fd_;
  };

  fs::path numbered(int i) const { return fs::path(file_.string() + "." + std::to_string(i)); }

  void open_file() { fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }

  // Another writer may have rotated (or someone removed) the file since this
  // one last wrote: then the path names another file, and that one is opened.
  void follow() {
    struct stat at_path {}, ours {};
    if (fd_ >= 0 && ::stat(file_.c_str(), &at_path) == 0 && ::fstat(fd_, &ours) == 0 &&
        at_path.st_dev == ours.st_dev && at_path.st_ino == ours.st_ino) {
      return;
    }
    if (fd_ >= 0) ::close(fd_);
    open_file();
  }

  void rotate() {
    ::close(fd_);
    fd_ = -1;
    if (backups_ > 0) {
      for (int i = backups_ - 1; i >= 1; --i) {
        ::rename(numbered(i).c_str(), numbered(i + 1).c_str());
      }
      ::rename(file_.c_str(), numbered(1).c_str());
    } else {
      ::unlink(file_.c_str());
    }
    open_file();
  }

  fs::path file_;
  std::size_t max_;
  int backups_;
  int fd_;
  int lock_fd_ = -1;
};

// ---- console capture ----------------------------------------------------

struct Capture {
  int read_fd = -1;
  std::unique_ptr<ConsoleToLog> adapter;
  std::mutex pump_mu;

  // Takes in whatever is waiting in the pipe; returns false at its end.
  bool pump() {
    std::lock_guard lock(pump_mu);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n > 0) {
        adapter->write(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return !(n == 0);  // EAGAIN: nothing more for now
    }
  }
};

Capture* g_capture[3] = {nullptr, nullptr, nullptr};

// The copies of what the console printed to a real terminal (or file, or
// pipe); set once by setup_logging, before any thread prints.
ConsoleToLog* g_console_copy[2] = {nullptr, nullptr};

void start_capture(int fd, LogLevel level) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  if (::dup2(p[1], fd) < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  ::close(p[1]);
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
  auto* c = new Capture();  // lives until the process ends
  c->read_fd = p[0];
  c->adapter = std::make_unique<ConsoleToLog>(get_logger("console"), level);
  g_capture[fd] = c;
  auto t = start_named_thread(fd == 1 ? "zorvik-stdout" : "zorvik-stderr", [c] {
    for (;;) {
      pollfd pfd{c->read_fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      if (!c->pump()) return;
    }
  });
  t.detach();
}

// ---- crash log ----------------------------------------------------------

// The crash log is made by the first report, not at set-up: a run that
// never faults leaves no empty file behind to look like a crash. The path is
// fixed before the handler is enabled; open is safe inside a signal handler.
int g_crash_fd = -1;
fs::path g_crash_path;

void put(const char* s) {
  if (g_crash_fd < 0 && !g_crash_path.empty()) {
    g_crash_fd = ::open(g_crash_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (g_crash_fd < 0) return;
  std::size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(g_crash_fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void put_number(long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = 0;
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  put(buf + i);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "signal";
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  put("Fatal fault: ");
  put(signal_name(sig));
  put(", signal ");
  put_number(sig);
  put(", process ");
  put_number(static_cast<long>(::getpid()));
  char tname[16] = {};
  if (pthread_getname_np(pthread_self(), tname, sizeof tname) == 0) {
    put(", thread ");
    put(tname);
  }
  if (info && (sig == SIGSEGV || sig == SIGBUS)) {
    put(", address ");
    put_number(static_cast<long>(reinterpret_cast<std::uintptr_t>(info->si_addr)));
  }
  put("\nStack (most recent call first):\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (g_crash_fd >= 0) ::backtrace_symbols_fd(frames, n, g_crash_fd);
  put("\n");
  errno = saved;
  // The handler was installed with SA_RESETHAND: the default action runs now.
  ::raise(sig);
}

void enable_fault_handler() {
  // Load the unwinder now: the handler must not load libraries.
  void* warm[2];
  ::backtrace(warm, 2);
  static std::vector<char> alt(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void on_terminate() {
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) {
    if (std::current_exception()) {
      try {
        std::rethrow_exception(std::current_exception());
      } catch (...) {
        log_current_exception(*get_logger("zorvik.app"), LogLevel::CRITICAL, "unhandled error");
      }
    } else {
      get_logger("zorvik.app")->critical("unhandled error");
    }
  }
  std::abort();
}

void warn_no_log(const fs::path& logs, const std::string& why) {
  if (const char* seen = std::getenv(NO_LOG_WARNED_ENV); seen && *seen) return;
  ::setenv(NO_LOG_WARNED_ENV, "1", 1);
  std::string line = "No log for this run: the logs folder " + logs.string() + " cannot be used";
  if (!why.empty()) line += " (" + why + ")";
  line += ". Set ZORVIK_DATA_DIR to a folder you can write.";
  std::fflush(stderr);
  print_no_log_line(line);
}

}  // namespace

spdlog::sink_ptr make_role_log_sink(const fs::path& file, std::size_t max_bytes, int backups) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  auto sink = std::make_shared<RoleLogSink>(file, max_bytes, backups, fd);
  sink->set_formatter(make_record_formatter());
  return sink;
}

ConsoleToLog::ConsoleToLog(LoggerPtr logger, LogLevel level) : logger_(std::move(logger)), level_(level) {}

std::size_t ConsoleToLog::write(std::string_view text) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    buffer_.append(text);
    std::size_t start = 0;
    for (;;) {
      auto nl = buffer_.find('\n', start);
      if (nl == std::string::npos) break;
      lines.emplace_back(buffer_, start, nl - start);
      start = nl + 1;
    }
    buffer_.erase(0, start);
  }
  std::string joined;
  bool any = false;
  for (auto& line : lines) {
    const std::string_view kept = text::strip_right(line);
    if (kept.empty()) continue;
    switch (level_) {
      case LogLevel::DEBUG: logger_->debug("{}", kept); break;
      case LogLevel::INFO: logger_->info("{}", kept); break;
      case LogLevel::WARNING: logger_->warn("{}", kept); break;
      case LogLevel::ERROR: logger_->error("{}", kept); break;
      case LogLevel::CRITICAL: logger_->critical("{}", kept); break;
    }
    if (any) joined += ' ';
    joined += text::strip(kept);
    any = true;
  }
  if (any) {
    std::lock_guard lock(mu_);
    last_line_ = std::move(joined);
  }
  return text.size();
}

std::string ConsoleToLog::last_line() const {
  std::lock_guard lock(mu_);
  return last_line_;
}

bool fd_is_nowhere(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  if (!S_ISCHR(st.st_mode)) return false;
  struct stat null_st {};
  if (::stat("/dev/null", &null_st) != 0) return false;
  return st.st_rdev == null_st.st_rdev;
}

void flush_console_capture() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd : {1, 2}) {
    if (Capture* c = g_capture[fd]) c->pump();
  }
}

std::string last_console_line() {
  flush_console_capture();
  for (int fd : {1, 2}) {
    Capture* c = g_capture[fd];
    if (!c) continue;
    std::string line = c->adapter->last_line();
    if (!line.empty()) return line;
  }
  return {};
}

void log_console_text(std::string_view plain, bool warning) {
  if (ConsoleToLog* copy = g_console_copy[warning ? 1 : 0]) {
    std::string text(plain);
    text += '\n';
    copy->write(text);
  }
}

fs::path crash_log_path() { return g_crash_path; }

void setup_logging(std::string_view role) { setup_logging(role, log_dir()); }

void setup_logging(std::string_view role, const fs::path& logs) {
  silence_log_errors();
  ::setenv("COLUMNS", "160", 0);

  spdlog::sink_ptr sink;
  std::string why;
  if (make_private_dir(logs, &why)) {
    sink = make_role_log_sink(logs / (std::string(role) + ".log"), LOG_BYTES, LOG_BACKUPS);
    if (!sink) why = std::strerror(errno);
  }
  if (!sink) {
    sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    warn_no_log(logs, why);
  }
  set_root_sinks({sink});
  set_log_level("", LogLevel::WARNING);
  set_log_level("zorvik", LogLevel::INFO);
  set_log_level("console", LogLevel::INFO);

  // A closed standard stream is first bound to the null device, so that
  // the pipe made below cannot take its number by accident.
  for (int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int n = ::open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
      }
    }
  }
  if (fd_is_nowhere(1)) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    start_capture(1, LogLevel::INFO);
  }
  if (fd_is_nowhere(2)) start_capture(2, LogLevel::WARNING);
  if (g_capture[1] || g_capture[2]) std::atexit(flush_console_capture);
  if (!g_capture[1]) {
    // Live until the process ends, like the captures.
    g_console_copy[0] = new ConsoleToLog(get_logger("console"), LogLevel::INFO);
    g_console_copy[1] = new ConsoleToLog(get_logger("console"), LogLevel::WARNING);
  }

  // Without a usable logs folder there is no crash log and no handler.
  if (::access(logs.c_str(), W_OK | X_OK) == 0) {
    g_crash_path = logs / (std::string(role) + "-crash.log");
    enable_fault_handler();
  }
  std::set_terminate(on_terminate);
}

}  // namespace zorvik::app
