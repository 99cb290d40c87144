#pragma once
// zorvik::loop: the engine's one event loop.
//
// Everything that waits in the engine (live sessions, the control server's
// connections, the controller's slot tasks, timers) runs as a task on one
// `Loop`, a single-threaded Boost.Asio io_context driven by C++20
// coroutines. The loop never runs audio: audio threads and other workers
// reach it only through `post` (or `LoopHandle::post`), which is the one
// thread-safe entry; everything else here is called on the loop thread.
//
//   Task<T>          a coroutine. Awaiting a fresh task runs it inline, as part
//                    of the awaiting task; `spawn` makes it a task of its own
//                    with a name, a done state and a result or error.
//   cancel()         asks a spawned task to stop: `Cancelled` is thrown at the
//                    await where it waits (sleep, event, lock, awaited task,
//                    socket I/O), or at its next await. It is delivered once:
//                    clean-up code that catches it may await again. Teardown
//                    is "cancel, then await": `t.cancel(); co_await t;`.
//                    A helper that waits through a cancellation (shielded,
//                    settle, the sessions' races) hands it on at its return:
//                    a request is never lost, even one that lands in the turn
//                    the awaited work ends (see CancelWatch).
//   Mutex, Event     FIFO asynchronous mutex (not re-entrant), one-shot event.
//   sleep, call_later, timeout, wait_first, shielded, settle, to_thread, post.
//   Options::virtual_time
//                    for tests: the clock stands still while work is ready and
//                    jumps to the next timer as soon as the loop is idle, so a
//                    60 s poll runs in microseconds. The clock jumps only when
//                    nothing in flight can still answer: a `to_thread` worker
//                    that runs, a test peer that says it is at work or has
//                    something to read (zorvik/loop/peer.h), and bytes on
//                    their way between two TCP sockets of this process (or
//                    unread in one) all hold it, however long they take in
//                    real time. A socket to a peer outside the process cannot
//                    be judged and holds the clock only while it has bytes to
//                    read. Plain posts from other threads hold nothing. A
//                    clock held for `hold_limit_s` real seconds jumps anyway
//                    and the loop warns what held it, so that a peer that
//                    never lets go shows as a failing test, not a hang.
//
// The loop keeps every spawned task alive until it ends: dropping the handle
// neither cancels nor destroys it. An error that nobody reads (by awaiting
// the task or calling result()/exception()) is logged when the task goes.
// Awaiting a spawned task and being cancelled interrupts only the awaiter.
// An error escaping a posted call or a call_later callback is logged; the
// loop runs on. `close` (also run by the destructor) cancels what still
// runs and lets it end.
//
// Socket I/O (Beast, Asio) runs on the same io_context: see
// "zorvik/loop/asio.h" for the executor and the `use_task` completion token,
// which ties an operation to the awaiting task's cancellation. That header
// is heavy; include it only where sockets are used.
//
// Example:
//
//   Task<int> fetch(Event& ready) {
//     co_await ready.wait();          // Cancelled surfaces here
//     co_await loop::sleep(0.5);
//     co_return 42;
//   }
//
//   Loop loop;                        // tests: Loop::Options{.virtual_time = true, ...}
//   Event ready;
//   Task<int> t = loop.spawn("zorvik-fetch", fetch(ready));
//   loop.call_later(0.1, [&] { ready.set(); }).detach();
//   int v = loop.run(std::move(t));   // runs until the task has finished
//
// Compiler notes (GCC 12): never `co_await` inside a catch block (set a
// flag, await after it); build temporaries that own state (lambdas with
// captures, braced lists) as named locals before the await expression that
// uses them, since GCC 12 mishandles such temporaries inside it. Never
// `co_await` in the condition of an `if`, `while` or `switch` either: bind
// the result first (`const bool sent = co_await ws.send(m); if (!sent) ...`).
// GCC 12.2 can lay out such a frame wrongly, and the task then dies with an
// illegal instruction on its first resume; tests/lint.cmake refuses the form.
//
// Times are seconds as doubles. `Loop::time()` is the loop's steady clock
// (virtual in virtual-time mode); `loop::monotonic()` and `loop::wall_clock()`
// read the clocks of the loop running on the calling thread, and the real
// clocks elsewhere.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvik::loop {

class Loop;
class LoopHandle;
template <class T = void>
class Task;
class AnyTask;

