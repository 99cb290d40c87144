/*
 * Builds locks and events that processes share on flock, Unix datagram sockets, inotify, eventfd
 * and pidfd, with the folder that holds their names. Callers get a folder from runtime_dir and
 * pass it to the create, acquire or signal calls, which give up on an empty path. wait_any drives
 * the waitable objects: it asks ready_now once, then polls their descriptors and lets take decide
 * whether a wakeup counts. Named objects meet through a file name alone, so cleanup compares
 * inodes before it unlinks a name that another object may have taken over.
 */
#include "zorvik/platform/named_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;

namespace zorvik::platform {
namespace {

// An existing folder is accepted only after the same checks as a new one. lstat does not follow
// links, so a symlink in the folder's place is refused, and any group or other permission bit is
// too: 0750 & 077 leaves 050, while 0700 leaves 0.
bool private_dir_ok(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0) return false;
  return true;
}

bool fill_addr(const fs::path& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating NUL must fit as well: with Linux's 108-byte sun_path a path of 107 bytes
  // passes and one of 108 is refused rather than cut short to another name.
  if (s.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

fs::path runtime_dir(std::string_view slug) {
  std::string name(slug);
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    struct stat st {};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
      fs::path dir = fs::path(xdg) / name;
      if (private_dir_ok(dir)) return dir;
    }
  }
  // /tmp is shared by all users, so the uid keeps their folders apart: slug "demo" for uid 1000
  // gives /tmp/demo-1000. This is also reached when the folder under XDG_RUNTIME_DIR fails its
  // checks.
  fs::path dir = fs::path("/tmp") / (name + "-" + std::to_string(::getuid()));
  if (private_dir_ok(dir)) return dir;
  return {};
}

std::optional<std::size_t> wait_any(const std::vector<Waitable*>& objects) {
  if (objects.empty()) return std::nullopt;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->ready_now()) return i;
  }
  std::vector<pollfd> fds(objects.size());
  for (;;) {
    for (std::size_t i = 0; i < objects.size(); ++i) fds[i] = {objects[i]->poll_fd(), POLLIN, 0};
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A descriptor that is not open makes poll return at once every time, so the wait ends here
      // instead of spinning.
      if (fds[i].revents & POLLNVAL) return std::nullopt;
      // A readable descriptor whose take returns false sends the loop back to poll. Objects after
      // the returned index are not taken, so their signals stay pending for the next wait.
      if (fds[i].revents && objects[i]->take()) return i;
    }
  }
}

// ---- NamedLock ----------------------------------------------------------

NamedLock::Result NamedLock::acquire(const fs::path& dir, std::string_view name,
                                     std::unique_ptr<NamedLock>* out, std::string* error) {
  return acquire_waiting(dir, name, 0.0, out, error);
}

NamedLock::Result NamedLock::acquire_waiting(const fs::path& dir, std::string_view name, double seconds,
                                             std::unique_ptr<NamedLock>* out, std::string* error) {
  if (dir.empty()) {
    if (error) *error = "no runtime folder";
    return Result::UNAVAILABLE;
  }
  fs::path path = dir / (std::string(name) + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return Result::UNAVAILABLE;
  }
  // The lock belongs to this open file: a second open in this process
  // conflicts with it just as another process's does. Tried again on the
  // same open file, not waited for in flock itself: a holder that never
  // lets go must not hold this caller for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds > 0.0 ? seconds : 0.0);
  // The deadline is checked only after a failed try, so 0 seconds still makes one attempt. With
  // 0.05 seconds and a holder that stays, tries fall at about 0, 20, 40 and 60 ms, and the last
  // returns TAKEN.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (e == EWOULDBLOCK) return Result::TAKEN;
      if (error) *error = std::strerror(e);
      return Result::UNAVAILABLE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without `out` nobody can own the lock, so closing the descriptor releases it at once, though
  // the result is still ACQUIRED.
  if (out) {
    out->reset(new NamedLock(fd));
  } else {
    ::close(fd);
  }
  return Result::ACQUIRED;
}

// Closing drops the flock but leaves the file: if it were unlinked, one process could hold the old
// file while another locked a new one of the same name.
NamedLock::~NamedLock() { ::close(fd_); }

