// The audio routes and the automatic configuration on the private PulseAudio
// server: a tone through the microphone route, the room cable and the
// loopback bridge, endpoints unplugged and plugged back while the routes
// run, and the cable choices saved by the configuration.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "support/jitter_peer.h"
#include "support/pulse.h"
#include "support/reference_sound.h"
#include "support/route_peers.h"
#include "support/speech.h"
#include "support/temp_dir.h"
#include "zorvik/audio/autoconfig.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/passthrough.h"
#include "zorvik/audio/router.h"
#include "zorvik/config/config.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"

namespace zorvik::audio {
namespace {

using namespace std::chrono_literals;
namespace t = zorvik::testing;

constexpr int ROUTE_RATE = 48000;
constexpr double TONE_AMPLITUDE = 0.5;
// How long a case's feed tone plays: past every measurement the case can
// make (CASE_MEASURING_BUDGET from its first one, and the run under way
// then), so a busy machine that has a case measure again never has it
// listen for a tone that has ended.
constexpr double FEED_SECONDS = 300.0;
const double TONE_RMS = TONE_AMPLITUDE / std::sqrt(2.0);

struct RoutePulse : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(t::pulse_available()) << "no PulseAudio test server (scripts/test starts one)"; }
};

struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> seen;
  StatusFn fn() {
    return [this](const std::string& s, const std::string& d, const std::string&) {
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(s, d);
      }
      cv.notify_all();
    };
  }
  // Waits for a report after the first `from` ones that satisfies `match`.
  bool wait(std::size_t from, const std::function<bool(const std::string&, const std::string&)>& match,
            std::chrono::seconds limit = 15s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < seen.size(); ++i) {
        if (match(seen[i].first, seen[i].second)) return true;
      }
      return false;
    });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};


// `channel` of what an output plays, recorded from its monitor by a
// recorder of the test's own outside this process (so that nothing the
// route does in it costs the recording sound): `seconds` from the first
// 10 ms block that `arrived` accepts on (the route's first blocks, or those
// before a change, come before it), the steady part past the first quarter.
// `lost` gets what the recorder lost; the hang guard only ends a wait for
// sound that never comes.
std::vector<float> listen_from(const std::string& output, double seconds, int channel,
                               const std::function<bool(const std::vector<float>&)>& arrived,
                               long long* lost = nullptr) {
  t::CableRecorder recorder("Monitor of " + output, ROUTE_RATE, 2);
  EXPECT_TRUE(recorder.ok()) << "no recorder on the monitor of " << output;
  const auto blocks = static_cast<std::size_t>(seconds * 100);
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::size_t first = 0;  // the first accepted block's frame, once found
  bool found = false;
  std::size_t looked = 0;  // frames looked at for the first block
  std::vector<float> all;
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<float> got = recorder.samples();
    const std::size_t frames = got.size() / 2;
    for (; !found && looked + 480 <= frames; looked += 480) {
      std::vector<float> mine(480);
      for (std::size_t k = 0; k < 480; ++k) mine[k] = got[(looked + k) * 2 + static_cast<std::size_t>(channel)];
      if (arrived(mine)) {
        found = true;
        first = looked;
      }
    }
    if (found && frames >= first + blocks * 480) {
      for (std::size_t f = first; f < first + blocks * 480; ++f) {
        all.push_back(got[f * 2 + static_cast<std::size_t>(channel)]);
      }
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (lost) *lost = recorder.overflows();
  return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(all.size() / 4), all.end());
}

bool carries_sound(const std::vector<float>& block) { return t::rms(block) > 0.05; }

// The 10 ms blocks of `heard` that carry next to nothing of its level: the
// silence a server plays where a stream of the route missed its turn.
int silent_blocks(const std::vector<float>& heard) {
  const double level = t::rms(heard);
  int silent = 0;
  for (std::size_t at = 0; at + 480 <= heard.size(); at += 480) {
    const std::vector<float> block(heard.begin() + static_cast<std::ptrdiff_t>(at),
                                   heard.begin() + static_cast<std::ptrdiff_t>(at + 480));
    silent += t::rms(block) < 0.25 * level;
  }
  return silent;
}