// Thrown at the await point of a task that was cancelled. Not an ordinary
// error: code that catches every error should let it through.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// Thrown by `timeout` when the deadline passed first.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("timed out") {}
};

namespace detail {

// An intrusive list link; awaiters that wait in a queue embed one, so
// waiting allocates nothing and a cancelled waiter unlinks in O(1).
struct Link {
  Link* prev = nullptr;
  Link* next = nullptr;
  bool linked() const noexcept { return prev != nullptr; }
  void unlink() noexcept;
};

struct List {
  Link head;
  List() noexcept { head.prev = head.next = &head; }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  bool empty() const noexcept { return head.next == &head; }
  void push_back(Link& l) noexcept;
  Link* pop_front() noexcept;
};

// What a suspended task waits on. `cancel` unlinks it from its queue (or
// cancels its I/O) and schedules the resumption; the awaiter then throws.
struct Suspension {
  virtual void cancel() noexcept = 0;
  // What the task waits on, for logs ("a sleep", "task zorvik-x, which
  // waits on socket I/O").
  virtual std::string describe() const { return "an await"; }

 protected:
  ~Suspension() = default;
};

// The cancellation scope of one spawned task, shared by every coroutine it
// runs inline.
struct Context {
  Loop* loop = nullptr;
  class CoreBase* core = nullptr;
  bool cancel_pending = false;
  std::uint64_t cancel_requests = 0;  // Task::cancel calls, for timeout scopes
  std::uint64_t cancels = 0;          // every cancellation asked (Task::cancel and deadlines)
  std::size_t io_pending = 0;         // socket operations in flight
  Suspension* waiting = nullptr;

  void request_cancel() noexcept;
  // Delivers a pending cancellation once: true (and cleared) if there was one.
  bool take_cancel() noexcept {
    if (!cancel_pending) return false;
    cancel_pending = false;
    return true;
  }
  // Clears `waiting` when `s` is what the task waits on.
  void woken(Suspension* s) noexcept {
    if (waiting == s) waiting = nullptr;
  }
};

// Schedules `h` to resume on the loop thread, after what is queued already.
void schedule(Loop* loop, std::coroutine_handle<> h);
[[noreturn]] void throw_cancelled();
// Reaches the shared state behind a task handle, for the loop's own helpers.
struct TaskAccess;

// The shared state of a spawned task.
class CoreBase {
 public:
  CoreBase() = default;
  CoreBase(const CoreBase&) = delete;
  CoreBase& operator=(const CoreBase&) = delete;
  virtual ~CoreBase();

  std::string name;
  Context ctx;
  std::coroutine_handle<> frame;  // the root coroutine, until it ends
  bool done = false;
  bool cancelled = false;
  bool retrieved = false;  // someone read the outcome (for the unread-error log)
  std::exception_ptr error;
  List waiters;  // DoneWaiter links

  bool cancel() noexcept;
  void rethrow_if_failed();  // marks retrieved; throws Cancelled or the error
};

template <class T>
class Core final : public CoreBase {
 public:
  std::optional<T> value;
};
template <>
class Core<void> final : public CoreBase {};

// Woken when a spawned task ends.
struct DoneWaiter : Link {
  virtual void on_done() noexcept = 0;

 protected:
  ~DoneWaiter() = default;
};

// Ends a spawned task whose root coroutine reached its end: records the
// outcome, destroys the frame and wakes the waiters.
void finish_root(CoreBase* core, std::coroutine_handle<> frame, std::shared_ptr<CoreBase> keep,
                 std::exception_ptr error) noexcept;
void register_spawn(Loop& loop, std::shared_ptr<CoreBase> core);

struct PromiseBase {
  Context* ctx = nullptr;                // set when spawned or awaited inline
  std::coroutine_handle<> continuation;  // the inline parent; empty for a root
  CoreBase* core = nullptr;              // root only
  std::shared_ptr<CoreBase> keep;        // root only: the task lives while its frame does
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise;

struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    P& p = h.promise();
    if (p.continuation) return p.continuation;
    CoreBase* core = p.core;
    if (!p.error) p.store_into(*core);
    // The frame (and this awaiter with it) is gone after this call.
    finish_root(core, h, std::move(p.keep), p.error);
    return std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  FinalAwaiter final_suspend() noexcept { return {}; }
  void return_value(T v) { value.emplace(std::move(v)); }
  void store_into(CoreBase& core) { static_cast<Core<T>&>(core).value = std::move(value); }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  FinalAwaiter final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
  void store_into(CoreBase&) noexcept {}
};

// Reads the awaiting coroutine's context without suspending.
struct CurrentContext {
  Context* ctx = nullptr;
  bool await_ready() noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    ctx = h.promise().ctx;
    return false;
  }
  Context* await_resume() noexcept { return ctx; }
};

