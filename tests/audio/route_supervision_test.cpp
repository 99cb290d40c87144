// Route supervision with scripted openings and a virtual clock: retry
// delays and their log levels, the short error text, glitch reports, dead
// audio reopened at once, stopping, status reports and the two routes' texts.
#include "zorvik/audio/router.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "support/route_peers.h"
#include "zorvik/platform/fake_audio_host.h"
#include "zorvik/platform/log.h"

namespace zorvik::audio {
namespace {

using namespace std::chrono_literals;

// Log records of the test, restored to stderr afterwards.
struct Records {
  // The ring keeps the newest 512 records and overwrites the oldest, so a count covers only what
  // is still held.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
  Records() {
    // The sink formats each record itself, and count() searches that text, so the formatter goes
    // in before the sink starts receiving records.
    sink->set_formatter(make_record_formatter());
    set_root_sinks({sink});
    set_log_level("zorvik.audio.router", LogLevel::DEBUG);
  }
  // Tests declare Records before their route, so the route is destroyed first and this sink is
  // still installed while the route shuts down.
  ~Records() {
    set_log_level("zorvik.audio.router", std::nullopt);
    set_root_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
  // Counts records, not text lines: one record may span several lines, so a searched text may
  // itself contain a newline. Both parts are substring matches, and the spaces around the level
  // keep it from matching inside a longer word.
  int count(const std::string& level, const std::string& text) const {
    int n = 0;
    for (const auto& line : sink->last_formatted()) {
      n += line.find(" " + level + " ") != std::string::npos && line.find(text) != std::string::npos;
    }
    return n;
  }
};

// Audio whose liveness and counters the test sets.
class FakeAudio final : public RouteAudio {
 public:
  // Atomic because the route's thread uses this object while the test thread changes or reads the
  // same values.
  std::atomic<bool> alive{true};
  std::atomic<int> stops{0};
  // Starts at -1.0 to mean "never set": the route passes on no gain below zero, so a forwarded
  // value can't be mistaken for it.
  std::atomic<double> gain{-1.0};
  std::atomic<double> underruns{0.0};
  bool active() const override { return alive.load(); }
  void stop() override { stops++; }
  void set_gain(double g) override { gain = g; }
  // Every figure but the underruns is fixed, and the non-zero ones all differ, so a glitch line
  // that mixed up two of them would not match the expected text.
  Stats stats() const override {
    return {{"underruns", underruns.load()}, {"overflows", 0.0}, {"dropped_ms", 1.0},
            {"starved_ms", 2.0},           {"buffer_ms", 3.0}, {"target_ms", 4.0}};
  }
  std::string description() const override { return "fake in  ->  fake out"; }
};

// A virtual clock: every wait advances it by what was asked and returns at
// once (after a real millisecond, so a checking route does not spin).
struct VirtualTime {
  std::mutex mutex;
  double now = 1000.0;
  std::vector<double> waits;
  // The returned functions point back at this object, so it has to outlive the route that uses
  // them; the tests declare it before the route.
  RouteTiming timing() {
    RouteTiming t;
    t.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    t.wait = [this](const platform::Event& stop, double seconds) {
      // The sleep comes before the lock, so the test thread can read the waits or set the clock
      // meanwhile.
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mutex);
      waits.push_back(seconds);
      now += seconds;
      // The stop event is only looked at, not waited on. A 20-second delay therefore costs about a
      // millisecond, and a stop set during the sleep is still seen by this same wait.
      return stop.is_set();
    };
    return t;
  }
  std::vector<double> delays() {  // the waits that were not checks
    std::lock_guard lock(mutex);
    std::vector<double> out;
    for (double w : waits) {
      // Exact comparison is meant: a wait is dropped only if its length is the constant itself. A
      // retry delay of that very length would vanish too.
      if (w != CHECK_EVERY_S) out.push_back(w);
    }
    return out;
  }
};

// Status reports, waited for by the test.
struct Reports {
  // Guards both lists, which the route's thread fills and the test thread reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> seen;
  // The code beside each report, in the same order.
  std::vector<std::string> codes;
  // The callback keeps a pointer to this object, so Reports must outlive the route. Both lists
  // grow under one lock, which keeps their indexes matched.
  StatusFn fn() {
    return [this](const std::string& s, const std::string& d, const std::string& c) {
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(s, d);
        codes.push_back(c);
      }
      // Notified after the lock is released, so the woken test does not at once block on the same
      // mutex.
      cv.notify_all();
    };
  }
  // Gives up after ten seconds and returns false, so a hang becomes a failed assertion. The
  // condition runs with the mutex held and must not lock it again. It is rechecked when a report
  // arrives, so a condition on other state needs a report that follows the change.
  bool wait_for(const std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>& done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return done(seen); });
  }
  std::size_t count(const std::string& status) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](auto& p) { return p.first == status; }));
  }
};