// The sound a route's output stream keeps in the server's hands: it asks
// for the device's low output latency, a block at least. A hold of this
// process shorter than that costs the route nothing; a longer one of the
// machine's may.
std::chrono::microseconds route_buffer(const std::string& output) {
  auto host = platform::audio_host();
  const auto index = resolve_soft(DeviceSpec(output), "output").index;
  const auto info = host->device(index ? *index : host->default_output_device());
  const double seconds = std::max(BLOCK_MS / 1000.0, info ? info->default_low_output_latency : 0.0);
  return std::chrono::microseconds(std::llround(seconds * 1e6));
}

// What `route` plays on `output` once its tone is there, as listen_from
// takes it, beside the test's own reference sound and strain probe, and
// what the route's output stream reported meanwhile. A loaded machine, or
// the server itself, can cost sound that no fault of ours made; it then
// breaks the reference too, or holds the probe (at this process's
// priority, the route's) up for longer than the route's stream can absorb,
// and such a recording says nothing of the route and is taken again, as
// one is whose recorder lost sound. One whose recorder and reference stayed
// whole beside a punctual probe is judged whatever the route's streams
// reported: a gap in it is the route's, and fails the case. When none
// could be judged the case is skipped (`judged` false). `during`, when
// given, runs beside each recording from its start (a case's own fault put
// into the route); `buffer`, when given, is what is left of the stream's
// to the machine beside that fault.
struct RouteHeard {
  std::vector<float> heard;
  std::uint64_t underflows = 0;
};

t::BesideReference<RouteHeard> listen_to_route(
    Route& route, const std::string& output, double seconds, int channel = 0,
    const std::function<bool(const std::vector<float>&)>& arrived = carries_sound,
    const std::function<void()>& during = {}, std::chrono::microseconds buffer = {}) {
  const auto pass = std::dynamic_pointer_cast<MicPassthrough>(RoutePeer::audio(route));
  return t::measure_beside_reference(
      [&](t::ReferenceSound& reference) {
        RouteHeard out;
        const std::uint64_t underflows = pass ? pass->underflows.load() : 0;
        long long lost = 0;
        std::thread beside;
        if (during) beside = std::thread(during);
        out.heard = listen_from(output, seconds, channel, arrived, &lost);
        if (beside.joinable()) beside.join();
        out.underflows = (pass ? pass->underflows.load() : 0) - underflows;
        reference.recorder_lost("the test's recorder of " + output, lost);
        if (out.underflows > 0) {
          std::cerr << "in this recording the route's output reported " << out.underflows << " underflow(s) ("
                    << reference.probe_figures() << ")\n";
        }
        return out;
      },
      buffer.count() > 0 ? buffer : route_buffer(output), std::chrono::seconds(60));
}

// The verdict on what the microphone route played of the microphone's
// 1 kHz tone at the route's gain: empty when it carries the tone without a
// break, else what is wrong. Every gap of the pass-through is one the game
// hears: the continuity checks judge them (blocks of silence, and the
// tone's level and phase block by block); the frequency is judged window by
// window.
std::string mic_route_verdict(const std::vector<float>& heard) {
  std::string wrong;
  const auto add = [&](const std::string& what) { wrong += (wrong.empty() ? "" : "; ") + what; };
  if (heard.size() < ROUTE_RATE / 2) return "the route's tone was heard for too short a time";
  if (const int silent = silent_blocks(heard); silent > 0) {
    add("a gap in what the game's cable played: " + std::to_string(silent) + " silent block(s)");
  }
  if (const std::string broke = t::tone_breaks(heard, ROUTE_RATE, 1000.0, 0.5 * TONE_AMPLITUDE); !broke.empty()) {
    add("a break in what the game's cable played: " + broke);
  }
  const int windows = t::windows_in(heard, ROUTE_RATE);
  if (const int at_tone = t::windows_at(heard, ROUTE_RATE, 1000.0); at_tone < windows - 2) {
    add("the tone at 1 kHz in " + std::to_string(at_tone) + " of " + std::to_string(windows) + " windows");
  }
  if (std::abs(t::rms(heard) - 0.5 * TONE_RMS) > 0.05) add("level " + std::to_string(t::rms(heard)));
  return wrong;
}

