/*
 * Runs coroutine tasks on one thread over a Boost.Asio io_context, against either the steady clock
 * or a virtual clock that jumps to the next timer once nothing is in flight. An awaiter that
 * suspends records itself in its task's Context and links itself into a waiter list, the timer map
 * or a worker's job. Whatever ends the wait detaches it from there and posts the coroutine's
 * handle, so a task resumes from the io_context's queue and not inside its waker. Each wait must
 * post its handle once, which is why every wake and cancel path first cuts off the others. Other
 * threads enter through LoopHandle::post, whose mutex orders them against Loop::close.
 */
#include "zorvik/loop/loop.h"

#include <sys/eventfd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zorvik/loop/asio.h"
#include "zorvik/loop/in_flight.h"
#include "zorvik/loop/loop_impl.h"
#include "zorvik/loop/peer.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::loop {

namespace asio = boost::asio;

namespace {

// Set by RunScope while a loop runs on this thread, null otherwise; the free clock functions use
// it to choose between loop time and system time.
thread_local Loop* t_loop = nullptr;
// Identifies the running loop to LoopHandle::is_current, which compares this pointer and so needs
// no access to a Loop that may be gone.
thread_local LoopHandle::Shared* t_shared = nullptr;

double steady_now() noexcept {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double system_now() noexcept {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Counts seconds from the steady clock's own epoch, as steady_now does, so the two can be mixed.
// Infinity has no integer equivalent here, so step tests for it before converting.
asio::steady_timer::time_point to_time_point(double seconds) {
  using namespace std::chrono;
  return steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(seconds)));
}

const LoggerPtr& logger() {
  static const LoggerPtr log = get_logger("zorvik.loop");
  return log;
}

// Runs a plain callback on the loop thread. An error escaping it is logged
// and goes no further: it must not end the loop's run.
void run_callback(const std::function<void()>& fn, const char* what) noexcept {
  try {
    fn();
  } catch (...) {
    log_current_exception(*logger(), LogLevel::ERROR, std::string("unhandled error in ") + what);
  }
}

// Marks the calling thread as running `loop` for the scope's duration.
class RunScope {
 public:
  explicit RunScope(Loop* loop, LoopHandle::Shared* shared) {
    // Tested before anything is assigned: a nested run throws and leaves the outer loop's markers
    // as they were, since the destructor of a half-built scope does not run.
    if (t_loop != nullptr) throw std::logic_error("a loop is already running on this thread");
    t_loop = loop;
    t_shared = shared;
  }
  ~RunScope() {
    t_loop = nullptr;
    t_shared = nullptr;
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
};

}  // namespace

// The part of a loop that may outlive it: handles and worker threads share ownership of it. `mu`
// makes the closed test and the use of `io` one step in post, so `io` is not touched once close
// has set the flag.
struct LoopHandle::Shared {
  std::mutex mu;
  std::atomic<bool> closed{false};
  asio::io_context* io = nullptr;
  // `to_thread` workers of this loop that hold a QuietWait.
  std::atomic<std::size_t> quiet{0};
};

namespace {
// The loop whose `to_thread` worker runs on this thread.
thread_local std::shared_ptr<LoopHandle::Shared> t_worker_of;
}  // namespace

// Counts the calling worker as quiet, so that it stops holding the virtual clock. With two workers
// and one QuietWait the clock still waits; with two it may move. On a thread that no loop started
// through `to_thread`, the pointer is null and this does nothing.
QuietWait::QuietWait() noexcept : shared_(t_worker_of) {
  if (shared_) shared_->quiet.fetch_add(1, std::memory_order_acq_rel);
}

QuietWait::~QuietWait() {
  if (shared_) shared_->quiet.fetch_sub(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Intrusive lists

namespace detail {

void Link::unlink() noexcept {
  // A null `prev` marks a link that is in no list, so waking, cancelling, resuming and destroying
  // may each unlink without knowing who did it before.
  if (!prev) return;
  prev->next = next;
  next->prev = prev;
  prev = next = nullptr;
}

void List::push_back(Link& l) noexcept {
  // The list is a ring through `head`, which spares the empty case. The link must not be in a list
  // already, since its old neighbours would keep pointing at it.
  l.prev = head.prev;
  l.next = &head;
  head.prev->next = &l;
  head.prev = &l;
}

Link* List::pop_front() noexcept {
  if (empty()) return nullptr;
  Link* l = head.next;
  l->unlink();
  return l;
}

void Context::request_cancel() noexcept {
  // `waiting` is emptied before cancel() runs, so a second request that comes while the resumption
  // is queued raises the count but does not post the handle again. If the task is not waiting,
  // just the pending flag remains, and its next await finds it.
  ++cancels;
  cancel_pending = true;
  if (Suspension* s = std::exchange(waiting, nullptr)) s->cancel();
}

void schedule(Loop* loop, std::coroutine_handle<> h) {
  // Posted, not resumed in place: callers are often in the middle of popping a waiter list or
  // firing timers, and the resumed task could change either.
  asio::post(loop->impl().io, [h] { h.resume(); });
}

void throw_cancelled() { throw Cancelled(); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Loop internals

void Loop::Impl::add_timer(TimerEntry* e, double deadline) {
  // Adding a queued entry again moves it to the new deadline.
  remove_timer(e);
  // The sequence number keeps keys unique and fires equal deadlines in the order they were added:
  // two timers for 5.0 become {5.0, 1} and {5.0, 2}.
  e->key = {deadline, ++timer_seq};
  timers.emplace(e->key, e);
  e->impl = this;
  // With the waker set for 10, a timer for 12 changes nothing, as the waker's handler re-arms for
  // what is left; a timer for 7 has to move it forward.
  if (!opts.virtual_time && deadline < waker_at) arm_waker(deadline);
}

void Loop::Impl::remove_timer(TimerEntry* e) noexcept {
  // `impl` doubles as the mark of being queued, so removing a fired entry does nothing. The waker
  // stays armed after a removal; at worst it wakes early, finds nothing due and re-arms.
  if (e->impl != this) return;
  timers.erase(e->key);
  e->impl = nullptr;
}

void Loop::Impl::arm_waker(double deadline) {
  waker_at = deadline;
  // Setting a new expiry aborts the wait still pending. Its handler then gets an error and
  // returns, leaving the new `waker_at` alone.
  waker.expires_at(to_time_point(deadline));
  waker.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or cancelled
    // Cleared because that expiry is past. If the old value stayed and no timer were left, the
    // next timer added would look later than the waker and never arm it.
    waker_at = std::numeric_limits<double>::infinity();
    fire_due(steady_now());
    if (!timers.empty()) arm_waker(timers.begin()->first.first);
  });
}

void Loop::Impl::fire_due(double t) {
  // The first entry is looked up afresh each round because fire() can change the map: a deadline
  // that fires cancels its task's sleep, which removes the sleep's timer. The entry is taken out
  // before fire() for the same reason.
  while (!timers.empty() && timers.begin()->first.first <= t) {
    TimerEntry* e = timers.begin()->second;
    timers.erase(timers.begin());
    e->impl = nullptr;
    e->fire();
  }
}

double Loop::Impl::now() const noexcept { return opts.virtual_time ? vnow : steady_now(); }

// Work that ends through a handler and not through a timer: socket operations and `to_thread`
// workers. While there is some, step blocks instead of reporting that nothing is left.
bool Loop::Impl::external_work() const noexcept {
  return io_pending > 0 || holds.load(std::memory_order_acquire) > 0;
}

bool Loop::Impl::step(double until) {
  if (!opts.test_peer.empty() && !opts.virtual_time && !peer_mark) peer_mark.emplace(opts.test_peer);
  // Ready handlers go first, one per call, so virtual time does not move while a task can still
  // run. A false return from step means that nothing is ready, no timer is queued and no external
  // work is known; the caller then decides whether to block or stop.
  if (io.poll_one() > 0) return true;
  // Blocks for the next handler, up to `until` when that is finite.
  auto run_one = [&] {
    peer_idle();
    if (until == std::numeric_limits<double>::infinity()) {
      io.run_one();
    } else {
      io.run_one_until(to_time_point(until));
    }
  };
  const bool external = external_work();
  if (opts.virtual_time) {
    if (!timers.empty()) {
      // Something is still under way, so the clock stays. Returning true makes the caller step
      // again, which repeats the look.
      if (!clock_held().empty()) {
        wait_for_holder();
        return true;
      }
      // What was in flight may have landed while the loop looked.
      if (io.poll_one() > 0) return true;
      // The jump itself: at 100 with the next timer at 105, the clock reads 105 at once. The
      // maximum keeps it from running backwards.
      vnow = std::max(vnow, timers.begin()->first.first);
      fire_due(vnow);
      return true;
    }
    // Without a timer the clock has nowhere to jump, so the loop waits in real time for the socket
    // or worker.
    if (external) {
      run_one();
      return true;
    }
    return false;
  }
  // In real time the armed waker is itself an operation of the io_context, so this one blocking
  // call ends for a due timer as well as for I/O. It may also end at `until` with no handler run
  // and still return true, so callers check the time themselves.
  if (!timers.empty() || external) {
    run_one();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tasks

namespace detail {

CoreBase::~CoreBase() {
  // The last chance to report a failure: once the core is gone, so is its error. Rethrowing makes
  // it the current exception, which the logging call reads.
  if (error && !retrieved) {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      log_current_exception(*logger(), LogLevel::ERROR, "task " + name + " failed and nobody read its error");
    }
  }
}

bool CoreBase::cancel() noexcept {
  if (done) return false;
  // Counted apart from `cancels`, which a Deadline raises too. Deadline::caused_cancel compares
  // this number to tell its own expiry from a request made through here.
  ++ctx.cancel_requests;
  ctx.request_cancel();
  return true;
}

void CoreBase::rethrow_if_failed() {
  retrieved = true;
  if (!done) throw std::logic_error("task " + name + " has not finished");
  if (cancelled) throw Cancelled();
  if (error) std::rethrow_exception(error);
}

namespace {

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    // The type behind an exception_ptr can be told only by throwing it and seeing which handler
    // takes it.
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Starts from the front each time, since on_done may remove further links from this same list, as
// when wait_first was given one task twice.
void wake_waiters(CoreBase* core) noexcept {
  while (Link* l = core->waiters.pop_front()) static_cast<DoneWaiter*>(l)->on_done();
}

}  // namespace

// Ends a task's run: records the outcome, destroys the frame, then wakes the waiters. `keep` holds
// the core through this, because the frame's own reference goes with the frame. The locals of the
// task are thus destroyed before any waiter resumes.
void finish_root(CoreBase* core, std::coroutine_handle<> frame, std::shared_ptr<CoreBase> keep,
                 std::exception_ptr error) noexcept {
  Loop* loop = core->ctx.loop;
  // A Cancelled that escapes the body is kept as a state and not as an error, so the core's
  // destructor does not log it as an unread failure.
  if (is_cancellation(error)) {
    core->cancelled = true;
  } else if (error) {
    core->error = std::move(error);
  } else if (core->ctx.cancel_pending) {
    // Cancelled while running, and it ended before reaching another await.
    core->cancelled = true;
  }
  core->ctx.cancel_pending = false;
  core->done = true;
  core->frame = {};
  loop->impl().live.erase(core);
  frame.destroy();
  wake_waiters(core);
  keep.reset();
}

void register_spawn(Loop& loop, std::shared_ptr<CoreBase> core) {
  auto& impl = loop.impl();
  if (impl.closed) throw std::logic_error("spawn on a closed loop");
  CoreBase* raw = core.get();
  // `live` holds weak references: it lets close find the tasks without prolonging any of them.
  impl.live.emplace(raw, core);
  // The first step runs at the loop's next turn; a task cancelled before
  // then ends without running any of its body.
  asio::post(impl.io, [weak = std::weak_ptr<CoreBase>(core)] {
    auto c = weak.lock();
    // The task may have ended or lost its frame between the post and this turn.
    if (!c || c->done || !c->frame) return;
    if (c->ctx.take_cancel()) {
      c->cancelled = true;
      c->done = true;
      // Emptied before the destruction so that the core does not keep a handle to a dead frame.
      auto frame = std::exchange(c->frame, {});
      c->ctx.loop->impl().live.erase(c.get());
      frame.destroy();  // drops the frame's own reference; `c` keeps the core
      wake_waiters(c.get());
      return;
    }
    c->frame.resume();
  });
}

bool TaskWait::suspend(Context* ctx, std::coroutine_handle<> h) noexcept {
  ctx_ = ctx;
  h_ = h;
  // Returning false lets the task go on to its resume step without suspending. For a cancellation
  // that came while the task ran, that step is where it is thrown; the other awaiters here begin
  // with the same test.
  if (ctx->cancel_pending || core_->done) return false;
  core_->waiters.push_back(*this);
  ctx->waiting = this;
  return true;
}

void TaskWait::resume_checked() {
  unlink();
  // Cancellation wins over completion: if the awaited task ended and this one was cancelled before
  // it resumed, it still gets Cancelled.
  if (ctx_ && ctx_->take_cancel()) throw Cancelled();
}

void TaskWait::on_done() noexcept {
  ctx_->woken(this);
  schedule(ctx_->loop, h_);
}

void TaskWait::cancel() noexcept {
  // Leaving the list keeps the awaited task's end from posting the handle a second time.
  unlink();
  schedule(ctx_->loop, h_);
}

namespace {

// "task <name>", and what that task waits on in turn (a few levels deep).
std::string describe_task(const CoreBase* core) {
  // The recursion runs through the virtual describe(), which takes no arguments, so the depth is
  // kept beside it. The limit of 8 also ends the description of tasks that wait on each other in a
  // circle.
  thread_local int depth = 0;
  std::string out = "task " + core->name;
  if (core->done) return out + " (ended)";
  if (core->ctx.waiting == nullptr || depth >= 8) return out;
  ++depth;
  try {
    out += ", which waits on " + core->ctx.waiting->describe();
  } catch (...) {
    // Restored on failure too, or later descriptions on this thread would be cut short.
    --depth;
    throw;
  }
  --depth;
  return out;
}

}  // namespace

std::string TaskWait::describe() const { return describe_task(core_); }

struct TaskAccess {
  static CoreBase* core(const AnyTask& t) noexcept { return t.core_.get(); }
};

namespace {

// Waits until a spawned task has ended or the loop's clock reaches `until`;
// a cancellation of the waiting task interrupts it with `Cancelled`.
class EndWait final : public DoneWaiter, public Suspension, public ContextAwaiter<EndWait> {
 public:
  EndWait(CoreBase* core, double until) noexcept : core_(core), until_(until) {}
  EndWait(const EndWait&) = delete;
  EndWait& operator=(const EndWait&) = delete;
  // A frame can be destroyed while it waits, as close does with stuck tasks. The task's waiter
  // list and the timer map would then point into freed memory.
  ~EndWait() {
    unlink();
    drop_timer();
  }
  void await_resume() {
    unlink();
    drop_timer();
    if (ctx_->take_cancel()) throw Cancelled();
  }
  void on_done() noexcept override {
    drop_timer();
    wake();
  }
  void cancel() noexcept override {
    unlink();
    drop_timer();
    schedule(ctx_->loop, h_);
  }
  std::string describe() const override { return describe_task(core_); }

 private:
  friend struct ContextAwaiter<EndWait>;
  struct Node final : Loop::TimerEntry {
    EndWait* owner = nullptr;
    // The timer and the task's end race for one wake-up. This side leaves the waiter list, on_done
    // drops the timer, and whichever comes first disarms the other.
    void fire() noexcept override {
      owner->unlink();
      owner->wake();
    }
  };

  bool suspend(Context* ctx, std::coroutine_handle<> h) {
    ctx_ = ctx;
    h_ = h;
    if (ctx->cancel_pending || core_->done) return false;
    auto& impl = ctx->loop->impl();
    if (until_ < std::numeric_limits<double>::infinity()) {
      if (impl.now() >= until_) return false;
      node_ = std::make_unique<Node>();
      node_->owner = this;
      impl.add_timer(node_.get(), until_);
    }
    // Linked last: if creating or queueing the timer throws, no list refers to this awaiter yet.
    core_->waiters.push_back(*this);
    ctx->waiting = this;
    return true;
  }
  void wake() noexcept {
    ctx_->woken(this);
    schedule(ctx_->loop, h_);
  }
  void drop_timer() noexcept {
    if (node_ && node_->impl) node_->impl->remove_timer(node_.get());
  }

  CoreBase* core_;
  double until_;
  Context* ctx_ = nullptr;
  std::coroutine_handle<> h_;
  std::unique_ptr<Node> node_;
};

}  // namespace

}  // namespace detail

Task<Settled> settle(AnyTask task, double bound_s) {
  CancelWatch watch = co_await watch_cancel();
  detail::CoreBase* core = detail::TaskAccess::core(task);
  // A negative bound means no limit, and zero skips the loop and reports the present state. The
  // bound is a fixed moment, so repeated waits do not extend it: with a bound of 5 from 100 and a
  // cancellation at 103, the next wait still ends at 105.
  const double until = bound_s < 0 ? std::numeric_limits<double>::infinity() : monotonic() + bound_s;
  while (core != nullptr && !core->done && monotonic() < until) {
    try {
      co_await detail::EndWait(core, until);
    } catch (const Cancelled&) {
      // Noted by the watch and reported below; the wait goes on.
    }
  }
  Settled out;
  out.ended = core == nullptr || core->done;
  if (out.ended) (void)task.exception();
  out.cancelled = watch.take();
  co_return out;
}

std::string AnyTask::waiting_on() const {
  if (!core_) return "nothing (no task)";
  if (core_->done) return "nothing (ended)";
  if (core_->ctx.waiting == nullptr) return "nothing (ready to run)";
  return core_->ctx.waiting->describe();
}

const std::string& AnyTask::name() const noexcept {
  // Gives the returned reference something lasting to refer to when there is no task.
  static const std::string empty;
  return core_ ? core_->name : empty;
}

// ---------------------------------------------------------------------------
// call_later

struct Timer::Node final : Loop::TimerEntry {
  Loop* loop = nullptr;
  std::function<void()> fn;
  std::shared_ptr<Node> keep;  // while queued or posted: the queue owns the node
  bool cancelled = false;
  bool ran = false;

  void fire() noexcept override {
    // Takes over the node's reference to itself, which the posted handler then carries. Because
    // the callback runs from that handler, a cancel between the due time and its turn still stops
    // it.
    auto self = std::move(keep);
    asio::post(loop->impl().io, [self] {
      if (self->cancelled) return;
      self->ran = true;
      // Moved out first because a callback may cancel its own timer, and cancel clears `fn`; it
      // would otherwise destroy the function being run.
      auto fn = std::move(self->fn);
      run_callback(fn, "timer callback");
    });
  }
};

void Timer::cancel() noexcept {
  if (!node_) return;
  node_->cancelled = true;
  if (node_->impl) node_->impl->remove_timer(node_.get());
  // Breaks the self-reference while `node_` still owns the node, so the next lines may use it.
  node_->keep.reset();
  node_->fn = nullptr;
  node_.reset();
}

bool Timer::pending() const noexcept { return node_ && !node_->cancelled && !node_->ran; }

Timer Loop::call_later(double seconds, std::function<void()> fn) {
  auto node = std::make_shared<Timer::Node>();
  node->loop = this;
  node->fn = std::move(fn);
  // The timer map stores a bare pointer, so the node holds itself alive until it fires or is
  // cancelled.
  node->keep = node;
  impl_->add_timer(node.get(), impl_->now() + std::max(0.0, seconds));
  return Timer(std::move(node));
}

// ---------------------------------------------------------------------------
// Mutex

bool Mutex::try_lock() noexcept {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::unlock() noexcept {
  // Waiters get the lock in order of arrival, and `locked_` stays true during the handover. If B
  // and C wait and A unlocks, B owns the lock before it has resumed, and a try_lock by D in
  // between fails.
  if (detail::Link* l = waiters_.pop_front()) {
    auto* w = static_cast<LockAwaiter*>(l);
    w->granted_ = true;  // ownership passes straight on: no barging
    w->ctx_->woken(w);
    detail::schedule(w->ctx_->loop, w->h_);
    return;
  }
  locked_ = false;
}

bool Mutex::LockAwaiter::suspend(detail::Context* ctx, std::coroutine_handle<> h) noexcept {
  ctx_ = ctx;
  h_ = h;
  if (ctx->cancel_pending) return false;
  if (m_.try_lock()) {
    granted_ = true;
    return false;
  }
  m_.waiters_.push_back(*this);
  ctx->waiting = this;
  return true;
}

Mutex::Guard Mutex::LockAwaiter::await_resume() {
  unlink();
  if (ctx_->take_cancel()) {
    // The lock may have been handed over before the cancellation arrived. Nobody will receive a
    // Guard for it, so it has to be passed on here or it would stay locked.
    if (granted_) m_.unlock();
    throw Cancelled();
  }
  return Guard(&m_);
}

void Mutex::LockAwaiter::cancel() noexcept {
  unlink();
  detail::schedule(ctx_->loop, h_);
}

// ---------------------------------------------------------------------------
// Event

struct Event::WaitAwaiter::TimeoutNode final : Loop::TimerEntry {
  WaitAwaiter* owner = nullptr;
  void fire() noexcept override { owner->wake(false); }
};

Event::WaitAwaiter::WaitAwaiter(Event& e, double timeout_s) noexcept : e_(e), timeout_s_(timeout_s) {}

Event::WaitAwaiter::~WaitAwaiter() {
  unlink();
  if (timer_ && timer_->impl) timer_->impl->remove_timer(timer_.get());
}

bool Event::WaitAwaiter::suspend(detail::Context* ctx, std::coroutine_handle<> h) {
  ctx_ = ctx;
  h_ = h;
  if (ctx->cancel_pending) return false;
  // An event already set is reported at once, without a timer, even for a timeout of zero.
  if (e_.set_) {
    set_ = true;
    return false;
  }
  // A negative timeout waits without limit. Zero queues a timer due now, so the task suspends and
  // gets false unless the event is set first.
  if (timeout_s_ >= 0) {
    timer_ = std::make_unique<TimeoutNode>();
    timer_->owner = this;
    auto& impl = ctx->loop->impl();
    impl.add_timer(timer_.get(), impl.now() + timeout_s_);
  }
  e_.waiters_.push_back(*this);
  ctx->waiting = this;
  return true;
}

void Event::WaitAwaiter::wake(bool set) noexcept {
  // Serves both outcomes: after a timeout the awaiter is still in the list, after a set its timer
  // may still be queued. Each removal does nothing in the other case.
  unlink();
  if (timer_ && timer_->impl) timer_->impl->remove_timer(timer_.get());
  // The result is stored per waiter, so it does not depend on the event's state when the task
  // resumes.
  set_ = set;
  ctx_->woken(this);
  detail::schedule(ctx_->loop, h_);
}

bool Event::WaitAwaiter::await_resume() {
  unlink();
  if (ctx_->take_cancel()) throw Cancelled();
  return set_;
}

void Event::WaitAwaiter::cancel() noexcept {
  unlink();
  if (timer_ && timer_->impl) timer_->impl->remove_timer(timer_.get());
  detail::schedule(ctx_->loop, h_);
}

void Event::set() noexcept {
  set_ = true;
  while (detail::Link* l = waiters_.pop_front()) {
    auto* w = static_cast<WaitAwaiter*>(l);
    w->wake(true);
  }
}

// ---------------------------------------------------------------------------
// sleep

struct SleepAwaiter::Node final : Loop::TimerEntry {
  SleepAwaiter* owner = nullptr;
  void fire() noexcept override {
    owner->ctx_->woken(owner);
    detail::schedule(owner->ctx_->loop, owner->h_);
  }
};

SleepAwaiter::SleepAwaiter(double seconds) noexcept : seconds_(seconds) {}

SleepAwaiter::~SleepAwaiter() {
  if (node_ && node_->impl) node_->impl->remove_timer(node_.get());
}

bool SleepAwaiter::suspend(detail::Context* ctx, std::coroutine_handle<> h) {
  ctx_ = ctx;
  h_ = h;
  if (ctx->cancel_pending) return false;
  auto& impl = ctx->loop->impl();
  // A sleep of zero or less yields one turn: the task goes behind the handlers already queued, no
  // timer is made and virtual time stays where it is.
  if (seconds_ <= 0) {
    detail::schedule(ctx->loop, h);
    // Not cancellable in flight: the resumption is already queued, and the
    // cancellation is seen when it runs.
    return true;
  }
  node_ = std::make_unique<Node>();
  node_->owner = this;
  impl.add_timer(node_.get(), impl.now() + seconds_);
  ctx->waiting = this;
  return true;
}

void SleepAwaiter::await_resume() {
  if (ctx_->take_cancel()) throw Cancelled();
}

void SleepAwaiter::cancel() noexcept {
  if (node_ && node_->impl) node_->impl->remove_timer(node_.get());
  detail::schedule(ctx_->loop, h_);
}

// ---------------------------------------------------------------------------
// wait_first

struct WaitFirstAwaiter::Entry final : detail::DoneWaiter {
  WaitFirstAwaiter* owner = nullptr;
  // The owner destroys all its entries in this call, this one included, so nothing here may be
  // touched afterwards.
  void on_done() noexcept override { owner->on_entry_done(); }
  ~Entry() { unlink(); }
};

WaitFirstAwaiter::WaitFirstAwaiter(std::vector<AnyTask> tasks) : tasks_(std::move(tasks)) {
  // With no task to link to, nothing could end the wait.
  if (tasks_.empty()) throw std::invalid_argument("wait_first needs at least one task");
  for (const auto& t : tasks_) {
    if (!t.valid()) throw std::invalid_argument("wait_first needs spawned tasks");
  }
}

WaitFirstAwaiter::~WaitFirstAwaiter() = default;

bool WaitFirstAwaiter::suspend(detail::Context* ctx, std::coroutine_handle<> h) {
  ctx_ = ctx;
  h_ = h;
  if (ctx->cancel_pending) return false;
  for (const auto& t : tasks_) {
    if (t.done()) return false;
  }
  for (const auto& t : tasks_) {
    auto e = std::make_unique<Entry>();
    e->owner = this;
    t.core_->waiters.push_back(*e);
    entries_.push_back(std::move(e));
  }
  ctx->waiting = this;
  return true;
}

void WaitFirstAwaiter::on_entry_done() noexcept {
  // Destroying the entries unlinks them from every other task, so just the first task to end posts
  // the handle.
  entries_.clear();
  ctx_->woken(this);
  detail::schedule(ctx_->loop, h_);
}

std::string WaitFirstAwaiter::describe() const {
  return "the first of " + std::to_string(tasks_.size()) + " tasks to end";
}

void WaitFirstAwaiter::cancel() noexcept {
  entries_.clear();
  detail::schedule(ctx_->loop, h_);
}

std::size_t WaitFirstAwaiter::await_resume() {
  entries_.clear();
  if (ctx_->take_cancel()) throw Cancelled();
  // Gives the lowest index that is done, which need not be the first to have ended: if task 2 ends
  // and then task 0 before this resumes, the result is 0.
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i].done()) return i;
  }
  throw std::logic_error("wait_first woke with no task done");
}

// ---------------------------------------------------------------------------
// timeout

namespace detail {

struct Deadline::Node final : Loop::TimerEntry {
  Context* ctx = nullptr;
  bool fired = false;
  void fire() noexcept override {
    fired = true;
    // Goes straight to the context and so leaves `cancel_requests` unchanged, which is what
    // caused_cancel relies on.
    ctx->request_cancel();
  }
};

Deadline::Deadline(Context* ctx, double seconds)
    : ctx_(ctx), requests_at_start_(ctx->cancel_requests), node_(std::make_shared<Node>()) {
  node_->ctx = ctx;
  auto& impl = ctx->loop->impl();
  impl.add_timer(node_.get(), impl.now() + std::max(0.0, seconds));
}

Deadline::~Deadline() {
  if (node_->impl) node_->impl->remove_timer(node_.get());
}

// With 2 requests at the start, an expiry alone leaves 2 and this is true. A cancel of the task in
// the meantime makes it 3, and the cancellation then counts as that caller's even if the deadline
// fired too.
bool Deadline::caused_cancel() const noexcept { return node_->fired && ctx_->cancel_requests == requests_at_start_; }

// ---------------------------------------------------------------------------
// to_thread

struct ThreadJob {
  // Loop thread only, except `error`, written by the worker before it posts.
  std::string name;
  Loop* loop = nullptr;
  ThreadAwaiter* waiter = nullptr;
  Context* ctx = nullptr;  // the awaiting task's, while `waiter` is set
  std::coroutine_handle<> h;
  std::exception_ptr error;
  bool finished = false;
};

ThreadAwaiter::ThreadAwaiter(std::string name, std::function<void()> body)
    : name_(std::move(name)), body_(std::move(body)) {}

ThreadAwaiter::~ThreadAwaiter() {
  // The job outlives the awaiter, since the worker and `workers` share it. Clearing the pointer
  // keeps the completion from resuming a destroyed frame.
  if (job_) job_->waiter = nullptr;
}

bool ThreadAwaiter::suspend(Context* ctx, std::coroutine_handle<> h) {
  ctx_ = ctx;
  if (ctx->cancel_pending) return false;
  Loop* loop = ctx->loop;
  job_ = std::make_shared<ThreadJob>();
  job_->name = name_;
  job_->loop = loop;
  job_->waiter = this;
  job_->ctx = ctx;
  job_->h = h;
  auto& impl = loop->impl();
  // Held until the completion runs on the loop thread, not just until the body ends. Otherwise the
  // virtual clock could jump between the two.
  impl.holds.fetch_add(1, std::memory_order_acq_rel);
  impl.workers.emplace(job_.get(), job_);
  LoopHandle handle = loop->handle();
  std::thread t;
  try {
    t = start_named_thread(name_, [job = job_, body = std::move(body_), handle, shared = impl.shared]() mutable {
      // Lets a QuietWait made inside the body find this loop's counter.
      t_worker_of = std::move(shared);
      try {
        body();
      } catch (...) {
        job->error = std::current_exception();
      }
      // What the body captured is destroyed on the worker before the completion is posted, so it
      // is gone when the awaiting task resumes.
      body = nullptr;
      t_worker_of.reset();
      // The mutex taken in post also orders the write of `error` before the loop thread's read. On
      // a closed loop the post is refused and the job stays in `workers`.
      handle.post([job] {
        auto& im = job->loop->impl();
        im.holds.fetch_sub(1, std::memory_order_acq_rel);
        im.workers.erase(job.get());
        job->finished = true;
        if (ThreadAwaiter* w = job->waiter) {
          w->ctx_->woken(w);
          schedule(job->loop, job->h);
        }
      });
    });
  } catch (...) {
    // No thread started, so no completion will come to undo the bookkeeping; a leftover hold would
    // keep the loop waiting for it.
    impl.holds.fetch_sub(1, std::memory_order_acq_rel);
    impl.workers.erase(job_.get());
    job_.reset();
    throw;
  }
  t.detach();
  ctx->waiting = this;
  return true;
}

void ThreadAwaiter::await_resume() {
  // A cancelled wait reports the cancellation even if the body failed; that error is dropped.
  if (ctx_->take_cancel()) {
    if (job_) job_->waiter = nullptr;
    throw Cancelled();
  }
  if (job_ && job_->error) std::rethrow_exception(job_->error);
}

void ThreadAwaiter::cancel() noexcept {
  Loop* loop = job_->loop;
  if (loop->impl().closing && !job_->finished) {
    // The close cancels every task, a shielded step's too: its worker may
    // still use what the awaiting frame lent it, so the awaiter stays where
    // it is until the worker reports back, and then sees the cancellation.
    ctx_->waiting = this;
    return;
  }
  // The worker runs on; its result is dropped.
  auto h = job_->h;
  job_->waiter = nullptr;
  schedule(loop, h);
}

// Must be paired with io_finished. The task's count tells close whether the frame may be
// destroyed, while the loop's count keeps step blocking and makes the virtual clock look at TCP.
void io_started(Context* ctx) noexcept {
  ++ctx->io_pending;
  ++ctx->loop->impl().io_pending;
}

void io_finished(Context* ctx) noexcept {
  --ctx->io_pending;
  --ctx->loop->impl().io_pending;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The virtual clock's look at what is in flight

std::string Loop::Impl::clock_held() {
  // The peers' state before and after the look: a peer that took up or
  // finished work in between may have moved bytes past the look.
  const PeerState before = peer_state();
  // Names what keeps the clock from moving, or stays empty when it may jump. The checks stop at
  // the first finding, and the costly walk over the descriptors comes late and just when this loop
  // has socket I/O pending.
  std::string holder;
  const std::size_t working = holds.load(std::memory_order_acquire);
  const std::size_t quiet = shared->quiet.load(std::memory_order_acquire);
  if (working > quiet) {
    holder = "a worker thread is at work";
    for (const auto& [raw, job] : workers) {
      holder = "worker thread " + job->name + " is at work";
      break;
    }
  }
  if (holder.empty()) holder = peer_pending();
  if (holder.empty() && before.busy > 0) holder = "a test peer is at work";
  if (holder.empty() && io_pending > 0) holder = detail::tcp_in_flight(sentinel.native_handle());
  if (holder.empty() && !(peer_state() == before)) holder = "a test peer changed its state";
  if (holder.empty()) {
    held_since = std::numeric_limits<double>::infinity();
    return holder;
  }
  const double now = steady_now();
  // Infinity means that no hold is running. With a limit of 5 s and a hold from 100.0, a look at
  // 104.9 still holds the clock; one at 105.0 warns, lets it jump and starts the count anew.
  if (held_since == std::numeric_limits<double>::infinity()) held_since = now;
  if (now - held_since < opts.hold_limit_s) return holder;
  logger()->warn("the virtual clock waited {:.1f} s of real time on this: {}; it jumps regardless",
                 now - held_since, holder);
  held_since = std::numeric_limits<double>::infinity();
  return {};
}

bool Loop::Impl::wait_for_holder() {
  // The wait is kept to a millisecond because the obstacle may vanish without a handler on this
  // loop, as when a worker turns quiet. A handler that did run counts as progress and restarts the
  // hold limit.
  if (io.run_one_for(std::chrono::milliseconds(1)) == 0) return false;
  held_since = std::numeric_limits<double>::infinity();
  return true;
}

// ---------------------------------------------------------------------------
// LoopHandle

bool LoopHandle::post(std::function<void()> fn) const {
  if (!shared_) return false;
  // Held across the test and the post, so close cannot finish refusing posts in between. True
  // means queued; the call itself runs later on the loop thread.
  std::lock_guard lock(shared_->mu);
  if (shared_->closed.load(std::memory_order_relaxed)) return false;
  asio::post(*shared_->io, [fn = std::move(fn)] { run_callback(fn, "posted call"); });
  return true;
}

bool LoopHandle::closed() const noexcept { return !shared_ || shared_->closed.load(std::memory_order_acquire); }

bool LoopHandle::is_current() const noexcept { return shared_ && t_shared == shared_.get(); }

// ---------------------------------------------------------------------------
// Loop

Loop::Impl::Impl(Options o) : opts(o), io(1), waker(io), sentinel(io) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Registers the descriptor with this io_context's epoll instance, by which the TCP look
  // recognises the sockets this loop watches.
  sentinel.assign(fd);
  shared = std::make_shared<LoopHandle::Shared>();
  shared->io = &io;
  wall0 = system_now();
}

Loop::Impl::~Impl() {
  // A node may outlive the loop, for instance in a Timer kept elsewhere. With `impl` cleared, its
  // later removal does not reach into the destroyed map.
  for (auto& [key, e] : timers) e->impl = nullptr;
  timers.clear();
}

Loop::Loop() : Loop(Options{}) {}

Loop::Loop(Options options) : impl_(std::make_unique<Impl>(options)) {}

Loop::~Loop() {
  try {
    close();
  } catch (...) {
    log_current_exception(*logger(), LogLevel::ERROR, "error while closing the loop");
  }
}

Loop* Loop::current() noexcept { return t_loop; }

LoopHandle Loop::handle() const noexcept { return LoopHandle(impl_->shared); }

void Loop::run_until_done(detail::CoreBase& core) {
  if (impl_->closed) throw std::logic_error("run on a closed loop");
  RunScope scope(this, impl_->shared.get());
  // Keeps the io_context from counting as out of work, which would make the blocking calls return
  // at once and this loop spin.
  auto guard = asio::make_work_guard(impl_->io);
  impl_->io.restart();
  while (!core.done) {
    // Nothing known can wake the task, but another thread may still post, so the loop blocks for
    // that.
    if (!impl_->step()) {
      impl_->peer_idle();
      impl_->io.run_one();
    }
  }
  impl_->peer_idle();
}

void Loop::run_for(double seconds) {
  if (impl_->closed) throw std::logic_error("run on a closed loop");
  RunScope scope(this, impl_->shared.get());
  auto guard = asio::make_work_guard(impl_->io);
  impl_->io.restart();
  auto& im = *impl_;
  if (!im.opts.virtual_time) {
    im.io.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds))));
    return;
  }
  const double end = im.vnow + std::max(0.0, seconds);
  for (;;) {
    if (im.io.poll_one() > 0) continue;
    if (!im.clock_held().empty()) {
      im.wait_for_holder();
      continue;
    }
    if (im.io.poll_one() > 0) continue;
    // From 100 with 10 s to run and timers at 104 and 112, the clock goes to 104, fires, and then
    // ends at 110 with the second timer still queued.
    if (!im.timers.empty() && im.timers.begin()->first.first <= end) {
      im.vnow = std::max(im.vnow, im.timers.begin()->first.first);
      im.fire_due(im.vnow);
      continue;
    }
    im.vnow = std::max(im.vnow, end);
    return;
  }
}

