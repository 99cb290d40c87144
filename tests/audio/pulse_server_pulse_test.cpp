// Real audio through the private PulseAudio server: a known tone is played
// into the virtual cable and recorded back through both hosts. These run
// alone: beside other tests the recording can miss blocks of the tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <memory>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <unistd.h>

#include "support/loopback_peer.h"
#include "support/pulse.h"
#include "support/reference_sound.h"
#include "zorvik/audio/capture.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/loopback.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/portaudio_host.h"
#include "zorvik/platform/pulse_host.h"

namespace zorvik::audio {
namespace {

using namespace std::chrono_literals;

const std::string SERVER_CABLE_IN = "CABLE Input (VB-Audio Virtual Cable)";
const std::string SERVER_CABLE_OUT = "CABLE Output (VB-Audio Virtual Cable)";

struct Pulse : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(zorvik::testing::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
  }
};

// Pulls frames for `seconds` of audio and keeps the last half second.
std::vector<float> record(FrameSource& source, double seconds) {
  std::vector<float> all;
  auto frames = static_cast<std::size_t>(seconds * SAMPLE_RATE / FRAME_SAMPLES);
  for (std::size_t i = 0; i < frames; ++i) {
    auto f = source.next_frame();
    if (!f) break;
    all.insert(all.end(), f->begin(), f->end());
  }
  std::size_t keep = std::min<std::size_t>(all.size(), SAMPLE_RATE / 2);
  return std::vector<float>(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
}

TEST_F(Pulse, CatalogueShowsEndpointsByDescription) {
  auto out = list_unique("output");
  auto in = list_unique("input");
  auto has = [](const std::vector<DeviceEntry>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](auto& e) { return e.name == name; });
  };
  EXPECT_TRUE(has(out, SERVER_CABLE_IN));
  EXPECT_TRUE(has(out, "Speakers"));
  EXPECT_TRUE(has(in, SERVER_CABLE_OUT));
  for (const auto& e : in) EXPECT_EQ(e.name.find("Monitor of"), std::string::npos) << e.name;
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], (DeviceEntry{"Speakers", true}));
  auto index = resolve(DeviceSpec("cable output"), "input");
  ASSERT_TRUE(index);
  EXPECT_EQ(describe(index, "input"), SERVER_CABLE_OUT + " [PulseAudio] @ 48000 Hz");
  // An index the server does not list: the host's error, not a resolution's.
  try {
    describe(100000, "input");
    ADD_FAILURE() << "no error";
  } catch (const DeviceError& e) {
    ADD_FAILURE() << "DeviceError: " << e.what();
  } catch (const platform::AudioHostError& e) {
    EXPECT_STREQ(e.what(), "invalid device index 100000");
  }
  EXPECT_EQ(cable_id(DeviceSpec(SERVER_CABLE_IN)), "vb:");
  EXPECT_TRUE(same_cable(SERVER_CABLE_IN, SERVER_CABLE_OUT));
  auto room = resolve_room("speakers");
  EXPECT_EQ(room.kind, "loopback");
  EXPECT_EQ(room.name, "Speakers");
  EXPECT_NE(format_table().find("PulseAudio"), std::string::npos);
}