TEST_F(RoutePulse, MicRouteCarriesTheMicrophoneIntoTheGameCableAndSurvivesItsUnplugging) {
  t::TempCable mic("zr_mic_feed", "Mic Feed", "zr_mic_feed_out", "Mic Feed Microphone");
  t::TempCable game("zr_game", "CABLE-G Input (VB-Audio Cable G)", "zr_game_out", "CABLE-G Output (VB-Audio Cable G)");
  ASSERT_TRUE(mic.ok() && game.ok());
  t::PulsePlayer tone("zr_mic_feed", t::sine(1000.0, FEED_SECONDS, ROUTE_RATE, TONE_AMPLITUDE), ROUTE_RATE);
  Reports reports;
  auto route = std::make_shared<MicRouter>("Mic Feed Microphone", "CABLE-G Input", 0.5, reports.fn());
  route->start();
  ASSERT_TRUE(reports.wait(0, [](auto& s, auto&) { return s == "live"; })) << "never live";
  EXPECT_NE(route->detail().find("Mic Feed Microphone"), std::string::npos) << route->detail();
  EXPECT_NE(route->detail().find("CABLE-G Input"), std::string::npos) << route->detail();
  const auto listened = listen_to_route(*route, "CABLE-G Input (VB-Audio Cable G)", 1.0);
  ZORVIK_REQUIRE_JUDGED(listened);
  // (The room line's cases judge their tone per 100 ms window only: in this
  // sanitizer build its loopback capture does not keep every 10 ms block on
  // two loaded cores.)
  EXPECT_EQ(mic_route_verdict(listened.value.heard), "")
      << "underflows " << listened.value.underflows << ", " << listened.figures;

  std::size_t before = reports.size();
  game.remove();
  ASSERT_TRUE(reports.wait(before, [](auto& s, auto& d) { return s == "error" && d == "ses aygiti koptu · yeniden aciliyor"; }));
  // Without its cable the route never falls back to the default output:
  // the microphone would play on the speakers.
  ASSERT_TRUE(reports.wait(before, [](auto& s, auto& d) {
    return s == "error" && d.rfind("oyun mikrofon kablosu yok: CABLE-G Input · ", 0) == 0;
  })) << route->detail();
  // That the speakers stay silent is a check of presence: judged on a run
  // whose recorder of the speakers lost nothing.
  const auto speakers = t::measure_beside_reference(
      [&](t::ReferenceSound& reference) {
        long long lost = 0;
        auto heard = listen_from("Speakers", 1.0, 0, [](const std::vector<float>&) { return true; }, &lost);
        reference.recorder_lost("the test's recorder of Speakers", lost);
        return heard;
      },
      route_buffer("Speakers"), std::chrono::seconds(60), t::Judge::presence);
  EXPECT_EQ(route->status(), "error");
  {
    std::lock_guard lock(reports.mutex);
    for (std::size_t i = before; i < reports.seen.size(); ++i) EXPECT_NE(reports.seen[i].first, "live");
  }

  before = reports.size();
  game.load();
  ASSERT_TRUE(game.ok());
  ASSERT_TRUE(reports.wait(before, [](auto& s, auto&) { return s == "live"; }, 30s)) << "back once the cable is";
  {
    // One attempt may have been under way as the cable came back; the next
    // one opens it.
    std::lock_guard lock(reports.mutex);
    int errors = 0;
    for (std::size_t i = before; i < reports.seen.size() && reports.seen[i].first != "live"; ++i) ++errors;
    EXPECT_LE(errors, 1);
  }
  EXPECT_NE(route->detail().find("CABLE-G Input"), std::string::npos) << route->detail();
  EXPECT_EQ(route->restarts(), 1);
  route->stop();
  EXPECT_EQ(route->status(), "off");
  // The speakers' silence while the cable was gone, once the rest is
  // asserted.
  ZORVIK_REQUIRE_JUDGED(speakers);
  EXPECT_LT(t::rms(speakers.value), 0.01) << "the microphone played on the speakers";
}

