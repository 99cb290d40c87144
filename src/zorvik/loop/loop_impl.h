#pragma once
// The loop's private half: the io_context, the timer queue and the
// bookkeeping of tasks and outstanding work. Included by the loop's own
// sources only.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zorvik/loop/loop.h"
#include "zorvik/loop/peer.h"

namespace zorvik::loop {

struct Loop::TimerEntry {
  // Runs on the loop thread once the entry has left the queue; it may only
  // post work or request cancellations, never resume a coroutine itself.
  virtual void fire() noexcept = 0;
  Impl* impl = nullptr;  // non-null while queued
  std::pair<double, std::uint64_t> key{};

 protected:
  ~TimerEntry() = default;
};

struct Loop::Impl {
  // Where the virtual clock starts, so that "last sent at 0.0" reads as long ago.
  static constexpr double VIRTUAL_START = 1000.0;

  explicit Impl(Options o);
  ~Impl();

  void add_timer(TimerEntry* e, double deadline);
  void remove_timer(TimerEntry* e) noexcept;
  void arm_waker(double deadline);
  void fire_due(double t);
  double now() const noexcept;
  bool external_work() const noexcept;
  // Virtual time: what still holds the clock (empty: it may jump). Warns
  // and gives nothing once the clock has been held for `hold_limit_s`.
  std::string clock_held();
  // Virtual time: waits a short real slice for what holds the clock; true
  // when a handler ran meanwhile.
  bool wait_for_holder();
  // One unit of progress; false when nothing is ready and only another
  // thread can bring work. A wait for another thread's work ends at `until`
  // (real steady-clock seconds) at the latest.
  bool step(double until = std::numeric_limits<double>::infinity());

  Options opts;
  boost::asio::io_context io;
  std::shared_ptr<LoopHandle::Shared> shared;

  std::map<std::pair<double, std::uint64_t>, TimerEntry*> timers;
  std::uint64_t timer_seq = 0;
  boost::asio::steady_timer waker;  // real time: fires at the earliest deadline
  double waker_at = std::numeric_limits<double>::infinity();

  double vnow = VIRTUAL_START;
  double wall0 = 0.0;

  std::size_t io_pending = 0;         // socket operations in flight (loop thread)
  std::atomic<std::size_t> holds{0};  // worker threads whose result is awaited
  // Real steady-clock seconds since which the virtual clock has been held
  // (infinity: it is not held). Loop thread.
  double held_since = std::numeric_limits<double>::infinity();
  // A descriptor that only this loop's reactor watches: it tells the
  // loop's own sockets from other threads' in the look at what is in
  // flight.
  boost::asio::posix::stream_descriptor sentinel;
  // A test peer's loop: held while it has handlers to run (loop thread).
  std::optional<PeerBusy> peer_mark;
  // Before a test peer's loop blocks: it is idle now.
  void peer_idle() noexcept { peer_mark.reset(); }
  // The `to_thread` jobs whose worker has not reported back yet (loop thread).
  std::unordered_map<detail::ThreadJob*, std::shared_ptr<detail::ThreadJob>> workers;

  std::unordered_map<detail::CoreBase*, std::weak_ptr<detail::CoreBase>> live;  // unfinished tasks
  bool closing = false;  // `close` has begun
  bool closed = false;
};

}  // namespace zorvik::loop