// A route whose attempts follow a script: an error text to throw, or ""
// to open a FakeAudio. Past the script's end every attempt opens.
class ScriptedRoute final : public Route {
 public:
  // The second text is the name that begins this route's log lines, such as "deneme yolu
  // acilamadi".
  ScriptedRoute(std::deque<std::string> script, StatusFn fn)
      : Route("zorvik-test-route", "deneme yolu", std::move(fn)), script_(std::move(script)) {}
  bool enabled() const override { return enabled_; }
  std::string _off_detail() const override { return "kapali"; }
  std::string description() const override { return "deneme"; }

  // A plain bool, so a test sets it before start().
  bool enabled_ = true;
  // Counts successful openings only; a scripted failure throws before reaching the increment.
  std::atomic<int> opens{0};
  std::function<void()> before_store;  // runs inside the opening
  // Holds on to the newest audio after the route has let it go, so a test can still check that it
  // was stopped.
  std::shared_ptr<FakeAudio> last;
  std::mutex last_mutex;

 protected:
  // Hands the opening to _cycle as a function. It fails by throwing the scripted text, and
  // succeeds by leaving a new FakeAudio in _passthrough.
  void _attempt() override {
    _cycle([this] {
      std::string step;
      {
        // Each attempt takes one step off the front. With the script used up, step stays empty,
        // which means the same as a scripted "": open.
        std::lock_guard lock(last_mutex);
        if (!script_.empty()) {
          step = script_.front();
          script_.pop_front();
        }
      }
      if (!step.empty()) throw std::runtime_error(step);
      auto audio = std::make_shared<FakeAudio>();
      // Called with neither last_mutex nor _lock held here, so a hook that blocks does not keep
      // other threads from them.
      if (before_store) before_store();
      {
        std::lock_guard lock(last_mutex);
        last = audio;
      }
      // Raised after last is stored, so a test that sees the new count also finds the matching
      // audio there.
      opens++;
      // _passthrough is shared with the base class under _lock. last_mutex was released above, so
      // the two are not held together here.
      std::lock_guard lock(_lock);
      _passthrough = audio;
    });
  }

 private:
  std::deque<std::string> script_;
};

// The delay doubles from 2 s and is capped at 20: 2, 4, 8, 16, then 32 cut to 20, and 20 again.
// The seventh attempt finds the script empty and opens.
TEST(RouteSupervision, FailedOpeningsWaitTwoFourEightSixteenThenTwentyAndLogOnceAtWarning) {
  Records records;
  VirtualTime time;
  Reports reports;
  auto route = std::make_shared<ScriptedRoute>(std::deque<std::string>(6, "cihaz yok\nayrinti"), reports.fn());
  route->set_timing(time.timing());
  route->start();
  // Going live means all six delays have passed, so the list compared below is complete.
  ASSERT_TRUE(reports.wait_for([](auto& s) { return !s.empty() && s.back().first == "live"; }));
  route->stop();
  EXPECT_EQ(time.delays(), (std::vector<double>{2, 4, 8, 16, 20, 20}));
  // The six failures split into one warning with the full two-line message and five debug records.
  // The status details further down carry only the first line.
  EXPECT_EQ(records.count("WARNING", "deneme yolu acilamadi: cihaz yok\nayrinti"), 1);
  EXPECT_EQ(records.count("DEBUG", "deneme yolu hala acilamiyor: cihaz yok"), 5);
  std::lock_guard lock(reports.mutex);
  std::vector<std::string> details;
  for (auto& [s, d] : reports.seen) {
    if (s == "error") details.push_back(d);
  }
  // The last two delays are equal: the pair did not change, so one report.
  EXPECT_EQ(details, (std::vector<std::string>{"cihaz yok · 2 sn sonra tekrar", "cihaz yok · 4 sn sonra tekrar",
                                               "cihaz yok · 8 sn sonra tekrar", "cihaz yok · 16 sn sonra tekrar",
                                               "cihaz yok · 20 sn sonra tekrar"}));
  EXPECT_EQ(reports.seen.back(), (std::pair<std::string, std::string>{"off", ""}));
}

