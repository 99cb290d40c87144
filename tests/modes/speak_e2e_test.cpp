// The speak mode end to end over real loopback sockets: the fake live server
// plays the model (or the relay), an OSC receiver plays the game's chatbox,
// the microphone and speaker are in-memory devices, and the slot's events go
// through a real event bus.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lo/lo.h>
#include <nlohmann/json.hpp>

#include "fake_live/fake_live_server.h"
#include "zorvik/audio/gate.h"
#include "zorvik/audio/vad.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/client.h"
#include "zorvik/gemini/live.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/live_translator.h"
#include "zorvik/vrchat/osc.h"
#include "support/relay_account.h"
#include "support/speak_peers.h"
#include "support/temp_dir.h"
#include "support/speak_mode_peer.h"

namespace zorvik::modes {
namespace {

using fake_live::Connection;
using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;
using testing::CountingSpeaker;
using testing::ServerClients;
using testing::ChatboxReceiver;
using testing::peer;

// A block every 20 ms: digital silence, or a steady 0.3 while `talking`.
class TalkMic final : public MicPort {
 public:
  explicit TalkMic(std::atomic<bool>& talking) : talking_(talking) {}
  bool read(std::span<float> out) override {
    std::unique_lock l(m_);
    if (cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return stopped_; })) return false;
    std::fill(out.begin(), out.end(), talking_.load() ? 0.3f : 0.0f);
    return true;
  }
  void stop() override {
    {
      std::lock_guard l(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  std::string description() const override { return "Talk Mic"; }
  std::optional<std::string> warning() const override { return std::nullopt; }

 private:
  std::atomic<bool>& talking_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Speech is anything louder than 0.1.
class LoudnessVad final : public audio::VoiceDetector {
 public:
  double probability(std::span<const float> frame) override {
    float peak = 0.0f;
    for (float s : frame) peak = std::max(peak, std::abs(s));
    return peak >= 0.1f ? 1.0 : 0.0;
  }
  void reset() override {}
};

// The real speech gate (pre-roll, minimum speech, hangover) on LoudnessVad.
class LoudnessGate final : public GatePort {
 public:
  explicit LoudnessGate(const config::TranslatorCfg& t)
      : gate_(std::make_shared<LoudnessVad>(), t.gate_pre_roll_ms, t.gate_hangover_ms, t.gate_min_speech_ms) {}
  std::span<const float> push(std::span<const float> frame) override {
    out_ = gate_.push(audio::Frame(frame.begin(), frame.end()));
    if (!out_) return {};
    return std::span<const float>(out_->data(), out_->size());
  }
  bool is_open() const override { return gate_.is_open(); }
  std::int64_t frames_in() const override { return gate_.frames_in(); }
  double duty() const override { return gate_.duty(); }
  double seconds_sent() const override { return gate_.seconds_sent(); }
  int pre_roll() const { return gate_.pre_roll(); }
  int min_speech() const { return gate_.min_speech(); }

 private:
  audio::SpeechGate gate_;
  std::optional<audio::Frame> out_;
};

Step pause_s(double seconds) {
  Step s = Step::of(Step::Wait);
  s.seconds = seconds;
  return s;
}

// What a connection's setup asked for.
std::string setup_target(const Connection& c) {
  const auto j = nlohmann::json::parse(c.setup, nullptr, false);
  if (j.is_discarded()) return "<bad setup>";
  return j["setup"]["generationConfig"]["translationConfig"].value("targetLanguageCode", "");
}
std::string setup_handle(const Connection& c) {
  const auto j = nlohmann::json::parse(c.setup, nullptr, false);
  if (j.is_discarded()) return "<bad setup>";
  return j["setup"].value("sessionResumption", nlohmann::json::object()).value("handle", "");
}

bool is_silence(const std::string& chunk) {
  return std::all_of(chunk.begin(), chunk.end(), [](char c) { return c == 0; });
}

struct E2E {
  FakeLiveServer server;
  config::Config cfg;
  std::vector<std::string> lines;
  std::atomic<std::size_t> played{0};
  std::shared_ptr<state::EventBus> bus = std::make_shared<state::EventBus>();
  std::vector<state::Event> events;  // every slot event but the levels, in order
  std::shared_ptr<ServerClients> clients = std::make_shared<ServerClients>(server.base_url());
  std::shared_ptr<gemini::LiveClients> provider;  // used in place of `clients` when set
  // Signed in on the run's loop before the mode starts, closed after it.
  testing::RelayAccount* account = nullptr;
  std::atomic<bool> talking{false};
  bool talk_mic = false;  // TalkMic (driven by `talking`) in place of the steady microphone
  bool loudness_gate = false;
  double min_healthy_s = 5.0;
  // The loop's clock jumps over waits while nothing is in flight (a back-off
  // then takes no real time).
  bool virtual_time = false;
  std::unique_ptr<LiveTranslatorMode> mode;
  std::exception_ptr outcome;  // how the run ended, when it failed

  ChatboxReceiver chatbox;
  testing::TempDir dir;

  E2E() {
    cfg.translator.speech_gate = false;
    cfg.vrchat.osc_enabled = true;
    cfg.vrchat.chatbox = true;
    cfg.vrchat.osc_host = "127.0.0.1";
    cfg.vrchat.osc_port = chatbox.port();
    cfg.vrchat.chatbox_min_interval = 0.0;
  }
  std::filesystem::path usage_file() const { return dir / "usage.jsonl"; }
  void build() {
    SpeakParts parts;
    parts.usage_path = usage_file();
    parts.min_healthy_s = min_healthy_s;
    parts.open_mic = [this](const config::Config&) -> std::unique_ptr<MicPort> {
      if (talk_mic) return std::make_unique<TalkMic>(talking);
      return std::make_unique<testing::SteadyMic>(0.1f, 400);
    };
    parts.open_speaker = [this](const config::Config&) -> std::unique_ptr<SpeakerPort> {
      return std::make_unique<CountingSpeaker>(played);
    };
    if (loudness_gate) {
      parts.build_gate = [](const config::Config& c) -> std::unique_ptr<GatePort> {
        return std::make_unique<LoudnessGate>(c.translator);
      };
    }
    mode = std::make_unique<LiveTranslatorMode>(
        cfg, std::make_shared<Console>([this](std::string_view l) { lines.emplace_back(l); }), std::move(parts));
    bus->subscribe([this](const state::Event& ev) {
      if (ev.value("type", "") != "level") events.push_back(ev);
    });
    mode->set_events(std::make_shared<state::SlotEvents>(bus, "speak"));
    mode->set_clients(provider ? provider : clients);
  }
  bool printed(const std::string& needle) const { return printed_at(needle) != lines.size(); }
  // Index of the first console line holding `needle` (lines.size(): none).
  std::size_t printed_at(const std::string& needle) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    return lines.size();
  }
  int printed_count(const std::string& needle) const {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  // "status:detail" of every status event, in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& ev : events) {
      if (ev["type"] == "status") out.push_back(ev["status"].get<std::string>() + ":" + ev["detail"].get<std::string>());
    }
    return out;
  }
  int status_count(const std::string& status_detail) const {
    const auto s = statuses();
    return static_cast<int>(std::count(s.begin(), s.end(), status_detail));
  }
  bool status_seen(const std::string& status) const {
    for (const auto& s : statuses()) {
      if (s.starts_with(status + ":")) return true;
    }
    return false;
  }
  // Index in `events` of the first event of `type` for which `pred` holds.
  std::size_t event_at(const std::string& type, const std::function<bool(const state::Event&)>& pred = {}) const {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i]["type"] == type && (!pred || pred(events[i]))) return i;
    }
    return events.size();
  }
  int event_count(const std::string& type) const {
    return static_cast<int>(
        std::count_if(events.begin(), events.end(), [&](const state::Event& ev) { return ev["type"] == type; }));
  }
  // Runs the mode until `done` holds (checked on the loop every 50 ms, at
  // most `limit_s` seconds), then stops the slot. A run that ended with an
  // error leaves it in `outcome`.
  void run_until(const std::function<bool()>& done, double limit_s = 15.0) {
    loop::Loop loop(loop::Loop::Options{.virtual_time = virtual_time});
    bus->bind(loop.handle());
    loop.run([](E2E& e, std::function<bool()> done, double limit_s) -> loop::Task<void> {
      if (e.account) co_await e.account->sign_in();
      auto t = loop::spawn("zorvik-speak", e.mode->run());
      for (double waited = 0; waited < limit_s && !done() && !t.done(); waited += 0.05) co_await loop::sleep(0.05);
      t.cancel();
      try {
        co_await t;
      } catch (...) {
        e.outcome = std::current_exception();
      }
      if (e.account) co_await e.account->close();
    }(*this, done, limit_s));
  }
  bool second_connection_open() const {
    const auto conns = server.connections();
    return conns.size() >= 2 && !conns[1].setup.empty();
  }
};

