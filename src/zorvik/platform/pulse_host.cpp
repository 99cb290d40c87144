#include "zorvik/platform/pulse_host.h"

#include <pulse/pulseaudio.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"
#include "zorvik/platform/spsc_ring.h"

namespace zorvik::platform {

namespace {

constexpr const char* HOST_API_NAME = "PulseAudio";
constexpr double LOW_LATENCY_S = 0.02;
// A playback stream's total latency is split by the server between the
// device and the stream's own buffer, so 20 ms leaves about 10 ms in hand.
// A server that is not scheduled as a real-time process (the usual desktop
// without rtkit, any loaded machine) sometimes wakes later than that, mixes
// the stream's missing part as silence and plays the rest late: short holes
// in the output, each followed by a late, unbroken continuation. 50 ms keeps
// enough in the server's hands to ride out such a wake-up.
constexpr double LOW_OUTPUT_LATENCY_S = 0.05;
constexpr double HIGH_LATENCY_S = 0.1;
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(3);
// A connection the server has not answered within CONNECT_TIMEOUT is kept
// pending for this long: calls meanwhile fail at once instead of each
// waiting the timeout again (a command asks several times, and a hung
// server would cost it the timeout per call), and the connection is ready
// as soon as the server answers it. After that it is replaced by a new one.
constexpr auto UNANSWERED_KEPT = std::chrono::seconds(10);
// How long any request waits for the server's answer: a server that has
// not answered a stream's start, stop or open, or a listing, in this time
// has stopped answering (a hung or stopped daemon), and the call fails then
// rather than holding its caller, and the stream lock it may hold, forever.
constexpr pa_usec_t ANSWER_WAIT_US = 5 * PA_USEC_PER_SEC;
// Tests shorten the wait through this variable (seconds, at most the above).
constexpr const char* ANSWER_WAIT_ENV = "ZORVIK_PULSE_ANSWER_S";

pa_usec_t answer_wait_us() {
  static const pa_usec_t wait = [] {
    if (const char* v = std::getenv(ANSWER_WAIT_ENV); v && *v) {
      char* end = nullptr;
      const double s = std::strtod(v, &end);
      if (end && *end == '\0' && s > 0 && s * PA_USEC_PER_SEC <= ANSWER_WAIT_US) {
        return static_cast<pa_usec_t>(s * PA_USEC_PER_SEC);
      }
    }
    return ANSWER_WAIT_US;
  }();
  return wait;
}

// How long a device open waits for a server that has not answered its
// connection yet: the open's own bound, as for any other request.
std::chrono::steady_clock::duration open_wait() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::microseconds(answer_wait_us()));
}

double monotonic_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The calling thread's bound on its waits for the server (AnswerBound).
struct ThreadBound {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::atomic<bool>* stop = nullptr;
};
thread_local ThreadBound t_bound;

bool stop_asked() { return t_bound.stop && t_bound.stop->load(std::memory_order_relaxed); }

constexpr const char* STOPPED_TEXT = "the wait for the sound server was stopped";

// `within` from now, cut to the calling thread's deadline.
std::chrono::steady_clock::time_point bounded_end(pa_usec_t within) {
  auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(within);
  if (t_bound.deadline && *t_bound.deadline < end) end = *t_bound.deadline;
  return end;
}

// pa_strerror for a failure, never its "OK": a connection that ended with
// no error code of its own.
std::string failure_of(int err) {
  if (err == PA_OK) return "the connection ended without an answer";
  return pa_strerror(err);
}

// A server's queue of connections it has not taken yet is short (five on
// PulseAudio), and while it is full a local socket's connect() fails with
// EAGAIN, which libpulse reports as a refused connection, as it reports a
// socket that nobody serves. Such a refusal is asked again within the
// connection's bound, after a pause that grows from the first to the last.
constexpr auto FULL_QUEUE_PAUSE_FIRST = std::chrono::milliseconds(5);
constexpr auto FULL_QUEUE_PAUSE_LAST = std::chrono::milliseconds(100);

// The local socket that a connection to `server` (a libpulse server string;
// none: the session's own server) goes to first; empty for a server of
// another kind (TCP) or one found only where libpulse alone looks (its
// client.conf, the X display).
std::string local_socket_of(const std::optional<std::string>& server) {
  std::string spec;
  if (server) {
    spec = *server;
  } else if (const char* env = std::getenv("PULSE_SERVER"); env && *env) {
    spec = env;
  }
  if (spec.empty()) {
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime) {
      return std::string(runtime) + "/native";
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return std::string(xdg) + "/pulse/native";
    return {};
  }
  // A list of servers, tried in turn: the first local one.
  std::istringstream list(spec);
  for (std::string entry; list >> entry;) {
    if (entry.front() == '{') {
      const auto close = entry.find('}');
      if (close == std::string::npos) continue;
      entry.erase(0, close + 1);
    }
    if (entry.rfind("unix:", 0) == 0) return entry.substr(5);
    if (!entry.empty() && entry.front() == '/') return entry;
  }
  return {};
}

struct SinkRow {
  std::string name;         // the server's name ("vbcable")
  std::string description;  // what the user sees
  std::string monitor;      // the monitor source's name
  int channels = 0;
  double rate = 0.0;
};

struct SourceRow {
  std::string name;
  std::string description;
  bool monitor = false;
  std::uint32_t monitor_of = PA_INVALID_INDEX;
  int channels = 0;
  double rate = 0.0;
};

struct Listing {
  std::string server_name;
  std::vector<SinkRow> sinks;
  std::vector<std::uint32_t> sink_indices;
  std::vector<SourceRow> sources;
  std::string default_sink;
  std::string default_source;
};

// A device of the catalogue: an input (a source that is not a monitor) or an
// output (a sink). Numbered in the order first seen: at the start the
// inputs, then the outputs, each in the server's order.
struct DeviceRow {
  std::string pulse_name;
  bool input = false;
  bool gone = false;  // listed once, absent now
  DeviceInfo info;
};

// A main-loop timer that marks itself expired and wakes the loop's waiters
// once `within` has passed (never, without one). Made and freed with the
// loop's lock held.
class Expiry {
 public:
  Expiry(pa_threaded_mainloop* loop, std::optional<pa_usec_t> within) : loop_(loop) {
    if (!within) return;
    api_ = pa_threaded_mainloop_get_api(loop);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), *within);
    timer_ = api_->time_new(api_, &when, &Expiry::on_time, this);
  }
  ~Expiry() {
    if (timer_) api_->time_free(timer_);
  }
  Expiry(const Expiry&) = delete;
  Expiry& operator=(const Expiry&) = delete;

  bool expired() const noexcept { return expired_; }

 private:
  static void on_time(pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
    auto* e = static_cast<Expiry*>(u);
    e->expired_ = true;
    pa_threaded_mainloop_signal(e->loop_, 0);
  }

  pa_threaded_mainloop* loop_;
  pa_mainloop_api* api_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool expired_ = false;
};

