// The echo analysis on a real loop: a known noise with a half-level copy
// 20 ms behind it is played into a private cable of the test audio server and
// recorded from the cable's other end. Where the recording starts against
// the playback is unknown, so the analysis looks far enough out to hold that
// offset; the copy's delay and level are relative to the main arrival.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "support/pulse.h"
#include "support/reference_sound.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/echo.h"
#include "zorvik/platform/audio_host.h"

namespace zorvik::audio {
namespace {

namespace t = zorvik::testing;
using namespace std::chrono_literals;

constexpr int RATE = 48000;
constexpr std::size_t COPY_DELAY = RATE / 50;  // 20 ms

TEST(EchoPulse, AHalfCopyTwentyMillisecondsLateOnARealLoop) {
  ASSERT_TRUE(t::pulse_available());
  t::TempCable cable("ze_echo", "Echo Loop", "ze_echo_out", "Echo Loop Out");
  ASSERT_TRUE(cable.ok());

  std::mt19937 gen(11);
  std::uniform_real_distribution<double> d(-0.2, 0.2);
  std::vector<double> source(static_cast<std::size_t>(1.5 * RATE));
  for (auto& v : source) v = d(gen);
  std::vector<float> played(source.size() + COPY_DELAY, 0.0f);
  for (std::size_t i = 0; i < source.size(); ++i) {
    played[i] += static_cast<float>(source[i]);
    played[i + COPY_DELAY] += static_cast<float>(0.5 * source[i]);
  }

  // The recording runs before the playback starts and long after it ends,
  // beside the test's own reference sound: a run in which the recording
  // stream lost sound (it reports an overflow), the server broke the
  // reference or the machine held this process up for longer than the
  // test's player keeps in the server's hands (100 ms) is measured again.
  const auto index = resolve_soft(DeviceSpec("Echo Loop Out"), "input").index;
  ASSERT_TRUE(index.has_value());
  const auto measured = t::measure_beside_reference(
      [&](t::ReferenceSound& reference) {
        std::vector<float> heard(static_cast<std::size_t>(4 * RATE), 0.0f);
        std::atomic<std::size_t> filled{0};
        std::atomic<int> overflows{0};
        platform::StreamParams p;
        p.direction = platform::StreamDirection::input;
        p.device = index;
        p.channels = 1;
        p.sample_rate = RATE;
        p.callback = [&](const float* in, float*, std::size_t frames, const platform::StreamTime&,
                         platform::StreamFlags flags) {
          if ((flags & platform::INPUT_OVERFLOW) != 0) overflows.fetch_add(1, std::memory_order_relaxed);
          const std::size_t at = filled.load(std::memory_order_relaxed);
          const std::size_t take = in ? std::min(frames, heard.size() - at) : 0;
          std::copy(in, in + take, heard.begin() + static_cast<std::ptrdiff_t>(at));
          filled.store(at + take, std::memory_order_release);
          return platform::CallbackResult::continue_stream;
        };
        auto stream = platform::audio_host()->open_stream(std::move(p));
        stream->start();
        while (filled.load() < static_cast<std::size_t>(RATE / 5)) std::this_thread::sleep_for(10ms);
        {
          t::PulsePlayer player("ze_echo", played, RATE);
          // A hang guard only: the recording fills in four seconds.
          const auto give_up = std::chrono::steady_clock::now() + 30s;
          while (filled.load() < heard.size() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(20ms);
          }
        }
        stream->stop();
        stream->close();
        EXPECT_EQ(filled.load(), heard.size());
        reference.recorder_lost("the test's recording stream (overflows)", overflows.load());
        return heard;
      },
      std::chrono::milliseconds(100), std::chrono::seconds(60));
  ZORVIK_REQUIRE_JUDGED(measured);
  const std::vector<float>& heard = measured.value;

  std::vector<double> reference(heard.size(), 0.0);
  std::copy(source.begin(), source.end(), reference.begin());
  const std::vector<double> recorded(heard.begin(), heard.end());
  const auto h = impulse_response(std::span<const double>(reference), std::span<const double>(recorded), RATE,
                                  {.max_ms = 3000.0});
  const auto copies = describe_copies(h, RATE);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NEAR(copies[0].first, 20.0, 0.05);
  EXPECT_NEAR(copies[0].second, 0.5, 0.03);
}

}  // namespace
}  // namespace zorvik::audio