TEST(SpeakE2E, TranslatesAndRenewsWithTheNewestHandle) {
  E2E e;
  e.min_healthy_s = 0.0;  // the go-away comes a moment after opening here
  Script first;
  first.steps = {
      Step::await_audio(3),
      Step::send(FakeLiveServer::resumption("handle-1")),
      Step::send(FakeLiveServer::input_transcription("merhaba")),
      Step::send(FakeLiveServer::output_transcription("hello")),
      Step::send(FakeLiveServer::audio(std::string(4800, '\x01'))),
      Step::send(FakeLiveServer::turn_complete()),
      Step::send(FakeLiveServer::go_away("0s")),
  };
  e.server.push_script(first);
  e.build();
  e.run_until([&] { return e.second_connection_open(); });
  const auto conns = e.server.connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_GE(conns[0].audio.size(), 3u);
  EXPECT_EQ(conns[0].audio[0].size(), 3200u);
  EXPECT_EQ(conns[0].audio_mime[0], "audio/pcm;rate=16000");
  EXPECT_EQ(conns[0].setup.find("handle-1"), std::string::npos);
  EXPECT_NE(conns[1].setup.find("handle-1"), std::string::npos);
  EXPECT_GE(e.played.load(), 4800u);
  EXPECT_TRUE(e.printed("  [green]<[/green] hello"));
  EXPECT_TRUE(e.printed("  [dim]>[/dim] merhaba"));
  EXPECT_FALSE(e.status_seen("reconnecting")) << ::testing::PrintToString(e.statuses());  // a renewal, not a failure
  EXPECT_TRUE(e.chatbox.wait_for("hello"));
}