enum class WaitEnd { done, expired, stopped };

// How often a wait that can be stopped looks at its stop flag.
constexpr auto STOP_LOOK = std::chrono::milliseconds(50);

// Waits, with the loop locked, until `done()` holds or `within` has passed
// (the calling thread's deadline, when sooner); a wait that the calling
// thread can stop ends once it is asked to.
template <class Done>
WaitEnd wait_for_answer(pa_threaded_mainloop* loop, pa_usec_t within, Done done) {
  using clock = std::chrono::steady_clock;
  const auto end = bounded_end(within);
  for (;;) {
    if (done()) return WaitEnd::done;
    if (stop_asked()) return WaitEnd::stopped;
    const auto now = clock::now();
    if (now >= end) return WaitEnd::expired;
    clock::duration slice = end - now;
    if (t_bound.stop) slice = std::min<clock::duration>(slice, STOP_LOOK);
    Expiry expiry(loop, static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(slice).count()) + 1);
    while (!done() && !expiry.expired()) pa_threaded_mainloop_wait(loop);
  }
}

}  // namespace

struct PulseHost::Impl {
  // One main loop for the life of the host; the context on it is replaced
  // when the server went away, at the next call that needs the server.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;  // under the loop lock
  // When `ctx`, still connecting, outlived its wait (under the loop lock).
  std::optional<std::chrono::steady_clock::time_point> unanswered_since;
  std::optional<std::string> server;
  std::atomic<std::uint64_t> listings{0};
  // Calls that failed for want of the server's answer.
  std::atomic<std::uint64_t> unanswered{0};
  // Why the server's last answer did not come (empty once one came): what a
  // caller is told without asking the server again.
  mutable std::mutex silence_mutex;
  std::string silence;

  // A call that failed for want of the server's answer.
  void fell_silent(const std::string& why) {
    unanswered.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(silence_mutex);
    silence = why;
  }
  // The server answered a call.
  void answered() {
    std::lock_guard lock(silence_mutex);
    silence.clear();
  }
  std::string known_silence() const {
    std::lock_guard lock(silence_mutex);
    return silence;
  }

  ~Impl() {
    if (loop) pa_threaded_mainloop_stop(loop);
    drop_context();
    if (loop) pa_threaded_mainloop_free(loop);
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    pa_threaded_mainloop* loop;
  };

  void drop_context() {
    if (!ctx) return;
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    ctx = nullptr;
  }

  // With the loop locked: a ready context, connecting a new one when there
  // is none or the old one failed. Streams of a failed context keep their
  // own reference to it and end with their failure callbacks. Throws
  // AudioHostError when the server does not answer within a few seconds
  // (or `pending_wait`, when longer). While the connection it left
  // unanswered is still kept, a call fails at once, or, given a
  // `pending_wait` (a device open, within its own bound), waits that long
  // for the server's answer on that connection. A connection refused by a
  // server that listens on its socket (its queue of new connections was
  // full) is made again within the same bound; one refused where no server
  // listens fails at once.
  pa_context* ready_context(std::chrono::steady_clock::duration pending_wait = {}) {
    const auto end = std::chrono::steady_clock::now() +
                     std::max<std::chrono::steady_clock::duration>(CONNECT_TIMEOUT, pending_wait);
    std::chrono::steady_clock::duration pause = FULL_QUEUE_PAUSE_FIRST;
    bool told = false;
    for (;; pause = std::min<std::chrono::steady_clock::duration>(2 * pause, FULL_QUEUE_PAUSE_LAST)) {
      if (ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY) {
        unanswered_since.reset();
        return ctx;
      }
      if (ctx && unanswered_since && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) {
        const auto now = std::chrono::steady_clock::now();
        if (now - *unanswered_since < UNANSWERED_KEPT) {
          if (pending_wait <= std::chrono::steady_clock::duration::zero()) {
            fell_silent("PulseAudio server unavailable: no answer");
            throw AudioHostError("PulseAudio server unavailable: no answer");
          }
          return await_context(now + pending_wait);
        }
        drop_context();
      }
      unanswered_since.reset();
      int refused = PA_OK;
      if (!ctx || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) {
        drop_context();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Murvane");
        ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Murvane", props);
        pa_proplist_free(props);
        if (!ctx) throw AudioHostError("PulseAudio: no context could be made");
        pa_context_set_state_callback(
            ctx, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
            loop);
        if (pa_context_connect(ctx, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
          refused = pa_context_errno(ctx);
          drop_context();
        }
      }
      if (refused == PA_OK) {
        try {
          return await_context(end);
        } catch (const AudioHostError&) {
          if (!ctx || PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) throw;
          refused = pa_context_errno(ctx);
          if (refused == PA_OK) throw;
        }
      }
      const std::string why = "PulseAudio server unavailable: " + failure_of(refused);
      if (refused != PA_ERR_CONNECTIONREFUSED) throw AudioHostError(why);
      const std::string socket = local_socket_of(server);
      if (!listens_on_local_socket(socket)) throw AudioHostError(why);
      // A server listens there: the refusal came from its full queue.
      auto until = end;
      if (t_bound.deadline && *t_bound.deadline < until) until = *t_bound.deadline;
      if (stop_asked()) throw AudioHostError(STOPPED_TEXT);
      if (std::chrono::steady_clock::now() + pause >= until) {
        fell_silent("PulseAudio server unavailable: no answer");
        throw AudioHostError("PulseAudio server unavailable: no answer");
      }
      // The pause, and the note, leave the loop (and every stream's
      // callbacks) free.
      pa_threaded_mainloop_unlock(loop);
      if (!told) {
        get_logger("zorvik.platform.audio")
            ->info("the sound server at {} takes no new connection now (its queue is full); asking it again", socket);
        told = true;
      }
      std::this_thread::sleep_for(pause);
      pa_threaded_mainloop_lock(loop);
    }
  }

  // Whether the connection is one the server has not answered yet and that
  // is still kept (under the loop lock).
  bool answer_pending() const {
    return ctx && unanswered_since && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) &&
           std::chrono::steady_clock::now() - *unanswered_since < UNANSWERED_KEPT;
  }