TEST_F(Pulse, LoopbacksCarryTheirOutputsNames) {
  auto names = list_loopback_devices();
  EXPECT_NE(std::find(names.begin(), names.end(), SERVER_CABLE_IN), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Speakers"), names.end());
  EXPECT_EQ(default_speaker_name(), "Speakers");
}

// What a capture of the program's keeps in hand before it loses sound: its
// queue of `blocks` blocks of `frames` frames at 48 kHz. A hold of this
// process shorter than that costs the recording nothing.
std::chrono::microseconds capture_buffer(std::size_t blocks, std::size_t frames) {
  return std::chrono::microseconds(static_cast<long long>(blocks * frames * 1000000 / 48000));
}

// `record` beside the test's own reference sound (measure_beside_reference):
// a run in which the machine held this process up for longer than the
// capture keeps in hand, or the server broke the test's own sound, is
// measured again; a case with no run to judge is skipped.
template <class Record>
auto beside_reference(Record&& record, std::chrono::microseconds buffer) {
  return zorvik::testing::measure_beside_reference([&](zorvik::testing::ReferenceSound&) { return record(); },
                                                   buffer, std::chrono::seconds(60));
}

// Each test that listens plays into a cable of its own: tests run in
// parallel and would hear each other on the shared one.
std::string unique(const std::string& stem) { return stem + std::to_string(::getpid()); }

TEST_F(Pulse, MicrophoneRoundTripThroughTheCable) {
  const std::string name = unique("zorvik_mic");
  zorvik::testing::TempCable cable(name, "Test Cable " + name);
  ASSERT_TRUE(cable.ok());
  const auto m = beside_reference(
      [&] {
        MicCapture mic("Test Cable " + name + " Out");
        EXPECT_EQ(mic.native_rate, 48000);
        EXPECT_EQ(mic.block_size(), 1536u);
        zorvik::testing::PulsePlayer player(name, zorvik::testing::sine(1000, 4, 48000), 48000);
        std::vector<float> tail;
        {
          CaptureScope scope(mic);
          tail = record(mic, 1.5);
        }
        while (mic.next_frame()) {
        }
        return tail;
      },
      capture_buffer(MicCapture::DEFAULT_QUEUE_SIZE, 1536));
  ZORVIK_REQUIRE_JUDGED(m);
  const std::vector<float>& tail = m.value;
  ASSERT_EQ(tail.size(), 8000u);
  EXPECT_NEAR(zorvik::testing::rms(tail), 0.35, 0.1);  // a 0.5 sine
  EXPECT_GT(zorvik::testing::tone_share(tail, SAMPLE_RATE, 1000), 0.6);
  EXPECT_LT(zorvik::testing::tone_share(tail, SAMPLE_RATE, 1000 * 1.5), 0.1);
}

TEST_F(Pulse, LoopbackOfTheCableHearsWhatIsPlayed) {
  const std::string name = unique("zorvik_loop");
  const std::string description = "Test Cable " + name;
  zorvik::testing::TempCable cable(name, description);
  ASSERT_TRUE(cable.ok());
  const auto m = beside_reference(
      [&] {
        zorvik::testing::PulsePlayer player(name, zorvik::testing::sine(440, 4, 48000), 48000);
        LoopbackCapture capture(description);
        EXPECT_EQ(capture.description(), description + " [loopback]");
        capture.start();
        auto recorded = record(capture, 1.5);
        capture.stop();
        return recorded;
      },
      capture_buffer(LoopbackCapture::DEFAULT_QUEUE_SIZE, BLOCK_SAMPLES));
  ZORVIK_REQUIRE_JUDGED(m);
  const std::vector<float>& tail = m.value;
  EXPECT_NEAR(zorvik::testing::rms(tail), 0.35, 0.1);
  EXPECT_GT(zorvik::testing::tone_share(tail, SAMPLE_RATE, 440), 0.6);
  EXPECT_LT(zorvik::testing::tone_share(tail, SAMPLE_RATE, 440 * 1.5), 0.1);
}

TEST_F(Pulse, IdleLoopbackStillDeliversAndStopsPromptly) {
  LoopbackCapture capture("Speakers");
  // That the idle cable's frame is silent is a check of presence
  // (Judge::presence): nothing of the test's own records it, so the first
  // run is judged, beside the reference's figures.
  const auto m = zorvik::testing::measure_beside_reference(
      [&](zorvik::testing::ReferenceSound&) {
        capture.start();
        auto got = std::async(std::launch::async, [&] { return capture.next_frame(); });
        // An idle cable renders in blocks of up to two seconds: the bound
        // only guards a hang.
        const bool ready = got.wait_for(30s) == std::future_status::ready;
        EXPECT_TRUE(ready) << "no frame from the idle cable";
        return ready ? got.get() : std::nullopt;
      },
      capture_buffer(1, 480), std::chrono::seconds(60), zorvik::testing::Judge::presence);
  ZORVIK_REQUIRE_JUDGED(m);
  ASSERT_TRUE(m.value);
  EXPECT_LT(zorvik::testing::rms(*m.value), 0.01) << m.figures;
  capture.stop();
  // The reader's read of an idle cable gives up after a block and a half,
  // not at the cable's next render (up to two seconds away): the stop found
  // the reader ended and did not have to give up on it.
  EXPECT_TRUE(LoopbackCapturePeer::reader_ended(capture));
}

TEST_F(Pulse, PortAudioReachesTheServerThroughAlsa) {
  // tests/env/asoundrc names an ALSA pulse PCM on this cable's output; the
  // catalogue is read after the cable exists. PortAudio keeps ALSA's way to
  // the server only where no PulseAudio host serves it: a catalogue of
  // PortAudio alone.
  zorvik::testing::TempCable cable("zorvik_pa_test", "Test Cable PortAudio");
  ASSERT_TRUE(cable.ok());
  platform::ScopedAudioHost scoped(platform::merge_hosts({std::make_shared<platform::PortAudioHost>()}, {0}));
  auto host = platform::audio_host();
  auto devices = host->devices();
  std::optional<int> pcm, pulse;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (hostapi_name(devices[i].host_api) != "ALSA" || devices[i].max_input_channels < 1) continue;
    if (devices[i].name == "murvane_test_in") pcm = static_cast<int>(i);
    if (devices[i].name == "pulse") pulse = static_cast<int>(i);
  }
  ASSERT_NE(std::getenv("ALSA_CONFIG_PATH"), nullptr) << "ALSA_CONFIG_PATH unset: no test PCM (scripts/test sets it)";
  ASSERT_TRUE(pulse) << "PortAudio lists no ALSA pulse device";
  ASSERT_TRUE(pcm) << "PortAudio lists no murvane_test_in PCM";
  const auto m = beside_reference(
      [&] {
        MicCapture mic(*pcm);
        zorvik::testing::PulsePlayer player("zorvik_pa_test", zorvik::testing::sine(1000, 4, 48000), 48000);
        std::vector<float> recorded;
        {
          CaptureScope scope(mic);
          recorded = record(mic, 1.5);
        }
        return recorded;
      },
      capture_buffer(MicCapture::DEFAULT_QUEUE_SIZE, 1536));
  ZORVIK_REQUIRE_JUDGED(m);
  const std::vector<float>& tail = m.value;
  EXPECT_GT(zorvik::testing::rms(tail), 0.2);
  EXPECT_GT(zorvik::testing::tone_share(tail, SAMPLE_RATE, 1000), 0.6);
  EXPECT_LT(zorvik::testing::tone_share(tail, SAMPLE_RATE, 1000 * 1.5), 0.1);
}