// ---- LocalEvent ---------------------------------------------------------

LocalEvent::LocalEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
LocalEvent::~LocalEvent() {
  if (fd_ >= 0) ::close(fd_);
}
void LocalEvent::set() {
  if (fd_ < 0) return;
  // One count is enough: the descriptor stays readable; never read it.
  if (!is_set()) {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}
bool LocalEvent::is_set() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // The zero timeout makes this a pure query: it neither blocks nor consumes the count.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// ---- AutoResetEvent -----------------------------------------------------

std::unique_ptr<AutoResetEvent> AutoResetEvent::create(const fs::path& dir, std::string_view name) {
  if (dir.empty()) return nullptr;
  fs::path path = dir / (std::string(name) + ".sock");
  sockaddr_un addr{};
  if (!fill_addr(path, &addr)) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  ::unlink(path.c_str());  // a socket left behind by a process that died
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  ::chmod(path.c_str(), 0600);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The inode recorded here lets the destructor tell its own socket from a later listener's at the
  // same path.
  return std::unique_ptr<AutoResetEvent>(new AutoResetEvent(fd, path, st.st_ino));
}

AutoResetEvent::~AutoResetEvent() {
  ::close(fd_);
  // Leave the name alone when a newer listener has taken it over.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_ino == ino_) ::unlink(path_.c_str());
}

// Drains the whole queue, so three signals sent before the wait give one true and the next call
// gives false.
bool AutoResetEvent::take() {
  bool got = false;
  char buf[16];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) {
      got = true;
      continue;
    }
    if (errno == EINTR) continue;
    return got;
  }
}

bool signal_auto_reset_event(const fs::path& dir, std::string_view name) {
  if (dir.empty()) return false;
  sockaddr_un addr{};
  if (!fill_addr(dir / (std::string(name) + ".sock"), &addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  char one = 1;
  ssize_t n = ::sendto(fd, &one, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  // A full queue means signals are already pending: this one coalesces.
  return n == 1 || (n < 0 && (e == EAGAIN || e == EWOULDBLOCK));
}

// ---- ManualResetEvent ---------------------------------------------------

std::unique_ptr<ManualResetEvent> ManualResetEvent::create(const fs::path& dir, std::string_view name) {
  if (dir.empty()) return nullptr;
  fs::path path = dir / (std::string(name) + ".event");
  // No O_TRUNC, so opening an event that is already set keeps it set. A new file is empty, which
  // is_set reads as unset.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) {
    ::close(fd);
    return nullptr;
  }
  if (::inotify_add_watch(in, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF) < 0) {
    ::close(in);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ManualResetEvent>(new ManualResetEvent(fd, in, path));
}

ManualResetEvent::~ManualResetEvent() {
  ::close(inotify_fd_);
  ::close(fd_);
}

void ManualResetEvent::set() {
  char one = '1';
  (void)!::pwrite(fd_, &one, 1, 0);
}

bool ManualResetEvent::is_set() const {
  char c = 0;
  return ::pread(fd_, &c, 1, 0) == 1 && c == '1';
}

void ManualResetEvent::remove() {
  // Only remove the name if it still is this event's file.
  struct stat mine {}, named {};
  // The open descriptor keeps this event's inode in use, so its number cannot be reused by a newer
  // file while the two are compared.
  if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
      mine.st_dev == named.st_dev) {
    ::unlink(path_.c_str());
  }
}

// Inotify records only wake the waiter; the state file gives the answer, so a wakeup from deletion
// alone does not count as a signal. Draining comes before the read: a set that lands after the
// drain queues a new record and wakes the next poll.
bool ManualResetEvent::take() {
  alignas(inotify_event) char buf[4096];
  while (::read(inotify_fd_, buf, sizeof buf) > 0) {
  }
  return is_set();
}

// ---- ProcessHandle ------------------------------------------------------

std::unique_ptr<ProcessHandle> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return nullptr;
  // The descriptor stays tied to this process even if its pid is reused later, and it polls
  // readable once the process ends, which is why take needs no further check.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return nullptr;
  return std::unique_ptr<ProcessHandle>(new ProcessHandle(fd));
}

ProcessHandle::~ProcessHandle() { ::close(fd_); }

}  // namespace zorvik::platform
