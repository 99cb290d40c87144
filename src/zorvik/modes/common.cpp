/*
 * Renders bracket markup to console lines, turns float audio into 16-bit bytes, queues byte chunks
 * for a coroutine to take, and starts and ends tasks and blocking jobs. The coroutine helpers
 * report a cancellation as a returned `true` rather than by throwing, so that their tasks are
 * settled first; the caller must look at that result and stop by itself. Opening a sound device is
 * the exception: it blocks its thread and throws `Cancelled` when stopped.
 */
#include "zorvik/modes/common.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "zorvik/audio/devices.h"
#include "zorvik/platform/pulse_host.h"
#include "zorvik/platform/log.h"
#include "zorvik/state/events.h"

namespace zorvik::modes {
namespace {

struct Tag {
  std::string_view name;
  std::string_view ansi;
};
constexpr Tag TAGS[] = {{"bold", "\x1b[1m"},     {"dim", "\x1b[2m"},   {"red", "\x1b[31m"},
                        {"green", "\x1b[32m"},   {"yellow", "\x1b[33m"}, {"cyan", "\x1b[36m"}};

const Tag* find_tag(std::string_view name) {
  for (const auto& t : TAGS) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

constexpr std::size_t RULE_WIDTH = 72;

}  // namespace

// Whether stdout is a terminal is asked once, here; output to a pipe or a file gets the text with
// the known tags stripped. The flush shows a line at once even when stdout is buffered.
Console::Console() {
  const bool ansi = ::isatty(STDOUT_FILENO) == 1;
  _sink = [ansi](std::string_view line) { std::cout << Console::render(line, ansi) << '\n' << std::flush; };
}

Console::Console(Sink sink) : _sink(std::move(sink)) {
  // An empty sink falls back to stdout, so `print` and `rule` can call `_sink` without a check.
  if (!_sink) *this = Console();
}

void Console::print(std::string_view line) { _sink(line); }

void Console::rule(std::string_view title) {
  // The title's visible width, markup left out.
  const std::string plain = render(title, false);
  std::size_t width = 0;
  // Counts UTF-8 lead bytes only: continuation bytes look like 10xxxxxx, so a two-byte letter adds
  // one to the width.
  for (unsigned char c : plain) width += (c & 0xC0) != 0x80;
  std::string line;
  auto bar = [&line](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) line += "\u2500";
  };
  if (title.empty()) {
    bar(RULE_WIDTH);
  } else {
    // A title of width 5 gets (72 - 5 - 2) / 2 = 32 bars on either side, 71 columns in all, as an
    // odd remainder is dropped. From width 70 on, two bars a side remain and the line outgrows
    // RULE_WIDTH.
    const std::size_t side = width + 2 < RULE_WIDTH ? (RULE_WIDTH - width - 2) / 2 : 2;
    bar(side);
    line += " ";
    line += title;
    line += " ";
    bar(side);
  }
  _sink(line);
}

// Makes foreign text printable as it stands: `render` turns the escaped bracket and backslash back
// into the plain characters. Text put into a markup line without this loses whatever happens to
// look like a known tag.
std::string Console::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Console::render(std::string_view markup, bool ansi) {
  std::string out;
  out.reserve(markup.size());
  // Tags opened and not yet closed, outermost first. It is filled only when `ansi` is set; without
  // it known tags are just dropped.
  std::vector<const Tag*> open;
  std::size_t i = 0;
  while (i < markup.size()) {
    const char c = markup[i];
    if (c == '\\' && i + 1 < markup.size() && (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
      out += markup[i + 1];
      i += 2;
      continue;
    }
    // For an unknown name only the bracket itself is copied and the scan goes on right behind it.
    // In "[x [red]" the first bracket is therefore printed and the red tag still takes effect.
    if (c == '[') {
      const auto end = markup.find(']', i + 1);
      if (end != std::string_view::npos) {
        std::string_view name = markup.substr(i + 1, end - i - 1);
        const bool closing = !name.empty() && name.front() == '/';
        if (closing) name.remove_prefix(1);
        if (const Tag* tag = find_tag(name)) {
          if (ansi) {
            if (closing) {
              // Reset, then re-apply what is still open.
              for (auto it = open.rbegin(); it != open.rend(); ++it) {
                if (*it == tag) {
                  // `std::next(it).base()` is the forward iterator to the very element the reverse
                  // iterator `it` points at. Searching from the back closes the innermost of equal
                  // tags.
                  open.erase(std::next(it).base());
                  break;
                }
              }
              out += "\x1b[0m";
              for (const Tag* t : open) out += t->ansi;
            } else {
              open.push_back(tag);
              out += tag->ansi;
            }
          }
          i = end + 1;
          continue;
        }
      }
      // Not a tag we know: printed as written.
    }
    out += c;
    ++i;
  }
  // A tag left open must not colour the lines printed afterwards.
  if (ansi && !open.empty()) out += "\x1b[0m";
  return out;
}

void throw_slot_stopped(const std::string& code, const std::string& message) {
  throw state::SlotStopped(code, message);
}

// --- clock, upload audio, teardown ----------------------------------------------

std::string clock_hms(double wall) {
  const std::time_t t = static_cast<std::time_t>(wall);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::int16_t pcm16_sample(float x) noexcept {
  // NaN passes through `std::clamp` unchanged, and casting it to an integer is undefined, so it
  // becomes silence first.
  if (std::isnan(x)) return 0;
  // 1.0 gives 32767 and -1.0 gives -32767; 0.5 gives 16383.5, cut to 16383. Only input below -1.0
  // can reach -32768.
  double v = static_cast<double>(x) * 32767.0;
  v = std::clamp(v, -32768.0, 32767.0);
  return static_cast<std::int16_t>(v);  // truncation toward zero
}

std::string to_pcm16(std::span<const float> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(pcm16_sample(samples[i]));
    // Low byte first whatever the host's byte order: -2 is 0xFFFE and is stored as FE FF.
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

float block_peak(std::span<const float> samples) noexcept {
  float peak = 0.0f;
  for (float s : samples) {
    const float a = std::fabs(s);
    if (a > peak) peak = a;  // NaN compares false
  }
  return peak;
}

void ChunkQueue::put(std::string chunk) {
  _items.push_back(std::move(chunk));
  _ready.set();
}

std::optional<std::string> ChunkQueue::try_get() {
  if (_items.empty()) return std::nullopt;
  std::string c = std::move(_items.front());
  _items.pop_front();
  return c;
}

// Takes the oldest chunk, or gives nothing once `timeout_s` has passed. A chunk already queued is
// returned even with a timeout of zero, since the deadline matters only while the queue is empty.
loop::Task<std::optional<std::string>> ChunkQueue::get(double timeout_s) {
  const double deadline = loop::monotonic() + timeout_s;
  while (_items.empty()) {
    // `try_get` leaves the event set, so it is cleared here, after the queue was seen empty;
    // otherwise the wait would return at once for a chunk long taken. The loop checks the queue
    // again after a wake-up and waits only for the time left.
    _ready.clear();
    const double left = deadline - loop::monotonic();
    if (left <= 0) co_return std::nullopt;
    const bool ok = co_await _ready.wait_for(left);
    // A chunk that arrived just as the wait timed out is still delivered.
    if (!ok && _items.empty()) co_return std::nullopt;
  }
  co_return try_get();
}

// Makes room by dropping the oldest chunks, so the new one is always queued. With bound 4, four
// queued and none held, one is dropped. With two held, three are dropped: one queued, two held and
// the new one make 4. If the held ones alone reach the bound, the queue is emptied first.
void put_bounded(ChunkQueue& queue, std::string item, std::size_t bound) {
  const std::size_t held = queue.held();
  if (queue.size() >= bound) (void)queue.try_get();
  while (held > 0 && !queue.empty() && queue.size() + held >= bound) (void)queue.try_get();
  queue.put(std::move(item));
}

void _drain(ChunkQueue& queue) {
  while (queue.try_get()) {
  }
}

// Wraps the wait in a task, so that it can stand in a task list beside others. The event is taken
// by reference and must outlive the task.
loop::Task<void> wait_event(loop::Event& event) { co_await event.wait(); }

loop::Task<bool> cancel_and_await(std::vector<loop::AnyTask>& tasks) {
  // Requests go out to the whole list before the first wait, so the tasks unwind side by side
  // rather than one after another.
  for (auto& t : tasks) {
    if (!t.done()) t.cancel();
  }
  bool self_cancelled = false;
  for (auto& t : tasks) {
    loop::Task<loop::Settled> ending = loop::settle(t);
    const loop::Settled end = co_await std::move(ending);
    if (end.cancelled) self_cancelled = true;
  }
  co_return self_cancelled;
}

loop::Task<bool> first_then_cancel(std::vector<loop::AnyTask>& tasks, const std::function<void()>& seen) {
  // The watch also sees a request that the first wait delivered in the turn
  // a task ended, and one that lands while the others unwind.
  loop::CancelWatch watch = co_await loop::watch_cancel();
  try {
    (void)co_await loop::wait_first(tasks);
  } catch (const loop::Cancelled&) {
    // Reported below, once the others have ended.
  }
  // Runs after the first wait ended, by a finished task or by cancellation, and before the
  // remaining tasks are asked to stop.
  if (seen) seen();
  const bool cancelled_while_waiting = co_await cancel_and_await(tasks);
  const bool cancelled = watch.take();
  co_return cancelled || cancelled_while_waiting;
}

// Calls `open`, and calls it again only if the sound server fell silent during the attempt and
// answered again before the deadline. First wait, attempts and retries share one deadline, so a
// retry gets just the time left.
void open_when_server_answers(const std::function<void()>& open, const std::atomic<bool>* stop) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(SERVER_ANSWER_WAIT_S));
  // Every wait of the open's own for the server (its look-ups, the stream's
  // open and start) ends by the one deadline, and with the stop.
  platform::AnswerBound bound(deadline, stop);
  std::string silent = audio::await_sound_server(SERVER_ANSWER_WAIT_S);
  for (;;) {
    if (platform::AnswerBound::stopped()) throw loop::Cancelled();
    // Taken anew before each attempt: a changed count afterwards tells a silence during this open
    // from an ordinary failure.
    const std::uint64_t silences = audio::sound_server_silences();
    try {
      open();
      return;
    } catch (const std::exception& e) {
      if (platform::AnswerBound::stopped()) throw loop::Cancelled();
      // The server fell silent during the open's own requests (its devices
      // were then missing from the look-ups): once it answers again within
      // the wait, the open is made anew.
      const bool fell_silent = audio::sound_server_silences() != silences;
      const double left = std::chrono::duration<double>(deadline - clock::now()).count();
      if (fell_silent && left > 0) {
        silent = audio::await_sound_server(left);
        if (platform::AnswerBound::stopped()) throw loop::Cancelled();
        if (silent.empty()) continue;
      }
      if (fell_silent && silent.empty()) silent = "yanit yok";
      // The server answered throughout, so the error is the open's own and passes on unchanged.
      if (silent.empty()) throw;
      // The look-ups name the server themselves.
      if (const auto* device = dynamic_cast<const audio::DeviceError*>(&e);
          device && audio::names_silent_server(*device)) {
        throw;
      }
      // The open's own error stays nested inside the one that names the unreachable server.
      std::throw_with_nested(audio::DeviceError(audio::sound_server_unreachable_text(silent)));
    }
  }
}

loop::Task<bool> stoppable_on_worker(std::string name, std::function<void()> body,
                                     std::shared_ptr<std::atomic<bool>> stop) {
  loop::CancelWatch watch = co_await loop::watch_cancel();
  loop::Task<void> work = loop::spawn(name, loop::to_thread(name, std::move(body)));
  std::vector<loop::AnyTask> waited{loop::AnyTask(work)};
  bool cancelled = false;
  try {
    (void)co_await loop::wait_first(waited);
  } catch (const loop::Cancelled&) {
    cancelled = true;
  }
  // A running thread can't be interrupted from here: `body` has to look at `stop` itself, and
  // until it returns the settle below keeps waiting. `stop` must not be null.
  if (cancelled) stop->store(true);
  loop::Task<loop::Settled> ending = loop::settle(loop::AnyTask(work));
  const loop::Settled end = co_await std::move(ending);
  cancelled = cancelled || end.cancelled || watch.take();
  if (cancelled) {
    try {
      work.result();
    } catch (...) {
      // Superseded by the cancellation.
    }
    co_return true;
  }
  // Without a cancellation, what `body` threw reaches the caller here.
  work.result();
  co_return false;
}

// Lets a teardown go on past a failing step: the error is logged, and only the earliest one is
// kept in `first` for the caller to use after the last step. Logging has its own guard, as an
// exception leaving this noexcept function would end the process.
void teardown_step(spdlog::logger& log, const char* what, const std::function<void()>& fn,
                   std::exception_ptr& first) noexcept {
  try {
    fn();
  } catch (...) {
    try {
      log.warn("{} failed: {}", what, describe_current_exception());
    } catch (...) {
    }
    if (!first) first = std::current_exception();
  }
}

loop::Task<bool> shielded_on_worker(std::string name, std::function<void()> body) {
  bool cancelled = false;
  try {
    loop::Task<void> work = loop::to_thread(name, std::move(body));
    co_await loop::shielded(name, std::move(work));
  } catch (const loop::Cancelled&) {
    cancelled = true;
  }
  co_return cancelled;
}

loop::Task<bool> close_off_loop(std::string name, std::function<void()> job) {
  // Shared, because the job may have to run from here after the worker's copy of `body` is gone.
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> body = [shared, ran] {
    // Set before the job starts, so a job that throws halfway counts as run and is not repeated;
    // its error is dropped below.
    ran->store(true);
    (*shared)();
  };
  bool cancelled = false;
  bool unstarted = false;
  try {
    cancelled = co_await shielded_on_worker(name, std::move(body));
  } catch (...) {
    unstarted = !ran->load();
  }
  // The worker never got to the job, so it runs on the calling thread, blocking it; an error from
  // this run does reach the caller.
  if (unstarted) (*shared)();
  co_return cancelled;
}

}  // namespace zorvik::modes