// The suspending half the loop's own awaiters share: never ready, and on
// suspension it hands the awaiting coroutine's context and handle to the
// awaiter's `suspend(Context*, std::coroutine_handle<>)`, which queues the
// wait and returns false to resume the coroutine at once. The awaiter names
// this base as a friend so that `suspend` can stay private.
template <class Derived>
struct ContextAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept(
      noexcept(std::declval<Derived&>().suspend(std::declval<Context*>(), std::coroutine_handle<>(h)))) {
    return static_cast<Derived&>(*this).suspend(h.promise().ctx, h);
  }
};

// Waits for a spawned task to end.
class TaskWait final : public DoneWaiter, public Suspension {
 public:
  explicit TaskWait(CoreBase* core) noexcept : core_(core) {}
  TaskWait(const TaskWait&) = delete;
  TaskWait& operator=(const TaskWait&) = delete;
  ~TaskWait() { unlink(); }
  bool suspend(Context* ctx, std::coroutine_handle<> h) noexcept;
  void resume_checked();  // throws Cancelled when cancelled meanwhile
  void on_done() noexcept override;
  void cancel() noexcept override;
  std::string describe() const override;

 private:
  CoreBase* core_;
  Context* ctx_ = nullptr;
  std::coroutine_handle<> h_;
};

template <class T>
T take_value(Core<T>& core) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else if constexpr (std::is_copy_constructible_v<T>) {
    return *core.value;
  } else {
    return std::move(*core.value);
  }
}

}  // namespace detail

// A coroutine returning T. Fresh (lazy) until it is awaited inline or
// spawned; after `spawn` it is a handle on the running task, and copies of
// that handle can be made through `AnyTask`. Loop thread only.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() noexcept = default;
  Task(Task&& o) noexcept : handle_(std::exchange(o.handle_, {})), core_(std::move(o.core_)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, {});
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // True for a fresh coroutine or a spawned task; false for a moved-from one.
  bool valid() const noexcept { return handle_ || core_; }
  bool spawned() const noexcept { return core_ != nullptr; }

  // Spawned tasks only (a fresh one has no name and is never done).
  const std::string& name() const noexcept {
    static const std::string empty;
    return core_ ? core_->name : empty;
  }
  bool done() const noexcept { return core_ && core_->done; }
  bool cancelled() const noexcept { return core_ && core_->cancelled; }
  // Requests cancellation; false when the task has already ended.
  bool cancel() noexcept { return core_ && core_->cancel(); }
  // The outcome of a finished task: its value, or its error rethrown
  // (`Cancelled` for a cancelled task). Precondition: done().
  T result() {
    core_->rethrow_if_failed();
    return detail::take_value<T>(*core_);
  }
  // The error a finished task ended with (empty for a value or a
  // cancellation).
  std::exception_ptr exception() const noexcept {
    if (!core_) return {};
    core_->retrieved = true;
    return core_->error;
  }

  // Awaiting a fresh task runs it inline (same cancellation scope);
  // awaiting a spawned task waits for it to end and gives its outcome. The
  // awaiter's cancellation interrupts only the awaiter, never the task.
  auto operator co_await() & noexcept { return Awaiter{this, {}}; }
  auto operator co_await() && noexcept { return Awaiter{this, {}}; }

 private:
  friend class Loop;
  friend class AnyTask;
  friend struct detail::Promise<T>;
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}

  void reset() noexcept {
    // A fresh or inline-finished frame is ours to destroy; a spawned one
    // belongs to its core.
    if (handle_) handle_.destroy();
    handle_ = {};
    core_.reset();
  }

  struct Awaiter {
    Task* task;
    std::optional<detail::TaskWait> wait;

    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      if (task->handle_) {
        auto& child = task->handle_.promise();
        child.ctx = h.promise().ctx;
        child.continuation = h;
        return task->handle_;
      }
      wait.emplace(task->core_.get());
      if (!wait->suspend(h.promise().ctx, h)) return h;
      return std::noop_coroutine();
    }
    T await_resume() {
      if (task->handle_) {
        auto& child = task->handle_.promise();
        if (child.error) std::rethrow_exception(child.error);
        if constexpr (!std::is_void_v<T>) return std::move(*child.value);
        else return;
      }
      wait->resume_checked();
      task->core_->rethrow_if_failed();
      return detail::take_value<T>(*task->core_);
    }
  };

  std::coroutine_handle<promise_type> handle_;
  std::shared_ptr<detail::Core<T>> core_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// A copyable handle on a spawned task of any result type: for sets and maps