// A gap of the route's own: its output callback kept waiting (the
// pass-through's buffer held by another thread) for a tenth of a second
// while the machine keeps its pace, so the server runs out of the route's
// sound. The run is judged, on the first try when the probe stayed
// punctual, and the microphone case's verdict names the gap.
TEST_F(RoutePulse, AGapOfTheRoutesOwnFailsTheRunItCameIn) {
  t::TempCable mic("zr_gap_feed", "Gap Feed", "zr_gap_feed_out", "Gap Feed Microphone");
  t::TempCable game("zr_gap_game", "CABLE-J Input (VB-Audio Cable J)", "zr_gap_game_out",
                    "CABLE-J Output (VB-Audio Cable J)");
  ASSERT_TRUE(mic.ok() && game.ok());
  t::PulsePlayer tone("zr_gap_feed", t::sine(1000.0, FEED_SECONDS, ROUTE_RATE, TONE_AMPLITUDE), ROUTE_RATE);
  Reports reports;
  auto route = std::make_shared<MicRouter>("Gap Feed Microphone", "CABLE-J Input", 0.5, reports.fn());
  route->start();
  ASSERT_TRUE(reports.wait(0, [](auto& s, auto&) { return s == "live"; })) << "never live";
  const auto pass = std::dynamic_pointer_cast<MicPassthrough>(RoutePeer::audio(*route));
  ASSERT_TRUE(pass);
  // In each run, once the route's tone is on the cable and past the part
  // of the recording left out.
  const auto hold = [&] {
    t::CableRecorder cable("CABLE-J Output (VB-Audio Cable J)", ROUTE_RATE);
    for (int i = 0; i < 3000 && t::rms(cable.samples()) < 0.05; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(800ms);
    JitterBufferPeer::hold(MicPassthroughPeer::buffer(*pass), 100ms);
  };
  const auto listened = listen_to_route(*route, "CABLE-J Input (VB-Audio Cable J)", 2.0, 0, carries_sound, hold);
  ZORVIK_REQUIRE_JUDGED(listened);
  EXPECT_GT(listened.value.underflows, 0u) << "the hold cost the route's output nothing";
  const std::string verdict = mic_route_verdict(listened.value.heard);
  EXPECT_NE(verdict.find("a break in what the game's cable played: level"), std::string::npos) << verdict;
  route->stop();
}

// The route's thread kept from its turn for less than the output device's
// low latency, a few times over (its output callback waits behind the
// pass-through's buffer held by another thread, as behind a machine that
// gives the thread its turn late): the sound its output stream keeps in
// the server's hands covers every hold, and the game hears no gap.
TEST_F(RoutePulse, TheRouteRidesOutHoldsOfItsThreadShorterThanTheDevicesLowLatency) {
  t::TempCable mic("zr_ride_feed", "Ride Feed", "zr_ride_feed_out", "Ride Feed Microphone");
  t::TempCable game("zr_ride_game", "CABLE-K Input (VB-Audio Cable K)", "zr_ride_game_out",
                    "CABLE-K Output (VB-Audio Cable K)");
  ASSERT_TRUE(mic.ok() && game.ok());
  const auto low = route_buffer("CABLE-K Input (VB-Audio Cable K)");
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(low * 9 / 10);
  ASSERT_GE(pause, 20ms) << "a device latency too short to hold the route for";
  t::PulsePlayer tone("zr_ride_feed", t::sine(1000.0, FEED_SECONDS, ROUTE_RATE, TONE_AMPLITUDE), ROUTE_RATE);
  Reports reports;
  auto route = std::make_shared<MicRouter>("Ride Feed Microphone", "CABLE-K Input", 0.5, reports.fn());
  route->start();
  ASSERT_TRUE(reports.wait(0, [](auto& s, auto&) { return s == "live"; })) << "never live";
  const auto pass = std::dynamic_pointer_cast<MicPassthrough>(RoutePeer::audio(*route));
  ASSERT_TRUE(pass);
  // Five holds, each at another point of the server's requests, once the
  // route's tone is on the cable and past the part of the recording left
  // out.
  const auto holds = [&] {
    t::CableRecorder cable("CABLE-K Output (VB-Audio Cable K)", ROUTE_RATE);
    for (int i = 0; i < 3000 && t::rms(cable.samples()) < 0.05; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(600ms);
    for (int i = 0; i < 5; ++i) {
      JitterBufferPeer::hold(MicPassthroughPeer::buffer(*pass), pause);
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + 7 * i));
    }
  };
  // The machine's own holds count beside these: a run in which the probe
  // was held up for longer than what the holds leave of that latency is
  // measured again.
  const auto listened = listen_to_route(*route, "CABLE-K Input (VB-Audio Cable K)", 2.5, 0, carries_sound, holds,
                                        low - std::chrono::duration_cast<std::chrono::microseconds>(pause));
  ZORVIK_REQUIRE_JUDGED(listened);
  EXPECT_EQ(listened.value.underflows, 0u) << "held " << pause.count() << " ms at a time";
  EXPECT_EQ(mic_route_verdict(listened.value.heard), "") << "held " << pause.count() << " ms at a time";
  route->stop();
}