  // With the loop locked: waits until the connection being made is ready,
  // has failed, or `deadline` has passed. Polls with the lock released
  // between looks, so that a server that never answers costs a bounded
  // time. A connection still unanswered at the deadline is kept (from the
  // first time it was left so).
  pa_context* await_context(std::chrono::steady_clock::time_point deadline) {
    if (t_bound.deadline && *t_bound.deadline < deadline) deadline = *t_bound.deadline;
    pa_context* connecting = ctx;
    pa_context_ref(connecting);
    bool stopped = false;
    for (;;) {
      pa_context_state_t st = pa_context_get_state(connecting);
      if (st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st) || std::chrono::steady_clock::now() > deadline) {
        break;
      }
      if (stop_asked()) {
        stopped = true;
        break;
      }
      pa_threaded_mainloop_unlock(loop);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pa_threaded_mainloop_lock(loop);
    }
    pa_context_state_t st = pa_context_get_state(connecting);
    std::string why = failure_of(pa_context_errno(connecting));
    pa_context_unref(connecting);
    if (st == PA_CONTEXT_READY && ctx == connecting) {
      unanswered_since.reset();
      answered();
      return ctx;
    }
    if (ctx == connecting && PA_CONTEXT_IS_GOOD(st) && !unanswered_since) {
      unanswered_since = std::chrono::steady_clock::now();
    }
    if (stopped && PA_CONTEXT_IS_GOOD(st)) throw AudioHostError(STOPPED_TEXT);
    const std::string text = "PulseAudio server unavailable: " + (PA_CONTEXT_IS_GOOD(st) ? std::string("no answer") : why);
    if (PA_CONTEXT_IS_GOOD(st)) fell_silent(text);
    throw AudioHostError(text);
  }

  // Waits (with the loop locked) until `op` is done; the callbacks signal.
  // A server that has not answered within `within` fails the wait.
  void wait(pa_context* c, pa_operation* op, pa_usec_t within = answer_wait_us()) {
    if (!op) {
      throw AudioHostError(std::string("PulseAudio request failed: ") +
                           pa_strerror(pa_context_errno(c)));
    }
    const WaitEnd end = wait_for_answer(loop, within, [&] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING || pa_context_get_state(c) != PA_CONTEXT_READY;
    });
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (pa_context_get_state(c) != PA_CONTEXT_READY) {
      throw AudioHostError(std::string("PulseAudio server connection lost: ") + failure_of(pa_context_errno(c)));
    }
    if (end == WaitEnd::stopped) throw AudioHostError(STOPPED_TEXT);
    if (end == WaitEnd::expired) {
      fell_silent("PulseAudio server did not answer");
      throw AudioHostError("PulseAudio server did not answer");
    }
    answered();
  }

  Listing list(pa_usec_t within = answer_wait_us()) {
    Listing out;
    std::pair<Impl*, Listing*> ctx_pair(this, &out);
    Lock lock(loop);
    pa_context* c = ready_context();
    listings.fetch_add(1, std::memory_order_relaxed);
    wait(c, pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* self = static_cast<std::pair<Impl*, Listing*>*>(u);
          if (i) {
            self->second->server_name = i->server_name ? i->server_name : "";
            self->second->default_sink = i->default_sink_name ? i->default_sink_name : "";
            self->second->default_source = i->default_source_name ? i->default_source_name : "";
          }
          pa_threaded_mainloop_signal(self->first->loop, 0);
        },
        &ctx_pair), within);
    wait(c, pa_context_get_sink_info_list(
        c,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* self = static_cast<std::pair<Impl*, Listing*>*>(u);
          if (eol == 0 && i) {
            SinkRow row;
            row.name = i->name ? i->name : "";
            row.description = i->description ? i->description : row.name;
            row.monitor = i->monitor_source_name ? i->monitor_source_name : "";
            row.channels = i->sample_spec.channels;
            row.rate = i->sample_spec.rate;
            self->second->sinks.push_back(std::move(row));
            self->second->sink_indices.push_back(i->index);
          }
          if (eol != 0) pa_threaded_mainloop_signal(self->first->loop, 0);
        },
        &ctx_pair), within);
    wait(c, pa_context_get_source_info_list(
        c,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* self = static_cast<std::pair<Impl*, Listing*>*>(u);
          if (eol == 0 && i) {
            SourceRow row;
            row.name = i->name ? i->name : "";
            row.description = i->description ? i->description : row.name;
            row.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
            row.monitor_of = i->monitor_of_sink;
            row.channels = i->sample_spec.channels;
            row.rate = i->sample_spec.rate;
            self->second->sources.push_back(std::move(row));
          }
          if (eol != 0) pa_threaded_mainloop_signal(self->first->loop, 0);
        },
        &ctx_pair), within);
    return out;
  }

  struct Rows {
    std::vector<DeviceRow> rows;
    int default_input = -1;
    int default_output = -1;
  };

  // Device numbers stay with their endpoint for the life of the host, as
  // PortAudio's do between initialisations: a number found by one listing
  // still names the same endpoint when a stream is opened on it, whatever
  // came or went in between. An endpoint that went away keeps its number
  // and its last description but no channels; one that comes back gets its
  // number again.
  Rows device_rows() {
    Listing l = list();
    std::lock_guard lock(known_mutex);
    std::vector<bool> present(known.size(), false);
    auto add = [&](const auto& e, bool input) {
      std::size_t at = 0;
      while (at < known.size() && !(known[at].input == input && known[at].pulse_name == e.name)) ++at;
      if (at == known.size()) {
        known.emplace_back();
        present.push_back(false);
        known[at].pulse_name = e.name;
        known[at].input = input;
      }
      DeviceInfo& info = known[at].info;
      info.name = e.description;
      info.host_api = 0;
      info.max_input_channels = input ? e.channels : 0;
      info.max_output_channels = input ? 0 : e.channels;
      info.default_sample_rate = e.rate;
      info.default_low_input_latency = LOW_LATENCY_S;
      info.default_high_input_latency = HIGH_LATENCY_S;
      info.default_low_output_latency = LOW_OUTPUT_LATENCY_S;
      info.default_high_output_latency = HIGH_LATENCY_S;
      present[at] = true;
    };
    for (const auto& e : l.sources) {
      if (!e.monitor) add(e, true);
    }
    for (const auto& e : l.sinks) add(e, false);

    Rows out;
    out.rows = known;
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
      DeviceRow& row = out.rows[i];
      if (!present[i]) {
        row.gone = true;
        row.info.max_input_channels = 0;
        row.info.max_output_channels = 0;
        continue;
      }
      if (row.input && row.pulse_name == l.default_source) out.default_input = static_cast<int>(i);
      if (!row.input && row.pulse_name == l.default_sink) out.default_output = static_cast<int>(i);
    }
    return out;
  }

  std::mutex known_mutex;
  std::vector<DeviceRow> known;  // by device number; only ever grows
};

namespace {

// A float stream of `rate` and `channels` on the context, with the default
// channel map; `what` names it in the error ("recorder", "player").
pa_stream* new_float_stream(pa_context* ctx, int rate, int channels, const char* name, const char* what,
                            pa_sample_spec& spec) {
  spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(channels)};
  if (!pa_sample_spec_valid(&spec)) throw AudioHostError("invalid sample format");
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* stream = pa_stream_new(ctx, name, &spec, &map);
  if (!stream) throw AudioHostError(std::string("PulseAudio could not create the ") + what);
  return stream;
}

using Impl = PulseHost::Impl;