// of tasks, `wait_first`, and "cancel, then await" teardown. Awaiting it
// waits for the end and rethrows the task's error (or `Cancelled`).
class AnyTask {
 public:
  AnyTask() noexcept = default;
  template <class T>
  AnyTask(const Task<T>& t) noexcept : core_(t.core_) {}  // NOLINT: implicit by design

  bool valid() const noexcept { return core_ != nullptr; }
  const std::string& name() const noexcept;
  bool done() const noexcept { return core_ && core_->done; }
  bool cancelled() const noexcept { return core_ && core_->cancelled; }
  bool cancel() noexcept { return core_ && core_->cancel(); }
  std::exception_ptr exception() const noexcept {
    if (!core_) return {};
    core_->retrieved = true;
    return core_->error;
  }
  // What the task waits on right now, for logs: "a sleep", "task zorvik-x,
  // which waits on socket I/O", "nothing (ready to run)", "nothing (ended)".
  std::string waiting_on() const;

  friend bool operator==(const AnyTask& a, const AnyTask& b) noexcept { return a.core_ == b.core_; }
  friend bool operator<(const AnyTask& a, const AnyTask& b) noexcept {
    return std::less<>{}(a.core_.get(), b.core_.get());
  }

  auto operator co_await() const noexcept { return Awaiter{core_.get(), {}}; }

 private:
  friend class WaitFirstAwaiter;
  friend struct detail::TaskAccess;
  struct Awaiter {
    detail::CoreBase* core;
    std::optional<detail::TaskWait> wait;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
      wait.emplace(core);
      return wait->suspend(h.promise().ctx, h);
    }
    void await_resume() {
      wait->resume_checked();
      core->rethrow_if_failed();
    }
  };
  std::shared_ptr<detail::CoreBase> core_;
};

// Notes the cancellations asked of the current task from the moment it is
// taken (one still pending then included), however they are delivered. For
// helpers that wait through a cancellation and must still hand it on: the
// awaits' `Cancelled` cannot tell "I was asked to stop" from "the task I
// awaited ended cancelled", and a request that lands in the turn the awaited
// task ends is delivered by an await that then finds the task done.
//
//   CancelWatch watch = co_await loop::watch_cancel();
//   ...                         // waits that catch Cancelled and go on
//   watch.throw_if_asked();     // or: if (watch.take()) ...
class CancelWatch {
 public:
  explicit CancelWatch(detail::Context* ctx) noexcept
      : ctx_(ctx), at_start_(ctx ? ctx->cancels - (ctx->cancel_pending ? 1 : 0) : 0) {}

  // True when a cancellation was asked of the task since the watch was
  // taken, whether an await delivered it meanwhile or not.
  bool asked() const noexcept { return ctx_ && ctx_->cancels != at_start_; }
  // asked(); one still pending is taken with it, for the caller to hand on
  // (or to drop on purpose), so that it is not delivered twice.
  bool take() noexcept {
    if (!asked()) return false;
    ctx_->cancel_pending = false;
    return true;
  }
  // Throws `Cancelled` when asked().
  void throw_if_asked() {
    if (take()) detail::throw_cancelled();
  }

 private:
  detail::Context* ctx_;
  std::uint64_t at_start_;
};

namespace detail {
struct WatchCancelAwaiter : CurrentContext {
  CancelWatch await_resume() noexcept { return CancelWatch(ctx); }
};
}  // namespace detail

// `CancelWatch watch = co_await loop::watch_cancel();` (never suspends).
inline detail::WatchCancelAwaiter watch_cancel() noexcept { return {}; }

// How a `settle` ended.
struct Settled {
  bool ended = false;      // the task has ended (false: the bound ran out first)
  bool cancelled = false;  // the awaiting task was asked to stop meanwhile
};