TEST_F(RoutePulse, RoomCablePlaysInStereoAtTheRoomVolumeAndSetVolumeChangesIt) {
  t::TempSink phones("zr_phones", "Headphones");
  t::TempCable room_cable("zr_room", "CABLE-R Input (VB-Audio Cable R)", "zr_room_out",
                          "CABLE-R Output (VB-Audio Cable R)");
  ASSERT_TRUE(phones.ok() && room_cable.ok());
  t::PulsePlayer tone("zr_room", t::sine(1000.0, FEED_SECONDS, ROUTE_RATE, TONE_AMPLITUDE), ROUTE_RATE);
  Reports reports;
  auto route = std::make_shared<RoomRouter>("CABLE-R Output", "Headphones", 0.5, reports.fn());
  route->start();
  ASSERT_TRUE(reports.wait(0, [](auto& s, auto&) { return s == "live"; }));
  EXPECT_NE(route->detail().find("  (stereo)"), std::string::npos) << route->detail();
  for (int channel : {0, 1}) {
    const auto listened = listen_to_route(*route, "Headphones", 1.0, channel);
    ZORVIK_REQUIRE_JUDGED(listened);
    const std::vector<float>& heard = listened.value.heard;
    // Judged per 100 ms window: the cable and the headphones run on clocks
    // of their own, and a loaded machine may cost the route a block.
    int tonal = 0;
    int windows = 0;
    for (std::size_t at = 0; at + 4800 <= heard.size(); at += 4800, ++windows) {
      std::vector<float> w(heard.begin() + static_cast<std::ptrdiff_t>(at),
                           heard.begin() + static_cast<std::ptrdiff_t>(at + 4800));
      tonal += t::tone_share(w, ROUTE_RATE, 1000.0) > 0.8;
    }
    EXPECT_GE(tonal, windows * 8 / 10) << channel;
    EXPECT_NEAR(t::rms(heard), 0.5 * TONE_RMS, 0.05) << channel;
  }
  route->set_volume(0.25);
  // Judged from the first block at the new volume on: the blocks already
  // under way still carry the old one.
  const auto at_new_volume = [](const std::vector<float>& block) {
    return std::abs(t::rms(block) - 0.25 * TONE_RMS) < 0.03;
  };
  const auto quieter = listen_to_route(*route, "Headphones", 1.0, 0, at_new_volume);
  ZORVIK_REQUIRE_JUDGED(quieter);
  EXPECT_NEAR(t::rms(quieter.value.heard), 0.25 * TONE_RMS, 0.03);
  EXPECT_EQ(route->restarts(), 0);
  route->stop();
}