// A target switch while a turn is open, asked for from the panel or spoken:
// the turn goes out with the old target, the live session ends at once, the
// switch is announced, and the next connection asks for the new target
// without the resumption handle.
TEST(SpeakE2E, TargetSwitchMidTurnRenewsForTheNewTargetWithoutHandle) {
  struct Case {
    const char* name;
    bool from_panel;
    std::vector<Step> steps;
    std::string heard;
    std::string translated;
  };
  const Case cases[] = {
      {"panel request",
       true,
       {Step::await_audio(2), Step::send(FakeLiveServer::resumption("h-1")),
        Step::send(FakeLiveServer::input_transcription("merhaba")),
        Step::send(FakeLiveServer::output_transcription("hello"))},
       "merhaba",
       "hello"},
      // The command's words arrive split over two fragments.
      {"spoken command",
       false,
       {Step::await_audio(2), Step::send(FakeLiveServer::resumption("h-1")),
        Step::send(FakeLiveServer::input_transcription("speak ")),
        Step::send(FakeLiveServer::output_transcription("hi")),
        Step::send(FakeLiveServer::input_transcription("japanese"))},
       "speak japanese",
       "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E e;
    Script first;
    first.steps = c.steps;
    e.server.push_script(first);
    e.build();
    bool asked = false;
    e.run_until([&] {
      if (c.from_panel && !asked &&
          e.event_at("partial", [&](const state::Event& ev) { return ev["text"] == c.translated; }) <
              e.events.size()) {
        e.mode->request_target("ja");
        asked = true;
      }
      return e.second_connection_open();
    });
    EXPECT_EQ(asked, c.from_panel);
    const auto conns = e.server.connections();
    ASSERT_GE(conns.size(), 2u);
    EXPECT_EQ(setup_target(conns[0]), "en");
    EXPECT_EQ(setup_target(conns[1]), "ja");
    EXPECT_EQ(setup_handle(conns[1]), "");  // the server sent "h-1"; a switch drops it
    EXPECT_TRUE(conns[0].client_closed);   // the mode ended the session itself
    EXPECT_EQ(peer(*e.mode).target, "ja");

    // The open turn was finished with the old target before the announcement.
    const std::size_t heard_line = e.printed_at("  [dim]>[/dim] " + c.heard);
    const std::size_t announced = e.printed_at("[cyan]  hedef dil: Japanese[/cyan]");
    ASSERT_LT(announced, e.lines.size());
    EXPECT_LT(heard_line, announced);
    EXPECT_TRUE(e.printed("  [green]<[/green] " + c.translated));
    EXPECT_LT(e.printed_at("[bold]-> en[/bold]"), heard_line);
    const std::size_t turn = e.event_at("turn", [&](const state::Event& ev) {
      return ev["heard"] == c.heard && ev["text"] == c.translated && ev["target"] == "en";
    });
    const std::size_t target = e.event_at("target", [](const state::Event& ev) { return ev["code"] == "ja"; });
    ASSERT_LT(turn, e.events.size());
    ASSERT_LT(target, e.events.size());
    EXPECT_LT(turn, target);
    EXPECT_EQ(e.event_count("target"), 1);
    EXPECT_FALSE(e.status_seen("reconnecting"));  // a switch is no failure: no back-off
    EXPECT_TRUE(e.chatbox.wait_for("-> Japanese"));
  }
}

// The relay rejects the access token (4401), before or after its setup
// completes: the relay provider on the real account service invalidates
// that token, the slot shows "connecting", and the next connection at once
// carries a fresh token the fake account service issued on a refresh.
TEST(SpeakE2E, RejectedRelayTokenIsInvalidatedAndTheNextConnectionCarriesANewOne) {
  for (const bool before_setup : {true, false}) {
    SCOPED_TRACE(before_setup ? "before setupComplete" : "after setupComplete");
    E2E e;
    testing::RelayAccount account(e.server.port());  // outlives the mode's provider
    account.make();
    e.account = &account;
    e.provider = std::make_shared<gemini::RelayClients>(*account.service, account.fake.base_url(), "translate");
    Script first;
    if (before_setup) {
      first.setup = Script::CloseFirst;
      first.setup_close_code = gemini::RELAY_UNAUTHORIZED;
      first.setup_close_reason = "unauthorized";
    } else {
      first.steps = {Step::await_audio(1), Step::send(FakeLiveServer::resumption("h-auth")),
                     Step::close(gemini::RELAY_UNAUTHORIZED, "unauthorized")};
    }
    e.server.push_script(first);
    e.build();
    e.run_until([&] { return e.second_connection_open(); }, 10.0);
    const auto conns = e.server.connections();
    ASSERT_GE(conns.size(), 2u);
    // Both upgrades went through the relay front with tokens it issued: the
    // sign-in's, then the one the refresh after the refusal gave.
    const auto relayed = account.fake.relayed_tokens();
    ASSERT_GE(relayed.size(), 2u);
    EXPECT_NE(relayed[0], relayed[1]);
    EXPECT_EQ(conns[0].headers.at("x-goog-api-key"), relayed[0]);
    EXPECT_EQ(conns[1].headers.at("x-goog-api-key"), relayed[1]);
    EXPECT_EQ(conns[1].headers.at("x-murvane-slot"), "translate");
    const auto refreshes = account.fake.refresh_checks();
    ASSERT_EQ(refreshes.size(), 1u) << "one refresh for the refused token";
    EXPECT_TRUE(refreshes[0].ok) << refreshes[0].why;
    const auto devices = account.fake.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].access_token, relayed[1]);
    EXPECT_EQ(setup_handle(conns[1]), before_setup ? "" : "h-auth");  // a failure keeps the handle
    // connecting (first), connecting (token refresh), connecting (second).
    EXPECT_EQ(e.status_count("connecting:"), 3);
    EXPECT_FALSE(e.status_seen("reconnecting"));
    EXPECT_FALSE(e.printed("oturum hatasi"));
    EXPECT_FALSE(e.printed("  kota  "));  // over the relay the local budget is off
    EXPECT_FALSE(e.outcome);
    EXPECT_EQ(account.service->state()->status, "signed_in");
  }
}

