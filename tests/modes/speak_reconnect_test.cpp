// The speak mode on a connection that dies without closing: the fake live
// server goes silent mid-session (reads and writes nothing, keeps the
// socket open). The idle time-out notices, the session ends as a lost
// connection, and the mode reconnects with the resumption handle and
// streams again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_live/fake_live_server.h"
#include "zorvik/config/config.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/live_translator.h"
#include "support/speak_peers.h"

namespace zorvik::modes {
namespace {

using fake_live::Connection;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;

std::string resumption_handle(const Connection& c) {
  const auto j = nlohmann::json::parse(c.setup, nullptr, false);
  if (j.is_discarded()) return "<bad setup>";
  return j["setup"].value("sessionResumption", nlohmann::json::object()).value("handle", "");
}

TEST(SpeakReconnect, SilentServerIsGivenUpAndTheNextConnectionResumes) {
  constexpr double IDLE_S = 1.0;
  FakeLiveServer server;
  Script first;
  first.steps = {Step::await_audio(2), Step::send(FakeLiveServer::resumption("h-dead")),
                 Step::send(FakeLiveServer::output_transcription("before the drop")), Step::of(Step::Silent)};
  server.push_script(first);

  config::Config cfg;
  cfg.translator.speech_gate = false;
  cfg.vrchat.osc_enabled = false;
  std::vector<std::string> lines;
  std::atomic<std::size_t> played{0};
  SpeakParts parts;
  parts.usage_log = false;
  parts.min_healthy_s = 0.0;
  parts.open_mic = [](const config::Config&) -> std::unique_ptr<MicPort> {
    return std::make_unique<testing::SteadyMic>(0.2f, -1, "Tone Mic");
  };
  parts.open_speaker = [&played](const config::Config&) -> std::unique_ptr<SpeakerPort> {
    return std::make_unique<testing::CountingSpeaker>(played);
  };
  LiveTranslatorMode mode(cfg, std::make_shared<Console>([&](std::string_view l) { lines.emplace_back(l); }),
                          std::move(parts));
  auto clients = std::make_shared<testing::ServerClients>(server.base_url());
  clients->idle_timeout_s = IDLE_S;
  mode.set_clients(clients);

  // Until the second connection has streamed a few chunks (a hang guard of
  // 20 s on the loop's clock); then the slot stops.
  auto resumed = [&] {
    const auto conns = server.connections();
    return conns.size() >= 2 && conns[1].audio.size() >= 3;
  };
  loop::Loop lp;
  std::exception_ptr outcome;
  lp.run([](LiveTranslatorMode& m, const std::function<bool()>& done, std::exception_ptr& out) -> loop::Task<void> {
    auto t = loop::spawn("zorvik-speak", m.run());
    for (int i = 0; i < 400 && !done() && !t.done(); ++i) co_await loop::sleep(0.05);
    t.cancel();
    try {
      co_await t;
    } catch (const loop::Cancelled&) {
    } catch (...) {
      out = std::current_exception();
    }
  }(mode, resumed, outcome));

  EXPECT_FALSE(outcome);
  const auto conns = server.connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_TRUE(conns[0].silenced);
  EXPECT_FALSE(conns[0].client_closed);  // nothing to say goodbye to
  EXPECT_GE(conns[0].audio.size(), 2u);
  EXPECT_EQ(resumption_handle(conns[0]), "");
  EXPECT_EQ(resumption_handle(conns[1]), "h-dead");  // resumed where the dead one was
  EXPECT_GE(conns[1].audio.size(), 3u);

  // The lost connection is reported as a failure, and only once.
  int lost = 0;
  for (const auto& l : lines) {
    if (l.find("live connection lost: nothing heard from the live service for 1 s") != std::string::npos) ++lost;
  }
  EXPECT_EQ(lost, 1);
  const auto translated = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("before the drop") != std::string::npos;
  });
  EXPECT_NE(translated, lines.end());
}

}  // namespace
}  // namespace zorvik::modes