// Waits, with the main-loop lock held, until a connecting stream is ready
// (true) or failed (false); none when `within` has passed with no answer (a
// server that has stopped answering).
std::optional<bool> wait_until_ready_within(pa_stream* stream, Impl& impl, pa_usec_t within) {
  const WaitEnd end = wait_for_answer(impl.loop, within, [&] {
    const pa_stream_state_t st = pa_stream_get_state(stream);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  const pa_stream_state_t st = pa_stream_get_state(stream);
  if (st == PA_STREAM_READY) {
    impl.answered();
    return true;
  }
  if (!PA_STREAM_IS_GOOD(st)) return false;
  if (end == WaitEnd::expired) impl.fell_silent("PulseAudio server did not answer a stream's open");
  return std::nullopt;
}

std::string seconds_text(pa_usec_t us) {
  if (us % PA_USEC_PER_SEC == 0) return std::to_string(us / PA_USEC_PER_SEC) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / PA_USEC_PER_SEC);
  return text;
}

std::string device_gone(int err) {
  return std::string("the audio device went away (") + pa_strerror(err) + ")";
}

// A callback stream on one sink or source. Buffers are sized at open; the
// stream callbacks run on the main loop's thread with its lock held and hand
// the user callback whole blocks of frames_per_buffer frames.
class PulseStream final : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Impl> impl, StreamParams params, std::string device)
      : impl_(std::move(impl)), params_(std::move(params)), device_(std::move(device)) {
    input_ = params_.direction == StreamDirection::input;
    block_ = params_.frames_per_buffer ? params_.frames_per_buffer : 0;
    std::size_t cap = block_ ? block_ : MAX_CHUNK;
    buffer_.assign(cap * static_cast<std::size_t>(params_.channels), 0.0f);
    if (params_.on_failure) {
      relay_ = std::make_unique<FailureRelay>(std::move(params_.on_failure), &device_gone);
    }
    if (params_.suggested_latency_s) {
      latency_ = *params_.suggested_latency_s;
    } else {
      latency_ = params_.latency_hint == LatencyHint::high ? HIGH_LATENCY_S
                 : input_                                    ? LOW_LATENCY_S
                                                             : LOW_OUTPUT_LATENCY_S;
    }
  }

  void open() {
    Impl::Lock lock(impl_->loop);
    pa_context* ctx = impl_->ready_context(open_wait());
    pa_sample_spec spec;
    stream_ = new_float_stream(ctx, static_cast<int>(params_.sample_rate), params_.channels,
                               input_ ? "Murvane capture" : "Murvane playback", "stream", spec);
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    if (input_) {
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
    } else {
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
    }
    std::size_t frame_bytes = pa_frame_size(&spec);
    std::size_t latency_bytes = pa_usec_to_bytes(static_cast<pa_usec_t>(latency_ * 1e6), &spec);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (input_) {
      std::size_t frag = latency_bytes;
      if (block_) frag = std::min(frag, block_ * frame_bytes);
      attr.fragsize = static_cast<std::uint32_t>(std::max<std::size_t>(frag, frame_bytes));
    } else {
      attr.tlength = static_cast<std::uint32_t>(std::max<std::size_t>(latency_bytes, frame_bytes));
      if (block_) attr.minreq = static_cast<std::uint32_t>(block_ * frame_bytes);
    }
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_START_CORKED);
    int rc = input_ ? pa_stream_connect_record(stream_, device_.c_str(), &attr, flags)
                    : pa_stream_connect_playback(stream_, device_.c_str(), &attr, flags,
                                                 nullptr, nullptr);
    if (rc < 0) {
      std::string why = pa_strerror(pa_context_errno(ctx));
      release_locked();
      throw AudioHostError("Error opening stream: " + why);
    }
    const std::optional<bool> ready = wait_until_ready_within(stream_, *impl_, answer_wait_us());
    if (!ready) {
      release_locked();
      throw AudioHostError("Error opening stream: the sound server did not answer within " +
                           seconds_text(answer_wait_us()));
    }
    if (!*ready) {
      std::string why = pa_strerror(pa_context_errno(ctx));
      release_locked();
      throw AudioHostError("Error opening stream: " + why);
    }
    if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_)) {
      std::size_t bytes = input_ ? a->fragsize : a->tlength;
      settled_latency_ = static_cast<double>(pa_bytes_to_usec(bytes, &spec)) / 1e6;
    }
    opened_ = true;
  }

  ~PulseStream() override {
    try {
      close();
    } catch (const std::exception& e) {
      get_logger("zorvik.platform.audio")->warn("closing a stream failed: {}", e.what());
    }
  }

  void start() override {
    Impl::Lock lock(impl_->loop);
    if (!stream_) throw AudioHostError("stream is closed");
    if (failed_.load()) throw AudioHostError("Error starting stream: " + device_gone(fail_code_.load()));
    running_.store(true);
    pending_flags_ = input_ ? 0 : PRIMING_OUTPUT;
    cork(false);
  }

  void stop() override { halt(true); }
  void abort() override { halt(false); }

  void close() override {
    if (!stream_) return;
    Impl::Lock lock(impl_->loop);
    running_.store(false);
    closing_ = true;
    release_locked();
  }

  bool active() const override { return running_.load(); }
  double sample_rate() const override { return params_.sample_rate; }
  double latency_s() const override { return settled_latency_; }

 private:
  static constexpr std::size_t MAX_CHUNK = 4096;

  void halt(bool drain) {
    Impl::Lock lock(impl_->loop);
    if (!stream_ || !running_.load()) {
      running_.store(false);
      return;
    }
    // Like PortAudio's stop: no callback runs once stopping starts, and a
    // drain plays out only what is already written. Writing silence while
    // draining would keep the drain from ever finishing.
    running_.store(false);
    if (drain && !input_ && !failed_.load()) {
      draining_ = true;
      // A drain plays out what the server holds (about the stream's
      // latency) before it answers.
      const auto plays = static_cast<pa_usec_t>(std::max(latency_, settled_latency_) * 1e6);
      try {
        run_op(pa_stream_drain(stream_, &PulseStream::on_success, this), "drain", answer_wait_us() + plays);
      } catch (...) {
        draining_ = false;
        throw;
      }
      draining_ = false;
    }
    if (failed_.load()) return;
    if (!drain) run_op(pa_stream_flush(stream_, &PulseStream::on_success, this), "flush");
    cork(true);
  }

  void cork(bool on) {
    run_op(pa_stream_cork(stream_, on ? 1 : 0, &PulseStream::on_success, this), on ? "pause" : "start");
  }

  // Waits, with the loop locked, for the server's answer to `op`, at most
  // `within`: a server that has stopped answering fails the call then.
  void run_op(pa_operation* op, const char* what, pa_usec_t within = answer_wait_us()) {
    if (!op) throw AudioHostError(std::string("PulseAudio request failed: ") +
                                  pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
    const WaitEnd end = wait_for_answer(impl_->loop, within, [&] {
      return failed_.load() || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    });
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (failed_.load()) return;
    if (end == WaitEnd::stopped) throw AudioHostError(STOPPED_TEXT);
    if (end == WaitEnd::expired) {
      impl_->fell_silent(std::string("the sound server did not answer the stream's ") + what);
      throw AudioHostError(std::string("the sound server did not answer the stream's ") + what + " within " +
                           seconds_text(within));
    }
    impl_->answered();
  }

  void release_locked() {
    if (!stream_) return;
    closing_ = true;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_success(pa_stream*, int, void* u) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(u)->impl_->loop, 0);
  }

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    pa_stream_state_t st = pa_stream_get_state(s);
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !self->closing_ && self->opened_) {
      // The main loop's thread runs every stream's callbacks: the report is
      // worded and handled on the reporting thread, not here.
      int err = pa_context_errno(pa_stream_get_context(s));
      self->fail_code_.store(err);
      self->failed_.store(true);
      self->running_.store(false);
      if (self->relay_) self->relay_->post(err);
    }
    pa_threaded_mainloop_signal(self->impl_->loop, 0);
  }

  static void on_overflow(pa_stream*, void* u) {
    static_cast<PulseStream*>(u)->pending_flags_ |= INPUT_OVERFLOW;
  }
  static void on_underflow(pa_stream*, void* u) {
    static_cast<PulseStream*>(u)->pending_flags_ |= OUTPUT_UNDERFLOW;
  }

  bool deliver(std::size_t frames) {
    StreamTime t;
    t.current = monotonic_s();
    t.input_adc = t.output_dac = t.current;
    StreamFlags flags = pending_flags_;
    pending_flags_ = 0;
    CallbackResult r = input_ ? params_.callback(buffer_.data(), nullptr, frames, t, flags)
                              : params_.callback(nullptr, buffer_.data(), frames, t, flags);
    if (r != CallbackResult::continue_stream) {
      running_.store(false);
      return false;
    }
    return true;
  }

  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    const std::size_t ch = static_cast<std::size_t>(self->params_.channels);
    const void* data = nullptr;
    std::size_t nbytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      if (self->running_.load()) {
        std::size_t samples = nbytes / sizeof(float);
        const float* src = static_cast<const float*>(data);
        std::size_t cap = self->buffer_.size();
        std::size_t block_samples = self->block_ ? self->block_ * ch : 0;
        while (samples > 0 && self->running_.load()) {
          std::size_t room = cap - self->fill_;
          std::size_t take = std::min(room, samples);
          if (src) {
            std::memcpy(self->buffer_.data() + self->fill_, src, take * sizeof(float));
            src += take;
          } else {
            std::fill_n(self->buffer_.data() + self->fill_, take, 0.0f);  // a hole
          }
          self->fill_ += take;
          samples -= take;
          if (block_samples ? self->fill_ == block_samples : self->fill_ > 0) {
            std::size_t frames = self->fill_ / ch;
            self->fill_ = 0;
            self->deliver(frames);
          }
        }
      }
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream* s, std::size_t nbytes, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    const std::size_t ch = static_cast<std::size_t>(self->params_.channels);
    std::size_t frame_bytes = ch * sizeof(float);
    std::size_t wanted = nbytes / frame_bytes;
    if (self->draining_) return;
    while (wanted > 0) {
      std::size_t frames = self->block_ ? self->block_ : std::min(wanted, MAX_CHUNK);
      if (self->running_.load()) {
        if (!self->deliver(frames)) std::fill_n(self->buffer_.data(), frames * ch, 0.0f);
      } else {
        std::fill_n(self->buffer_.data(), frames * ch, 0.0f);
      }
      pa_stream_write(s, self->buffer_.data(), frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
      wanted -= std::min(wanted, frames);
    }
  }

  std::shared_ptr<Impl> impl_;
  StreamParams params_;
  std::string device_;
  bool input_ = true;
  std::size_t block_ = 0;
  double latency_ = HIGH_LATENCY_S;
  double settled_latency_ = 0.0;
  pa_stream* stream_ = nullptr;
  // Main-loop thread (under the loop lock) and the controlling thread.
  std::vector<float> buffer_;  // one block, sized at construction
  std::size_t fill_ = 0;
  StreamFlags pending_flags_ = 0;
  std::atomic<bool> running_{false};
  // Set while a stop drains the server's buffer (under the loop lock).
  bool draining_ = false;
  bool opened_ = false;
  bool closing_ = false;
  std::atomic<bool> failed_{false};
  std::atomic<int> fail_code_{0};
  std::unique_ptr<FailureRelay> relay_;  // when the stream has a failure callback
};