// Calls the back-off directly, with no thread. Doubling 2 s five thousand times is beyond the
// range of a double, yet the wait must stay 20 s. The return value is the failure count plus one.
TEST(RouteSupervision, AHugeFailureCountStillWaitsTwentySeconds) {
  VirtualTime time;
  auto route = std::make_shared<ScriptedRoute>(std::deque<std::string>{}, StatusFn{});
  route->set_timing(time.timing());
  EXPECT_EQ(RoutePeer::backoff(*route, std::runtime_error("x"), 5000), 5001);
  EXPECT_EQ(RoutePeer::backoff(*route, std::runtime_error("x"), 1 << 30), (1 << 30) + 1);
  EXPECT_EQ(time.delays(), (std::vector<double>{20, 20}));
}

TEST(RouteSupervision, ShortTextIsTheFirstLineOrTheTypeNameCutToEightyCharacters) {
  // Declared inside the test, yet the expected fallback is the bare "Named", without namespace or
  // enclosing function.
  struct Named : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const std::string long_line(90, 'a');
  // Outer blanks go first and the line is cut afterwards, which is why "ilk satir " keeps the
  // space before its newline. The last message has 79 letters and two two-byte characters, 81 in
  // all; the result keeps 80 characters in 81 bytes, so the limit counts characters and not bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"  cihaz yok  ", "cihaz yok"},
      {"\n\n  ilk satir \nikinci", "ilk satir "},
      {"bir\r\niki", "bir"},
      {"bir\x0b" "iki", "bir"},
      {"bir\x1d" "iki", "bir"},
      {"bir\xc2\x85iki", "bir"},
      {"bir\xe2\x80\xa8iki", "bir"},
      {long_line, std::string(80, 'a')},
      {std::string(79, 'b') + "\xc3\xa7\xc3\xa7", std::string(79, 'b') + "\xc3\xa7"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(_short(std::runtime_error(message)), expected) << message;
  // A message of blanks only is treated like an empty one: the type name stands in for it.
  EXPECT_EQ(_short(Named("   ")), "Named");
  EXPECT_EQ(_short(DeviceError("")), "DeviceError");
}

TEST(RouteSupervision, AfterALivePeriodTheNextFailureStartsAtTwoSecondsAndWarnsAgain) {
  Records records;
  VirtualTime time;
  Reports reports;
  // Two failures, then a success. The script is empty after that, so the reopening after the audio
  // dies succeeds too.
  auto route = std::make_shared<ScriptedRoute>(std::deque<std::string>{"kopuk", "kopuk", ""}, reports.fn());
  route->set_timing(time.timing());
  route->start();
  ASSERT_TRUE(reports.wait_for([](auto& s) { return !s.empty() && s.back().first == "live"; }));
  {
    // The route's thread replaces last on every opening, so even reaching through the pointer
    // needs the lock.
    std::lock_guard lock(route->last_mutex);
    route->last->alive = false;  // dies; the next opening succeeds at once
  }
  // The second opening raises the count before the route reports live again, and that report
  // triggers the check which sees 2.
  ASSERT_TRUE(reports.wait_for([&](auto&) { return route->opens.load() == 2; }));
  EXPECT_EQ(route->restarts(), 1);
  route->stop();
  // Only the two scripted failures waited. Replacing dead audio adds no entry, although it is
  // logged as a warning and reported as an error.
  EXPECT_EQ(time.delays(), (std::vector<double>{2, 4})) << "no delay after a dead audio object";
  EXPECT_EQ(records.count("WARNING", "deneme yolu durdu; yeniden aciliyor"), 1);
  std::lock_guard lock(reports.mutex);
  EXPECT_NE(std::find(reports.seen.begin(), reports.seen.end(),
                      std::pair<std::string, std::string>{"error", "ses aygiti koptu · yeniden aciliyor"}),
            reports.seen.end());
}

// The route is never started: the test calls the report itself and sets the clock by hand, so each
// boundary is exact.
TEST(RouteSupervision, GlitchLinesComeAtMostEveryThirtySecondsWithTotalsPerObject) {
  Records records;
  VirtualTime time;
  auto route = std::make_shared<ScriptedRoute>(std::deque<std::string>{}, StatusFn{});
  route->set_timing(time.timing());
  auto set_now = [&](double t) {
    std::lock_guard lock(time.mutex);
    time.now = t;
  };
  FakeAudio first;
  set_now(100.0);
  RoutePeer::report_glitches(*route, &first);  // no glitches: nothing
  first.underruns = 2;
  RoutePeer::report_glitches(*route, &first);
  // The figures come from FakeAudio::stats() in order: 2 underruns, 0 overflows, 1 ms dropped, 2
  // ms starved, 3 ms buffer, 4 ms target.
  const std::string line = "deneme yolu: 2 kopma, 0 surucu xrun, 1 ms atilan ses, 2 ms yapay sessizlik (tampon 3 ms, hedef 4 ms)";
  EXPECT_EQ(records.count("WARNING", line), 1);
  first.underruns = 3;
  // 29.999 s after the line at 100.0, so this call stays silent. It must not use up the rise from
  // 2 to 3 either, since the next call still has to report it.
  set_now(129.999);
  RoutePeer::report_glitches(*route, &first);
  set_now(130.0);  // exactly 30 s is enough
  RoutePeer::report_glitches(*route, &first);
  EXPECT_EQ(records.count("WARNING", "deneme yolu: 3 kopma"), 1);
  // A reopened object counts from zero: nothing until it passes 3.
  FakeAudio second;
  // Equal to the last reported total, so even 370 s later there is no line; the fourth underrun
  // brings one.
  second.underruns = 3;
  set_now(500.0);
  RoutePeer::report_glitches(*route, &second);
  EXPECT_EQ(records.count("WARNING", "kopma"), 2);
  second.underruns = 4;
  RoutePeer::report_glitches(*route, &second);
  EXPECT_EQ(records.count("WARNING", "deneme yolu: 4 kopma"), 1);
  // No open audio is a valid argument and must simply do nothing.
  RoutePeer::report_glitches(*route, nullptr);
}

TEST(RouteSupervision, StopDuringTheRetryDelayEndsTheWaitAtOnce) {
  Reports reports;
  auto route = std::make_shared<ScriptedRoute>(std::deque<std::string>(3, "yok"), reports.fn());
  // Real waits on the stop event, ten times as long as asked (20 s): the
  // wait under way says whether the stop event ended it, however long the
  // machine took to get there.
  std::atomic<int> ended_by_the_stop{0};
  std::atomic<int> ran_out{0};
  RouteTiming t = real_route_timing();
  // The first retry asks for 2 s and would really last 20 s. Only a set stop event makes wait_for
  // return true before that.
  t.wait = [&](const platform::Event& stop, double seconds) {
    const bool stopped = stop.wait_for(seconds * 10);
    ++(stopped ? ended_by_the_stop : ran_out);
    return stopped;
  };
  route->set_timing(t);
  route->start();
  // The error report means the first opening has failed and the route is at its retry delay, so
  // stop() comes while there is a wait to end.
  ASSERT_TRUE(reports.wait_for([](auto& s) { return !s.empty() && s.back().first == "error"; }));
  route->stop();
  EXPECT_GE(ended_by_the_stop.load(), 1);
  EXPECT_EQ(ran_out.load(), 0);
  EXPECT_FALSE(route->running());
  EXPECT_EQ(route->status(), "off");
  EXPECT_EQ(route->opens.load(), 0);
}

TEST(RouteSupervision, NothingIsReportedOnceStopBegan) {
  Reports reports;
  auto route = std::make_shared<ScriptedRoute>(std::deque<std::string>{}, reports.fn());
  std::mutex gate;
  // Taken before start(), so the opening is certain to block on the gate when it gets there.
  std::unique_lock held(gate);
  std::atomic<bool> opening{false};
  route->before_store = [&] {
    opening = true;
    std::lock_guard wait(gate);  // the opening hangs until the test lets go
  };
  RouteTiming t = real_route_timing();
  route->set_timing(t);
  route->start();
  while (!opening) std::this_thread::sleep_for(1ms);
  // The thread is stuck opening: stop gives up after its wait and reports off.
  route->stop();
  // False although the opening is still blocked on the gate: once stop() has given up waiting, the
  // route no longer counts as running.
  EXPECT_FALSE(route->running());
  held.unlock();
  // The late opening stores, finds the stop and closes without a report.
  auto closed = [&] {
    // last stays null until the gate opens and the late attempt stores its audio, so it is tested
    // first. The loop below allows 30 s, 3000 rounds of 10 ms.
    std::lock_guard lock(route->last_mutex);
    return route->last && route->last->stops.load() == 1;
  };
  for (int i = 0; i < 3000 && !closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed()) << "the late opening was closed by its own thread";
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.seen, (std::vector<std::pair<std::string, std::string>>{}))
      << "a fresh route's off pair is unchanged; the late live is refused";
  EXPECT_EQ(route->status(), "off");
}