// Relay stop codes end the slot with their stop code; the run's usage is
// still written, once.
TEST(SpeakE2E, StopCodesEndTheSlotAndStillWriteUsageOnce) {
  struct Case {
    int code;
    const char* reason;
    const char* stop;
  };
  const Case cases[] = {
      {gemini::RELAY_OUT_OF_MINUTES, "no minutes", "out_of_minutes"},
      {gemini::RELAY_FORBIDDEN, "forbidden", "relay_forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    E2E e;
    Script first;
    first.steps = {Step::await_audio(1),
                   Step::send(FakeLiveServer::audio(std::string(9600, '\x20'))),
                   Step::send(FakeLiveServer::usage(100, 50, 150, 100, 50)),
                   Step::close(c.code, c.reason)};
    e.server.push_script(first);
    e.build();
    e.run_until([] { return false; }, 5.0);
    EXPECT_TRUE(e.printed(std::string("[red]  session stopped: ") + c.stop + "[/red]"));
    EXPECT_EQ(e.server.connection_count(), 1u);
    ASSERT_TRUE(e.outcome);
    try {
      std::rethrow_exception(e.outcome);
    } catch (const state::SlotStopped& s) {
      EXPECT_EQ(s.code, c.stop);
      EXPECT_STREQ(s.what(), gemini::RelayClosed(c.code, c.reason).what());
    } catch (...) {
      ADD_FAILURE() << "the run did not end with SlotStopped";
    }
    EXPECT_FALSE(e.status_seen("reconnecting"));
    // The run's usage is still written, once.
    const std::string usage = testing::read_file(e.usage_file());
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 1) << usage;
    EXPECT_NE(usage.find("\"streamed_s\": 0.2"), std::string::npos) << usage;
  }
}