// A blocking recorder on a source (a sink's monitor for a loopback). The main
// loop's thread copies into a ring allocated at open and wakes the reader;
// read() takes from the ring and waits at most about one block, answering
// silence for the part that did not come. A reader that falls behind loses
// the newest audio, counted and logged on the reader's side.
class PulseRecorder final : public Recorder {
 public:
  PulseRecorder(std::shared_ptr<Impl> impl, std::string source, int rate, int channels,
                std::size_t block)
      : impl_(std::move(impl)), source_(std::move(source)), rate_(rate), channels_(channels),
        block_(block ? block : static_cast<std::size_t>(rate / 10)) {
    ::sem_init(&ready_, 0, 0);
  }

  ~PulseRecorder() override {
    close();
    ::sem_destroy(&ready_);
  }

  void open() override {
    if (stream_) return;
    Impl::Lock lock(impl_->loop);
    pa_context* ctx = impl_->ready_context(open_wait());
    pa_sample_spec spec;
    stream_ = new_float_stream(ctx, rate_, channels_, "Murvane loopback", "recorder", spec);
    pa_stream_set_state_callback(stream_, &PulseRecorder::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseRecorder::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = attr.tlength = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_US, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
      std::string why = pa_strerror(pa_context_errno(ctx));
      release_locked();
      throw AudioHostError("Error opening recorder: " + why);
    }
    const std::optional<bool> ready = wait_until_ready_within(stream_, *impl_, answer_wait_us());
    if (!ready) {
      release_locked();
      throw AudioHostError("Error opening recorder: the sound server did not answer within " +
                           seconds_text(answer_wait_us()));
    }
    if (!*ready) {
      std::string why = pa_strerror(pa_context_errno(ctx));
      release_locked();
      throw AudioHostError("Error opening recorder: " + why);
    }
    // The main loop delivers nothing before the lock is released: the ring
    // is in place before the first fragment.
    std::size_t fragment = static_cast<std::size_t>(pa_usec_to_bytes(FRAGMENT_US, &spec));
    if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_)) fragment = a->fragsize;
    ring_ = std::make_unique<SpscRing>(ring_capacity(fragment / sizeof(float)));
    opened_.store(true);
  }

  std::vector<float> read(std::size_t frames) override {
    const std::size_t want = frames * static_cast<std::size_t>(channels_);
    std::vector<float> out(want, 0.0f);
    const double block_s = static_cast<double>(frames) / rate_;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    add_seconds(deadline, block_s * 1.5 + 0.05);
    std::size_t got = 0;
    for (;;) {
      if (failed_.load()) throw AudioHostError(failure_text());
      if (!opened_.load() || !ring_) throw AudioHostError("the recorder is not open");
      got += ring_->read(out.data() + got, want - got);
      report_drops();
      if (got == want) return out;
      if (::sem_clockwait(&ready_, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT) {
        if (failed_.load()) throw AudioHostError(failure_text());
        got += ring_->read(out.data() + got, want - got);
        return out;  // the endpoint is idle: the rest is silence
      }
    }
  }

  void close() override {
    if (!stream_) return;
    Impl::Lock lock(impl_->loop);
    release_locked();
    opened_.store(false);
  }

  int channels() const override { return channels_; }
  std::uint64_t dropped_samples() const override { return dropped_.load(); }

 private:
  static constexpr pa_usec_t FRAGMENT_US = 20000;

  // Room for two reads and a few of the server's fragments, and at least
  // two seconds: a reader that serves other endpoints between its reads
  // (or starts late) loses nothing, and the ring costs little.
  std::size_t ring_capacity(std::size_t fragment_samples) const {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    return std::max(2 * block_ * ch + 4 * fragment_samples, static_cast<std::size_t>(rate_) * ch * 2);
  }

  static void add_seconds(timespec& t, double seconds) {
    auto ns = static_cast<long long>(seconds * 1e9) + t.tv_nsec;
    t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
  }

  std::string failure_text() const {
    return std::string("the recording endpoint went away (") + pa_strerror(fail_code_.load()) + ")";
  }

  // On the reader's thread: audio lost since the last look is logged, at
  // most every few seconds.
  void report_drops() {
    const std::uint64_t now = dropped_.load(std::memory_order_relaxed);
    if (now == reported_drops_) return;
    auto t = std::chrono::steady_clock::now();
    if (reported_drops_ != 0 && t - reported_at_ < std::chrono::seconds(5)) return;
    get_logger("zorvik.platform.audio")
        ->warn("the loopback reader fell behind: {} samples of {} lost so far", now, source_);
    reported_drops_ = now;
    reported_at_ = t;
  }

  void release_locked() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseRecorder*>(u);
    pa_stream_state_t st = pa_stream_get_state(s);
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->opened_.load()) {
      self->fail_code_.store(pa_context_errno(pa_stream_get_context(s)));
      self->failed_.store(true);
      ::sem_post(&self->ready_);
    }
    pa_threaded_mainloop_signal(self->impl_->loop, 0);
  }

  // The main loop's thread: copies and wakes, nothing else.
  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseRecorder*>(u);
    const void* data = nullptr;
    std::size_t nbytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      if (self->ring_) {
        const std::size_t n = nbytes / sizeof(float);
        const std::size_t kept = self->ring_->write(static_cast<const float*>(data), n);
        if (kept < n) self->dropped_.fetch_add(n - kept, std::memory_order_relaxed);
      }
      pa_stream_drop(s);
    }
    ::sem_post(&self->ready_);
  }

  std::shared_ptr<Impl> impl_;
  std::string source_;
  int rate_;
  int channels_;
  std::size_t block_;
  pa_stream* stream_ = nullptr;  // under the loop lock
  std::unique_ptr<SpscRing> ring_;  // made at open, before the first fragment
  sem_t ready_;                     // posted by the main loop, waited on by read()
  std::atomic<bool> opened_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> fail_code_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t reported_drops_ = 0;  // reader only
  std::chrono::steady_clock::time_point reported_at_;
};