TEST(RouteSupervision, AThrowingCallbackIsLoggedAndTheStatusStands) {
  Records records;
  auto route = std::make_shared<ScriptedRoute>(
      std::deque<std::string>{},
      [](const std::string&, const std::string&, const std::string&) { throw std::runtime_error("panel gitti"); });
  // Runs the callback on the test's own thread, so an exception that escaped set() would fail the
  // test here.
  RoutePeer::set(*route, "live", "x");
  EXPECT_EQ(route->status(), "live");
  EXPECT_EQ(route->detail(), "x");
  EXPECT_EQ(records.count("ERROR", "deneme yolu durum geri cagrisi patladi"), 1);
}

TEST(RouteSupervision, StartOfADisabledRouteMakesNoThreadAndReportsItsOffDetail) {
  Reports reports;
  auto route = std::make_shared<ScriptedRoute>(std::deque<std::string>{}, reports.fn());
  route->enabled_ = false;
  route->start();
  EXPECT_FALSE(route->running());
  EXPECT_EQ(route->status(), "off");
  EXPECT_EQ(route->detail(), "kapali");
  route->stop();
  // stop() clears the detail, so the pair changes from "kapali" to empty and is reported although
  // the status was already "off". No thread was made, so the list is read without its lock.
  EXPECT_EQ(reports.seen, (std::vector<std::pair<std::string, std::string>>{{"off", "kapali"}, {"off", ""}}));
  auto quiet = std::make_shared<ScriptedRoute>(std::deque<std::string>{}, StatusFn{});
  quiet->stop();  // never started, no callback: no error
  EXPECT_EQ(quiet->status(), "off");
}