TEST_F(RoutePulse, LoopbackRoomLineFollowsItsOutputAwayAndBack) {
  auto records = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  set_root_sinks({records});
  t::TempSink phones("zr_phones2", "Headphones");
  t::TempSink hdmi("zr_hdmi2", "HDMI 2");
  ASSERT_TRUE(phones.ok() && hdmi.ok());
  auto tone = std::make_unique<t::PulsePlayer>("zr_hdmi2", t::sine(1000.0, FEED_SECONDS, ROUTE_RATE, TONE_AMPLITUDE), ROUTE_RATE);
  Reports reports;
  auto route = std::make_shared<RoomRouter>("HDMI 2", "Headphones", 1.0, reports.fn());
  route->start();
  ASSERT_TRUE(reports.wait(0, [](auto& s, auto&) { return s == "live"; }));
  EXPECT_EQ(route->detail(), "HDMI 2 [loopback]  ->  Headphones");
  // Past the buffer's priming and first adaptations: from the first loud
  // block on, its first quarter left out.
  const auto listened = listen_to_route(*route, "Headphones", 2.0);
  ZORVIK_REQUIRE_JUDGED(listened);
  const std::vector<float>& heard = listened.value.heard;
  std::string stats;
  for (const auto& [k, v] : RoutePeer::audio(*route)->stats()) stats += k + "=" + std::to_string(v) + " ";
  // The two endpoints run on their own clocks, and the buffer between them
  // may drop a stretch with a cross-fade: judged per 100 ms window.
  int tonal = 0;
  int windows = 0;
  for (std::size_t at = 0; at + 4800 <= heard.size(); at += 4800, ++windows) {
    std::vector<float> w(heard.begin() + static_cast<std::ptrdiff_t>(at), heard.begin() + static_cast<std::ptrdiff_t>(at + 4800));
    tonal += t::tone_share(w, ROUTE_RATE, 1000.0) > 0.8;
  }
  EXPECT_GE(tonal, windows * 8 / 10) << stats;
  EXPECT_NEAR(t::rms(heard), TONE_RMS, 0.06);

  std::size_t before = reports.size();
  tone.reset();
  hdmi.remove();
  ASSERT_TRUE(reports.wait(before, [](auto& s, auto& d) {
    return s == "error" && d.find(" · 2 sn sonra tekrar") != std::string::npos;
  })) << "the reopening fails while the output is gone";
  hdmi.load();
  before = reports.size();
  ASSERT_TRUE(reports.wait(before, [](auto& s, auto&) { return s == "live"; }, 30s)) << "back once it returns";
  route->stop();
  bool logged = false;
  for (const auto& line : records->last_formatted()) logged |= line.find("Oda hatti kaydi durdu") != std::string::npos;
  set_root_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  EXPECT_TRUE(logged);
}

// The first report of a route that is live or in error: "live <detail>" or
// the refusal's code.
std::string first_outcome(Route& route, Reports& reports) {
  route.start();
  std::string out = "never reported";
  reports.wait(0, [&](auto& s, auto& d) {
    if (s == "live") {
      out = "live " + d;
    } else if (s == "error") {
      // The code stands beside the sentence, never inside it.
      out = route.code();
      EXPECT_EQ(d.rfind(out + ":", 0), std::string::npos) << d;
    } else {
      return false;
    }
    return true;
  });
  return out;
}

// A 200 ms burst played into `sink` must be gone from its monitor 800 ms
// after it came: nothing plays it back into itself. The monitor is
// recorded by a recorder of the test's own outside this process. That the
// burst is gone is a check of presence: a run whose recorder lost nothing
// judges it, whatever the machine did (a held machine puts no sound into
// a sink); one whose recorder lost sound, where an echo could hide, is
// measured again.
void expect_no_echo(const std::string& sink, const std::string& monitor) {
  struct Echo {
    bool heard = false;            // the burst reached the monitor
    std::vector<float> burst;      // its first 200 ms as recorded
    std::vector<float> after;      // 800 ms to 1.3 s after it came
  };
  const auto m = t::measure_beside_reference(
      [&](t::ReferenceSound& reference) {
        Echo out;
        t::CableRecorder recorder("Monitor of " + monitor, ROUTE_RATE);
        EXPECT_TRUE(recorder.ok()) << "no recorder on the monitor of " << monitor;
        t::PulsePlayer burst(sink, t::sine(1000.0, 0.2, ROUTE_RATE, TONE_AMPLITUDE), ROUTE_RATE);
        const auto from = static_cast<std::size_t>(ROUTE_RATE * 8 / 10);
        const auto to = static_cast<std::size_t>(ROUTE_RATE * 13 / 10);
        std::size_t first = 0;
        // A hang guard only: the burst comes within its latency.
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (std::size_t looked = 0; std::chrono::steady_clock::now() < until;) {
          const std::vector<float> got = recorder.samples();
          for (; !out.heard && looked + 480 <= got.size(); looked += 480) {
            const std::vector<float> block(got.begin() + static_cast<std::ptrdiff_t>(looked),
                                           got.begin() + static_cast<std::ptrdiff_t>(looked + 480));
            if (t::rms(block) > 0.05) {
              out.heard = true;
              first = looked;
            }
          }
          if (out.heard && got.size() >= first + to) {
            out.burst.assign(got.begin() + static_cast<std::ptrdiff_t>(first),
                             got.begin() + static_cast<std::ptrdiff_t>(first + ROUTE_RATE / 5));
            out.after.assign(got.begin() + static_cast<std::ptrdiff_t>(first + from),
                             got.begin() + static_cast<std::ptrdiff_t>(first + to));
            break;
          }
          std::this_thread::sleep_for(20ms);
        }
        reference.recorder_lost("the test's recorder of " + monitor, recorder.overflows());
        return out;
      },
      route_buffer(monitor), std::chrono::seconds(60), t::Judge::presence);
  ZORVIK_REQUIRE_JUDGED(m);
  ASSERT_TRUE(m.value.heard) << "the burst never reached the monitor of " << monitor;
  EXPECT_GT(t::rms(m.value.burst), 0.05) << "the burst was heard";
  EXPECT_LT(t::rms(m.value.after), 0.01) << "the burst came back";
}

