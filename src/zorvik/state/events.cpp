/*
 * Turns a slot's typed reports into ordered JSON events and carries them to the subscribers. A
 * SlotEvents method builds the fields of its type, _emit puts the common keys in front, and
 * EventBus::emit dispatches on the calling thread or posts to the loop. The loop handle and the
 * listener list sit behind one mutex in a shared Inner, which a posted event keeps alive even if
 * the bus is gone. PartialFeed decides when a transcript becomes an event.
 */
#include "zorvik/state/events.h"

#include <cmath>
#include <utility>

#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"

namespace zorvik::state {

namespace {

const LoggerPtr& events_log() {
  static const LoggerPtr log = get_logger("zorvik.control.events");
  return log;
}

// Used for the log line of a failed listener. A type that is not a string reads as its JSON text,
// so 7 gives "7".
std::string type_of(const Event& event) {
  if (!event.is_object()) return "None";
  auto it = event.find("type");
  if (it == event.end()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

// ---------------------------------------------------------------------------
// EventBus

struct EventBus::Inner {
  struct Entry {
    std::uint64_t id;
    // Shared, so that a dispatch under way keeps a listener alive after it is unsubscribed.
    std::shared_ptr<const Listener> fn;
  };
  // Guards `loop` and `listeners`; never held while a subscriber runs.
  mutable std::mutex mu;
  loop::LoopHandle loop;
  std::vector<Entry> listeners;
  // Counts up and is not reused, so an old unsubscribe function cannot remove a later
  // subscription.
  std::uint64_t next_id = 0;
};

EventBus::EventBus(loop::LoopHandle loop) : _inner(std::make_shared<Inner>()) { _inner->loop = std::move(loop); }

void EventBus::bind(loop::LoopHandle loop) {
  std::lock_guard lock(_inner->mu);
  _inner->loop = std::move(loop);
}

std::function<void()> EventBus::subscribe(Listener fn) {
  std::uint64_t id;
  {
    std::lock_guard lock(_inner->mu);
    id = ++_inner->next_id;
    _inner->listeners.push_back({id, std::make_shared<const Listener>(std::move(fn))});
  }
  // Holds the list weakly: the function may outlive the bus and then does nothing.
  return [weak = std::weak_ptr<Inner>(_inner), id] {
    auto inner = weak.lock();
    if (!inner) return;
    std::lock_guard lock(inner->mu);
    auto& ls = inner->listeners;
    for (auto it = ls.begin(); it != ls.end(); ++it) {
      if (it->id == id) {
        ls.erase(it);
        return;
      }
    }
  };
}

void EventBus::emit(Event event) {
  loop::LoopHandle target;
  {
    // Copies the handle and lets go of the lock, because _dispatch takes the same non-recursive
    // mutex.
    std::lock_guard lock(_inner->mu);
    target = _inner->loop;
  }
  if (target.closed() || target.is_current()) {
    _dispatch(*_inner, event);
    return;
  }
  // Shared rather than moved into the closure, since the fallback below still needs the event when
  // the post is refused.
  auto shared = std::make_shared<const Event>(std::move(event));
  if (!target.post([inner = _inner, shared] { _dispatch(*inner, *shared); })) {
    // The loop closed between the check and the hand-off: deliver here.
    _dispatch(*_inner, *shared);
  }
}

void EventBus::_dispatch(const Inner& inner, const Event& event) {
  std::vector<std::shared_ptr<const Listener>> snapshot;
  {
    // The listeners run from this snapshot without the lock, so one may subscribe, unsubscribe or
    // emit without a deadlock. One removed meanwhile still gets this event.
    std::lock_guard lock(inner.mu);
    snapshot.reserve(inner.listeners.size());
    for (const auto& e : inner.listeners) snapshot.push_back(e.fn);
  }
  for (const auto& fn : snapshot) {
    try {
      (*fn)(event);
    } catch (const loop::Cancelled&) {
      // Cancellation is not a listener failure: it goes up to the caller, and the listeners after
      // this one miss the event.
      throw;
    } catch (...) {
      log_current_exception(*events_log(), LogLevel::ERROR, "olay dinleyicisi patladi: " + type_of(event));
    }
  }
}

// ---------------------------------------------------------------------------
// SlotEvents

SlotEvents::SlotEvents(std::shared_ptr<EventBus> bus, std::string slot, std::uint64_t run)
    : _bus(std::move(bus)), _slot(std::move(slot)), _run(run) {}

// The fields are assigned last, and a key already present keeps its place but takes the new value:
// a plan field ts of 5 replaces the clock time and stays third.
void SlotEvents::_emit(std::string_view type, Event fields) const {
  if (!_bus) return;
  Event event = Event::object();
  event["type"] = type;
  event["slot"] = _slot;
  event["ts"] = loop::wall_clock();
  if (_run != 0) event["run"] = _run;
  for (auto& [key, value] : fields.items()) event[key] = std::move(value);
  _bus->emit(std::move(event));
}

void SlotEvents::status(std::string_view status, std::string_view detail, std::optional<double> until) const {
  const double u = (until && *until != 0.0) ? *until : 0.0;
  if (!_bus) return;
  Event f = Event::object();
  f["status"] = status;
  f["detail"] = detail;
  f["until"] = u;
  _emit("status", std::move(f));
}

void SlotEvents::turn(const Turn& t) const {
  if (!_bus) return;
  Event f = Event::object();
  f["heard"] = t.heard;
  f["text"] = t.text;
  // Unset values are written as null, so a turn event has the same fields every time.
  f["source"] = t.source ? Event(*t.source) : Event(nullptr);
  f["target"] = t.target ? Event(*t.target) : Event(nullptr);
  f["latency"] = t.latency ? Event(*t.latency) : Event(nullptr);
  f["interrupted"] = t.interrupted;
  _emit("turn", std::move(f));
}

void SlotEvents::partial(std::string_view heard, std::string_view text) const {
  if (!_bus) return;
  Event f = Event::object();
  f["heard"] = heard;
  f["text"] = text;
  _emit("partial", std::move(f));
}

void SlotEvents::log(std::string_view level, std::string_view text, std::string_view code) const {
  if (!_bus) return;
  Event f = Event::object();
  f["level"] = level;
  f["text"] = text;
  if (!code.empty()) f["code"] = code;
  _emit("log", std::move(f));
}

void SlotEvents::quota(double used, double budget) const {
  // Checked before the bus, so a bad number throws even without one. Converting NaN or infinity to
  // an integer would be undefined.
  if (!std::isfinite(used) || !std::isfinite(budget)) throw std::invalid_argument("quota: not a finite number");
  const auto u = static_cast<std::int64_t>(std::trunc(used));
  const auto b = static_cast<std::int64_t>(std::trunc(budget));
  if (!_bus) return;
  Event f = Event::object();
  f["used"] = u;
  f["budget"] = b;
  _emit("quota", std::move(f));
}

void SlotEvents::usage(double spoken_s, double streamed_s, double sent_s, std::optional<double> billed_s) const {
  // Tests for presence, not for zero: a given 0.0 stays 0.0.
  const double billed = billed_s ? *billed_s : spoken_s;
  if (!_bus) return;
  Event f = Event::object();
  f["spoken_s"] = spoken_s;
  f["streamed_s"] = streamed_s;
  f["sent_s"] = sent_s;
  f["billed_s"] = billed;
  _emit("usage", std::move(f));
}

void SlotEvents::level(double value) const {
  if (!_bus) return;
  Event f = Event::object();
  f["value"] = value;
  _emit("level", std::move(f));
}

void SlotEvents::plan(const Event& fields) const {
  if (!fields.is_object()) throw std::invalid_argument("plan: the fields must be an object");
  if (!_bus) return;
  // A field named after `slot` or `ts` takes that key's place. The type is
  // the emitter's: a `type` field would make this report a status, quota or
  // route event of the controller's own, unchecked, so it is dropped. So is
  // `run`, the controller's number that tells a slot task's reports from its
  // predecessor's: a mode must not pass for another task (or the current one).
  Event own = fields;
  own.erase("type");
  own.erase("run");
  _emit("plan", std::move(own));
}

void SlotEvents::target(std::string_view code) const {
  if (!_bus) return;
  Event f = Event::object();
  f["code"] = code;
  _emit("target", std::move(f));
}

// ---------------------------------------------------------------------------
// PartialFeed

PartialFeed::PartialFeed(std::shared_ptr<const SlotEvents> events, double min_interval)
    : _events(std::move(events)), _min_interval(min_interval) {}

// Stores the text even when it is too early to send. No timer runs here, so held text waits for
// flush or a later update. With 0.12 s and a send at 10.00, an update at 10.05 is held, and one at
// 10.13 sends its own text instead.
void PartialFeed::update(std::string_view heard, std::string_view text) {
  _heard = std::string(text::strip(heard));
  _text = std::string(text::strip(text));
  const double now = loop::monotonic();
  if (now - _last_sent >= _min_interval) {
    _send(now);
  } else {
    _dirty = true;
  }
}

void PartialFeed::flush() {
  if (_dirty) _send(loop::monotonic());
}

// Leaves _last_sent alone, so an update right after a clear still waits out the interval.
void PartialFeed::clear() {
  _heard.clear();
  _text.clear();
  _dirty = false;
  if (_shown) {
    _shown = false;
    if (_events) _events->partial("", "");
  }
}

void PartialFeed::_send(double now) {
  _last_sent = now;
  _dirty = false;
  // Empty text goes out only to wipe a shown partial, and then once, as _shown drops to false.
  if (_heard.empty() && _text.empty() && !_shown) return;
  _shown = !_heard.empty() || !_text.empty();
  if (_events) _events->partial(_heard, _text);
}

}  // namespace zorvik::state