// The slot goes to sleep (the relay ends the session for idleness, or the
// send loop stops it after the idle time without speech), opens nothing
// while no one speaks, and the speech that wakes it opens a session that
// first sends the gate's pre-roll, then resumes with the handle.
TEST(SpeakE2E, SleepsWithoutSpeechAndWakesWithThePreRoll) {
  for (const bool relay_idle : {true, false}) {
    SCOPED_TRACE(relay_idle ? "relay idle close 4410" : "idle stop");
    E2E e;
    e.cfg.translator.speech_gate = true;
    e.cfg.translator.gate_hangover_ms = 200;
    e.cfg.translator.idle_stop_s = relay_idle ? 600.0 : 1.0;
    e.talk_mic = true;
    e.loudness_gate = true;
    e.min_healthy_s = 0.5;  // the relay's idle end comes after 1 s here
    Script first;
    first.steps = {Step::send(FakeLiveServer::resumption("h-idle"))};
    if (relay_idle) {
      first.steps.push_back(pause_s(1.0));
      first.steps.push_back(Step::close(gemini::RELAY_SESSION_END, "idle"));
    }
    e.server.push_script(first);
    e.build();
    double asleep_at = 0.0;
    std::size_t connections_asleep = 0;
    e.run_until([&] {
      const double now = loop::monotonic();
      if (asleep_at == 0.0 && e.printed("[dim]  beklemede; konus, geri acilsin[/dim]")) asleep_at = now;
      if (asleep_at != 0.0 && !e.talking && now - asleep_at >= 1.0) {
        connections_asleep = e.server.connection_count();
        e.talking = true;
      }
      const auto conns = e.server.connections();
      return e.talking && conns.size() >= 2 && conns[1].audio.size() >= 4;
    });
    ASSERT_NE(asleep_at, 0.0);
    EXPECT_EQ(connections_asleep, 1u);  // nothing reconnects while no one speaks
    const auto conns = e.server.connections();
    ASSERT_GE(conns.size(), 2u);
    EXPECT_TRUE(conns[0].audio.empty());  // the gate stayed closed
    if (!relay_idle) {
      EXPECT_TRUE(conns[0].client_closed);  // the mode ended the session
      EXPECT_TRUE(e.printed("[dim]  0 dk sessizlik: oturum kapatildi, konusunca geri acilir[/dim]"));
    }
    EXPECT_EQ(e.status_count("idle:idle"), 1);
    EXPECT_FALSE(e.status_seen("reconnecting"));
    EXPECT_EQ(e.printed_count("beklemede; konus, geri acilsin"), 1);
    EXPECT_EQ(setup_handle(conns[1]), "h-idle");

    // The waking connection starts with the pre-roll: the silent frames the
    // gate kept before the speech opened it, then the speech itself.
    std::string stream;
    for (const auto& a : conns[1].audio) {
      EXPECT_EQ(a.size(), 3200u);
      stream += a;
    }
    const auto voiced = std::find_if(stream.begin(), stream.end(), [](char b) { return b != 0; });
    ASSERT_NE(voiced, stream.end());
    const int pre_roll = static_cast<int>(std::lround(e.cfg.translator.gate_pre_roll_ms / 32.0));
    const int min_speech = static_cast<int>(std::lround(e.cfg.translator.gate_min_speech_ms / 32.0));
    const auto silent_samples = (voiced - stream.begin()) / 2;
    EXPECT_EQ(silent_samples, (pre_roll + 1 - min_speech) * 512);
    EXPECT_TRUE(is_silence(conns[1].audio[0]));
  }
}