// `Settled s = co_await loop::settle(task)`: waits until a spawned task has
// ended, whatever ends it, through cancellations of the awaiting task: they
// are reported in `cancelled` (and taken) rather than thrown, one that
// landed in the very turn the task ended included. The task's outcome
// counts as read; take it from the task. With `bound_s` >= 0 the wait lasts
// at most that long on the loop's clock (`ended` false when the task still
// runs). An empty handle counts as ended.
Task<Settled> settle(AnyTask task, double bound_s = -1.0);

// A pending `call_later` callback. Destruction cancels it, as does
// `cancel` (idempotent); `detach` lets it fire without a handle. Loop
// thread only; a Timer may outlive its loop (it is then inert).
class [[nodiscard]] Timer {
 public:
  struct Node;
  Timer() noexcept = default;
  explicit Timer(std::shared_ptr<Node> node) noexcept : node_(std::move(node)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& o) noexcept {
    if (this != &o) {
      cancel();
      node_ = std::move(o.node_);
    }
    return *this;
  }
  ~Timer() { cancel(); }

  void cancel() noexcept;
  // True while the callback is still due (not run, not cancelled).
  bool pending() const noexcept;
  void detach() noexcept { node_.reset(); }

 private:
  std::shared_ptr<Node> node_;
};

// A FIFO asynchronous mutex, not re-entrant: waiters get the lock in the
// order they asked for it. `co_await m.lock()` gives a guard that unlocks
// when it goes out of scope. A waiter cancelled in the queue leaves it.
class Mutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() noexcept = default;
    explicit Guard(Mutex* m) noexcept : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() noexcept {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const noexcept { return m_ != nullptr; }

   private:
    Mutex* m_ = nullptr;
  };

  class LockAwaiter final : public detail::Link,
                           public detail::Suspension,
                           public detail::ContextAwaiter<LockAwaiter> {
   public:
    explicit LockAwaiter(Mutex& m) noexcept : m_(m) {}
    LockAwaiter(const LockAwaiter&) = delete;
    LockAwaiter& operator=(const LockAwaiter&) = delete;
    ~LockAwaiter() { unlink(); }
    Guard await_resume();
    void cancel() noexcept override;
    std::string describe() const override { return "a lock"; }

   private:
    friend class Mutex;
    friend struct detail::ContextAwaiter<LockAwaiter>;
    bool suspend(detail::Context* ctx, std::coroutine_handle<> h) noexcept;
    Mutex& m_;
    detail::Context* ctx_ = nullptr;
    std::coroutine_handle<> h_;
    bool granted_ = false;
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  LockAwaiter lock() noexcept { return LockAwaiter(*this); }
  bool try_lock() noexcept;
  // Hands the lock to the first waiter, or frees it.
  void unlock() noexcept;
  bool locked() const noexcept { return locked_; }

 private:
  bool locked_ = false;
  detail::List waiters_;
};

// A one-shot event: `set` wakes every waiter, and a wait that starts after
// it returns at once; `clear` re-arms it. Loop thread only (other threads
// post a call that sets it).
class Event {
 public:
  class WaitAwaiter final : public detail::Link,
                           public detail::Suspension,
                           public detail::ContextAwaiter<WaitAwaiter> {
   public:
    WaitAwaiter(Event& e, double timeout_s) noexcept;
    WaitAwaiter(const WaitAwaiter&) = delete;
    WaitAwaiter& operator=(const WaitAwaiter&) = delete;
    ~WaitAwaiter();
    // True when the event was set; false when the timeout ran out first.
    bool await_resume();
    void cancel() noexcept override;
    std::string describe() const override { return "an event"; }

   private:
    friend class Event;
    friend struct detail::ContextAwaiter<WaitAwaiter>;
    struct TimeoutNode;
    bool suspend(detail::Context* ctx, std::coroutine_handle<> h);
    void wake(bool set) noexcept;
    Event& e_;
    double timeout_s_;  // < 0: no timeout
    detail::Context* ctx_ = nullptr;
    std::coroutine_handle<> h_;
    std::unique_ptr<TimeoutNode> timer_;
    bool set_ = false;
  };

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() noexcept;
  void clear() noexcept { set_ = false; }
  bool is_set() const noexcept { return set_; }
  // `co_await ev.wait()`: until set.
  WaitAwaiter wait() noexcept { return WaitAwaiter(*this, -1.0); }
  // `bool ok = co_await ev.wait_for(5.0)`: until set or the seconds ran out.
  WaitAwaiter wait_for(double seconds) noexcept { return WaitAwaiter(*this, seconds < 0 ? 0.0 : seconds); }