// A device number found by one listing still names the same endpoint when
// the stream opens, although an endpoint listed before it went away in
// between (other programs add and remove endpoints at any time).
TEST_F(Pulse, DeviceNumbersSurviveOtherEndpointsComingAndGoing) {
  auto early = std::make_unique<zorvik::testing::TempCable>(unique("zorvik_early"), "Early " + unique(""));
  zorvik::testing::TempCable kept(unique("zorvik_kept"), "Kept " + unique(""));
  ASSERT_TRUE(early->ok() && kept.ok());
  auto host = platform::PulseHost::connect();
  ASSERT_TRUE(host);
  auto find = [&](const std::string& name) {
    auto all = host->devices();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  const int early_index = find("Early " + unique("") + " Out");
  const int index = find("Kept " + unique("") + " Out");
  ASSERT_GE(early_index, 0);
  ASSERT_GT(index, early_index);
  early.reset();  // gone before the stream is opened

  EXPECT_EQ(host->devices().at(static_cast<std::size_t>(index)).name, "Kept " + unique("") + " Out");
  EXPECT_EQ(host->devices().at(static_cast<std::size_t>(early_index)).max_input_channels, 0);
  platform::StreamParams gone;
  gone.device = early_index;
  gone.callback = [](const float*, float*, std::size_t, const platform::StreamTime&, platform::StreamFlags) {
    return platform::CallbackResult::continue_stream;
  };
  EXPECT_THROW(host->open_stream(gone), platform::AudioHostError);

  std::atomic<double> peak{0.0};
  platform::StreamParams p;
  p.device = index;
  p.channels = 1;
  p.sample_rate = 48000;
  p.frames_per_buffer = 480;
  p.callback = [&peak](const float* in, float*, std::size_t frames, const platform::StreamTime&,
                       platform::StreamFlags) {
    for (std::size_t i = 0; i < frames; ++i) {
      if (std::abs(in[i]) > peak.load(std::memory_order_relaxed)) peak.store(std::abs(in[i]));
    }
    return platform::CallbackResult::continue_stream;
  };
  auto stream = host->open_stream(p);
  // That the stream hears the cable's tone at all is a check of presence
  // (Judge::presence): a held machine delays the test's player, never
  // takes its tone away, and nothing of the test's own records it, so the
  // first run is judged, beside the reference's figures.
  const auto m = zorvik::testing::measure_beside_reference(
      [&](zorvik::testing::ReferenceSound&) {
        zorvik::testing::PulsePlayer player(unique("zorvik_kept"), zorvik::testing::sine(1000, 4, 48000), 48000);
        stream->start();
        for (int i = 0; i < 1500 && peak.load() < 0.3; ++i) std::this_thread::sleep_for(20ms);  // a hang guard
        stream->stop();
        return peak.load();
      },
      capture_buffer(1, 480), std::chrono::seconds(60), zorvik::testing::Judge::presence);
  ZORVIK_REQUIRE_JUDGED(m);
  EXPECT_GT(m.value, 0.3) << "the stream did not hear the cable it was opened on, " << m.figures;
}

TEST_F(Pulse, VanishedEndpointEndsTheFramesWithAnError) {
  int sink = zorvik::testing::load_module(
      "module-null-sink sink_name=zorvik_tmp sink_properties=device.description=TempSink");
  ASSERT_GE(sink, 0);
  int source = zorvik::testing::load_module(
      "module-remap-source master=zorvik_tmp.monitor source_name=zorvik_tmp_mic "
      "source_properties=device.description=TempMic");
  ASSERT_GE(source, 0);
  MicCapture mic("TempMic");
  mic.start();
  ASSERT_TRUE(mic.next_frame());
  zorvik::testing::unload_module(source);
  auto ended = std::async(std::launch::async, [&] {
    try {
      while (mic.next_frame()) {
      }
      return std::string("ended without error");
    } catch (const DeviceError& e) {
      return std::string(e.what());
    }
  });
  // The bound only guards against a hang: the reader meets the gone
  // stream within its next read.
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get().rfind("mikrofon akisi kesildi: ", 0), 0u);
  mic.stop();
  zorvik::testing::unload_module(sink);
  // The server never moved the stream elsewhere: the device is gone from the list.
  EXPECT_THROW(resolve(DeviceSpec("TempMic"), "input"), DeviceError);
}

}  // namespace
}  // namespace zorvik::audio
