#include "zorvik/modes/live_translator.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lo/lo.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "support/speak_mode_peer.h"
#include "support/threads.h"
#include "zorvik/app/paths.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/live.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/platform/log.h"
#include "zorvik/vrchat/osc.h"

namespace zorvik::modes {
namespace {

using ::zorvik::testing::peer;

using loop::Loop;
using loop::Task;

// --- fakes --------------------------------------------------------------------

struct Recorded {
  std::vector<std::string> events;  // "status:live:quota_guard", "turn:...", ...
  // Turns are kept whole here as well as flattened into `events`: the string form serves checks of
  // order and count, while latency, source and the interrupted flag can be read only from this
  // list.
  std::vector<SpeakReports::Turn> turns;
  std::vector<std::pair<std::string, std::string>> partials;
  std::vector<double> untils;
  std::atomic<int> levels{0};
};

// Writes calls of several kinds into one list, so a test can see that a turn went out before the
// target change that followed it. It holds a reference, so the Recorded has to outlive the mode
// that owns these reports.
class FakeReports final : public SpeakReports {
 public:
  explicit FakeReports(Recorded& r) : r_(r) {}
  // An empty detail leaves the trailing colon: status("live", "") becomes "status:live:", while a
  // quota pause becomes "status:live:quota_guard". Counts compare whole strings, so the two stay
  // apart. A missing end time is stored as 0.0, which keeps one entry in `untils` for each status.
  void status(const std::string& s, const std::string& d, std::optional<double> until) override {
    r_.events.push_back("status:" + s + ":" + d);
    r_.untils.push_back(until.value_or(0.0));
  }
  void quota(std::int64_t used, std::int64_t budget) override {
    r_.events.push_back("quota:" + std::to_string(used) + "/" + std::to_string(budget));
  }
  // The figures are dropped on purpose of the count: the send loop tests check how often usage is
  // reported, not its amounts.
  void usage(double, double, double, std::optional<double>) override { r_.events.push_back("usage"); }
  void level(double) override { ++r_.levels; }
  void turn(const Turn& t) override {
    r_.turns.push_back(t);
    // A part that is missing stays as an empty field, so a spoken command without a translation
    // reads "turn:speak japanese||en".
    r_.events.push_back("turn:" + t.heard + "|" + t.text + "|" + t.target.value_or(""));
  }
  void log(const std::string& level, const std::string& text) override {
    r_.events.push_back("log:" + level + ":" + text);
  }
  void target(const std::string& code) override { r_.events.push_back("target:" + code); }
  // Kept out of `events`, as live updates would otherwise come before the "partial_clear" that a
  // test expects as the very first event.
  void partial_update(const std::string& h, const std::string& t) override { r_.partials.emplace_back(h, t); }
  void partial_flush() override {}
  void partial_clear() override { r_.events.push_back("partial_clear"); }

 private:
  Recorded& r_;
};

// Models both ways a session can finish. `end()` plays the far side: it stores a reason and wakes
// whoever waits in `wait_closed()`. `close()` is the mode's own side: it marks the session closed
// and counts, but wakes nobody.
class FakeSession final : public SpeakSession {
 public:
  bool closed() const override { return closed_; }
  // The chunk is taken by value, so the coroutine frame owns the bytes while it is suspended. The
  // closed check comes first, so after a close the "not open" error wins even when `send_fails` is
  // set.
  Task<void> send_audio(std::string pcm16) override {
    if (closed_) throw std::runtime_error("Live oturumu acik degil");
    if (send_fails) throw std::runtime_error("gonderilemedi");
    sent.push_back(std::move(pcm16));
    // Compares for equality after the push, so the event is set once, at the exact count, and not
    // again for later chunks. With `notify_at` left at 0 it is not set, because the size is at
    // least 1 here.
    if (notify && sent.size() == notify_at) notify->set();
    co_return;
  }
  Task<void> wait_closed() override { co_await closed_ev.wait(); }
  std::exception_ptr error() const override { return error_; }
  std::optional<std::string> end_reason() const override { return end_reason_; }
  std::optional<std::string> next_handle() const override { return handle_; }
  Task<void> close() override {
    closed_ = true;
    // The counter is shared with the test because the session object is gone once the mode leaves
    // the session's scope; a count inside the session could no longer be read then.
    if (closes) ++*closes;
    co_return;
  }
  // The far side ends the session.
  void end(std::exception_ptr error = nullptr, std::optional<std::string> reason = std::nullopt) {
    error_ = error;
    end_reason_ = reason;
    closed_ = true;
    // Set last: a task woken by this event reads the error and the end reason straight away, so
    // they have to be in place before. A script may also end the session before the mode has begun
    // to wait.
    closed_ev.set();
  }

  std::vector<std::string> sent;
  loop::Event closed_ev;
  std::optional<std::string> handle_;
  std::shared_ptr<int> closes;
  bool send_fails = false;  // every send throws while the session is open
  // Set when the `notify_at`-th chunk has been sent.
  loop::Event* notify = nullptr;
  std::size_t notify_at = 0;

 private:
  bool closed_ = false;
  std::exception_ptr error_;
  std::optional<std::string> end_reason_;
};

// Hands out a null client, which works because the fake openers ignore the clients they are given.
// What matters is the count of `unauthorized()` calls, which one relay failure is expected to
// raise.
class FakeClients final : public gemini::LiveClients {
 public:
  loop::Task<gemini::LiveClientPtr> client() override { co_return nullptr; }
  void unauthorized() override { ++unauthorized_calls; }
  int unauthorized_calls = 0;
};

// A gate worked by hand: open passes the whole frame, closed gives an empty span, and the frame is
// counted either way. The flag and the counter are atomic so that a test may change them while
// another thread pushes frames.
class FakeGate final : public GatePort {
 public:
  std::span<const float> push(std::span<const float> frame) override {
    ++frames;
    return open ? frame : std::span<const float>();
  }
  bool is_open() const override { return open; }
  std::int64_t frames_in() const override { return frames; }
  // Fixed so that the gate's report line can be predicted: 0.37 prints as %37, and the 150 seconds
  // below print as 2.5 minutes (150 / 60).
  double duty() const override { return 0.37; }
  double seconds_sent() const override { return 150.0; }
  std::atomic<bool> open{false};
  std::atomic<std::int64_t> frames{0};
};

// Scripted session opener: each call takes the next step.
struct Opener {
  // Leaving both fields null means a session that simply opens. When `fail` is set it wins: no
  // session is built and the script does not run.
  struct Step {
    std::exception_ptr fail;                     // thrown instead of opening
    std::function<void(FakeSession&)> script;    // run when the session is open
  };
  std::deque<Step> steps;
  std::vector<SessionRequest> requests;
  // Points into a session that the mode owns, so it may be used only while that session is open.
  // Tests copy `sent` out before they end the session for this reason.
  FakeSession* current = nullptr;
  std::shared_ptr<int> closes = std::make_shared<int>(0);

  Task<std::unique_ptr<SpeakSession>> open(gemini::LiveClients&, SessionRequest req) {
    // Recorded before the step is looked at, so attempts that fail or park are counted in
    // `requests` too. Tests read the target, source and resume handle of each attempt from here.
    requests.push_back(req);
    if (steps.empty()) {
      // Nothing scripted: park until the test is done (cancelled).
      loop::Event never;
      co_await never.wait();
    }
    Step step = std::move(steps.front());
    // Removed before the possible throw below, so a failed attempt uses up its step and the next
    // attempt moves on to the following one.
    steps.pop_front();
    if (step.fail) std::rethrow_exception(step.fail);
    auto s = std::make_unique<FakeSession>();
    s->closes = closes;
    current = s.get();
    // Runs before the mode receives the session. A handle set here is there from the start, a
    // chunk queued here counts as arriving during the opening, and `end()` here gives a session
    // that is already over when handed out.
    if (step.script) step.script(*s);
    co_return std::unique_ptr<SpeakSession>(std::move(s));
  }
};

// The base for tests without devices. Members are destroyed in reverse order, so `mode` goes
// first, while the config, console, records and opener it works with still exist. The console and
// the opener hook capture `this`, so a fixture has to stay where it was built.
struct Fixture {
  config::Config cfg;
  std::vector<std::string> lines;
  std::shared_ptr<Console> console = std::make_shared<Console>([this](std::string_view l) { lines.emplace_back(l); });
  Recorded rec;
  Opener opener;
  std::unique_ptr<LiveTranslatorMode> mode;