TEST(RouteSupervision, SetGainForwardsAtLeastZeroToTheOpenAudioOnly) {
  VirtualTime time;
  Reports reports;
  auto route = std::make_shared<ScriptedRoute>(std::deque<std::string>{}, reports.fn());
  // The audio opened later still shows -1.0, which proves this value was not stored for it.
  route->set_gain(0.4);  // nothing open: nothing kept
  route->set_timing(time.timing());
  route->start();
  ASSERT_TRUE(reports.wait_for([](auto& s) { return !s.empty() && s.back().first == "live"; }));
  std::shared_ptr<FakeAudio> audio;
  {
    std::lock_guard lock(route->last_mutex);
    // The test's own reference keeps the object alive for the checks after stop().
    audio = route->last;
  }
  EXPECT_EQ(audio->gain.load(), -1.0);
  route->set_gain(-0.5);
  EXPECT_EQ(audio->gain.load(), 0.0);
  // Only the lower end is limited: -0.5 became 0.0, while 3.0 passes unchanged.
  route->set_gain(3.0);
  EXPECT_EQ(audio->gain.load(), 3.0);
  route->stop();
  EXPECT_EQ(audio->stops.load(), 1);
}

// --- The two routes, on the scripted host ---------------------------------

TEST(RouteTexts, MicRouteSettingsOffDetailAndDescription) {
  struct Case {
    DeviceSpec in, out;
    double gain;
    bool enabled;
    std::string description;
  };
  // The route needs an output device and a gain above zero: 0.0 and -0.5 switch it off, 0.01 is
  // enough. For the input, an empty spec, 0 and "" all mean the default microphone, while 3 and
  // "default" are shown as given.
  const Case cases[] = {
      {DeviceSpec(), DeviceSpec(), 1.0, false, "varsayilan mikrofon  ->  None"},
      {DeviceSpec(), "CABLE Input", 0.0, false, "varsayilan mikrofon  ->  CABLE Input"},
      {DeviceSpec(), "CABLE Input", -0.5, false, "varsayilan mikrofon  ->  CABLE Input"},
      {DeviceSpec(), "CABLE Input", 0.01, true, "varsayilan mikrofon  ->  CABLE Input"},
      {3, 7, 1.0, true, "3  ->  7"},
      {0, 7, 1.0, true, "varsayilan mikrofon  ->  7"},
      {"", 7, 1.0, true, "varsayilan mikrofon  ->  7"},
      {"default", 7, 1.0, true, "default  ->  7"},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<MicRouter>(c.in, c.out, c.gain);
    EXPECT_EQ(r->enabled(), c.enabled) << c.description;
    EXPECT_EQ(r->description(), c.description);
    EXPECT_EQ(r->_off_detail(), "kapali");
  }
  auto off = std::make_shared<MicRouter>(DeviceSpec(), DeviceSpec(), 1.0);
  off->start();
  EXPECT_EQ(off->detail(), "kapali");
  EXPECT_FALSE(off->running());
}

