#include "zorvik/platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace zorvik::platform {

fs::path find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? fs::path(program) : fs::path();
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view dir = std::string_view(p).substr(start, end - start);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

namespace {

// A signal through a pidfd (pidfd_send_signal, Linux 5.1; the pidfds come
// from pidfd_open, 5.3).
long send_through(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

std::optional<pid_t> spawn_with(const std::vector<std::string>& argv, const SpawnOptions& options,
                                std::string* error, int out_fd, int err_fd) {
  if (argv.empty()) {
    if (error) *error = "empty command";
    return std::nullopt;
  }
  std::vector<std::string_view> base;
  if (options.environment) {
    for (const auto& kv : *options.environment) base.emplace_back(kv);
  } else {
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  }
  std::vector<std::string> env_store;
  for (std::string_view kv : base) {
    bool replaced = false;
    for (auto& [k, v] : options.env) {
      if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') replaced = true;
    }
    if (!replaced) env_store.emplace_back(kv);
  }
  for (auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    // dup2 clears close-on-exec on the target, so the pipes' write ends
    // survive the exec as descriptors 1 and 2 and nothing else does.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  } else if (options.quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (!options.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workdir.c_str());
  // Nothing but the standard streams crosses into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&def, s);
  posix_spawnattr_setsigdefault(&attr, &def);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return std::nullopt;
  }
  return pid;
}
}  // namespace

std::optional<pid_t> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options,
                                   std::string* error) {
  return spawn_with(argv, options, error, -1, -1);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(std::exchange(o.fd_, -1));
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<PipedChild> spawn_piped(const std::vector<std::string>& argv, const SpawnOptions& options,
                                      std::string* error) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd err_r(err[0]), err_w(err[1]);
  auto pid = spawn_with(argv, options, error, out_w.get(), err_w.get());
  if (!pid) return std::nullopt;
  // The write ends now live only in the child: its exit is the pipes' end.
  PipedChild child;
  child.pid = *pid;
  child.out = std::move(out_r);
  child.err = std::move(err_r);
  return child;
}

static int code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return code_of(status);
}

std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return code_of(status);
  if (r < 0 && errno == ECHILD) return -1;
  return std::nullopt;
}

ChildProcess::ChildProcess(pid_t pid)
    : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> ChildProcess::poll() {
  if (code_) return code_;
  if (auto c = try_reap(pid_)) code_ = *c;
  return code_;
}

bool ChildProcess::wait_for(double seconds) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (poll()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 20) * 1000));
    }
  }
}

void ChildProcess::terminate() { send(SIGTERM); }

void ChildProcess::kill() { send(SIGKILL); }

void ChildProcess::send(int sig) {
  if (code_) return;
  // Through the pidfd where there is one: it reaches this child only, even
  // when someone else has reaped it and its number went to another process.
  if (pidfd_ >= 0) {
    (void)send_through(pidfd_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

bool end_with_parent(pid_t parent) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that ended before the request sends nothing: it is seen here.
  return ::getppid() == parent;
}

namespace {

// The watched children's pidfds (the descriptor plus one; 0 is an empty
// place), the stop's signal and the handlers at work: the handler reads and
// writes them, so they are lock-free atomics. A pidfd names the process and
// not its number: once the child was reaped, whoever reaped it, a signal
// through it fails and never reaches a process given the number since.
std::array<std::atomic<int>, 4> g_watched{};
std::atomic<int> g_stop_signal{0};
std::atomic<int> g_handlers_running{0};
constexpr std::array<int, 3> STOP_SIGNALS = {SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, STOP_SIGNALS.size()> g_old_actions{};

void on_children_stop(int sig) {
  const int saved = errno;
  g_handlers_running.fetch_add(1);
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, sig);
  for (auto& slot : g_watched) {
    const int pidfd = slot.load() - 1;
    if (pidfd >= 0) (void)send_through(pidfd, SIGTERM);
  }
  g_handlers_running.fetch_sub(1);
  errno = saved;
}

}  // namespace

ChildrenEndOnSignal::ChildrenEndOnSignal() {
  g_stop_signal.store(0);
  for (auto& slot : g_watched) slot.store(0);
  struct sigaction sa {};
  sa.sa_handler = on_children_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
    ::sigaction(STOP_SIGNALS[i], nullptr, &g_old_actions[i]);
    if (STOP_SIGNALS[i] == SIGHUP && g_old_actions[i].sa_handler == SIG_IGN) continue;
    ::sigaction(STOP_SIGNALS[i], &sa, nullptr);
  }
}

ChildrenEndOnSignal::~ChildrenEndOnSignal() {
  for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) ::sigaction(STOP_SIGNALS[i], &g_old_actions[i], nullptr);
  std::array<int, g_watched.size()> pidfds{};
  for (std::size_t i = 0; i < g_watched.size(); ++i) pidfds[i] = g_watched[i].exchange(0) - 1;
  // A handler on another thread may have read a place before it was
  // emptied: the descriptors close once none runs, so that no number is
  // given to another descriptor under it.
  while (g_handlers_running.load() != 0) ::sched_yield();
  for (const int pidfd : pidfds) {
    if (pidfd >= 0) ::close(pidfd);
  }
}

void ChildrenEndOnSignal::watch(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // No handle to the child (a kernel before 5.3, no descriptor left): it
    // is not signalled by number, which outlives the child; it ends when
    // its work does, or with this process.
    if (g_stop_signal.load() != 0) ::kill(pid, SIGTERM);
    return;
  }
  bool kept = false;
  for (auto& slot : g_watched) {
    int empty = 0;
    if (slot.compare_exchange_strong(empty, pidfd + 1)) {
      kept = true;
      break;
    }
  }
  // The handler and this check see each other's store: a stop that came
  // before the child was stored ends it here.
  if (g_stop_signal.load() != 0) (void)send_through(pidfd, SIGTERM);
  if (!kept) ::close(pidfd);
}

int ChildrenEndOnSignal::signal() const { return g_stop_signal.load(); }

Collected collect(PipedChild& child, const CollectOptions& options) {
  using clock = std::chrono::steady_clock;
  const bool limited = options.limit_s != std::numeric_limits<double>::infinity();
  const auto deadline =
      limited ? clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                                   std::max(0.0, options.limit_s)))
              : clock::time_point::max();
  const auto left_ms = [&]() -> int {
    if (!limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  };
  Collected result;
  ChildProcess proc(child.pid);
  std::string* sinks[2] = {&result.out, &result.err};
  UniqueFd* fds[2] = {&child.out, &child.err};
  char buf[65536];
  bool overrun = false;
  while ((*fds[0] || *fds[1]) && !overrun) {
    pollfd p[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) {
        p[count] = pollfd{fds[i]->get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    const int wait = left_ms();
    if (limited && wait == 0 && clock::now() >= deadline) {
      overrun = true;
      break;
    }
    const int ready = ::poll(p, count, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (nfds_t k = 0; k < count; ++k) {
      if (p[k].revents == 0) continue;
      const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
        if (result.out.size() + result.err.size() > options.max_bytes) overrun = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[which[k]]->reset();
      }
    }
  }
  if (!overrun) {
    if (!limited) {
      result.code = wait_process(child.pid);
    } else {
      const double rest = std::chrono::duration<double>(deadline - clock::now()).count();
      if (proc.wait_for(std::max(0.0, rest))) {
        result.code = *proc.poll();
      } else {
        overrun = true;
      }
    }
  }
  if (overrun) {
    proc.kill();
    result.code = wait_process(child.pid);
    result.killed = true;
  }
  child.out.reset();
  child.err.reset();
  return result;
}

}  // namespace zorvik::platform