  // The paid tier comes without a token budget of its own, so quota reports and the quota banner
  // row appear only in tests that set `tpm_budget`.
  Fixture() { cfg.gemini.tier = "paid"; }
  LiveTranslatorMode& build() {
    SpeakParts parts;
    parts.open_session = [this](gemini::LiveClients& c, SessionRequest r) { return opener.open(c, std::move(r)); };
    parts.usage_log = false;
    // The mode follows this same config object after it is built: a test that switches the chatbox
    // off in mid-turn sees the change take effect at the next fragment.
    mode = std::make_unique<LiveTranslatorMode>(cfg, console, std::move(parts));
    mode->set_reports(std::make_shared<FakeReports>(rec));
    return *mode;
  }
  // Looks for a part of a line in everything printed so far, so a negative check covers the whole
  // test up to that point and not just the last step.
  bool printed(const std::string& needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  int count(const std::string& event) const {
    int n = 0;
    // Whole-string comparison: counting "status:live:" does not pick up "status:live:quota_guard",
    // which begins the same way. The quota pause test relies on the difference.
    for (const auto& e : rec.events) n += e == event;
    return n;
  }
};

// 3200 bytes are 1600 samples of 16-bit audio, the same size that the mode makes of one microphone
// frame in the run tests. The fill character serves as a label that shows which chunk arrived.
std::string chunk(char fill) { return std::string(3200, fill); }

// --- the chunk queue ----------------------------------------------------------

TEST(ChunkQueue, BoundedDropsOldestAndDrainEmpties) {
  ChunkQueue q;
  for (int i = 0; i < 50; ++i) _put_bounded(q, std::to_string(i));
  // "0" to "49" fill the fifty places, so this put meets a full queue. It has to make room by
  // itself and leave the size at 50: newest audio is worth more than oldest, and the producer is
  // not held up.
  _put_bounded(q, "new");
  EXPECT_EQ(q.size(), 50u);
  EXPECT_EQ(*q.try_get(), "1");  // "0" went first
  _drain(q);
  EXPECT_TRUE(q.empty());
  _drain(q);  // on an empty queue: returns at once
}

// --- send loop (virtual time) -------------------------------------------------

TEST(SendLoop, SendsInOrderReportsAndSkipsEmptyTicks) {
  Fixture f;
  auto& mode = f.build();
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  FakeSession s;
  // The coroutine lambda takes its state as parameters and captures nothing. Parameters are kept
  // in the coroutine's frame, while captures live in the lambda object and vanish with it, which
  // would leave a suspended coroutine reading dead memory. The other tests follow the same
  // pattern.
  loop.run([](LiveTranslatorMode& m, ChunkQueue& q, FakeSession& s, Recorded& rec) -> Task<void> {
    auto t = loop::spawn("send", peer(m)._send_loop(s, q));
    q.put(chunk('a'));
    q.put(chunk('b'));
    co_await loop::sleep(5.0);  // five empty ticks: nothing sent, no report
    EXPECT_EQ(s.sent.size(), 2u);
    // Both chunks left within one report interval, so they share a single usage report, and the
    // silent ticks after them add none.
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "usage"), 1);
    q.put(chunk('c'));  // more than 2 s later: a second report
    co_await loop::sleep(0.1);
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "usage"), 2);
    s.end();
    co_await t;  // returns within a tick of the far side closing
  }(mode, q, s, f.rec));
  ASSERT_EQ(s.sent.size(), 3u);
  EXPECT_EQ(s.sent[0], chunk('a'));
  EXPECT_EQ(s.sent[2], chunk('c'));
  // The loop returned because the far side closed, not because of silence, so the mode must not
  // count itself as asleep.
  EXPECT_FALSE(peer(mode).idle());
}

TEST(SendLoop, IdleStopAfterSilenceWithGate) {
  Fixture f;
  auto& mode = f.build();
  auto gate = std::make_unique<FakeGate>();
  // Ownership moves to the mode on the next line; the raw pointer stays usable because the mode
  // keeps the gate until the fixture goes.
  FakeGate* g = gate.get();
  peer(mode).use_gate(std::move(gate));
  // Set beforehand so that the idle stop has something to clear. A speech event left over from
  // earlier would otherwise wake the mode again as soon as it had gone to sleep.
  peer(mode).set_speech_event();
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  FakeSession s;
  const double t0 = loop.time();
  double ended = 0;
  loop.run([](LiveTranslatorMode& m, ChunkQueue& q, FakeSession& s, FakeGate* g, double& ended) -> Task<void> {
    auto t = loop::spawn("send", peer(m)._send_loop(s, q));
    co_await loop::sleep(300.0);
    g->open = true;  // speech restarts the idle timer
    // Longer than one tick of about a second, so the loop is sure to look at the gate while it is
    // open.
    co_await loop::sleep(1.5);
    g->open = false;
    co_await t;
    ended = loop::monotonic();
  }(mode, q, s, g, ended));
  EXPECT_TRUE(peer(mode).idle());
  EXPECT_FALSE(peer(mode).speech_event_set());
  // Silence for 300 s, speech until 301.5 s, then ten full minutes of silence give an end near
  // 901.5 s. Without the restart the loop would have ended near 600 s. The spare seconds allow for
  // the tick at which the loop notices.
  EXPECT_GE(ended - t0, 900.0);
  EXPECT_LT(ended - t0, 903.0);
  EXPECT_TRUE(f.printed("[dim]  10 dk sessizlik: oturum kapatildi, konusunca geri acilir[/dim]"));
  EXPECT_EQ(f.count("status:idle:idle"), 1);
}

TEST(SendLoop, BudgetPauseSendsSilenceAndAnnouncesOnce) {
  Fixture f;
  f.cfg.gemini.tpm_budget = 1000;
  auto& mode = f.build();
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  FakeSession s;
  loop.run([](LiveTranslatorMode& m, ChunkQueue& q, FakeSession& s) -> Task<void> {
    // Usage of 2000 against a budget of 1000, noted before the send loop starts, so that even the
    // first chunk falls into the pause.
    peer(m).guard.note_usage(2000, loop::monotonic());
    auto t = loop::spawn("send", peer(m)._send_loop(s, q));
    for (int i = 0; i < 3; ++i) {
      q.put(chunk('x'));
      co_await loop::sleep(0.1);
    }
    co_await loop::sleep(70.0);  // the cooldown has passed
    q.put(chunk('y'));
    co_await loop::sleep(0.1);
    s.end();
    co_await t;
  }(mode, q, s));
  ASSERT_EQ(s.sent.size(), 4u);
  // A paused chunk is replaced by zeros of the same length instead of being skipped, so the
  // session keeps getting audio at its usual pace while no speech goes out. Three chunks fall into
  // the pause, but it is announced once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.sent[i], std::string(3200, '\0'));
  EXPECT_EQ(s.sent[3], chunk('y'));
  EXPECT_EQ(f.count("status:live:quota_guard"), 1);
  EXPECT_EQ(f.count("status:live:"), 1);  // the pause withdrawn
  EXPECT_TRUE(f.printed("[yellow]  kota korumasi: "));
  // `rfind` with position 0 tests for a prefix, which leaves the numbers after "quota:" open.
  EXPECT_EQ(f.rec.events.front().rfind("quota:", 0), 0u);  // budget set: quota reported
}

// --- turns and chatbox --------------------------------------------------------

TEST(Turns, FragmentsJoinPrintEmitAndMeasureLag) {
  Fixture f;
  auto& mode = f.build();
  Loop loop({.virtual_time = true});
  loop.run([](LiveTranslatorMode& m) -> Task<void> {
    // The space between words comes from the fragments themselves: " merhaba" and " [red]dunya "
    // are joined as they are, and only the ends of the whole are trimmed. Trimming each fragment
    // would glue the words together.
    peer(m)._on_heard(" merhaba");
    peer(m)._on_heard(" [red]dunya ");
    co_await loop::sleep(0.25);
    // The first audio after the heard text fixes the lag. Both heard fragments arrived at time 0
    // and virtual time moved by exactly 0.25, a value a double holds without rounding, so the
    // exact comparison further down holds.
    peer(m)._on_audio(std::string(480, '\x10'));
    peer(m)._on_translated("hello ");
    peer(m)._on_translated("world\n");
    peer(m)._on_turn_end();
  }(mode));
  ASSERT_EQ(f.rec.turns.size(), 1u);
  const auto& t = f.rec.turns[0];
  EXPECT_EQ(t.heard, "merhaba [red]dunya");
  EXPECT_EQ(t.text, "hello world");
  EXPECT_EQ(t.target, "en");
  EXPECT_EQ(t.source, "tr-TR");
  ASSERT_TRUE(t.latency);
  EXPECT_DOUBLE_EQ(*t.latency, 0.25);
  EXPECT_FALSE(t.interrupted);
  // The partial line is cleared before the turn goes out.
  EXPECT_EQ(f.rec.events.front(), "partial_clear");
  // Outside text is escaped inside the markup.
  EXPECT_TRUE(f.printed("  [dim]>[/dim] merhaba \\[red]dunya"));
  EXPECT_TRUE(f.printed("  [green]<[/green] hello world"));
  EXPECT_TRUE(f.printed("[bold]-> en[/bold]  [dim](ilk ses 0.25s)[/dim]"));
  EXPECT_EQ(f.lines.back(), "");
  // No chunk was sent in this test, so the streamed time on the meter comes from the turn handlers
  // alone.
  EXPECT_GT(peer(mode).meter.usage.streamed_s, 0.0);
}

