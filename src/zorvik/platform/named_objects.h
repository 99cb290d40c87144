#pragma once
// Named objects shared between processes of one user: a lock held for a
// process's life, an auto-reset event (one pending signal, coalescing), a
// manual-reset event (stays set), a process handle that becomes ready when
// the process ends, and a blocking wait on any of them. They live in the
// per-user runtime folder ($XDG_RUNTIME_DIR/<slug>, else /tmp/<slug>-<uid>,
// mode 0700, owner checked). Every descriptor is close-on-exec.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::platform {

// The per-user runtime folder for `slug`, created on first use. Empty when
// it cannot be made or is not owned by this user with mode 0700.
std::filesystem::path runtime_dir(std::string_view slug);

// Anything a wait can block on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // The descriptor that polls readable when the object may be signalled.
  virtual int poll_fd() const = 0;
  // Called when poll_fd is readable: true when the object really is
  // signalled (an auto-reset event takes the signal here).
  virtual bool take() = 0;
  // Checked before blocking: true when the object is already signalled
  // although its descriptor may not poll readable (a manual event set
  // before the wait began).
  virtual bool ready_now() { return false; }
};

// Blocks until one object is signalled; returns its index (the lowest
// when several are), or nullopt when the wait fails.
std::optional<std::size_t> wait_any(const std::vector<Waitable*>& objects);

// A lock on <dir>/<name>.lock through flock(2). Held until the object is
// destroyed or the process ends. A second acquire, also in the same process,
// finds it taken.
class NamedLock {
 public:
  enum class Result { ACQUIRED, TAKEN, UNAVAILABLE };
  static Result acquire(const std::filesystem::path& dir, std::string_view name,
                        std::unique_ptr<NamedLock>* out, std::string* error = nullptr);
  // The same, waiting up to `seconds` for a holder to let go: TAKEN only
  // when it still holds the lock then.
  static Result acquire_waiting(const std::filesystem::path& dir, std::string_view name, double seconds,
                                std::unique_ptr<NamedLock>* out, std::string* error = nullptr);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  explicit NamedLock(int fd) : fd_(fd) {}
  int fd_;
};

// An unnamed manual-reset event (eventfd): set() keeps it set.
class LocalEvent final : public Waitable {
 public:
  LocalEvent();
  ~LocalEvent() override;
  void set();
  bool is_set() const;
  int poll_fd() const override { return fd_; }
  bool take() override { return is_set(); }

 private:
  int fd_;
};

// The listening side of a named auto-reset event: a Unix datagram socket
// at <dir>/<name>.sock. Any number of signals that arrive before a wait
// takes them count as one.
class AutoResetEvent final : public Waitable {
 public:
  // Nullptr when the socket cannot be made.
  static std::unique_ptr<AutoResetEvent> create(const std::filesystem::path& dir, std::string_view name);
  ~AutoResetEvent() override;
  int poll_fd() const override { return fd_; }
  bool take() override;

 private:
  AutoResetEvent(int fd, std::filesystem::path path, ino_t ino)
      : fd_(fd), path_(std::move(path)), ino_(ino) {}
  int fd_;
  std::filesystem::path path_;
  ino_t ino_;
};

// Signals the named auto-reset event; false when nobody listens.
bool signal_auto_reset_event(const std::filesystem::path& dir, std::string_view name);

// A named manual-reset event: a state file <dir>/<name>.event ("1" when
// set) watched with inotify. create() opens the existing event or makes a
// new, unset one; remove() deletes the name (the creator's close), after
// which a create() makes a fresh, unset event.
class ManualResetEvent final : public Waitable {
 public:
  static std::unique_ptr<ManualResetEvent> create(const std::filesystem::path& dir, std::string_view name);
  ~ManualResetEvent() override;
  void set();
  bool is_set() const;
  void remove();
  int poll_fd() const override { return inotify_fd_; }
  bool take() override;
  bool ready_now() override { return is_set(); }

 private:
  ManualResetEvent(int fd, int inotify_fd, std::filesystem::path path)
      : fd_(fd), inotify_fd_(inotify_fd), path_(std::move(path)) {}
  int fd_;
  int inotify_fd_;
  std::filesystem::path path_;
};

// A process whose end can be waited for (pidfd_open).
class ProcessHandle final : public Waitable {
 public:
  // Nullptr when the process does not exist or cannot be opened.
  static std::unique_ptr<ProcessHandle> open(pid_t pid);
  ~ProcessHandle() override;
  int poll_fd() const override { return fd_; }
  bool take() override { return true; }

 private:
  explicit ProcessHandle(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zorvik::platform