TEST_F(RoutePulse, NoRouteOpensALoopWithItsEffectiveDevices) {
  t::TempSink phones("zr_lp_phones", "Headphones LP");
  t::TempSink hdmi("zr_lp_hdmi", "HDMI 2 LP");
  t::TempCable room_cable("zr_lp_room", "CABLE-R Input (VB-Audio Cable R)", "zr_lp_room_out",
                          "CABLE-R Output (VB-Audio Cable R)");
  t::TempCable game("zr_lp_game", "CABLE-G Input (VB-Audio Cable G)", "zr_lp_game_out",
                    "CABLE-G Output (VB-Audio Cable G)");
  t::TempCable mic("zr_lp_mic", "Desk Mic LP", "zr_lp_mic_out", "Desk Mic LP Microphone");
  ASSERT_TRUE(phones.ok() && hdmi.ok() && room_cable.ok() && game.ok() && mic.ok());
  const std::string sink_before = t::default_sink();
  const std::string source_before = t::default_source();
  struct Row {
    std::string name;
    std::string room;       // empty: the microphone route
    DeviceSpec phones;      // the microphone route: its input
    std::string default_sink, default_source;
    std::string expected;   // a code, or "live" and a device of the detail
  };
  const Row rows[] = {
      {"loopback room, headphones present", "HDMI 2 LP", "Headphones LP", "speakers", "zr_lp_mic_out",
       "live Headphones LP"},
      {"loopback room, headphones absent, default elsewhere", "HDMI 2 LP", "Unplugged Phones", "speakers",
       "zr_lp_mic_out", "live Speakers"},
      {"loopback room, headphones absent, default is the room", "HDMI 2 LP", "Unplugged Phones", "zr_lp_hdmi",
       "zr_lp_mic_out", "room_is_headphones"},
      {"loopback room, no headphones, default is the game cable", "HDMI 2 LP", DeviceSpec(), "zr_lp_game",
       "zr_lp_mic_out", "headphones_is_game_mic"},
      {"room cable, headphones present", "CABLE-R Output", "Headphones LP", "speakers", "zr_lp_mic_out",
       "live Headphones LP"},
      {"room cable, headphones absent, default is the room cable", "CABLE-R Output", "Unplugged Phones",
       "zr_lp_room", "zr_lp_mic_out", "headphones_is_room_cable"},
      {"room cable, default headphones on the room cable", "CABLE-R Output", "default", "zr_lp_room",
       "zr_lp_mic_out", "headphones_is_room_cable"},
      {"room cable, no headphones, default is the game cable", "CABLE-R Output", DeviceSpec(), "zr_lp_game",
       "zr_lp_mic_out", "headphones_is_mic_cable"},
      {"microphone by default, default input is the game cable", "", DeviceSpec(), "speakers", "zr_lp_game_out",
       "microphone_is_game_cable"},
      {"microphone by default, default input is the room cable", "", DeviceSpec(), "speakers", "zr_lp_room_out",
       "live CABLE-G Input"},
      {"microphone by default, a real default input", "", DeviceSpec(), "speakers", "zr_lp_mic_out",
       "live Desk Mic LP Microphone"},
      {"microphone named as the game cable's recording side", "", "CABLE-G Output", "speakers", "zr_lp_mic_out",
       "microphone_is_game_cable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    t::set_default_sink(row.default_sink);
    t::set_default_source(row.default_source);
    Reports reports;
    std::shared_ptr<Route> route;
    if (row.room.empty()) {
      route = std::make_shared<MicRouter>(row.phones, "CABLE-G Input", 1.0, reports.fn());
    } else {
      route = std::make_shared<RoomRouter>(row.room, row.phones, 1.0, reports.fn(), "CABLE-G Input");
    }
    const std::string outcome = first_outcome(*route, reports);
    if (row.expected.rfind("live ", 0) == 0) {
      EXPECT_EQ(outcome.rfind("live ", 0), 0u) << outcome;
      EXPECT_NE(outcome.find(row.expected.substr(5)), std::string::npos) << outcome;
    } else {
      EXPECT_EQ(outcome, row.expected);
      EXPECT_EQ(route->status(), "error");
      // All of the reason, to its last sentence, and no promise of a retry
      // that would only be refused again.
      EXPECT_TRUE(route->detail().ends_with(".")) << route->detail();
      EXPECT_EQ(route->detail().find("sonra tekrar"), std::string::npos) << route->detail();
      if (row.expected == "microphone_is_game_cable") {
        EXPECT_TRUE(route->detail().ends_with("Pick your real microphone.")) << route->detail();
      }
      EXPECT_FALSE(RoutePeer::audio(*route)) << "nothing opened";
    }
    if (row.room == "HDMI 2 LP") expect_no_echo("zr_lp_hdmi", "HDMI 2 LP");
    route->stop();
  }

  // Headphones unplugged during the run, the default output being the room
  // line: the reopening is refused, and the room never hears itself.
  t::set_default_sink("zr_lp_hdmi");
  t::set_default_source("zr_lp_mic_out");
  Reports reports;
  auto route = std::make_shared<RoomRouter>("HDMI 2 LP", "Headphones LP", 1.0, reports.fn(), "CABLE-G Input");
  EXPECT_EQ(first_outcome(*route, reports).rfind("live ", 0), 0u);
  const std::size_t before = reports.size();
  phones.remove();
  EXPECT_TRUE(
      reports.wait(before, [&](auto& s, auto&) { return s == "error" && route->code() == "room_is_headphones"; }))
      << route->detail();
  EXPECT_EQ(route->detail().rfind("The room line and your headphones are the same output.", 0), 0u) << route->detail();
  expect_no_echo("zr_lp_hdmi", "HDMI 2 LP");
  EXPECT_EQ(route->status(), "error");
  route->stop();
  t::set_default_sink(sink_before.empty() ? "speakers" : sink_before);
  t::set_default_source(source_before.empty() ? "vbcable_out" : source_before);
}

TEST_F(RoutePulse, ApplySavesTheSecondCableAsTheRoomLine) {
  t::TempCable cable_a("zr_cable_a", "CABLE-A Input (VB-Audio Cable A)", "zr_cable_a_out",
                       "CABLE-A Output (VB-Audio Cable A)");
  ASSERT_TRUE(cable_a.ok());
  t::TempDir tmp;
  config::Config cfg;
  auto result = autoconfig::apply(cfg, true, tmp / "config.local.yaml");
  EXPECT_TRUE(result.cable);
  EXPECT_EQ(cfg.audio.room_device, config::DeviceSpec("CABLE-A Output (VB-Audio Cable A)"));
  EXPECT_NE(tmp.read("config.local.yaml").find("CABLE-A Output (VB-Audio Cable A)"), std::string::npos)
      << tmp.read("config.local.yaml");
}

TEST_F(RoutePulse, ACableAsTheDefaultOutputMakesTheFirstRealOutputTheHeadphones) {
  t::TempSink phones("zr_phones3", "Headphones");
  ASSERT_TRUE(phones.ok());
  const std::string previous = t::default_sink();
  t::set_default_sink("vbcable");
  config::Config cfg;
  autoconfig::apply(cfg, false);
  t::set_default_sink(previous.empty() ? "speakers" : previous);
  EXPECT_EQ(cfg.audio.headphones, config::DeviceSpec("Headphones"));
}

}  // namespace
}  // namespace zorvik::audio