// A blank turn is swallowed, yet its partial line is still cleared, hence two clears for one
// reported turn. The second turn has audio but no heard text, so there is nothing to measure a lag
// from; that it stays unset also shows that the blank turn left no start time behind.
TEST(Turns, WhitespaceOnlyAndTranslatedOnlyTurns) {
  Fixture f;
  auto& mode = f.build();
  Loop loop({.virtual_time = true});
  loop.run([](LiveTranslatorMode& m) -> Task<void> {
    peer(m)._on_heard("  \n");
    peer(m)._on_turn_end();  // prints nothing, emits nothing
    peer(m)._on_translated("only text");
    peer(m)._on_audio(std::string(480, '\x10'));
    peer(m)._on_turn_end();
    co_return;
  }(mode));
  ASSERT_EQ(f.rec.turns.size(), 1u);
  EXPECT_FALSE(f.rec.turns[0].latency);
  EXPECT_EQ(f.count("partial_clear"), 2);
  EXPECT_TRUE(f.printed("[bold]-> en[/bold]"));
  EXPECT_FALSE(f.printed("ilk ses"));
}

TEST(Turns, InstalledBuildPrintsOnlyTheHeaderAndAnEmptyLine) {
  // Tries the forced setting and the unset one. A developer build prints four lines, header, heard
  // text, translation and an empty line; an installed one leaves out the two text lines, so what
  // was spoken does not reach its console.
  for (std::optional<bool> frozen : {std::optional<bool>(true), std::optional<bool>()}) {
    Fixture f;
    SpeakParts parts;
    parts.usage_log = false;
    parts.frozen = frozen;
    LiveTranslatorMode mode(f.cfg, f.console, std::move(parts));
    mode.set_reports(std::make_shared<FakeReports>(f.rec));
    // No loop is running here: the turn handlers are plain calls and also work outside a
    // coroutine.
    peer(mode)._on_heard("merhaba");
    peer(mode)._on_translated("hello");
    peer(mode)._on_turn_end();
    // Unset follows the kind of build this is.
    const bool installed = frozen.value_or(app::is_frozen());
    SCOPED_TRACE(installed);
    EXPECT_EQ(f.lines.size(), installed ? 2u : 4u);
    EXPECT_NE(f.lines.front().find("[bold]-> en[/bold]"), std::string::npos);
    EXPECT_EQ(f.lines.back(), "");
    EXPECT_EQ(f.printed("merhaba"), !installed);
    ASSERT_EQ(f.rec.turns.size(), 1u);  // the panel gets the texts in both builds
    EXPECT_EQ(f.rec.turns[0].heard, "merhaba");
    EXPECT_EQ(f.rec.turns[0].text, "hello");
  }
}

TEST(Turns, StaleTurnEndsAfterThreeSeconds) {
  Fixture f;
  auto& mode = f.build();
  Loop loop({.virtual_time = true});
  loop.run([](LiveTranslatorMode& m, Recorded& rec) -> Task<void> {
    peer(m)._on_heard("hello");
    // Just short of the limit, where the flush has to leave the turn open. The next 0.1 s reaches
    // 3.0 s, and the turn then goes out although no turn end came.
    co_await loop::sleep(2.9);
    peer(m)._flush_stale();
    EXPECT_TRUE(rec.turns.empty());
    co_await loop::sleep(0.1);
    peer(m)._flush_stale();
    EXPECT_EQ(rec.turns.size(), 1u);
  }(mode, f.rec));
}

TEST(Turns, SpokenSwitchCommandRequestsOnce) {
  Fixture f;
  auto& mode = f.build();
  Loop loop({.virtual_time = true});
  loop.run([](LiveTranslatorMode& m) -> Task<void> {
    // The command is looked for in the text joined so far, not in single fragments: "please speak
    // " has no language yet, and "japanese" alone has no verb.
    peer(m)._on_heard("please speak ");
    EXPECT_FALSE(peer(m).switch_to());
    peer(m)._on_heard("japanese");  // the command split over two fragments
    EXPECT_EQ(peer(m).switch_to(), "ja");
    // A switch needs a session that does not resume the old one, so `fresh` is raised together
    // with the new target.
    EXPECT_TRUE(peer(m).fresh());
    peer(m)._on_heard(" speak german");  // a switch is pending: ignored
    EXPECT_EQ(peer(m).switch_to(), "ja");
    co_return;
  }(mode));

  // With automatic switching off, the same words are plain speech. A second fixture is used so
  // that the pending switch of the first cannot affect the result.
  Fixture off;
  off.cfg.translator.auto_target_switch = false;
  auto& m2 = off.build();
  loop.run([](LiveTranslatorMode& m) -> Task<void> {
    peer(m)._on_heard("speak japanese");
    EXPECT_FALSE(peer(m).switch_to());
    co_return;
  }(m2));
}

TEST(Turns, ChatboxGetsWholeStrippedTranslation) {
  // A null port lets the system choose a free one, so tests that run at the same time do not
  // collide. The sender below is pointed at whatever was chosen.
  lo_server server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
  std::vector<std::string> texts;
  lo_server_add_method(
      server, "/chatbox/input", nullptr,
      [](const char*, const char*, lo_arg** argv, int, lo_message, void* self) {
        static_cast<std::vector<std::string>*>(self)->push_back(&argv[0]->s);
        return 0;
      },
      &texts);
  Fixture f;
  auto& mode = f.build();
  // A minimum interval of zero stops the sender from holding back updates that follow each other
  // closely; both fragments have to arrive as separate messages.
  vrchat::VrchatOsc osc("127.0.0.1", lo_server_get_port(server), {.min_interval = 0.0, .clock = nullptr});
  osc.enter();
  peer(mode).use_osc(&osc);
  // Waits up to two seconds of real time for one message. It is called after each fragment, so
  // each text is received before the next one is sent.
  auto recv_one = [&] { lo_server_recv_noblock(server, 2000); };
  Loop loop({.virtual_time = true});
  loop.run([](LiveTranslatorMode& m, config::Config& cfg, decltype(recv_one)& recv) -> Task<void> {
    peer(m)._on_translated(" Hello");
    recv();
    peer(m)._on_translated(" world \n");
    recv();
    cfg.vrchat.chatbox = false;  // switched off: the turn still goes to panel and console
    peer(m)._on_translated("!");
    peer(m)._on_turn_end();
    co_return;
  }(mode, f.cfg, recv_one));
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello", "Hello world"}));
  // A result of 0 means that nothing arrived within 100 ms: the "!" fragment stayed off the
  // chatbox, although its turn was still reported.
  EXPECT_EQ(lo_server_recv_noblock(server, 100), 0);
  EXPECT_EQ(f.rec.turns.size(), 1u);
  // Taken back before the sender closes. `osc` is declared after the fixture and is destroyed
  // first, so the mode would otherwise be left with a pointer to an object that is gone.
  peer(mode).use_osc(nullptr);
  osc.exit();
  lo_server_free(server);
}

// --- one session --------------------------------------------------------------

// Audio that waited while no session was open is stale once one opens: it
// is dropped, and only what comes after the opening is sent.
TEST(OneSession, AudioWaitingWhenTheSessionOpensIsDropped) {
  Fixture f;
  auto& mode = f.build();
  ChunkQueue q;
  q.put(chunk('o'));
  q.put(chunk('p'));
  // Queues 'n' from inside the opener. That 'n' is sent while 'o' and 'p' are not shows that the
  // queue is emptied before the opening starts; emptying it afterwards would lose speech that
  // began during the opening.
  f.opener.steps.push_back({nullptr, [&q](FakeSession&) { q.put(chunk('n')); }});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  std::vector<std::string> sent;
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q, Opener& o,
              std::vector<std::string>& sent) -> Task<void> {
    auto t = loop::spawn("one", peer(m)._one_session(c, q));
    co_await loop::sleep(10.0);
    // Copied while the session is still open, because it is destroyed before `t` finishes.
    sent = o.current->sent;
    o.current->end();
    co_await t;
  }(mode, clients, q, f.opener, sent));
  EXPECT_EQ(sent, std::vector<std::string>{chunk('n')});
  EXPECT_TRUE(q.empty());
}

