#pragma once
// What both slots' modes share: the console they print to, number and clock
// formatting for console lines, the upload audio (sample conversion, the
// loop's chunk queue), task teardown, and the handling of a failed live
// session.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <span>
#include <vector>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "zorvik/loop/loop.h"
#include "zorvik/text/text.h"

namespace zorvik::state {
class SlotEvents;
}
namespace zorvik::gemini {
class LiveClients;
}
namespace spdlog {
class logger;
}

namespace zorvik::modes {

// A console with colour markup ("[bold]", "[dim]", "[red]", "[green]",
// "[yellow]", "[cyan]" and their closing forms). Each `print` is one line.
// Text that comes from outside (transcripts, error texts, device names) must
// go through `escape` before it is put into a markup line.
class Console {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Without a sink the console renders to standard output (ANSI colours when
  // it is a terminal).
  Console();
  explicit Console(Sink sink);

  void print(std::string_view line = {});
  // A horizontal rule across the console, with an optional title (markup).
  void rule(std::string_view title = {});

  // Makes `text` print as it stands inside markup.
  static std::string escape(std::string_view text);
  // Markup to terminal text: known tags become ANSI codes when `ansi`,
  // everything else prints as written; escaped brackets print as brackets.
  // Never fails.
  static std::string render(std::string_view markup, bool ansi);

 private:
  Sink _sink;
};

// Fixed-point text with `decimals` digits, an exact half going to the even
// digit (2.5 -> "2", 3.5 -> "4"); the text module's rule.
using text::fixed;

// Local wall-clock time of `wall` (seconds since the epoch) as "%H:%M:%S".
std::string clock_hms(double wall);

// --- upload audio -------------------------------------------------------------

// One sample to 16-bit PCM: times 32767, clamped to [-32768, 32767],
// truncated toward zero. Not-a-number gives 0.
std::int16_t pcm16_sample(float x) noexcept;

// Samples to little-endian 16-bit PCM bytes (two per sample).
std::string to_pcm16(std::span<const float> samples);

// The block's largest absolute sample (0.0 for an empty block; not-a-number
// samples are skipped).
float block_peak(std::span<const float> samples) noexcept;

// The loop's queue of upload chunks (16-bit little-endian PCM, 16 kHz).
// Loop thread only; reader threads reach it through `post`.
class ChunkQueue {
 public:
  void put(std::string chunk);
  std::optional<std::string> try_get();
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  // The next chunk, or none when `timeout_s` passed first. A cancelled wait
  // takes nothing.
  loop::Task<std::optional<std::string>> get(double timeout_s);
  // The chunks taken from the queue that still wait further on (what the
  // live connection's socket holds during a network pause), counted by the
  // queue's bound beside its own; empty: none. Set by the sender for the
  // connection it writes to, cleared when that ends.
  void count_held(std::function<std::size_t()> held) { _held = std::move(held); }
  std::size_t held() const { return _held ? _held() : 0; }

 private:
  std::deque<std::string> _items;
  loop::Event _ready;
  std::function<std::size_t()> _held;
};

// Counts what `session` holds in a queue's bound while it lives.
template <class Session>
class HeldBy {
 public:
  HeldBy(ChunkQueue& queue, const Session& session) : queue_(queue) {
    queue_.count_held([&session] { return session.audio_in_socket(); });
  }
  ~HeldBy() { queue_.count_held({}); }
  HeldBy(const HeldBy&) = delete;
  HeldBy& operator=(const HeldBy&) = delete;