 private:
  bool set_ = false;
  detail::List waiters_;
};

// `co_await sleep(s)`: suspends the task for `s` seconds on its loop's
// clock; sleep(0) lets everything already queued run first.
class SleepAwaiter final : public detail::Suspension, public detail::ContextAwaiter<SleepAwaiter> {
 public:
  explicit SleepAwaiter(double seconds) noexcept;
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  ~SleepAwaiter();
  void await_resume();
  void cancel() noexcept override;
  std::string describe() const override { return "a sleep"; }

 private:
  friend struct detail::ContextAwaiter<SleepAwaiter>;
  struct Node;
  bool suspend(detail::Context* ctx, std::coroutine_handle<> h);
  double seconds_;
  detail::Context* ctx_ = nullptr;
  std::coroutine_handle<> h_;
  std::unique_ptr<Node> node_;
};
inline SleepAwaiter sleep(double seconds) noexcept { return SleepAwaiter(seconds); }

// `std::size_t i = co_await wait_first(tasks)`: waits until one of the
// spawned tasks has ended and gives the index of the first one that is done
// (the lowest index when several are). Neither cancels nor awaits the
// others, and rethrows nothing: read the outcome from the task.
class WaitFirstAwaiter final : public detail::Suspension, public detail::ContextAwaiter<WaitFirstAwaiter> {
 public:
  explicit WaitFirstAwaiter(std::vector<AnyTask> tasks);
  WaitFirstAwaiter(WaitFirstAwaiter&&) = delete;
  ~WaitFirstAwaiter();
  std::size_t await_resume();
  void cancel() noexcept override;
  std::string describe() const override;

 private:
  friend struct detail::ContextAwaiter<WaitFirstAwaiter>;
  struct Entry;
  bool suspend(detail::Context* ctx, std::coroutine_handle<> h);
  void on_entry_done() noexcept;
  std::vector<AnyTask> tasks_;
  std::vector<std::unique_ptr<Entry>> entries_;
  detail::Context* ctx_ = nullptr;
  std::coroutine_handle<> h_;
};
inline WaitFirstAwaiter wait_first(std::vector<AnyTask> tasks) { return WaitFirstAwaiter(std::move(tasks)); }
// `co_await wait_first(a, b)`: the same for a fixed set of tasks. (Build a
// vector before the co_await rather than inside it: GCC 12 rejects a braced
// list in an await expression.)
template <class... Ts>
  requires(sizeof...(Ts) > 0 && (std::is_convertible_v<const Ts&, AnyTask> && ...))
WaitFirstAwaiter wait_first(const Ts&... tasks) {
  return WaitFirstAwaiter(std::vector<AnyTask>{AnyTask(tasks)...});
}

namespace detail {
// Arms a deadline on the current task: when it passes, the task is
// cancelled with the deadline as the reason.
class Deadline {
 public:
  Deadline(Context* ctx, double seconds);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();
  // True when the deadline (and nothing else) cancelled the task.
  bool caused_cancel() const noexcept;

 private:
  struct Node;
  Context* ctx_;
  std::uint64_t requests_at_start_;
  std::shared_ptr<Node> node_;
};
}  // namespace detail

// Runs `inner` inline with a deadline: its result, or `TimeoutError` when
// the seconds ran out first (the inner work is cancelled at its await). A
// cancellation of the task itself still comes out as `Cancelled`.
template <class T>
Task<T> timeout(double seconds, Task<T> inner) {
  detail::Context* ctx = co_await detail::CurrentContext{};
  detail::Deadline deadline(ctx, seconds);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      co_return;
    } else {
      co_return co_await std::move(inner);
    }
  } catch (const Cancelled&) {
    if (deadline.caused_cancel()) throw TimeoutError();
    throw;
  }
}

// A thread-safe, copyable reference to a loop, for code that may run on any
// thread or after the loop has gone: the event bus, audio threads.
class LoopHandle {
 public:
  struct Shared;
  LoopHandle() noexcept = default;
  explicit LoopHandle(std::shared_ptr<Shared> s) noexcept : shared_(std::move(s)) {}

