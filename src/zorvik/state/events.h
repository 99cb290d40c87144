#pragma once
// The one road from where things happen (modes, their audio threads, route
// supervisors, the emotes runtime) to the subscribers on the engine's loop
// (the controller first, the control server second).
//
//   EventBus     delivers event maps to its subscribers. Bound to the
//                running loop: an emit on the loop thread is delivered at
//                once; one from any other thread is posted to the loop (FIFO
//                per thread) and `emit` returns without waiting. Unbound, or
//                once the loop has closed: delivered at once on the caller's
//                thread. A failing subscriber is logged and skipped.
//   SlotEvents   the per-slot emitter of the nine typed slot events; without
//                a bus it drops everything.
//   SlotStopped  the error with which a mode ends its slot for a reason a
//                reconnect cannot cure.
//   PartialFeed  a slot's running transcript as throttled `partial` events.
//
// The state record and the vocabularies are in "zorvik/state/state.h".
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/state/state.h"
#include "zorvik/state/turn.h"
#include "zorvik/loop/loop.h"

namespace zorvik::state {

// An event: a JSON object whose keys keep their insertion order; `type`
// comes first.
using Event = nlohmann::ordered_json;
// A subscriber. Runs on the loop thread while the bus is bound and the loop
// is open.
using Listener = std::function<void(const Event&)>;

class EventBus {
 public:
  explicit EventBus(loop::LoopHandle loop = {});
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Delivers on `loop` from now on. A later call replaces the loop.
  void bind(loop::LoopHandle loop);

  // Appends `fn`; the result removes this subscription (the first call does,
  // later calls do nothing). Any thread; a change made during a dispatch
  // applies from the next event on.
  std::function<void()> subscribe(Listener fn);

  // Delivers `event` to every subscriber, in subscription order. Any thread.
  void emit(Event event);

 private:
  struct Inner;
  static void _dispatch(const Inner& inner, const Event& event);
  std::shared_ptr<Inner> _inner;
};

// A mode's slot ended for a reason that a reconnect cannot cure
// (`out_of_minutes`, `signed_out`, `relay_forbidden`). Reads as its message,
// or as the code when the message is empty.
class SlotStopped : public std::runtime_error {
 public:
  explicit SlotStopped(std::string code, const std::string& message = "")
      : std::runtime_error(message.empty() ? code : message), code(std::move(code)) {}
  std::string code;
};

// The per-slot emitter. Keeps no mutable state, so the slot's loop code and
// its audio threads share one without a lock. Every event starts with
// `type`, `slot` and `ts` (wall-clock seconds), then `run` when the emitter
// has one, then the type's fields. `run` tells one slot task's events from
// those of the task before it, which may still be ending.
class SlotEvents {
 public:
  explicit SlotEvents(std::shared_ptr<EventBus> bus = nullptr, std::string slot = "speak", std::uint64_t run = 0);

  const std::string& slot() const noexcept { return _slot; }
  // The run number its events carry; 0: none (the key is left out).
  std::uint64_t run() const noexcept { return _run; }
  const std::shared_ptr<EventBus>& bus() const noexcept { return _bus; }

  // `until`: wall-clock seconds the slot waits until; none or 0 gives 0.0.
  void status(std::string_view status, std::string_view detail = "", std::optional<double> until = std::nullopt) const;
  void turn(const Turn& turn = {}) const;
  // Sent only through a PartialFeed.
  void partial(std::string_view heard = "", std::string_view text = "") const;
  // `code` is left out of the event when empty.
  void log(std::string_view level, std::string_view text, std::string_view code = "") const;
  // Both truncated toward zero to integers.
  void quota(double used, double budget) const;
  // `billed_s` none takes the value of `spoken_s`.
  void usage(double spoken_s, double streamed_s, double sent_s, std::optional<double> billed_s = std::nullopt) const;
  void level(double value) const;
  // The named fields in the caller's order; one named `slot` or `ts`
  // replaces that key's value in place, one named `type` or `run` is dropped
  // (the event stays a `plan`, and the run number is the emitter's alone).
  // Throws std::invalid_argument for something other than an object.
  void plan(const Event& fields) const;
  void target(std::string_view code) const;

 private:
  void _emit(std::string_view type, Event fields) const;
  std::shared_ptr<EventBus> _bus;
  std::string _slot;
  std::uint64_t _run;
};

// A slot's running transcript as `partial` events: `update` sends at most
// once per `min_interval` seconds (steady clock of the loop) and the latest
// text always wins; `flush` sends a held-back text at once; `clear` removes
// a shown partial with one empty event. An equal text is sent again when the
// interval allows. Loop thread only.
class PartialFeed {
 public:
  explicit PartialFeed(std::shared_ptr<const SlotEvents> events, double min_interval = 0.12);

  void update(std::string_view heard, std::string_view text);
  void flush();
  void clear();

 private:
  void _send(double now);
  std::shared_ptr<const SlotEvents> _events;
  double _min_interval;
  double _last_sent = 0.0;
  bool _dirty = false;
  std::string _heard;
  std::string _text;
  bool _shown = false;
};

}  // namespace zorvik::state