 private:
  ChunkQueue& queue_;
};

// What a reader thread posts into: the queue, and whether the run that owns
// it is still there (cleared on the loop before the run returns, so late
// posts do nothing).
struct CaptureLink {
  ChunkQueue queue;
  bool alive = true;
};

// Drops the oldest chunk when `bound` or more wait in the queue (one only,
// however far over), and more while `bound` or more wait with those held
// further on (ChunkQueue::count_held), then appends: at most `bound` chunks
// of speech wait in all, however long a network pause lasts. Never waits.
void put_bounded(ChunkQueue& queue, std::string item, std::size_t bound);
// Empties the queue.
void _drain(ChunkQueue& queue);

// Cancels what is still running of `tasks`, then awaits every one. The
// tasks' own outcomes are ignored; a cancellation of the awaiting task
// itself is returned (true) after all of them have ended, so the caller can
// still end on it (one that lands in the turn the last task ends too).
loop::Task<bool> cancel_and_await(std::vector<loop::AnyTask>& tasks);

// One round of racing tasks: waits until the first of `tasks` ends, lets
// `seen` read how they stand (which ended, and with what), then cancels and
// awaits the rest as `cancel_and_await` does. True when the awaiting task
// itself was cancelled, during the wait or the teardown: the caller then
// ends on it.
loop::Task<bool> first_then_cancel(std::vector<loop::AnyTask>& tasks, const std::function<void()>& seen = {});

// Waits for `event` as a task of its own, for `loop::wait_first`.
loop::Task<void> wait_event(loop::Event& event);

// Runs `body` on a worker thread named `name` that the loop awaits, to its
// end whatever cancels the awaiting task meanwhile: true once it has when
// such a cancellation came. An error of `body`, or of starting the worker,
// comes out as it is.
loop::Task<bool> shielded_on_worker(std::string name, std::function<void()> body);

// The end of a run's devices: `job` stops and closes them (every stop may
// wait for the stream lock and the sound server, a drain for seconds) on a
// worker thread named `name` that the loop awaits, so the loop turns on
// while a hung server holds a stop. The job runs to its end whatever
// cancels the awaiting task meanwhile; such a cancellation is returned
// (true) once it has. A worker that cannot be started leaves the job to the
// calling thread: the devices are closed either way. The job owns what it
// uses (or borrows it from the awaiting frame, which waits for it) and
// throws nothing.
loop::Task<bool> close_off_loop(std::string name, std::function<void()> job);

// One step of a run's ending, on the loop or on the worker of its close:
// it runs whatever the steps before it threw; what it throws is logged as
// "<what> failed" and the first such failure is kept in `first`, for the run
// to raise once everything is closed.
void teardown_step(spdlog::logger& log, const char* what, const std::function<void()>& fn,
                   std::exception_ptr& first) noexcept;

// The start of a run's devices, the other way round: `open` builds and
// starts one (a stream's start waits for the stream lock and the sound
// server) on a worker thread named `name` that the loop awaits. The open runs
// to its end whatever cancels the awaiting task meanwhile; what it opened
// then is let go of on a worker as `close_off_loop` does (its destructor
// stops it), never on the loop nor leaked, and Cancelled comes out. An error
// of the open comes out as it is. The job owns what it uses.
// How long a run's device open waits for a sound server that has not
// answered its connection yet: a server held up at the start (up to about
// ten seconds) brings the run up once it answers.
inline constexpr double SERVER_ANSWER_WAIT_S = 12.0;

// Runs `open` once the process's sound server answers, waiting for one
// that has not answered yet, or whose last answer did not come (at once
// where it answers or refuses); an open that failed because the server fell
// silent during it is made anew once it answers. One deadline,
// SERVER_ANSWER_WAIT_S from the call, holds for all of it: the waits for
// the server, and every wait of the open's own for its answer (its
// look-ups, the stream's open and start). An open that fails while the
// server still does not answer fails as a DeviceError naming the server
// (the open's own error nested in it), never as a device that is missing.
// With `stop`, each of those waits ends within a fraction of a second once
// it is set, and the call throws loop::Cancelled.
void open_when_server_answers(const std::function<void()>& open, const std::atomic<bool>* stop = nullptr);

// Runs `body` on a worker thread named `name` to its end, as
// shielded_on_worker does, except that a cancellation of the awaiting task
// meanwhile sets `stop` for the body to end its waits early. True when such
// a cancellation came; else the body's error, if any, comes out.
loop::Task<bool> stoppable_on_worker(std::string name, std::function<void()> body,
                                     std::shared_ptr<std::atomic<bool>> stop);

template <class T>
loop::Task<T> open_off_loop(std::string name, std::function<T()> open) {
  auto opened = std::make_shared<std::optional<T>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> body = [opened, stop, open = std::move(open)] {
    try {
      open_when_server_answers([&] { opened->emplace(open()); }, stop.get());
    } catch (const loop::Cancelled&) {
      // The stop came from the awaiting task, which says so itself.
    }
  };
  const bool cancelled = co_await stoppable_on_worker(name, std::move(body), stop);
  if (cancelled) {
    if (opened->has_value()) {
      std::function<void()> drop = [opened]() noexcept {
        try {
          opened->reset();
        } catch (...) {
        }
      };
      loop::Task<bool> closing = close_off_loop(name + "-close", std::move(drop));
      (void)co_await std::move(closing);
    }
    throw loop::Cancelled();
  }
  co_return std::move(**opened);
}

// The reader threads of one runner, and the stops of the sources they read.
// On every way out (`stop`, `stop_off_loop`, or the destructor) it sets the
// stop flag, stops the sources so that a reader waiting for a block returns,
// then joins the readers within `join_limit_s` in all; a reader still
// running after that is logged and detached, never waited for further (it
// has to own what it reads). Set up on the loop thread; the readers see only
// the flag.
class ReaderThreads {
 public:
  explicit ReaderThreads(std::shared_ptr<spdlog::logger> log, double join_limit_s = 2.0);
  ~ReaderThreads();
  ReaderThreads(const ReaderThreads&) = delete;
  ReaderThreads& operator=(const ReaderThreads&) = delete;

