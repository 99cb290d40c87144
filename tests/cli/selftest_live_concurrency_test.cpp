// The live self-test's capture thread against the event loop, for the
// thread sanitizer: blocks converted on the thread and handed over by post
// while the session sends, then the thread stopped and joined on a normal
// end and on a failed connection. Real microphone audio comes from a
// private cable on the private PulseAudio server; the live model is the
// fake server on loopback.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_live/fake_live_server.h"
#include "support/pulse.h"
#include "support/threads.h"
#include "zorvik/cli/tools.h"
#include "zorvik/gemini/client.h"

namespace zorvik::cli {
namespace {

namespace t = zorvik::testing;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;

TEST(SelftestLiveThreads, TheCaptureThreadHandsOverAndIsJoinedOnEveryEnd) {
  ASSERT_TRUE(t::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
  const std::string pid = std::to_string(::getpid());
  t::TempCable mic("zv_stc_mic" + pid, "Zv Stc Mic " + pid);
  t::TempCable game("zv_stc_game" + pid, "Zv Stc Game " + pid);
  ASSERT_TRUE(mic.ok() && game.ok());
  FakeLiveServer server;
  config::Config cfg;
  cfg.audio.input_device = "Zv Stc Mic " + pid + " Out";
  cfg.audio.output_device = "Zv Stc Game " + pid;
  cfg.audio.monitor_enabled = false;
  cfg.gemini_api_key = "test-key";
  ToolHooks hooks = ToolHooks::program();
  const std::string base = server.base_url();
  hooks.live_client = [base](const std::string& key) {
    gemini::ClientOptions o;
    o.api_key = key;
    o.base_url = base;
    return gemini::LiveClient::create(std::move(o));
  };
  Script answered;
  answered.steps = {Step::send(FakeLiveServer::output_transcription("ok")),
                    Step::send(FakeLiveServer::audio(std::string(4800, '\0')))};
  Script refused;
  refused.refuse_status = 503;
  server.push_script(answered);
  server.push_script(refused);

  t::PulsePlayer tone("zv_stc_mic" + pid, t::sine(440.0, 8.0, 48000, 0.3), 48000);
  ::testing::internal::CaptureStdout();
  // Long enough for blocks to flow even in a sanitizer build's slow start.
  const int first = selftest_live(cfg, 3.0, hooks);
  const bool alive_after_first = t::threads_named("zorvik-selftest") > 0;
  const int second = selftest_live(cfg, 1.0, hooks);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, 0) << out;
  EXPECT_EQ(second, 1) << out;
  EXPECT_FALSE(alive_after_first);
  EXPECT_FALSE(t::threads_named("zorvik-selftest") > 0);
  const auto conns = server.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_GE(conns[0].audio.size(), 1u);
}

}  // namespace
}  // namespace zorvik::cli
