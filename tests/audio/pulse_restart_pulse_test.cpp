// A sound server that goes away and comes back, on a daemon of the test's
// own: the catalogue goes on without its endpoints, PortAudio's stay, and
// the endpoints and their streams are back once the server is. These run
// alone: PortAudio lists ALSA's devices through the shared test server,
// and a listing made while other tests start and end daemons and
// connections is not the one this test compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/private_pulse.h"
#include "zorvik/audio/capture.h"
#include "zorvik/audio/devices.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/portaudio_host.h"
#include "zorvik/platform/pulse_host.h"

namespace zorvik::audio {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> SCRIPT = {
    "load-module module-null-sink sink_name=room rate=48000 "
    "sink_properties='device.description=\"Private Room\"'",
    "load-module module-remap-source master=room.monitor source_name=room_mic "
    "source_properties='device.description=\"Private Mic\"'",
    "set-default-source room_mic",
};

std::vector<std::string> names(const platform::HostSnapshot& snap, int min_inputs = 0) {
  std::vector<std::string> out;
  for (const auto& d : snap.devices) {
    if (d.max_input_channels + d.max_output_channels > 0 && d.max_input_channels >= min_inputs) {
      out.push_back(d.name);
    }
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

int alsa_devices(const platform::HostSnapshot& snap) {
  int n = 0;
  for (const auto& d : snap.devices) {
    if (d.host_api >= 0 && snap.apis.at(static_cast<std::size_t>(d.host_api)).name == "ALSA") ++n;
  }
  return n;
}

// Ends the frames of a capture: its failure text, or "" at a plain end.
std::string drain(MicCapture& mic) {
  try {
    while (mic.next_frame()) {
    }
    return "";
  } catch (const DeviceError& e) {
    return e.what();
  }
}

TEST(PulseRestart, CatalogueAndStreamsFollowTheServer) {
  zorvik::testing::PrivatePulse daemon(SCRIPT);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  auto pulse = platform::PulseHost::create(daemon.server());
  ASSERT_TRUE(pulse);
  auto portaudio = std::make_shared<platform::PortAudioHost>();
  auto merged = platform::merge_hosts({portaudio, pulse}, {1, 0});
  platform::ScopedAudioHost scope(merged);

  // Up: both hosts listed, and a capture runs on the private server.
  auto before = merged->snapshot();
  const int alsa = alsa_devices(before);
  ASSERT_GT(alsa, 0) << "PortAudio lists no ALSA device";
  ASSERT_TRUE(has(names(before), "Private Mic"));
  ASSERT_TRUE(has(names(before), "Private Room"));
  const auto mic_index = resolve(DeviceSpec("Private Mic"), "input");
  ASSERT_TRUE(mic_index);
  auto old_mic = std::make_unique<MicCapture>(DeviceSpec("Private Mic"));
  old_mic->start();
  ASSERT_TRUE(old_mic->next_frame());

  // Killed: the stream of the old connection ends with an error; listings
  // go on without the server's endpoints and without throwing.
  daemon.kill();
  auto ended = std::async(std::launch::async, [&] { return drain(*old_mic); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get().rfind("mikrofon akisi kesildi: ", 0), 0u);
  old_mic->stop();
  old_mic.reset();
  for (int pass = 0; pass < 2; ++pass) {  // a second look must not fail either
    platform::HostSnapshot down;
    ASSERT_NO_THROW(down = merged->snapshot());
    EXPECT_FALSE(has(names(down), "Private Mic"));
    EXPECT_FALSE(has(names(down), "Private Room"));
    EXPECT_EQ(alsa_devices(down), alsa);
  }
  auto cat = catalog();
  EXPECT_FALSE(cat.input.empty()) << "PortAudio's inputs are gone from the catalogue";
  for (const auto& e : cat.input) EXPECT_NE(e.name, "Private Mic");
  EXPECT_NO_THROW(format_table());
  // A capture named after the missing endpoint falls back to the default.
  auto soft = resolve_soft(DeviceSpec("Private Mic"), "input");
  ASSERT_TRUE(soft.warning);
  EXPECT_EQ(soft.warning->rfind("'Private Mic' is not connected; using ", 0), 0u) << *soft.warning;
  EXPECT_THROW(resolve(DeviceSpec("Private Mic"), "input"), DeviceError);

  // Back: the endpoints return under their old number, and a capture opens.
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not restart";
  auto after = merged->snapshot();
  EXPECT_TRUE(has(names(after), "Private Mic"));
  EXPECT_TRUE(has(names(after), "Private Room"));
  EXPECT_EQ(alsa_devices(after), alsa);
  EXPECT_EQ(resolve(DeviceSpec("Private Mic"), "input"), mic_index);
  MicCapture mic(DeviceSpec("Private Mic"));
  EXPECT_FALSE(mic.warning);
  mic.start();
  auto frame = std::async(std::launch::async, [&] { return mic.next_frame(); });
  ASSERT_EQ(frame.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(frame.get());
  mic.stop();
  EXPECT_EQ(drain(mic), "");
}

// A server that is not up when the host is made is reached once it is.
TEST(PulseRestart, ServerStartedLaterIsReached) {
  zorvik::testing::PrivatePulse daemon(SCRIPT);
  auto pulse = platform::PulseHost::create(daemon.server());
  ASSERT_TRUE(pulse);
  EXPECT_THROW(pulse->snapshot(), platform::AudioHostError);
  EXPECT_FALSE(platform::PulseHost::connect(daemon.server()));
  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(has(names(pulse->snapshot(), 1), "Private Mic"));
}

// Private daemons started at the same moment share nothing (no session bus
// either, where one would refuse the second), so both come up.
TEST(PulseRestart, TwoDaemonsStartedAtOnceBothComeUp) {
  zorvik::testing::PrivatePulse first(SCRIPT);
  zorvik::testing::PrivatePulse second(SCRIPT);
  auto started = std::async(std::launch::async, [&] { return first.start(); });
  EXPECT_TRUE(second.start());
  EXPECT_TRUE(started.get());
  for (const auto* daemon : {&first, &second}) {
    EXPECT_NE(daemon->pactl("info").find("Server String: " + daemon->server()), std::string::npos);
    EXPECT_TRUE(has(names(platform::PulseHost::create(daemon->server())->snapshot(), 1), "Private Mic"));
  }
}

}  // namespace
}  // namespace zorvik::audio