TEST(OneSession, RenewalResumesWithNewestHandle) {
  Fixture f;
  auto& mode = f.build();
  f.opener.steps.push_back({nullptr, [](FakeSession& s) { s.handle_ = "h1"; }});
  f.opener.steps.push_back({nullptr, nullptr});
  f.opener.steps.push_back({nullptr, nullptr});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q, Opener& o) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      auto t = loop::spawn("one", peer(m)._one_session(c, q));
      // Long enough that the end that follows counts as a normal renewal. A session that ends
      // right after opening is taken as a failure and brings a back-off, which the last check of
      // this test rules out.
      co_await loop::sleep(10.0);
      o.current->end();
      co_await t;
    }
  }(mode, clients, q, f.opener));
  ASSERT_EQ(f.opener.requests.size(), 3u);
  EXPECT_FALSE(f.opener.requests[0].resume_handle);
  // The second session gives no handle of its own. The mode keeps "h1" and offers it again for the
  // third, as forgetting it would lose the conversation on the next renewal.
  EXPECT_EQ(f.opener.requests[1].resume_handle, "h1");
  EXPECT_EQ(f.opener.requests[2].resume_handle, "h1");  // none sent: the previous one
  EXPECT_EQ(f.count("status:connecting:"), 3);
  EXPECT_EQ(f.count("status:live:"), 3);
  EXPECT_EQ(f.count("status:reconnecting:retry: oturum hemen kapandi"), 0);
}

// Follows a target change made from the panel while a turn is half done. The old session has to be
// left and the open turn finished under the old language before the new target is announced;
// otherwise an English text would be filed as Japanese.
TEST(OneSession, PanelSwitchMidTurnEndsSessionAndAnnounces) {
  Fixture f;
  auto& mode = f.build();
  f.opener.steps.push_back({nullptr, [](FakeSession& s) { s.handle_ = "h1"; }});
  f.opener.steps.push_back({nullptr, nullptr});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q, Opener& o) -> Task<void> {
    auto t = loop::spawn("one", peer(m)._one_session(c, q));
    co_await loop::sleep(8.0);
    peer(m)._on_heard("merhaba");
    peer(m)._on_translated("hello");
    EXPECT_EQ(m.request_target("en"), true);  // same target: nothing happens
    co_await loop::sleep(0.5);
    EXPECT_FALSE(t.done());
    m.request_target("ja");
    co_await t;
    EXPECT_EQ(*o.closes, 1);  // the session scope was left
    auto t2 = loop::spawn("two", peer(m)._one_session(c, q));
    co_await loop::sleep(0.5);
    // The second session is opened just to record its request, so it is cancelled instead of being
    // played to an end. Awaiting a cancelled task throws, and that throw is the expected result
    // here.
    t2.cancel();
    try {
      co_await t2;
    } catch (const loop::Cancelled&) {
    }
  }(mode, clients, q, f.opener));
  EXPECT_EQ(peer(mode).target, "ja");
  ASSERT_EQ(f.opener.requests.size(), 2u);
  EXPECT_EQ(f.opener.requests[1].target_language, "ja");
  EXPECT_FALSE(f.opener.requests[1].resume_handle);  // a switch drops the handle
  // The unfinished turn goes out with the old target before the announcement.
  const auto turn = std::find(f.rec.events.begin(), f.rec.events.end(), "turn:merhaba|hello|en");
  const auto tgt = std::find(f.rec.events.begin(), f.rec.events.end(), "target:ja");
  ASSERT_NE(turn, f.rec.events.end());
  ASSERT_NE(tgt, f.rec.events.end());
  // Iterators into one vector compare by position, so this checks that the turn was reported
  // before the target.
  EXPECT_LT(turn, tgt);
  EXPECT_TRUE(f.printed("[cyan]  hedef dil: Japanese[/cyan]"));
}

TEST(OneSession, SpokenSwitchEndsSession) {
  Fixture f;
  auto& mode = f.build();
  f.opener.steps.push_back({nullptr, nullptr});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q) -> Task<void> {
    auto t = loop::spawn("one", peer(m)._one_session(c, q));
    co_await loop::sleep(6.0);
    peer(m)._on_heard("speak japanese");
    co_await t;
  }(mode, clients, q));
  EXPECT_EQ(peer(mode).target, "ja");
  EXPECT_EQ(f.count("target:ja"), 1);
  // The spoken command is reported as a normal turn too, with an empty translation and the old
  // target "en", as the switch takes effect only after it.
  EXPECT_EQ(f.count("turn:speak japanese||en"), 1);
}

// One row of the relay table. Either `status` or `stop` is filled: a status means that
// `_one_session` returns after its back-off and may be called again, a stop means that it throws
// SlotStopped.
struct FailureCase {
  int code;
  std::string status;        // expected status event, or "" for a stop
  std::string stop;          // expected stop text, or ""
  double wait;               // expected back-off
  int unauthorized = 0;
};

// The first session runs normally and leaves "h1", and the second attempt fails with the code
// under test. Upstream trouble waits 5 s, a refused login is reported to the clients and may be
// retried at once, and the other two codes end the slot without waiting.
TEST(OneSession, RelayFailuresBackOffOrStop) {
  const FailureCase cases[] = {
      {gemini::RELAY_UPSTREAM, "status:reconnecting:upstream", "", 5.0},
      {gemini::RELAY_UNAUTHORIZED, "status:connecting:", "", 0.0, 1},
      {gemini::RELAY_OUT_OF_MINUTES, "", "out_of_minutes", 0.0},
      {gemini::RELAY_FORBIDDEN, "", "relay_forbidden", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Fixture f;
    auto& mode = f.build();
    f.opener.steps.push_back({nullptr, [](FakeSession& s) { s.handle_ = "h1"; }});
    f.opener.steps.push_back({std::make_exception_ptr(gemini::RelayClosed(c.code, "x")), nullptr});
    FakeClients clients;
    Loop loop({.virtual_time = true});
    ChunkQueue q;
    std::string stopped;
    double waited = -1;
    loop.run([](LiveTranslatorMode& m, FakeClients& cl, ChunkQueue& q, Opener& o, std::string& stopped,
                double& waited) -> Task<void> {
      auto t = loop::spawn("one", peer(m)._one_session(cl, q));
      co_await loop::sleep(40.0);
      o.current->end();
      co_await t;
      // Taken after the first session is over, so `waited` holds the failed attempt alone and not
      // the 40 s before it.
      const double t0 = loop::monotonic();
      try {
        co_await peer(m)._one_session(cl, q);
      } catch (const state::SlotStopped& e) {
        stopped = e.code;
      }
      waited = loop::monotonic() - t0;
    }(mode, clients, q, f.opener, stopped, waited));
    EXPECT_EQ(peer(mode).handle(), "h1");  // a failure never drops the handle
    if (c.stop.empty()) {
      // "status:connecting:" is expected three times in the unauthorized case: once for each of
      // the two attempts, and once more as the status of the failure itself.
      EXPECT_EQ(f.count(c.status), c.status == "status:connecting:" ? 3 : 1);
      EXPECT_NEAR(waited, c.wait, 0.01);
      EXPECT_TRUE(stopped.empty());
    } else {
      EXPECT_EQ(stopped, c.stop);
      EXPECT_TRUE(f.printed("[red]  session stopped: " + c.stop + "[/red]"));
      EXPECT_NEAR(waited, 0.0, 0.01);
    }
    EXPECT_EQ(clients.unauthorized_calls, c.unauthorized);
  }
}

TEST(OneSession, ImmediateCloseCountsAsFailure) {
  Fixture f;
  auto& mode = f.build();
  // Ends the session inside the script, without an error, so the mode gets one that is already
  // closed. A clean close this early still has to count as a failure, or the caller would reopen
  // in a tight circle.
  f.opener.steps.push_back({nullptr, [](FakeSession& s) { s.end(); }});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  double waited = 0;
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q, double& waited) -> Task<void> {
    const double t0 = loop::monotonic();
    co_await peer(m)._one_session(c, q);
    waited = loop::monotonic() - t0;
  }(mode, clients, q, waited));
  EXPECT_EQ(f.count("status:reconnecting:retry: oturum hemen kapandi"), 1);
  EXPECT_GE(waited, 1.0);  // the guard's first back-off
}