// A token-budget pause: past the budget the server gets silent chunks in
// place of the speech, at the same pace; the pause is announced once, and
// when it ends the speech flows again with a plain "live" status.
TEST(SpeakE2E, BudgetPauseSendsSilenceInPlaceOfSpeech) {
  E2E e;
  e.cfg.gemini.tpm_budget = 100;
  Script first;
  first.steps = {Step::await_audio(3), Step::send(FakeLiveServer::usage(150, 50, 200, 150, 50))};
  e.server.push_script(first);
  e.build();
  bool released = false;
  e.run_until([&] {
    const auto conns = e.server.connections();
    if (conns.empty()) return false;
    const auto& a = conns[0].audio;
    if (!released && std::count_if(a.begin(), a.end(), is_silence) >= 5) {
      // End the cooldown (61 s on the guard's clock) here.
      peer(*e.mode).guard.budget = 0;
      peer(*e.mode).guard.cooldown_until = 0.0;
      released = true;
    }
    return released && !a.empty() && !is_silence(a.back());
  });
  ASSERT_TRUE(released);
  const auto conns = e.server.connections();
  ASSERT_FALSE(conns.empty());
  const auto& a = conns[0].audio;
  // Speech, then only silence, then speech again.
  const auto first_silent = std::find_if(a.begin(), a.end(), is_silence);
  ASSERT_NE(first_silent, a.end());
  EXPECT_GE(first_silent - a.begin(), 3);
  const auto resumed = std::find_if_not(first_silent, a.end(), is_silence);
  ASSERT_NE(resumed, a.end());
  EXPECT_GE(resumed - first_silent, 5);
  for (auto it = first_silent; it != resumed; ++it) EXPECT_EQ(it->size(), 3200u);
  EXPECT_TRUE(std::none_of(resumed, a.end(), is_silence));

  EXPECT_EQ(e.printed_count("[yellow]  kota korumasi: 200 token/dk, butce 100; "), 1);
  EXPECT_TRUE(e.printed(" sn ceviri duraklatildi[/yellow]"));
  const std::size_t paused = e.event_at("status", [](const state::Event& ev) {
    return ev["status"] == "live" && ev["detail"] == "quota_guard";
  });
  ASSERT_LT(paused, e.events.size());
  EXPECT_GT(e.events[paused]["until"].get<double>(), loop::wall_clock() + 50.0);
  EXPECT_EQ(e.status_count("live:quota_guard"), 1);
  // The plain "live" after the pause comes after the pause's own status.
  const auto s = e.statuses();
  EXPECT_EQ(std::count(s.begin(), s.end(), "live:"), 2);
  EXPECT_EQ(s.back(), "live:");
  EXPECT_LT(e.event_at("quota", [](const state::Event& ev) { return ev["budget"] == 100; }), e.events.size());
}