// A blocking player on a sink, pinned to it. The server's buffer holds a few
// blocks (tlength); write() waits, with the loop unlocked, for room that the
// main loop announces, and gives up when the sink takes nothing for a while,
// so that a stalled server cannot hold the writer forever.
class PulsePlayer final : public Player {
 public:
  PulsePlayer(std::shared_ptr<Impl> impl, std::string sink, int rate, int channels, std::size_t block)
      : impl_(std::move(impl)), sink_(std::move(sink)), rate_(rate), channels_(channels),
        block_(block ? block : static_cast<std::size_t>(rate / 100)) {
    ::sem_init(&room_, 0, 0);
  }

  ~PulsePlayer() override {
    close();
    ::sem_destroy(&room_);
  }

  void open() override {
    if (stream_) return;
    Impl::Lock lock(impl_->loop);
    pa_context* ctx = impl_->ready_context(open_wait());
    pa_sample_spec spec;
    stream_ = new_float_stream(ctx, rate_, channels_, "Murvane room line", "player", spec);
    pa_stream_set_state_callback(stream_, &PulsePlayer::on_state, this);
    pa_stream_set_write_callback(stream_, &PulsePlayer::on_write, this);
    const auto block_bytes = static_cast<std::uint32_t>(block_ * pa_frame_size(&spec));
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = block_bytes * TARGET_BLOCKS;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = block_bytes;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, sink_.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      std::string why = pa_strerror(pa_context_errno(ctx));
      release_locked();
      throw AudioHostError("Error opening player: " + why);
    }
    const std::optional<bool> ready = wait_until_ready_within(stream_, *impl_, answer_wait_us());
    if (!ready) {
      release_locked();
      throw AudioHostError("Error opening player: the sound server did not answer within " +
                           seconds_text(answer_wait_us()));
    }
    if (!*ready) {
      std::string why = pa_strerror(pa_context_errno(ctx));
      release_locked();
      throw AudioHostError("Error opening player: " + why);
    }
    opened_.store(true);
  }

  void write(const float* samples, std::size_t frames) override {
    const std::size_t bytes = frames * static_cast<std::size_t>(channels_) * sizeof(float);
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += STALL_S;
    for (;;) {
      {
        Impl::Lock lock(impl_->loop);
        if (failed_.load()) throw AudioHostError(failure_text());
        if (!stream_ || !opened_.load()) throw AudioHostError("the player is not open");
        const std::size_t room = pa_stream_writable_size(stream_);
        if (room == static_cast<std::size_t>(-1)) throw AudioHostError(failure_text());
        // Leave room for a whole block only; the server asks again at minreq.
        if (room >= bytes || room >= pa_stream_get_buffer_attr(stream_)->tlength) {
          if (pa_stream_write(stream_, samples, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            throw AudioHostError(std::string("PulseAudio refused the block: ") +
                                 pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
          }
          return;
        }
      }
      if (::sem_clockwait(&room_, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT) {
        if (failed_.load()) throw AudioHostError(failure_text());
        throw AudioHostError("the playback endpoint stopped taking audio");
      }
    }
  }

  void close() override {
    if (!stream_) return;
    Impl::Lock lock(impl_->loop);
    release_locked();
    opened_.store(false);
  }

  int channels() const override { return channels_; }

 private:
  static constexpr std::uint32_t TARGET_BLOCKS = 4;
  static constexpr time_t STALL_S = 2;

  std::string failure_text() const {
    return std::string("the playback endpoint went away (") + pa_strerror(fail_code_.load()) + ")";
  }

  void release_locked() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulsePlayer*>(u);
    pa_stream_state_t st = pa_stream_get_state(s);
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->opened_.load()) {
      self->fail_code_.store(pa_context_errno(pa_stream_get_context(s)));
      self->failed_.store(true);
      ::sem_post(&self->room_);
    }
    pa_threaded_mainloop_signal(self->impl_->loop, 0);
  }

  // The main loop's thread: wakes the writer, nothing else.
  static void on_write(pa_stream*, std::size_t, void* u) { ::sem_post(&static_cast<PulsePlayer*>(u)->room_); }

  std::shared_ptr<Impl> impl_;
  std::string sink_;
  int rate_;
  int channels_;
  std::size_t block_;
  pa_stream* stream_ = nullptr;  // under the loop lock
  sem_t room_;                   // posted by the main loop, waited on by write()
  std::atomic<bool> opened_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> fail_code_{0};
};