// The send loop failing on a session that is still open ends the session
// without a failure: no back-off, no reconnecting status, the handle kept
// up to date.
TEST(OneSession, SendLoopFailureOnAnOpenSessionIsNoFailure) {
  Fixture f;
  auto& mode = f.build();
  f.opener.steps.push_back({nullptr, [](FakeSession& s) { s.handle_ = "h2"; }});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  double ended_after = -1;
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q, Opener& o, double& ended_after) -> Task<void> {
    auto t = loop::spawn("one", peer(m)._one_session(c, q));
    co_await loop::sleep(10.0);
    EXPECT_FALSE(o.current->closed());
    o.current->send_fails = true;
    // The failure shows only when something is sent, so a chunk is needed to trigger it. The clock
    // is read afterwards to time the ending alone.
    q.put(chunk('s'));
    const double t0 = loop::monotonic();
    co_await t;
    ended_after = loop::monotonic() - t0;
  }(mode, clients, q, f.opener, ended_after));
  EXPECT_EQ(*f.opener.closes, 1);
  EXPECT_LT(ended_after, 1.0);  // the guard's first back-off is longer
  EXPECT_EQ(peer(mode).handle(), "h2");
  for (const auto& e : f.rec.events) EXPECT_EQ(e.rfind("status:reconnecting", 0), std::string::npos) << e;
}

// The relay may end a session for silence by itself, with the reason "idle" and no error. The
// outcome has to match the send loop's own idle stop: asleep, speech event cleared, and one idle
// status.
TEST(OneSession, RelayIdleEndSleepsWithGate) {
  Fixture f;
  auto& mode = f.build();
  peer(mode).use_gate(std::make_unique<FakeGate>());
  peer(mode).set_speech_event();
  f.opener.steps.push_back({nullptr, nullptr});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q, Opener& o) -> Task<void> {
    auto t = loop::spawn("one", peer(m)._one_session(c, q));
    co_await loop::sleep(20.0);
    o.current->end(nullptr, "idle");
    co_await t;
  }(mode, clients, q, f.opener));
  EXPECT_TRUE(peer(mode).idle());
  EXPECT_FALSE(peer(mode).speech_event_set());
  EXPECT_EQ(f.count("status:idle:idle"), 1);
}

TEST(OneSession, WakingSessionKeepsQueuedSpeech) {
  Fixture f;
  auto& mode = f.build();
  f.opener.steps.push_back({nullptr, nullptr});
  f.opener.steps.push_back({nullptr, nullptr});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  std::vector<std::size_t> sent;
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q, Opener& o,
              std::vector<std::size_t>& sent) -> Task<void> {
    // The same two chunks are queued for an ordinary opening and for a waking one. The ordinary
    // one drops them as stale and sends 0; the waking one sends 2, as they hold the words that
    // woke the mode. The first pass leaves the queue empty, so the second count is its own.
    for (bool waking : {false, true}) {
      q.put(chunk('p'));
      q.put(chunk('q'));
      auto t = loop::spawn("one", peer(m)._one_session(c, q, waking));
      co_await loop::sleep(6.0);
      sent.push_back(o.current->sent.size());
      o.current->end();
      co_await t;
    }
  }(mode, clients, q, f.opener, sent));
  EXPECT_EQ(sent, (std::vector<std::size_t>{0, 2}));
}

TEST(OneSession, SwitchWhileNoSessionAppliesAtNextOpen) {
  Fixture f;
  auto& mode = f.build();
  f.opener.steps.push_back({nullptr, nullptr});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  // Asked before any session exists and outside a running loop. The request is kept, the first
  // opening uses "de" directly, and the change is still announced, once.
  mode.request_target("de");
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q) -> Task<void> {
    auto t = loop::spawn("one", peer(m)._one_session(c, q));
    co_await loop::sleep(1.0);
    t.cancel();
    try {
      co_await t;
    } catch (const loop::Cancelled&) {
    }
  }(mode, clients, q));
  ASSERT_EQ(f.opener.requests.size(), 1u);
  EXPECT_EQ(f.opener.requests[0].target_language, "de");
  EXPECT_EQ(f.count("target:de"), 1);
}

TEST(OneSession, BackToTheCurrentTargetWithdrawsAPendingSwitch) {
  Fixture f;
  auto& mode = f.build();
  f.opener.steps.push_back({nullptr, nullptr});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  // Asked while no session is open (asleep): ja, then back to en.
  mode.request_target("ja");
  mode.request_target("en");
  // Asking for the language already in use clears the pending one. If it were just ignored as
  // unchanged, the earlier "ja" would still take effect at the next opening.
  EXPECT_FALSE(peer(mode).switch_to());
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q, Opener& o) -> Task<void> {
    auto t = loop::spawn("one", peer(m)._one_session(c, q));
    co_await loop::sleep(6.0);
    o.current->end();
    co_await t;
  }(mode, clients, q, f.opener));
  EXPECT_EQ(peer(mode).target, "en");
  ASSERT_EQ(f.opener.requests.size(), 1u);
  EXPECT_EQ(f.opener.requests[0].target_language, "en");
  EXPECT_EQ(f.count("target:ja"), 0);
  EXPECT_FALSE(f.printed("hedef dil"));
}

}  // namespace
}  // namespace zorvik::modes

// --- run with fake devices ------------------------------------------------------