  // Queues `fn` to run on the loop thread, after everything queued before
  // (FIFO per posting thread). False, and `fn` not queued, when there is no
  // loop or it has closed.
  bool post(std::function<void()> fn) const;
  // True for an empty handle and for a loop that has closed.
  bool closed() const noexcept;
  // True when the calling thread is running this loop right now.
  bool is_current() const noexcept;

  explicit operator bool() const noexcept { return shared_ != nullptr; }
  friend bool operator==(const LoopHandle& a, const LoopHandle& b) noexcept { return a.shared_ == b.shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

class Loop {
 public:
  struct Options {
    // Tests: the clock jumps to the next timer whenever the loop is idle.
    bool virtual_time = false;
    // Virtual time: how long (real seconds) work in flight may hold the
    // clock before the loop warns what holds it and jumps regardless.
    double hold_limit_s = 30.0;
    // Tests: a loop that runs a test peer (a fake service on a thread of
    // its own) names it here. It then counts as at work (a PeerBusy of
    // zorvik/loop/peer.h) whenever it has a handler to run, so that a
    // virtual clock elsewhere waits for what it is about to answer.
    std::string test_peer = {};
  };

  Loop();
  explicit Loop(Options options);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Closes the loop if that has not happened yet.
  ~Loop();

  // The loop running on the calling thread, or null.
  static Loop* current() noexcept;
  bool in_loop_thread() const noexcept { return current() == this; }
  LoopHandle handle() const noexcept;

  // Starts `task` (fresh) as a task of its own, named `name`; it first runs
  // at the loop's next turn. A task cancelled before that never runs.
  template <class T>
  Task<T> spawn(std::string name, Task<T> task) {
    auto core = std::make_shared<detail::Core<T>>();
    auto h = std::exchange(task.handle_, {});
    auto& p = h.promise();
    core->name = std::move(name);
    core->frame = h;
    core->ctx.loop = this;
    core->ctx.core = core.get();
    p.ctx = &core->ctx;
    p.core = core.get();
    p.keep = core;
    detail::register_spawn(*this, core);
    Task<T> out;
    out.core_ = std::move(core);
    return out;
  }

  // Runs the loop until `task` has ended and gives its outcome (spawning it
  // first, as "zorvik-main", when it is fresh). Not re-entrant.
  template <class T>
  T run(Task<T> task) {
    if (!task.spawned()) task = spawn("zorvik-main", std::move(task));
    run_until_done(*task.core_);
    return task.result();
  }
  // Runs the loop for `seconds` on its clock (virtual: the clock jumps).
  void run_for(double seconds);
  // Runs what is ready now, without waiting and without moving the clock.
  std::size_t poll();

  // Thread-safe: queues `fn` for the loop thread (FIFO). False when closed.
  bool post(std::function<void()> fn) const { return handle().post(std::move(fn)); }
  // Runs `fn` after `seconds` on the loop thread, unless the timer is
  // cancelled or dropped first.
  Timer call_later(double seconds, std::function<void()> fn);

  // Seconds on the loop's steady clock (virtual in virtual-time mode).
  double time() const noexcept;
  // Seconds since the Unix epoch; in virtual-time mode it moves with time().
  double wall_time() const noexcept;
  bool virtual_time() const noexcept;

  // Cancels every task that is still running, lets them end, runs what was
  // posted, and closes: afterwards `post` refuses and the handle reports
  // closed. A task that still waits after its cancellation is destroyed
  // where it waits (or left suspended while its socket I/O is in flight).
  // A task that awaits a `to_thread` worker is resumed only once the worker
  // has ended, so the close waits for every worker.
  void close();
  // What a bounded close left behind.
  struct CloseReport {
    // The `to_thread` workers still running at the bound, each as "worker
    // thread <name> of task <task>" (empty: all ended in time).
    std::vector<std::string> workers;
    // The tasks left unfinished, each with what it waits on.
    std::vector<std::string> tasks;
    bool complete() const noexcept { return workers.empty(); }
  };
  // As close, but waits at most `bound_s` real seconds for the tasks and
  // workers to end. When workers still run then, nothing more is destroyed:
  // the unfinished tasks stay suspended where they wait (their frames may
  // hold what a worker uses) and the loop is closed around them. The caller
  // decides what to do with a process that has such workers left (the
  // program ends itself without its teardown).
  CloseReport close(double bound_s);
  bool closed() const noexcept;

  // The private half (loop_impl.h), for the loop's own sources.
  struct Impl;
  struct TimerEntry;
  Impl& impl() noexcept { return *impl_; }

 private:
  void run_until_done(detail::CoreBase& core);
  std::unique_ptr<Impl> impl_;
};

// Spawns on the loop running on the calling thread (which must exist).
template <class T>
Task<T> spawn(std::string name, Task<T> task) {
  return Loop::current()->spawn(std::move(name), std::move(task));
}

// Runs `step` as a task of its own, named `name`, to its end: a
// cancellation of the caller while it waits (or in the turn the step ends)
// does not reach the step, and comes out as `Cancelled` once the step has
// ended, in place of its outcome. Without one, the step's value or error. For work that must not
// stop half-way, such as a state kept both in memory and on disk.
template <class T>
Task<T> shielded(std::string name, Task<T> step) {
  Task<T> task = spawn(std::move(name), std::move(step));
  Task<Settled> waiting = settle(AnyTask(task));
  const Settled end = co_await std::move(waiting);
  // The step's outcome is read by then: an error is replaced, not lost unread.
  if (end.cancelled) detail::throw_cancelled();
  if constexpr (std::is_void_v<T>) {
    task.result();
    co_return;
  } else {
    co_return task.result();
  }
}

// The steady clock of the loop running on this thread, else the real one.
double monotonic() noexcept;
// The wall clock of the loop running on this thread, else the real one.
double wall_clock() noexcept;

namespace detail {
// A worker thread run for `to_thread`; the loop counts it as outstanding work.
struct ThreadJob;
class ThreadAwaiter final : public Suspension, public ContextAwaiter<ThreadAwaiter> {
 public:
  ThreadAwaiter(std::string name, std::function<void()> body);
  ThreadAwaiter(const ThreadAwaiter&) = delete;
  ThreadAwaiter& operator=(const ThreadAwaiter&) = delete;
  ~ThreadAwaiter();
  void await_resume();
  void cancel() noexcept override;
  std::string describe() const override { return "worker thread " + name_; }

 private:
  friend struct ContextAwaiter<ThreadAwaiter>;
  bool suspend(Context* ctx, std::coroutine_handle<> h);
  std::string name_;
  std::function<void()> body_;
  std::shared_ptr<ThreadJob> job_;
  Context* ctx_ = nullptr;
};
}  // namespace detail

// Runs blocking `fn` on a named worker thread and gives its result (or
// rethrows its error). Cancelling the awaiting task abandons the result; the
// thread runs to its end regardless, and the loop's close waits for it.
// During the close the awaiter of a running worker is not resumed before the
// worker has ended: a job may use what its awaiting frame lends it (by
// reference) when nothing but the close can cancel that awaiter, as for a
// `shielded` step. A job that may be cancelled otherwise owns what it uses.
namespace detail {
// (The body is a named local, not a temporary inside the await expression:
// GCC 12 destroys such a temporary's captures twice.)
inline Task<> run_thread(std::string name, std::function<void()> body) {
  co_await ThreadAwaiter(std::move(name), std::move(body));
}
template <class R>
Task<R> run_thread_for(std::string name, std::function<R()> fn) {
  auto slot = std::make_shared<std::optional<R>>();
  std::function<void()> body = [slot, fn = std::move(fn)] { slot->emplace(fn()); };
  co_await ThreadAwaiter(std::move(name), std::move(body));
  co_return std::move(**slot);
}
}  // namespace detail

// Held by a `to_thread` worker while it blocks on purpose on something that
// stays silent (a device a test keeps quiet): a worker counts as at work
// while it runs, and the virtual clock would otherwise wait for it. Does
// nothing on other threads. Any thread; not movable.
class QuietWait {
 public:
  QuietWait() noexcept;
  ~QuietWait();
  QuietWait(const QuietWait&) = delete;
  QuietWait& operator=(const QuietWait&) = delete;

 private:
  std::shared_ptr<LoopHandle::Shared> shared_;  // the worker's loop, null off a worker
};

template <class F>
Task<std::invoke_result_t<F>> to_thread(std::string name, F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return detail::run_thread(std::move(name), std::function<void()>(std::move(fn)));
  } else {
    return detail::run_thread_for<R>(std::move(name), std::function<R()>(std::move(fn)));
  }
}

}  // namespace zorvik::loop