// The main loop's thread runs every stream's callbacks, and a playback
// stream keeps only some tens of milliseconds in the server's hands: a
// thread of the ordinary class that the system leaves waiting on its run
// queue for longer (the processors busy with ordinary work, which a
// sanitizer build's own slower code adds to) lets the stream run dry
// although its buffer still holds sound. Where the system grants it, the
// thread takes the lowest real-time round-robin priority: above ordinary
// work, below the sound server's own threads. Elsewhere it stays as it was.
// Processes started from it start in the ordinary class.
void favour_the_loop_thread(pa_threaded_mainloop* loop) {
  Impl::Lock lock(loop);
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(loop),
      [](pa_mainloop_api*, void*) {
        sched_param param{};
        param.sched_priority = ::sched_get_priority_min(SCHED_RR);
        (void)::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param);
      },
      nullptr);
}

}  // namespace

std::shared_ptr<PulseHost> PulseHost::create(std::optional<std::string> server) {
  auto impl = std::make_shared<Impl>();
  impl->server = std::move(server);
  impl->loop = pa_threaded_mainloop_new();
  if (!impl->loop) return nullptr;
  if (pa_threaded_mainloop_start(impl->loop) < 0) return nullptr;
  favour_the_loop_thread(impl->loop);
  return std::shared_ptr<PulseHost>(new PulseHost(std::move(impl)));
}

std::shared_ptr<PulseHost> PulseHost::connect(std::optional<std::string> server, std::string* error) {
  auto host = create(std::move(server));
  if (!host) {
    if (error) *error = "libpulse cannot start its main loop";
    return nullptr;
  }
  try {
    Impl::Lock lock(host->impl_->loop);
    host->impl_->ready_context();
  } catch (const AudioHostError& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  return host;
}

bool listens_on_local_socket(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

PulseHost::PulseHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseHost::~PulseHost() = default;

std::uint64_t PulseHost::listings() const { return impl_->listings.load(); }

std::uint64_t PulseHost::unanswered() const { return impl_->unanswered.load(); }

std::string PulseHost::await_answer(double seconds) {
  using clock = std::chrono::steady_clock;
  auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
  if (t_bound.deadline && *t_bound.deadline < deadline) deadline = *t_bound.deadline;
  for (;;) {
    Impl::Lock lock(impl_->loop);
    pa_context* c = nullptr;
    try {
      c = impl_->ready_context(std::max(clock::duration::zero(), deadline - clock::now()));
    } catch (const AudioHostError& e) {
      // A connection the server has not answered is worth the wait; one
      // refused where no server listens says none runs, and a later look
      // may try anew.
      if (stop_asked() || !impl_->answer_pending() || clock::now() >= deadline) return e.what();
      continue;
    }
    // A connection that is ready, but whose last request the server left
    // unanswered, is asked again until it answers or the time is up.
    if (impl_->known_silence().empty()) return {};
    try {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
      impl_->wait(c,
                  pa_context_get_server_info(
                      c, [](pa_context*, const pa_server_info*, void* u) {
                        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0);
                      },
                      impl_->loop),
                  static_cast<pa_usec_t>(std::max<std::int64_t>(0, left.count())));
      return {};
    } catch (const AudioHostError& e) {
      if (stop_asked() || clock::now() >= deadline) return e.what();
    }
  }
}

std::string PulseHost::known_silence() const { return impl_->known_silence(); }

AnswerBound::AnswerBound(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop)
    : saved_deadline_(t_bound.deadline), saved_stop_(t_bound.stop) {
  if (!t_bound.deadline || deadline < *t_bound.deadline) t_bound.deadline = deadline;
  if (stop) t_bound.stop = stop;
}

AnswerBound::~AnswerBound() {
  t_bound.deadline = saved_deadline_;
  t_bound.stop = saved_stop_;
}

bool AnswerBound::stopped() { return stop_asked(); }

HostSnapshot PulseHost::snapshot() {
  auto r = impl_->device_rows();
  HostSnapshot s;
  HostApiInfo api;
  api.name = HOST_API_NAME;
  api.device_count = static_cast<int>(r.rows.size());
  api.default_input = r.default_input;
  api.default_output = r.default_output;
  s.apis.push_back(std::move(api));
  for (auto& row : r.rows) s.devices.push_back(std::move(row.info));
  s.default_input = r.default_input;
  s.default_output = r.default_output;
  return s;
}

std::vector<HostApiInfo> PulseHost::host_apis() {
  auto r = impl_->device_rows();
  HostApiInfo api;
  api.name = HOST_API_NAME;
  api.device_count = static_cast<int>(r.rows.size());
  api.default_input = r.default_input;
  api.default_output = r.default_output;
  return {api};
}

std::vector<DeviceInfo> PulseHost::devices() {
  std::vector<DeviceInfo> out;
  for (auto& row : impl_->device_rows().rows) out.push_back(std::move(row.info));
  return out;
}

int PulseHost::default_input_device() { return impl_->device_rows().default_input; }

int PulseHost::default_output_device() { return impl_->device_rows().default_output; }

std::unique_ptr<AudioStream> PulseHost::open_stream(StreamParams params) {
  if (!params.callback) throw AudioHostError("a stream needs a callback");
  auto r = impl_->device_rows();
  const auto& rows = r.rows;
  bool input = params.direction == StreamDirection::input;
  int index = params.device ? *params.device : (input ? r.default_input : r.default_output);
  if (index < 0 || static_cast<std::size_t>(index) >= rows.size()) {
    throw AudioHostError("invalid device index " + std::to_string(index));
  }
  const auto& row = rows[static_cast<std::size_t>(index)];
  if (row.gone) throw AudioHostError("Device unavailable");
  if (row.input != input) throw AudioHostError("Invalid number of channels for this device");
  int max = input ? row.info.max_input_channels : row.info.max_output_channels;
  if (params.channels < 1 || params.channels > max) {
    throw AudioHostError("Invalid number of channels for this device");
  }
  auto stream = std::make_unique<PulseStream>(impl_, std::move(params), row.pulse_name);
  stream->open();
  return stream;
}

std::vector<RecordingEndpoint> PulseHost::recording_endpoints(bool include_loopback) {
  Listing l = impl_->list();
  std::vector<RecordingEndpoint> out;
  for (const auto& s : l.sources) {
    if (!s.monitor) {
      out.push_back({s.description, false, s.name});
      continue;
    }
    if (!include_loopback) continue;
    // A loopback carries its output's own name.
    for (std::size_t i = 0; i < l.sinks.size(); ++i) {
      if (l.sink_indices[i] == s.monitor_of) {
        out.push_back({l.sinks[i].description, true, s.name});
        break;
      }
    }
  }
  return out;
}

std::string PulseHost::default_output_name() {
  Listing l = impl_->list();
  for (const auto& s : l.sinks) {
    if (s.name == l.default_sink) return s.description;
  }
  throw AudioHostError("the system has no default output");
}

RecordingEndpoint PulseHost::find_recording_endpoint(const std::string& name) {
  auto all = recording_endpoints(true);
  // Exact name first, then the same name in any case, then a fragment; a
  // loopback wins over a microphone of the same quality of match.
  std::string needle = text::lower(name);
  const RecordingEndpoint* best = nullptr;
  int best_score = 99;
  for (const auto& e : all) {
    int score;
    if (e.name == name) {
      score = 0;
    } else if (text::lower(e.name) == needle) {
      score = 2;
    } else if (!needle.empty() && text::lower(e.name).find(needle) != std::string::npos) {
      score = 4;
    } else {
      continue;
    }
    if (!e.is_loopback) score += 1;
    if (score < best_score) {
      best = &e;
      best_score = score;
    }
  }
  if (!best) throw AudioHostError("no recording endpoint matches '" + name + "'");
  return *best;
}

std::unique_ptr<Recorder> PulseHost::make_recorder(const RecordingEndpoint& endpoint, int sample_rate,
                                                   int channels, std::size_t block_frames) {
  if (endpoint.id.empty()) throw AudioHostError("the endpoint has no PulseAudio source");
  return std::make_unique<PulseRecorder>(impl_, endpoint.id, sample_rate, channels, block_frames);
}

}  // namespace zorvik::platform