namespace zorvik::modes {
namespace {

using ::zorvik::testing::peer;

// Puts device events from several threads into one order. Stops run on worker threads while a test
// adds its own "released" mark from the loop, hence the mutex; tests read `order` directly once
// the run has ended.
struct DeviceLog {
  std::mutex m;
  std::vector<std::string> order;
  void add(const std::string& s) {
    std::lock_guard l(m);
    order.push_back(s);
  }
};

// Its frames come only once they are handed over (a session is open):
// the run drops what waits in the queue when a session starts, so frames
// read earlier would be lost or not depending on which thread ran first.
class FakeMic final : public MicPort {
 public:
  FakeMic(DeviceLog& log, int frames) : log_(log), left_(frames) {}
  // A stop that was already made returns early, so after a normal ending the destructor adds no
  // second "mic.stop" and does not repeat the failure.
  ~FakeMic() override { stop(); }
  bool read(std::span<float> out) override {
    std::unique_lock l(m_);
    if (left_ > 0) {
      // Waits for the hand-over or for a stop, so that a run that ends before a session opened can
      // still get its capture thread back.
      cv_.wait(l, [&] { return handed_over_ || stopped_; });
      if (stopped_) return false;
      --left_;
      // A constant 0.25 instead of silence, so the level meter has something to report.
      std::fill(out.begin(), out.end(), 0.25f);
      return true;
    }
    // A false from here on its own means that the capture broke off. Otherwise the read blocks
    // until `stop()`, as a device with nothing more to say would, and false then means a requested
    // end.
    if (end_without_stop_) return false;
    cv_.wait(l, [&] { return stopped_; });
    return false;
  }
  // Ends the stream, then (when `stop_throws_`) fails like a device whose
  // close went wrong; a second stop finds it stopped.
  void stop() override {
    {
      std::lock_guard l(m_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    log_.add("mic.stop");
    // Thrown last, after the flag is set and the reader woken, so the capture thread can finish
    // and be joined even when the stop fails.
    if (stop_throws_) throw std::runtime_error("mic stop failed");
  }
  void hand_over() {
    {
      std::lock_guard l(m_);
      handed_over_ = true;
    }
    cv_.notify_all();
  }
  std::string description() const override { return "Fake Mic"; }
  // The brackets look like console markup. The printed line has to escape them, while the report
  // to the panel has to carry them unchanged.
  std::optional<std::string> warning() const override { return "mic fell back [x]"; }
  bool end_without_stop_ = false;
  bool stop_throws_ = false;

 private:
  DeviceLog& log_;
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
  bool handed_over_ = false;
  bool stopped_ = false;
};

// Its hooks run on whichever thread stops or destroys it, which is how tests find out where that
// happened. In `stop()` the hook comes before the log entry and the throw after it, so a failing
// stop is still seen in the order.
class FakeSpeaker final : public SpeakerPort {
 public:
  FakeSpeaker(DeviceLog& log, bool stop_throws, std::function<void()> on_stop = {})
      : log_(log), stop_throws_(stop_throws), on_stop_(std::move(on_stop)) {}
  ~FakeSpeaker() override {
    if (on_close) on_close();
  }
  std::function<void()> on_close;
  void write_pcm16(std::string_view pcm) override { bytes += pcm.size(); }
  bool set_monitor_volume(double) override { return true; }
  void stop() override {
    if (on_stop_) on_stop_();
    log_.add("speaker.stop");
    if (stop_throws_) throw std::runtime_error("speaker stop failed");
  }
  std::string description() const override { return "Fake Cable"; }
  std::optional<std::string> monitor_description() const override { return std::nullopt; }
  std::vector<std::string> warnings() const override { return {}; }
  std::size_t bytes = 0;

 private:
  DeviceLog& log_;
  bool stop_throws_;
  std::function<void()> on_stop_;
};

// Adds devices, a usage file and failure switches for whole runs. `mode` belongs to the base and
// is destroyed after the fields here, so a run has to be over, with its devices let go, before the
// fixture ends.
struct RunFixture : Fixture {
  DeviceLog devices;
  // The process id keeps test processes that run side by side out of each other's file. Tests in
  // one process share the name, so the constructor removes what the previous one left.
  std::string usage_file = ::testing::TempDir() + "speak_usage_" + std::to_string(::getpid()) + ".jsonl";
  FakeMic* mic = nullptr;
  int mic_frames = 5;
  bool mic_ends = false;
  bool speaker_fails = false;
  bool osc_fails = false;
  bool mic_stop_throws = false;
  bool speaker_stop_throws = false;
  std::function<void()> speaker_on_stop;  // runs in the speaker's stop, before it is logged
  std::function<void()> speaker_on_open;  // runs in the speaker's open, before it is built
  std::function<void()> speaker_on_close;  // runs as the speaker goes
  std::vector<int> sent_per_session;
  std::function<std::exception_ptr()> fail_second;
  int opened = 0;
  FakeSession* live = nullptr;
  // Set when a session has been sent `sent_wanted` chunks.
  std::size_t sent_wanted = 0;
  loop::Event sent_enough;

  RunFixture() {
    std::remove(usage_file.c_str());
    // Without the gate every frame goes through, so five frames give five chunks and no voice
    // model is needed.
    cfg.translator.speech_gate = false;
  }
  // The hooks read the switches when a device or session is opened, so these may be set any time
  // before the run starts. `usage_file` is the exception: it is copied here and has to be final
  // before this call.
  LiveTranslatorMode& build_run() {
    SpeakParts parts;
    parts.usage_path = usage_file;
    parts.open_mic = [this](const config::Config&) -> std::unique_ptr<MicPort> {
      auto m = std::make_unique<FakeMic>(devices, mic_frames);
      m->end_without_stop_ = mic_ends;
      m->stop_throws_ = mic_stop_throws;
      mic = m.get();
      return m;
    };
    parts.open_speaker = [this](const config::Config&) -> std::unique_ptr<SpeakerPort> {
      if (speaker_on_open) speaker_on_open();
      if (speaker_fails) throw std::runtime_error("no such output");
      auto speaker = std::make_unique<FakeSpeaker>(devices, speaker_stop_throws, speaker_on_stop);
      speaker->on_close = speaker_on_close;
      return speaker;
    };
    parts.open_osc = [this](const config::Config&) {
      if (osc_fails) throw std::runtime_error("no osc port");
      return std::make_unique<vrchat::VrchatOsc>("127.0.0.1", 9, vrchat::OscOptions{.enabled = false, .clock = nullptr});
    };
    parts.open_session = [this](gemini::LiveClients&, SessionRequest r) -> Task<std::unique_ptr<SpeakSession>> {
      ++opened;
      // Counts attempts from 1, so the first session works and the second fails, which places a
      // failure in the middle of a run that is already streaming.
      if (opened == 2 && fail_second) std::rethrow_exception(fail_second());
      r.callbacks.on_audio(std::string(4800, '\x20'));  // model speech: the run has something to log
      auto s = std::make_unique<FakeSession>();
      s->notify = &sent_enough;
      s->notify_at = sent_wanted;
      live = s.get();
      // The queue was emptied before this open: from now on no frame is lost.
      if (mic) mic->hand_over();
      co_return std::unique_ptr<SpeakSession>(std::move(s));
    };
    mode = std::make_unique<LiveTranslatorMode>(cfg, console, std::move(parts));
    mode->set_reports(std::make_shared<FakeReports>(rec));
    mode->set_clients(std::make_shared<FakeClients>());
    return *mode;
  }
  std::string usage_text() const {
    std::ifstream in(usage_file);
    // A file that does not exist reads as an empty string, which is how a test checks that no
    // usage was written.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(Run, StreamsThenClosesEverythingInReverseOnCancel) {
  RunFixture f;
  f.sent_wanted = 5;
  auto& mode = f.build_run();
  // Real time, because the frames come from a capture thread that a virtual clock would not wait
  // for.
  Loop loop;
  loop.run([](LiveTranslatorMode& m, RunFixture& f) -> Task<void> {
    auto t = loop::spawn("zorvik-speak", m.run());
    // Waits for the five chunks; the bound only guards against a hang.
    const bool five = co_await f.sent_enough.wait_for(60.0);
    EXPECT_TRUE(five) << "the session did not get the five chunks";
    if (five) {
      // Five frames of 1600 samples become five chunks of 3200 bytes. The check sits behind
      // `five`, since `live` may still be null when the wait ran out.
      EXPECT_EQ(f.live->sent.size(), 5u);
      EXPECT_EQ(f.live->sent[0].size(), 3200u);
    }
    t.cancel();
    co_await t;  // a cancelled run returns normally
  }(mode, f));
  // The microphone is opened before the speaker, so it is stopped after it.
  EXPECT_EQ(f.devices.order, (std::vector<std::string>{"speaker.stop", "mic.stop"}));
  EXPECT_TRUE(f.printed("Murvane - Translate"));
  EXPECT_TRUE(f.printed("[yellow]  aygit uyarisi  mic fell back \\[x][/yellow]"));
  EXPECT_EQ(f.count("log:warning:mic fell back [x]"), 1);
  EXPECT_GT(f.rec.levels.load(), 0);
  EXPECT_NE(f.usage_text().find("\"slot\""), std::string::npos);
}

// The devices are stopped off the loop: while the speaker's stop hangs (as
// on a sound server that no longer answers) the loop turns on, and a
// second stop request in the meantime neither cuts the ending short nor
// ends the run before the microphone is stopped too.
TEST(Run, DeviceStopsRunOffTheLoopToTheirEndThroughASecondCancel) {
  RunFixture f;
  f.sent_wanted = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool in_stop = false;
  bool released = false;
  std::thread::id stop_thread;
  f.speaker_on_stop = [&] {
    std::unique_lock l(mu);
    stop_thread = std::this_thread::get_id();
    in_stop = true;
    cv.notify_all();
    // Only the loop lets it go; the bound guards against a stop on the loop.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return released; });
  };
  auto& mode = f.build_run();
  Loop loop;
  std::vector<std::string> seen;
  loop.run([](LiveTranslatorMode& m, RunFixture& f, std::mutex& mu, std::condition_variable& cv, bool& in_stop,
              bool& released, std::vector<std::string>& seen) -> Task<void> {
    auto t = loop::spawn("zorvik-speak", m.run());
    const bool sent = co_await f.sent_enough.wait_for(60.0);  // the bound only guards against a hang
    EXPECT_TRUE(sent);
    t.cancel();
    bool stopping = false;
    // At most 2000 polls of 5 ms, about ten seconds, which stays below the 20 s after which the
    // hook lets go by itself. The lock is taken after the sleep and released within each pass, so
    // it is not held while the coroutine is suspended.
    for (int i = 0; i < 2000 && !stopping; ++i) {
      co_await loop::sleep(0.005);
      std::lock_guard l(mu);
      stopping = in_stop;
    }
    EXPECT_TRUE(stopping) << "the speaker's stop never began";
    // The loop turns while the stop waits: a timer fires, a second stop
    // request is taken.
    co_await loop::sleep(0.05);
    seen.push_back("loop turned");
    t.cancel();
    co_await loop::sleep(0.05);
    EXPECT_FALSE(t.done());
    {
      std::lock_guard l(mu);
      released = true;
      // Logged under the lock, before the hook can wake and return, so "released" is certain to
      // stand ahead of "speaker.stop".
      f.devices.add("released");
    }
    cv.notify_all();
    co_await t;  // a cancelled run returns normally
    seen.push_back("run ended");
  }(mode, f, mu, cv, in_stop, released, seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"loop turned", "run ended"}));
  EXPECT_EQ(f.devices.order, (std::vector<std::string>{"released", "speaker.stop", "mic.stop"}));
  EXPECT_NE(stop_thread, std::this_thread::get_id());
  // No thread with the capture name is left, so the run joined it before it returned.
  EXPECT_EQ(zorvik::testing::threads_named("zorvik-capture"), 0);
}

// The devices are opened off the loop too: while the speaker's open hangs
// the loop turns on; a stop meanwhile lets the open end, and the speaker it
// opened then goes on a worker, after the microphone's stop, not on the
// loop and not leaked.
TEST(Run, ASpeakerOpenedAfterTheStopIsLetGoOfOffTheLoop) {
  RunFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool in_open = false;
  bool released = false;
  std::thread::id open_thread;
  std::thread::id close_thread;
  // Blocks the opening until the test allows it to go on, so the stop request falls between the
  // start of the opening and its result.
  f.speaker_on_open = [&] {
    std::unique_lock l(mu);
    open_thread = std::this_thread::get_id();
    in_open = true;
    cv.notify_all();
    // Only the loop lets it go; the bound guards against an open on the loop.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return released; });
  };
  f.speaker_on_close = [&] {
    close_thread = std::this_thread::get_id();
    f.devices.add("speaker.close");
  };
  auto& mode = f.build_run();
  Loop loop;
  loop.run([](LiveTranslatorMode& m, RunFixture& f, std::mutex& mu, std::condition_variable& cv, bool& in_open,
              bool& released) -> Task<void> {
    auto t = loop::spawn("zorvik-speak", m.run());
    bool opening = false;
    for (int i = 0; i < 2000 && !opening; ++i) {
      co_await loop::sleep(0.005);
      std::lock_guard l(mu);
      opening = in_open;
    }
    EXPECT_TRUE(opening) << "the speaker's open never began";
    t.cancel();
    co_await loop::sleep(0.05);
    EXPECT_FALSE(t.done()) << "the run ended with its open under way";
    {
      std::lock_guard l(mu);
      released = true;
      f.devices.add("released");
    }
    cv.notify_all();
    co_await t;  // a cancelled run returns normally
  }(mode, f, mu, cv, in_open, released));
  // There is a "speaker.close" but no "speaker.stop": a speaker that arrives after the stop
  // request was never put to use and is simply destroyed.
  EXPECT_EQ(f.devices.order, (std::vector<std::string>{"released", "speaker.close", "mic.stop"}));
  EXPECT_NE(open_thread, std::this_thread::get_id());
  // A default id means that the hook did not run, so this catches a speaker that was kept. The
  // next check makes sure that it was not destroyed on the loop's thread.
  EXPECT_NE(close_thread, std::thread::id());
  EXPECT_NE(close_thread, std::this_thread::get_id());
}

// Runs the mode to its end on a real-time loop; the text of the error it
// ended with ("" when it returned).
std::string run_to_error(LiveTranslatorMode& mode) {
  Loop loop;
  std::string error;
  loop.run([](LiveTranslatorMode& m, std::string& error) -> Task<void> {
    try {
      co_await m.run();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }(mode, error));
  return error;
}

TEST(Run, CaptureThatEndsOnItsOwnEndsTheSlotWithAnError) {
  RunFixture f;
  f.mic_frames = 2;
  // After two frames the read returns false without a stop having been asked for. The run has to
  // take that as an error, since returning normally would look like a wanted end, and still stop
  // both devices.
  f.mic_ends = true;
  auto& mode = f.build_run();
  const std::string error = run_to_error(mode);
  EXPECT_EQ(error, "mikrofon akisi kesildi");
  EXPECT_EQ(f.devices.order, (std::vector<std::string>{"speaker.stop", "mic.stop"}));
}

TEST(Run, StopCodeEndsRunAndStillWritesUsage) {
  RunFixture f;
  f.fail_second = [] { return std::make_exception_ptr(gemini::RelayClosed(gemini::RELAY_OUT_OF_MINUTES, "")); };
  auto& mode = f.build_run();
  Loop loop({.virtual_time = true});
  std::string error;
  loop.run([](LiveTranslatorMode& m, RunFixture& f, std::string& error) -> Task<void> {
    auto t = loop::spawn("zorvik-speak", m.run());
    // `live` is null until the first opening; the wait keeps the `end()` below from using a null
    // pointer.
    for (int i = 0; i < 200 && !f.live; ++i) co_await loop::sleep(0.01);
    co_await loop::sleep(40.0);
    f.live->end();
    try {
      co_await t;
    } catch (const state::SlotStopped& e) {
      error = e.code;
    }
  }(mode, f, error));
  EXPECT_EQ(error, "out_of_minutes");
  EXPECT_TRUE(f.printed("[red]  session stopped: out_of_minutes[/red]"));
  EXPECT_NE(f.usage_text().find("\"slot\""), std::string::npos);
  EXPECT_EQ(f.devices.order, (std::vector<std::string>{"speaker.stop", "mic.stop"}));
}

// The microphone is already open when the output fails, so it has to be stopped even though the
// run never got going. No banner, no session and no usage line may follow.
TEST(Run, FailingOutputClosesTheMicAndOpensNothingElse) {
  RunFixture f;
  f.speaker_fails = true;
  auto& mode = f.build_run();
  const std::string error = run_to_error(mode);
  EXPECT_EQ(error, "no such output");
  EXPECT_EQ(f.devices.order, (std::vector<std::string>{"mic.stop"}));
  EXPECT_FALSE(f.printed("Murvane - Translate"));
  EXPECT_EQ(f.opened, 0);
  EXPECT_TRUE(f.usage_text().empty());
}

using zorvik::testing::threads_named;

// Describes which step fails and how the run is brought to its end. `stops` lists the devices that
// had been opened by then, in closing order; a speaker that failed to open is not among them.
struct TeardownCase {
  const char* name;
  bool speaker_fails = false;       // opening the speaker throws
  bool osc_fails = false;           // opening the chatbox sender throws
  bool stream_then_cancel = false;  // runs, then the slot is stopped
  bool mic_ends = false;            // runs until the capture ends by itself
  bool speaker_stop_throws = false;
  bool mic_stop_throws = false;
  std::string error;  // what the run ends with
  std::vector<std::string> stops;
};

// A device that fails to open or to stop, at each step of opening and of
// the ending: the run ends with the first error, after every device that
// was opened has been stopped and the capture thread has been joined.
TEST(Run, FailingStopsAtEachStepCloseEverythingAndEndWithTheFirstError) {
  const std::vector<std::string> both = {"speaker.stop", "mic.stop"};
  // The first error is kept in every row. If both stops throw, the speaker's wins because it is
  // stopped first, and if the run already has an error, such as "no osc port", a failing stop does
  // not replace it. A throwing speaker stop must not keep the microphone from being stopped.
  const TeardownCase cases[] = {
      {.name = "speaker open fails, mic stop throws", .speaker_fails = true, .mic_stop_throws = true,
       .error = "no such output", .stops = {"mic.stop"}},
      {.name = "chatbox open fails, both stops throw", .osc_fails = true, .speaker_stop_throws = true,
       .mic_stop_throws = true, .error = "no osc port", .stops = both},
      {.name = "stopped slot, speaker stop throws", .stream_then_cancel = true, .speaker_stop_throws = true,
       .error = "speaker stop failed", .stops = both},
      {.name = "stopped slot, mic stop throws", .stream_then_cancel = true, .mic_stop_throws = true,
       .error = "mic stop failed", .stops = both},
      {.name = "stopped slot, both stops throw", .stream_then_cancel = true, .speaker_stop_throws = true,
       .mic_stop_throws = true, .error = "speaker stop failed", .stops = both},
      {.name = "capture ended, speaker stop throws", .mic_ends = true, .speaker_stop_throws = true,
       .error = "mikrofon akisi kesildi", .stops = both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    f.speaker_fails = c.speaker_fails;
    f.osc_fails = c.osc_fails;
    f.mic_ends = c.mic_ends;
    f.mic_frames = c.mic_ends ? 2 : 5;
    f.sent_wanted = 1;
    f.speaker_stop_throws = c.speaker_stop_throws;
    f.mic_stop_throws = c.mic_stop_throws;
    auto& mode = f.build_run();
    std::string error;
    Loop loop;
    loop.run([](LiveTranslatorMode& m, RunFixture& f, bool cancel, std::string& error) -> Task<void> {
      auto t = loop::spawn("zorvik-speak", m.run());
      // Only the stopped-slot rows need a cancel, and they wait for a sent chunk so that the
      // cancel meets a streaming run. The other rows end through their own failure.
      if (cancel) {
        // The bound only guards against a hang.
        const bool sent = co_await f.sent_enough.wait_for(60.0);
        EXPECT_TRUE(sent && f.live && !f.live->sent.empty());
        t.cancel();
      }
      try {
        co_await t;
      } catch (const std::exception& e) {
        // A cancelled run normally returns without an error, so in the stopped-slot rows any text
        // here comes from a device's stop.
        error = e.what();
      }
    }(mode, f, c.stream_then_cancel, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(f.devices.order, c.stops);
    EXPECT_EQ(threads_named("zorvik-capture"), 0);
  }
}

// A usage line that cannot be written is not lost silently: the run logs
// why, and still ends as it would have.
TEST(Run, UnwritableUsageLogIsReported) {
  RunFixture f;
  const std::filesystem::path blocker = f.usage_file + ".blocker";
  std::ofstream(blocker) << "x";  // a file where the folder should be
  // Has to be changed before `build_run()`, which copies the path. With a plain file in the
  // folder's place, writing the log fails on its own, without relying on file permissions.
  f.usage_file = (blocker / "usage.jsonl").string();
  f.sent_wanted = 1;
  auto& mode = f.build_run();
  auto records = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  // Replaces the sinks of the whole process to catch log lines in memory. They are set back to
  // standard error after the run, so that later tests do not log into this buffer.
  set_root_sinks({records});
  Loop loop;
  loop.run([](LiveTranslatorMode& m, RunFixture& f) -> Task<void> {
    auto t = loop::spawn("zorvik-speak", m.run());
    (void)co_await f.sent_enough.wait_for(60.0);  // the bound only guards against a hang
    t.cancel();
    co_await t;
  }(mode, f));
  set_root_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  std::filesystem::remove(blocker);
  bool reported = false;
  for (const auto& line : records->last_formatted()) {
    reported = reported || (line.find("usage log not written: ") != std::string::npos);
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(f.devices.order, (std::vector<std::string>{"speaker.stop", "mic.stop"}));
}

// Gives the banner fixed texts without threads or logging. `monitor` and `warn` are filled in
// before the banner is printed, to switch its optional rows on or off.
class BannerSpeaker final : public SpeakerPort {
 public:
  void write_pcm16(std::string_view) override {}
  bool set_monitor_volume(double) override { return true; }
  void stop() override {}
  std::string description() const override { return "CABLE Input (gain 0.5)"; }
  std::optional<std::string> monitor_description() const override { return monitor; }
  std::vector<std::string> warnings() const override { return warn; }
  std::optional<std::string> monitor;
  std::vector<std::string> warn;
};

TEST(Banner, RowsFollowTheDevicesAndTheBudget) {
  DeviceLog log;
  {
    // Own key with a budget, a monitor line, a speaker warning, no source.
    Fixture f;
    f.cfg.gemini.tpm_budget = 1000;
    // An empty source language stands for automatic detection, and the banner has to say so
    // instead of leaving the row blank.
    f.cfg.translator.source_language = "";
    auto& mode = f.build();
    FakeMic mic(log, 0);
    BannerSpeaker sp;
    sp.monitor = "Headphones (0.30)";
    sp.warn = {"no such output: x"};
    peer(mode)._banner(mic, sp);
    const std::vector<std::string> want = {
        "",
        "  mikrofon    Fake Mic",
        "  ses cikisi  CABLE Input (gain 0.5)",
        "  monitor     Headphones (0.30)",
        "[yellow]  aygit uyarisi  mic fell back \\[x][/yellow]",
        "[yellow]  aygit uyarisi  no such output: x[/yellow]",
        "  model       " + f.cfg.gemini.model,
        "  kaynak dil  otomatik algila",
        "  hedef dil   English",
        "  kota        1000 token/dk butcesi (gemini.tier: paid)",
        "",
        "[dim]  VRChat: mikrofon girisi sanal kablo olmali, OSC acik olmali (Action Menu > Options > OSC).[/dim]",
        "[dim]  Konusurken 'speak japanese' / 'japonca konus' diyerek dil degistirebilirsin. Cikmak icin Ctrl+C.[/dim]",
    };
    // Thirteen expected lines plus three make sixteen: an empty line, the titled rule, twelve
    // rows, the closing rule and an empty line. The rules are left out of `want`; the slice below
    // takes the rows between them and puts the leading empty line in front.
    ASSERT_EQ(f.lines.size(), want.size() + 3);  // plus the two rules and the last empty line
    EXPECT_NE(f.lines[1].find("[bold]Murvane - Translate[/bold]"), std::string::npos);
    std::vector<std::string> got = {f.lines[0]};
    got.insert(got.end(), f.lines.begin() + 2, f.lines.end() - 2);
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.lines.back(), "");
    EXPECT_EQ(f.count("log:warning:mic fell back [x]"), 1);
    EXPECT_EQ(f.count("log:warning:no such output: x"), 1);
  }
  {
    // No budget (paid tier), no monitor, no speaker warnings, a source.
    Fixture f;
    auto& mode = f.build();
    FakeMic mic(log, 0);
    BannerSpeaker sp;
    peer(mode)._banner(mic, sp);
    EXPECT_TRUE(f.printed("  kaynak dil  tr-TR"));
    EXPECT_FALSE(f.printed("  kota"));
    EXPECT_FALSE(f.printed("  monitor"));
    EXPECT_EQ(f.count("log:warning:no such output: x"), 0);
  }
}

TEST(GateReports, UnbuildableGateWarnsAndReportsCountWhatPassed) {
  Fixture f;
  SpeakParts parts;
  parts.usage_log = false;
  // A gate that cannot be built must not stop the mode. `_build_gate` turns the exception into one
  // warning line and returns null, and the mode streams without a gate.
  parts.build_gate = [](const config::Config&) -> std::unique_ptr<GatePort> {
    throw std::runtime_error("VAD modeli yok: /x/silero_vad.onnx");
  };
  LiveTranslatorMode mode(f.cfg, f.console, std::move(parts));
  mode.set_reports(std::make_shared<FakeReports>(f.rec));
  EXPECT_EQ(peer(mode)._build_gate(), nullptr);
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "[yellow]  konusma kapisi kurulamadi, surekli akisa dusuluyor: VAD modeli yok: "
                         "/x/silero_vad.onnx[/yellow]"}));
  // Cleared so that the checks that follow see only what their own step printed.
  f.lines.clear();
  f.cfg.translator.speech_gate = false;
  EXPECT_EQ(peer(mode)._build_gate(), nullptr);  // switched off: no line
  peer(mode)._report_gate();                     // no gate: no line
  EXPECT_TRUE(f.lines.empty());
  auto gate = std::make_unique<FakeGate>();
  FakeGate* g = gate.get();
  peer(mode).use_gate(std::move(gate));
  peer(mode)._report_gate();  // no frame yet: no line
  EXPECT_TRUE(f.lines.empty());
  // Any count above zero is enough to bring out the report; the number itself does not appear in
  // the line, which is made from the gate's duty and seconds sent.
  g->frames = 12594;
  peer(mode)._report_gate();
  EXPECT_EQ(f.lines, (std::vector<std::string>{"[dim]  kapi: sesin %37'i gonderildi (2.5 dk)[/dim]"}));
}

TEST(Hooks, SourceRequestEndsTheSessionAndMonitorWaitsForTheSpeaker) {
  Fixture f;
  auto& mode = f.build();
  // With no speaker to pass it to, the volume is still accepted, so the panel may set it before a
  // run has opened its devices.
  EXPECT_EQ(mode.request_monitor_volume(0.5), true);  // no speaker yet
  f.opener.steps.push_back({nullptr, [](FakeSession& s) { s.handle_ = "h1"; }});
  f.opener.steps.push_back({nullptr, nullptr});
  FakeClients clients;
  Loop loop({.virtual_time = true});
  ChunkQueue q;
  loop.run([](LiveTranslatorMode& m, FakeClients& c, ChunkQueue& q) -> Task<void> {
    auto t = loop::spawn("one", peer(m)._one_session(c, q));
    co_await loop::sleep(6.0);
    // Unlike a request for the target already in use, a source request ends the session even when
    // nothing changes. It also drops the handle, so "h1" from the first session is not offered to
    // the second.
    m.request_source(peer(m).source.value_or(""));  // unchanged: still ends the session
    co_await t;
    EXPECT_FALSE(peer(m).handle());
    auto t2 = loop::spawn("two", peer(m)._one_session(c, q));
    co_await loop::sleep(6.0);
    m.request_source(std::string());  // empty: automatic detection
    co_await t2;
  }(mode, clients, q));
  ASSERT_EQ(f.opener.requests.size(), 2u);
  EXPECT_EQ(f.opener.requests[1].source_language, "tr-TR");
  EXPECT_FALSE(f.opener.requests[1].resume_handle);
  // The empty string is stored as no source at all, so there is one form of automatic detection to
  // check for.
  EXPECT_FALSE(peer(mode).source);
  EXPECT_EQ(f.count("status:reconnecting:retry: oturum hemen kapandi"), 0);
}

}  // namespace
}  // namespace zorvik::modes