std::size_t Loop::poll() {
  if (impl_->closed) throw std::logic_error("run on a closed loop");
  RunScope scope(this, impl_->shared.get());
  impl_->io.restart();
  // Runs what is ready and returns without blocking; virtual time does not advance here.
  return impl_->io.poll();
}

double Loop::time() const noexcept { return impl_->now(); }

double Loop::wall_time() const noexcept {
  if (!impl_->opts.virtual_time) return system_now();
  // Virtual wall time is the real time of construction plus the virtual time passed: 30 s after
  // VIRTUAL_START it reads `wall0` + 30.
  return impl_->wall0 + (impl_->vnow - Impl::VIRTUAL_START);
}

bool Loop::virtual_time() const noexcept { return impl_->opts.virtual_time; }

bool Loop::closed() const noexcept { return impl_->closed; }

void Loop::close() { (void)close(std::numeric_limits<double>::infinity()); }

Loop::CloseReport Loop::close(double bound_s) {
  auto& im = *impl_;
  CloseReport report;
  // A second close does nothing and returns an empty report.
  if (im.closed) return report;
  {
    RunScope scope(this, im.shared.get());
    auto guard = asio::make_work_guard(im.io);
    im.io.restart();
    // From now on a cancelled `to_thread` wait stays until its worker reports back.
    im.closing = true;
    // The bound is in real time even for a virtual loop, since worker threads do not follow the
    // virtual clock.
    const double until = bound_s == std::numeric_limits<double>::infinity() ? bound_s : steady_now() + bound_s;
    // Cancel what still runs and let it end.
    std::vector<std::shared_ptr<detail::CoreBase>> running;
    for (auto& [raw, weak] : im.live) {
      if (auto c = weak.lock()) running.push_back(std::move(c));
    }
    for (auto& c : running) c->cancel();
    // Given up before the loop below, so that these references do not keep ended tasks alive.
    running.clear();
    while ((!im.live.empty() || im.holds.load() > 0) && im.step(until)) {
      if (steady_now() >= until) break;
    }
    // From here on other threads' posts are refused; run what they queued.
    {
      std::lock_guard lock(im.shared->mu);
      im.shared->closed.store(true, std::memory_order_release);
    }
    // Handlers may post further ones, so this repeats until a pass runs none.
    while (im.io.poll() > 0) {
    }
    im.peer_idle();
    im.closed = true;
    // The workers that have not reported back by now never will.
    for (auto& [raw, job] : im.workers) {
      std::string line = "worker thread " + job->name;
      if (job->waiter != nullptr && job->ctx != nullptr && job->ctx->core != nullptr) {
        line += " of task " + job->ctx->core->name;
      } else {
        line += " (its result abandoned)";
      }
      report.workers.push_back(std::move(line));
    }
    std::vector<std::shared_ptr<detail::CoreBase>> stuck;
    for (auto& [raw, weak] : im.live) {
      if (auto c = weak.lock()) stuck.push_back(std::move(c));
    }
    if (!report.workers.empty()) {
      // A worker that still runs may use what any of these frames holds:
      // none is destroyed, and the loop closes around them.
      for (auto& c : stuck) {
        std::string line = c->name;
        if (c->ctx.waiting != nullptr) line += ", which waits on " + c->ctx.waiting->describe();
        logger()->warn("task {} did not end after its cancellation; left where it waits", line);
        report.tasks.push_back(std::move(line));
      }
      return report;
    }
    // Tasks that still wait after their cancellation are destroyed where
    // they wait; one with socket I/O in flight is left alone, since the
    // operation still refers to it.
    for (auto& c : stuck) {
      report.tasks.push_back(c->name);
      if (c->ctx.io_pending > 0) {
        logger()->warn("task {} did not end after its cancellation (socket I/O in flight)", c->name);
        continue;
      }
      logger()->warn("task {} did not end after its cancellation; destroying it", c->name);
      im.live.erase(c.get());
      // The awaiter it points to lies in the frame destroyed below. `stuck` keeps the core itself
      // alive meanwhile.
      c->ctx.waiting = nullptr;
      c->done = true;
      c->cancelled = true;
      if (auto frame = std::exchange(c->frame, {})) frame.destroy();
    }
  }
  return report;
}

boost::asio::io_context& io_context(Loop& loop) noexcept { return loop.impl().io; }

Executor executor(Loop& loop) noexcept { return loop.impl().io.get_executor(); }

double monotonic() noexcept {
  // On a loop's thread this is the loop's clock, so bounds such as the one in settle count virtual
  // time there.
  if (Loop* l = Loop::current()) return l->time();
  return steady_now();
}

double wall_clock() noexcept {
  if (Loop* l = Loop::current()) return l->wall_time();
  return system_now();
}

}  // namespace zorvik::loop