namespace zorvik::platform {

PlaybackEndpoint PulseHost::find_playback_endpoint(const std::string& name) {
  Listing l = impl_->list();
  // The order of recording endpoints: exact, then in any case, then a fragment.
  const std::string needle = text::lower(name);
  const SinkRow* best = nullptr;
  int best_score = 99;
  for (const auto& s : l.sinks) {
    int score;
    const std::string lowered = text::lower(s.description);
    if (s.description == name) {
      score = 0;
    } else if (lowered == needle) {
      score = 1;
    } else if (!needle.empty() && lowered.find(needle) != std::string::npos) {
      score = 2;
    } else {
      continue;
    }
    if (score < best_score) {
      best = &s;
      best_score = score;
    }
  }
  if (!best) throw EndpointNotFound("no playback endpoint matches '" + name + "'");
  return {best->description, best->name};
}

PlaybackEndpoint PulseHost::default_playback_endpoint() {
  Listing l = impl_->list();
  for (const auto& s : l.sinks) {
    if (s.name == l.default_sink) return {s.description, s.name};
  }
  throw AudioHostError("the system has no default output");
}

std::unique_ptr<Player> PulseHost::make_player(const PlaybackEndpoint& endpoint, int sample_rate, int channels,
                                               std::size_t block_frames) {
  if (endpoint.id.empty()) throw AudioHostError("the endpoint has no PulseAudio sink");
  return std::make_unique<PulsePlayer>(impl_, endpoint.id, sample_rate, channels, block_frames);
}

// ---------------------------------------------------------------------------
// The server's administration.

namespace {

constexpr pa_usec_t ADMIN_WAIT_US = PulseHost::ADMIN_WAIT_S * PA_USEC_PER_SEC;

struct Answer {
  pa_threaded_mainloop* loop;
  int success = 0;
  std::uint32_t index = PA_INVALID_INDEX;
};

void on_success(pa_context*, int success, void* u) {
  auto* a = static_cast<Answer*>(u);
  a->success = success;
  pa_threaded_mainloop_signal(a->loop, 0);
}

// Runs a request that answers with success or failure; `what` names it in
// the error.
void run_admin(Impl& impl, const std::string& what, const std::function<pa_operation*(pa_context*, Answer*)>& send) {
  Impl::Lock lock(impl.loop);
  pa_context* c = impl.ready_context();
  Answer answer{impl.loop};
  impl.wait(c, send(c, &answer), ADMIN_WAIT_US);
  if (!answer.success) {
    throw AudioHostError("PulseAudio refused to " + what + ": " + pa_strerror(pa_context_errno(c)));
  }
}

}  // namespace

PulseHost::ServerState PulseHost::server_state() {
  Listing l = impl_->list(ADMIN_WAIT_US);
  ServerState out;
  out.name = std::move(l.server_name);
  out.default_sink = std::move(l.default_sink);
  out.default_source = std::move(l.default_source);
  for (auto& s : l.sinks) out.sinks.push_back({std::move(s.name), std::move(s.description)});
  for (auto& s : l.sources) out.sources.push_back({std::move(s.name), std::move(s.description)});
  return out;
}

std::uint32_t PulseHost::load_module(const std::string& name, const std::string& arguments) {
  Impl::Lock lock(impl_->loop);
  pa_context* c = impl_->ready_context();
  Answer answer{impl_->loop};
  impl_->wait(c,
              pa_context_load_module(
                  c, name.c_str(), arguments.c_str(),
                  [](pa_context*, std::uint32_t index, void* u) {
                    auto* a = static_cast<Answer*>(u);
                    a->index = index;
                    pa_threaded_mainloop_signal(a->loop, 0);
                  },
                  &answer),
              ADMIN_WAIT_US);
  if (answer.index == PA_INVALID_INDEX) {
    throw AudioHostError("loading " + name + " failed: " + pa_strerror(pa_context_errno(c)));
  }
  return answer.index;
}

void PulseHost::unload_module(std::uint32_t index) {
  run_admin(*impl_, "unload module " + std::to_string(index),
            [index](pa_context* c, Answer* a) { return pa_context_unload_module(c, index, &on_success, a); });
}

void PulseHost::set_default_sink(const std::string& name) {
  run_admin(*impl_, "make " + name + " the default output", [&name](pa_context* c, Answer* a) {
    return pa_context_set_default_sink(c, name.c_str(), &on_success, a);
  });
}

void PulseHost::set_default_source(const std::string& name) {
  run_admin(*impl_, "make " + name + " the default input", [&name](pa_context* c, Answer* a) {
    return pa_context_set_default_source(c, name.c_str(), &on_success, a);
  });
}

}  // namespace zorvik::platform