  // The flag the readers test before each block; set once, by `stop`.
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return _stop; }
  // Runs `stop` when the readers are stopped, in the order added; what it
  // throws is logged as "<what> failed".
  void on_stop(std::string what, std::function<void()> stop);
  // Starts the named thread `body` (through the one thread helper).
  void start(std::string name, std::function<void()> body);
  // Flag, source stops, bounded joins, on the calling thread. Only the first
  // call of `stop` or `stop_off_loop` does anything.
  void stop();
  // As `stop`, on a worker thread the loop awaits, so that the loop goes on
  // while a source's stop waits for its sound server. It runs to its end
  // even when the awaiting task is cancelled meanwhile, which then gets
  // loop::Cancelled: what the stops touch is never left behind mid-stop.
  loop::Task<void> stop_off_loop();

 private:
  struct Reader;
  struct Work;
  std::shared_ptr<std::atomic<bool>> _stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Work> _work;  // with the worker of `stop_off_loop`
  bool _stopped = false;
};

class SpeakSession;

// One live session's guarded life, as both slots run it: `open` opens the
// session, `live` drives it and answers whether the running task was
// cancelled meanwhile. The session is closed whatever `live` did; then a
// cancellation passes through (as Cancelled), and any other failure of
// either step is logged at debug level on `log` and returned (null when
// both went through).
using OpenSession = std::function<loop::Task<std::unique_ptr<SpeakSession>>()>;
using DriveSession = std::function<loop::Task<bool>(SpeakSession& session)>;
loop::Task<std::exception_ptr> guarded_session(OpenSession open, DriveSession live,
                                               std::shared_ptr<spdlog::logger> log);

// Failure kinds that end a slot, and their stop codes.
inline const std::map<std::string, std::string, std::less<>> STOP_DETAIL = {
    {"out_of_minutes", "out_of_minutes"}, {"signed_out", "signed_out"}, {"forbidden", "relay_forbidden"}};
// Retried failure kinds with a status detail of their own.
inline const std::map<std::string, std::string, std::less<>> RETRY_DETAIL = {
    {"quota", "quota"}, {"busy", "server_busy"}, {"upstream", "upstream"}};

// A slot status report: status, detail, until (wall-clock seconds).
using StatusFn =
    std::function<void(const std::string& status, const std::string& detail, std::optional<double> until)>;

// Ends the slot: throws state::SlotStopped with `code` and `message`.
[[noreturn]] void throw_slot_stopped(const std::string& code, const std::string& message);

// What a retried failure shows: one console line and the status
// "reconnecting" with its detail and `until`. The kind "quota" prints the
// quota wait with `quota_hint` (detail "quota"); with `kind_words`, the
// other kinds of RETRY_DETAIL print their own words and detail; every other
// kind prints the error's text, with the detail "retry: " and the text, cut
// to 160 characters. Neither waits nor stops.
void report_retry(const StatusFn& status, Console& console, std::exception_ptr error, const std::string& kind,
                  double delay, double until, const std::string& quota_hint, bool kind_words = true);

// Turns a failed live session into what the user and the panel see, then
// waits `delay` seconds; for the stop kinds it throws state::SlotStopped
// at once instead. `clients` may be null (nothing to refresh then). The
// retry's time counts from `wall_now` (empty: the loop's wall clock).
loop::Task<void> handle_session_error(StatusFn status, Console& console, gemini::LiveClients* clients,
                                      std::exception_ptr error, double delay, std::string kind,
                                      std::string quota_hint = {}, std::optional<double> wall_now = std::nullopt);

}  // namespace zorvik::modes