TEST(RouteTexts, RoomRouteSettingsOffDetailAndDescription) {
  // Without a source the room route is off whatever its volume, and its detail names the missing
  // line rather than the sound.
  auto none = std::make_shared<RoomRouter>(DeviceSpec(), "default", 0.8);
  EXPECT_FALSE(none->enabled());
  none->start();
  EXPECT_EQ(none->detail(), "oda hatti ayarli degil");
  auto muted = std::make_shared<RoomRouter>("CABLE Output", "default", -1.0);
  // The constructor raises a negative volume to 0.0, and zero counts as muted, hence the other off
  // detail.
  EXPECT_EQ(muted->volume.load(), 0.0);
  muted->start();
  EXPECT_EQ(muted->detail(), "ses kapali");
  auto room = std::make_shared<RoomRouter>("CABLE Output", "default");
  EXPECT_TRUE(room->enabled());
  EXPECT_EQ(room->description(), "CABLE Output  ->  default");
  // A route that was enabled turns off through its volume alone; its devices stay as they were.
  room->set_volume(-1.0);
  EXPECT_FALSE(room->enabled());
}

struct RoomHost {
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
  // Built from fake, so it must be declared after it. Tests create the host first, and it
  // therefore outlives their routes.
  platform::ScopedAudioHost scope{fake};
  RoomHost() {
    int api = fake->add_host_api("PulseAudio");
    // The last two numbers are input and output channels, so the cable's "Output" end is a
    // recording device here.
    fake->default_input = fake->add_device("CABLE Output (VB-Audio Virtual Cable)", api, 2, 0);
    fake->default_output = fake->add_device("Headphones", api, 0, 2);
  }
};

TEST(RouteTexts, RoomCableOpensAStereoPassThroughAndSetVolumeReachesIt) {
  RoomHost h;
  Reports reports;
  auto room = std::make_shared<RoomRouter>("CABLE Output", "Headphones", 0.8, reports.fn());
  room->start();
  ASSERT_TRUE(reports.wait_for([](auto& s) { return !s.empty() && s.back().first == "live"; }));
  // The cast checks the kind of audio opened: any other type gives a null pointer and stops the
  // test at the assertion.
  auto audio = std::dynamic_pointer_cast<MicPassthrough>(RoutePeer::audio(*room));
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->out_channels(), 2);
  EXPECT_EQ(room->detail(), room->description());
  // Once open, the description shows the full device names, host API and rate in place of the
  // short names given to the constructor.
  EXPECT_EQ(room->description(),
            "CABLE Output (VB-Audio Virtual Cable) [PulseAudio] @ 48000 Hz  ->  Headphones [PulseAudio] @ 48000 Hz  "
            "(stereo)");
  // The constructor's volume reaches the audio at opening, with no call to set_volume.
  EXPECT_DOUBLE_EQ(MicPassthroughPeer::gain(*audio), 0.8);
  room->set_volume(0.5);
  EXPECT_DOUBLE_EQ(MicPassthroughPeer::gain(*audio), 0.5);
  room->stop();
  EXPECT_EQ(room->status(), "off");
  EXPECT_EQ(room->restarts(), 0);
}