// Usage counts of the live service are running totals of one connection:
// two reports on one connection and one on the next are metered once each.
TEST(SpeakE2E, UsageRunningTotalsAreMeteredOnce) {
  E2E e;
  e.min_healthy_s = 0.0;  // the go-away renewal comes at once here
  Script first;
  first.steps = {Step::await_audio(1),
                 Step::send(FakeLiveServer::audio(std::string(9600, '\x20'))),
                 Step::send(FakeLiveServer::usage(100, 40, 140, 80, 40)),
                 Step::send(FakeLiveServer::usage(250, 100, 350, 200, 100)),
                 Step::send(FakeLiveServer::go_away("0s"))};
  Script second;
  second.steps = {Step::await_audio(1), Step::send(FakeLiveServer::usage(30, 10, 40, 20, 10))};
  e.server.push_script(first);
  e.server.push_script(second);
  e.build();
  e.run_until([&] { return e.server.connection_count() >= 2 && peer(*e.mode).meter.usage.out_tokens >= 110; }, 8.0);
  EXPECT_EQ(e.server.connection_count(), 2u);
  const std::string usage = testing::read_file(e.usage_file());
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 1) << usage;
  EXPECT_NE(usage.find("\"in_tokens\": 280, \"out_tokens\": 110, \"in_audio_tokens\": 220, "
                       "\"out_audio_tokens\": 110, \"billed_s\": 4.4, "),
            std::string::npos)
      << usage;
  // The guard's minute window holds the same tokens: 350 + 40.
  EXPECT_EQ(peer(*e.mode).guard.tokens_last_minute(), 390);
  EXPECT_TRUE(e.printed("[dim]  bu oturum: 0.1 dk faturalandi (0.0 dk ceviri sesi duyuldu)[/dim]"));
}

// A report that comes after the last periodic usage event (the stop comes
// before the next one) reaches the slot's events with the task's end, so
// the controller books it for this task.
TEST(SpeakE2E, TheLastUsageEventCarriesEveryReport) {
  E2E e;
  Script script;
  script.steps = {Step::await_audio(1), Step::send(FakeLiveServer::usage(100, 40, 140, 80, 40))};
  e.server.push_script(script);
  e.build();
  e.run_until([&] { return peer(*e.mode).meter.usage.out_tokens >= 40; }, 8.0);
  const double billed = peer(*e.mode).meter.snapshot().billed_s();
  ASSERT_GT(billed, 0.0);
  const std::size_t last = [&] {
    std::size_t at = e.events.size();
    for (std::size_t i = 0; i < e.events.size(); ++i) {
      if (e.events[i]["type"] == "usage") at = i;
    }
    return at;
  }();
  ASSERT_LT(last, e.events.size());
  EXPECT_DOUBLE_EQ(e.events[last]["billed_s"].get<double>(), billed) << e.events[last].dump();
}

TEST(SpeakE2E, UpstreamCloseBacksOffAndResumes) {
  E2E e;
  e.virtual_time = true;  // the guard's 5 s back-off passes on the loop's clock
  Script first;
  first.steps = {Step::await_audio(1),
                 Step::send(FakeLiveServer::resumption("h-up")),
                 Step::close(4500, "upstream")};
  e.server.push_script(first);
  e.build();
  double closed_at = 0.0;
  double reopened_at = 0.0;
  e.run_until([&] {
    if (closed_at == 0.0 && e.printed("[yellow]  upstream; retrying in 5 s[/yellow]")) closed_at = loop::monotonic();
    if (reopened_at == 0.0 && e.server.connection_count() >= 2) reopened_at = loop::monotonic();
    return e.second_connection_open();
  });
  const auto conns = e.server.connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_NE(conns[1].setup.find("h-up"), std::string::npos);  // the handle survives the failure
  EXPECT_TRUE(e.printed("[yellow]  upstream; retrying in 5 s[/yellow]"));
  // The announced back-off was waited out (on the loop's clock) before the
  // next connection opened.
  ASSERT_NE(closed_at, 0.0);
  EXPECT_GE(reopened_at - closed_at, 5.0 - 0.05 - 1e-9);
}

}  // namespace
}  // namespace zorvik::modes
