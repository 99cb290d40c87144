// The PulseAudio host against a daemon of the test's own that stops
// answering (SIGSTOP) while its streams run: every call that waits for the
// server gives up in its bound with an error, the stream lock's holders
// included, and nothing waits for the server to come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_server.h"
#include "support/private_pulse.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/pulse_host.h"

namespace {

using namespace std::chrono_literals;

using zorvik::platform::AudioHostError;
using zorvik::platform::AudioStream;
using zorvik::platform::CallbackResult;
using zorvik::platform::PulseHost;
using zorvik::platform::StreamDirection;
using zorvik::platform::StreamParams;
using zorvik::testing::PrivatePulse;

std::unique_ptr<AudioStream> open_running(PulseHost& host, StreamDirection direction) {
  StreamParams p;
  p.direction = direction;
  p.channels = 1;
  p.sample_rate = 48000.0;
  p.callback = [](const float*, float* out, std::size_t frames, const auto&, auto) {
    if (out) std::fill_n(out, frames, 0.0f);
    return CallbackResult::continue_stream;
  };
  auto stream = host.open_stream(std::move(p));
  stream->start();
  return stream;
}

// What one call against the hung server ended with: its error's text, or
// "returned" when it went through.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
    return "returned";
  } catch (const AudioHostError& e) {
    return e.what();
  }
}

TEST(PulseStall, EveryWaitForAHungServerGivesUpWithItsError) {
  PrivatePulse daemon(zorvik::testing::LINE_SERVER_SCRIPT);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  auto host = PulseHost::create(daemon.server());
  ASSERT_TRUE(host);
  auto output = open_running(*host, StreamDirection::output);
  auto input = open_running(*host, StreamDirection::input);

  daemon.pause();
  // At once, each on its own thread: a playback stop (a drain), a capture
  // stop (a pause), a listing and a new stream. None may wait for the
  // server to answer again.
  std::vector<std::future<std::string>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return outcome([&] { output->stop(); }); }));
  calls.push_back(std::async(std::launch::async, [&] { return outcome([&] { input->stop(); }); }));
  calls.push_back(std::async(std::launch::async, [&] { return outcome([&] { (void)host->devices(); }); }));
  calls.push_back(std::async(std::launch::async, [&] {
    return outcome([&] { (void)host->make_player({"Line", "line"}, 48000, 1, 480)->open(); });
  }));
  std::vector<std::string> ended;
  for (auto& c : calls) {
    // A guard against a hang only: the bounds are a few seconds.
    ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ended.push_back(c.get());
  }
  EXPECT_NE(ended[0].find("did not answer the stream's drain within"), std::string::npos) << ended[0];
  EXPECT_NE(ended[1].find("did not answer the stream's pause within"), std::string::npos) << ended[1];
  EXPECT_NE(ended[2].find("did not answer"), std::string::npos) << ended[2];
  EXPECT_NE(ended[3].find("did not answer within"), std::string::npos) << ended[3];
  // The streams close without the server.
  output->close();
  input->close();
  daemon.resume();
}

// A server that answered, then stopped answering: the call that met its
// silence leaves it known, so that nobody has to ask again to learn it; the
// wait for its answer asks it again (a ready connection is no answer) until
// it answers, ends once its thread's stop is set, and clears what was known.
TEST(PulseStall, AServerSilentAfterItAnsweredIsKnownSoAndWaitedForUntilItAnswers) {
  PrivatePulse daemon(zorvik::testing::LINE_SERVER_SCRIPT);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  auto host = PulseHost::create(daemon.server());
  ASSERT_TRUE(host);
  ASSERT_EQ(outcome([&] { (void)host->snapshot(); }), "returned");
  EXPECT_EQ(host->known_silence(), "");

  daemon.pause();
  EXPECT_EQ(outcome([&] { (void)host->snapshot(); }), "PulseAudio server did not answer");
  EXPECT_EQ(host->known_silence(), "PulseAudio server did not answer");
  EXPECT_EQ(host->await_answer(0.3), "PulseAudio server did not answer");

  // A wait far longer than the case, ended by its thread's stop.
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] {
    zorvik::platform::AnswerBound bound(std::chrono::steady_clock::now() + 600s, &stop);
    return host->await_answer(600.0);
  });
  stop.store(true);
  // A guard against a hang only: the stop is looked at every 50 ms.
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << "the stop did not reach the wait";
  EXPECT_EQ(waiting.get(), "the wait for the sound server was stopped");
  EXPECT_EQ(host->known_silence(), "PulseAudio server did not answer");

  // The wait that the server's answer ends.
  auto answered = std::async(std::launch::async, [&] { return host->await_answer(60.0); });
  daemon.resume();
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answered.get(), "");
  EXPECT_EQ(host->known_silence(), "");
  EXPECT_EQ(outcome([&] { (void)host->snapshot(); }), "returned");
}

// The process's catalogue made while the server hangs: PortAudio starts
// without opening ALSA's way to the hung server (the test's ALSA
// configuration makes that the default PCM), the PulseAudio host gives up in
// its bound and keeps its unanswered connection, which is ready once the
// server answers again.
TEST(PulseStall, TheProcessCatalogueStartsOnAHungServerAndFindsItWhenItAnswers) {
  ASSERT_NE(std::getenv("ALSA_CONFIG_PATH"), nullptr) << "ALSA_CONFIG_PATH unset (scripts/test sets it)";
  PrivatePulse daemon(zorvik::testing::LINE_SERVER_SCRIPT);
  ASSERT_TRUE(daemon.start());
  ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
  daemon.pause();

  // On a thread of its own, so that a hang fails the test instead of
  // holding it; the bound only guards against that.
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto listed = done->get_future();
  std::thread([done] {
    std::vector<std::string> seen;
    for (const auto& api : zorvik::platform::audio_host()->snapshot().apis) seen.push_back(api.name);
    auto pulse = zorvik::platform::process_pulse_host();
    seen.push_back(pulse ? outcome([&] { pulse->snapshot(); }) : "no PulseAudio host");
    done->set_value(seen);
  }).detach();
  ASSERT_EQ(listed.wait_for(30s), std::future_status::ready) << "the catalogue waits for the hung server";
  const std::vector<std::string> seen = listed.get();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "PulseAudio"), 0);
  EXPECT_EQ(seen.back(), "PulseAudio server unavailable: no answer");
  // PortAudio lists no device of ALSA's pulse plugin.
  for (const auto& d : zorvik::platform::audio_host()->devices()) {
    EXPECT_NE(d.name, "default") << "ALSA's default PCM, the pulse plugin, was opened";
    EXPECT_NE(d.name, "pulse");
  }

  daemon.resume();
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {
    for (const auto& d : zorvik::platform::audio_host()->devices()) found = found || d.name == "Speakers";
    if (!found) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(found) << "the server's devices are not listed once it answers";
}

}  // namespace