TEST(RouteTexts, ARoomSourceThatNamesNothingIsRetriedWithItsShortText) {
  RoomHost h;
  Reports reports;
  VirtualTime time;
  auto room = std::make_shared<RoomRouter>("Nowhere", "Headphones", 0.8, reports.fn());
  room->set_timing(time.timing());
  room->start();
  // Each failed try has a longer delay in its text, 2 s and then 4 s, so the second one counts as
  // a change and is reported too.
  ASSERT_TRUE(reports.wait_for([](auto& s) { return s.size() >= 2; }));
  room->stop();
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.seen[0].first, "error");
  EXPECT_NE(reports.seen[0].second.find(" · 2 sn sonra tekrar"), std::string::npos) << reports.seen[0].second;
}

// The default microphone is the game cable's recording side.
struct GameCableMicHost {
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope{fake};
  GameCableMicHost() {
    int api = fake->add_host_api("PulseAudio");
    fake->default_input = fake->add_device("CABLE Output (VB-Audio Virtual Cable)", api, 2, 0);
    // The playback side of the same cable. The route under test writes here while the default
    // microphone reads the other end, which is the loop that gets refused.
    fake->add_device("CABLE Input (VB-Audio Virtual Cable)", api, 0, 2);
    fake->default_output = fake->add_device("Headphones", api, 0, 2);
  }
};

// A refused choice reports all of its reason once for the stretch, with no
// promise of another try (it would only be refused again); the retries go on
// quietly, and the log warns once.
TEST(RouteTexts, ARefusedMicrophoneReportsItsWholeReason) {
  GameCableMicHost h;
  Records records;
  Reports reports;
  VirtualTime time;
  auto mic = std::make_shared<MicRouter>(DeviceSpec(), "CABLE Input", 1.0, reports.fn());
  mic->set_timing(time.timing());
  mic->start();
  // Three back-offs: the first try and two retries have been refused.
  // The bound only guards a hang.
  for (int i = 0; i < 2000 && time.delays().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  // Checked apart from the loop above, which also ends when its 2000 rounds run out.
  ASSERT_GE(time.delays().size(), 3u);
  // The reason is a sentence for the user; its code stays with the route
  // while it reports the refusal, and goes with the stop.
  EXPECT_EQ(mic->code(), "microphone_is_game_cable");
  mic->stop();
  EXPECT_EQ(mic->code(), "");
  const std::string reason =
      "Your microphone is the game microphone cable: everything the translation says into "
      "the game would come back as your own voice and loop. Pick your real microphone.";
  std::lock_guard lock(reports.mutex);
  using Seen = std::vector<std::pair<std::string, std::string>>;
  // At least three refusals but one error entry: the reason contains no delay, so the status pair
  // stays the same from try to try.
  EXPECT_EQ(reports.seen, (Seen{{"error", reason}, {"off", ""}}));
  // The code travels beside the report, for programs, and the stop's
  // "off" carries none.
  EXPECT_EQ(reports.codes, (std::vector<std::string>{"microphone_is_game_cable", ""}));
  // The log puts the code in front of the sentence, while the status report keeps the two apart.
  EXPECT_EQ(records.count("WARNING",
                          "mikrofon aktarimi acilamadi: microphone_is_game_cable: Your microphone is the game "
                          "microphone cable"),
            1);
  // A lower bound, because the route may fit in more tries before stop() takes effect. Three
  // refusals give one warning and two of these.
  EXPECT_GE(records.count("DEBUG", "mikrofon aktarimi hala acilamiyor"), 2);
}

}  // namespace
}  // namespace zorvik::audio
