// The controller end to end: the real controller runs the real speak mode
// against the fake live server over loopback, through the relay path as the
// engine does (relay on, the real account service signed in at the fake
// account service, whose relay front leads to the fake live server, the
// default relay client provider), switched from the panel's `set` and
// `account` commands.
// Microphone and speaker are in-memory devices; everything else is real:
// the slot task, the capture thread, the live connection, the event bus and
// the state pushes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_live/fake_live_server.h"
#include "fakes.h"
#include "support/account_service_peer.h"
#include "support/relay_account.h"
#include "support/speak_peers.h"
#include "support/threads.h"
#include "zorvik/control/controller.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/live_translator.h"
#include "support/controller_peer.h"

namespace zorvik::control {
namespace {

using ::zorvik::testing::peer;

using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;
using zorvik::testing::CountingSpeaker;

// What the test can still see of a microphone after the mode let it go.
struct MicProbe {
  std::atomic<int> reads{0};
  std::atomic<int> inside{0};  // threads inside read() now
  std::atomic<bool> stopped{false};
  std::atomic<bool> destroyed{false};
};

// A microphone that delivers a block every 20 ms until it is stopped; a
// stopped one ends its stream at once.
class StreamMic final : public modes::MicPort {
 public:
  explicit StreamMic(std::shared_ptr<MicProbe> probe) : probe_(std::move(probe)) {}
  ~StreamMic() override { probe_->destroyed = true; }
  bool read(std::span<float> out) override {
    ++probe_->inside;
    std::unique_lock l(m_);
    bool stopped = cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return stopped_; });
    l.unlock();
    if (!stopped) {
      std::fill(out.begin(), out.end(), 0.1f);
      ++probe_->reads;
    }
    --probe_->inside;
    return !stopped;
  }
  void stop() override {
    {
      std::lock_guard l(m_);
      stopped_ = true;
    }
    probe_->stopped = true;
    cv_.notify_all();
  }
  std::string description() const override { return "Test Mic"; }
  std::optional<std::string> warning() const override { return std::nullopt; }

 private:
  std::shared_ptr<MicProbe> probe_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

using zorvik::testing::threads_named;

// A connection's script: wait for audio, hand out a resumption handle, then
// one finished turn ("merhaba" heard, "hello" said).
Script turn_script(const std::string& handle) {
  Script s;
  s.steps = {
      Step::await_audio(3),
      Step::send(FakeLiveServer::resumption(handle)),
      Step::send(FakeLiveServer::input_transcription("merhaba")),
      Step::send(FakeLiveServer::output_transcription("hello")),
      Step::send(FakeLiveServer::audio(std::string(4800, '\x01'))),
      Step::send(FakeLiveServer::turn_complete()),
  };
  return s;
}

struct SlotSnap {
  std::string mode, status, detail;
};

struct Engine {
  FakeLiveServer server;
  config::Config cfg;
  zorvik::testing::RelayAccount accounts{server.port()};
  bool sign_in_first = false;  // the refusal cases: sign in before the start
  control::testing::Journal journal;
  std::shared_ptr<control::testing::FakeEmotes> emotes =
      std::make_shared<control::testing::FakeEmotes>(&journal);
  std::atomic<std::size_t> played{0};
  std::mutex lines_m;
  std::vector<std::string> lines;
  // Everything below is touched on the loop thread only.
  std::vector<std::weak_ptr<modes::LiveTranslatorMode>> modes_built;
  std::vector<std::shared_ptr<MicProbe>> mics;
  std::vector<SlotSnap> pushes;
  std::vector<state::Event> events;  // what the bus delivers after the controller
  loop::Loop loop;
  std::unique_ptr<Controller> ctl;
  std::function<void()> unsubscribe;

  Engine() {
    cfg.product.profile = "developer";
    cfg.relay.enabled = true;
    cfg.relay.api_base = accounts.fake.base_url();
    cfg.account.dev_email = zorvik::testing::RELAY_EMAIL;
    cfg.translator.backend = "gemini_live";
    cfg.translator.speech_gate = false;
    cfg.vrchat.osc_enabled = false;
    cfg.audio.mic_passthrough = false;

    auto print = [this](std::string_view line) {
      std::lock_guard l(lines_m);
      lines.emplace_back(line);
    };
    ControllerParts parts;
    parts.print = print;
    parts.system_language = [] { return std::string("en"); };
    parts.account_service = accounts.factory();
    parts.account_error_code = [](const std::exception& err) { return account::account_error_code(err); };
    parts.emote_runtime = [this](const config::EmotesCfg&, const std::string&, int, std::function<void()>) {
      return emotes;
    };
    parts.live_translator = [this, print](config::Config& mode_cfg) -> std::shared_ptr<modes::Mode> {
      auto probe = std::make_shared<MicProbe>();
      mics.push_back(probe);
      modes::SpeakParts sp;
      sp.usage_log = false;
      sp.open_mic = [probe](const config::Config&) -> std::unique_ptr<modes::MicPort> {
        return std::make_unique<StreamMic>(probe);
      };
      sp.open_speaker = [this](const config::Config&) -> std::unique_ptr<modes::SpeakerPort> {
        return std::make_unique<CountingSpeaker>(played);
      };
      auto mode = std::make_shared<modes::LiveTranslatorMode>(mode_cfg, std::make_shared<modes::Console>(print),
                                                              std::move(sp));
      modes_built.push_back(mode);
      return mode;
    };
    // relay_clients left empty: the controller's own provider (RelayClients on
    // the account's token source) is what runs.
    ctl = std::make_unique<Controller>(cfg, std::move(parts));
    peer(*ctl).persist = [](const nlohmann::json&) {};
    ctl->on_state([this](const state::State& s) { pushes.push_back({s.speak.mode, s.speak.status, s.speak.detail}); });
    unsubscribe = ctl->bus->subscribe([this](const state::Event& e) {
      if (e.value("type", "") != "level") events.push_back(e);
    });
  }
  // Work still on the loop ends before the controller and its parts go.
  ~Engine() {
    loop.close();
    if (unsubscribe) unsubscribe();
    ctl.reset();
  }

  std::vector<state::Event> turns() const {
    std::vector<state::Event> out;
    for (const auto& e : events) {
      if (e.value("type", "") == "turn") out.push_back(e);
    }
    return out;
  }
  bool pushed(const std::string& mode, const std::string& status, size_t from = 0) const {
    for (size_t i = from; i < pushes.size(); ++i) {
      if (pushes[i].mode == mode && pushes[i].status == status) return true;
    }
    return false;
  }
};

nlohmann::json set_speak_msg(const char* value) { return {{"type", "set"}, {"speak", value}}; }

// Polls `done` every 10 ms on the loop, at most `limit_s` seconds of those
// polls. The bound only guards against a hang: what a case waits for comes
// however busy the machine.
loop::Task<bool> until(std::function<bool()> done, double limit_s = 30.0) {
  for (double waited = 0.0; waited < limit_s; waited += 0.01) {
    if (done()) co_return true;
    co_await loop::sleep(0.01);
  }
  co_return done();
}

// The panel's developer sign-in, through the controller to the real service
// and on to the fake account service; true once the account is signed in
// and the profile read that follows a sign-in has landed.
loop::Task<bool> sign_in(Engine& e) {
  // The engine's start loads the account file on a worker first; the panel
  // offers sign-in only once that is done.
  auto loaded = [&] { return e.accounts.service && account::AccountServicePeer::has_identity(*e.accounts.service); };
  const bool ready = co_await until(loaded);
  EXPECT_TRUE(ready) << "the account file was never loaded";
  nlohmann::json dev = {{"type", "account"}, {"action", "dev"}};
  co_await e.ctl->handle(dev);
  // Settled once the flow has ended too: it queues its profile refresh as
  // it ends, after the state already says "signed_in".
  auto settled = [&] {
    const auto& service = *e.accounts.service;
    const loop::AnyTask flow = service.flow();
    return e.accounts.service->state()->status == "signed_in" && !e.accounts.fake.requests_to("/v1/me").empty() &&
           (!flow.valid() || flow.done()) && account::AccountServicePeer::background_tasks(service) == 0;
  };
  const bool ok = co_await until(settled);
  EXPECT_TRUE(ok) << "status " << e.accounts.service->state()->status;
  co_return ok;
}

// One "on": the panel switches speak to "translate"; checks that a fresh
// live connection carries the setup and audio, that the slot goes live on
// the bus and in the pushes, and that the model's turn comes back.
loop::Task<void> switch_on(Engine& e, size_t index, std::string forbidden_handle) {
  const size_t pushes_before = e.pushes.size();
  const size_t events_before = e.events.size();
  const size_t turns_before = e.turns().size();
  const size_t emote_turns_before = e.emotes->events.size();
  Controller& ctl = *e.ctl;

  nlohmann::json on = set_speak_msg("translate");
  co_await ctl.handle(on);
  EXPECT_EQ(ctl.state.speak.mode, "translate");
  EXPECT_EQ(peer(ctl)._tasks.count("speak"), 1u);
  EXPECT_EQ(e.modes_built.size(), index + 1);

  auto ready = [&] {
    auto conns = e.server.connections();
    return conns.size() > index && !conns[index].setup.empty() && conns[index].audio.size() >= 3 &&
           ctl.state.speak.status == "live" && e.turns().size() > turns_before;
  };
  const bool got_ready = co_await until(ready);
  EXPECT_TRUE(got_ready) << "status " << ctl.state.speak.status << ", connections " << e.server.connection_count();
  if (!got_ready) co_return;

  // One new connection, through the relay, with the account's token.
  auto conns = e.server.connections();
  EXPECT_EQ(conns.size(), index + 1);
  if (conns.size() != index + 1) co_return;
  const auto& c = conns[index];
  EXPECT_NE(c.path.find("/ws/google.ai.generativelanguage."), std::string::npos) << c.path;
  EXPECT_TRUE(c.path.ends_with(".GenerativeService.BidiGenerateContent")) << c.path;
  EXPECT_EQ(c.headers.count("x-murvane-slot") ? c.headers.at("x-murvane-slot") : "", "translate");
  // The relay front accepted the upgrade with a token the fake issued.
  const auto relayed = e.accounts.fake.relayed_tokens();
  EXPECT_EQ(relayed.size(), index + 1);
  EXPECT_EQ(c.headers.count("x-goog-api-key") ? c.headers.at("x-goog-api-key") : "",
            relayed.empty() ? "<none>" : relayed.back());
  EXPECT_NE(c.setup.find(e.cfg.gemini.model), std::string::npos) << c.setup;
  if (!forbidden_handle.empty()) {
    EXPECT_EQ(c.setup.find(forbidden_handle), std::string::npos) << c.setup;
  }
  EXPECT_EQ(c.audio_mime.at(0), "audio/pcm;rate=16000");
  EXPECT_EQ(c.audio.at(0).size(), 3200u);
  EXPECT_FALSE(c.client_closed);

  // The slot's statuses, as the bus carried them and the pushes showed them.
  std::vector<std::string> statuses;
  for (size_t i = events_before; i < e.events.size(); ++i) {
    const auto& ev = e.events[i];
    if (ev.value("type", "") == "status" && ev.value("slot", "") == "speak") statuses.push_back(ev.value("status", ""));
  }
  const std::vector<std::string> expected{"starting", "connecting", "live"};
  EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + std::min<size_t>(3, statuses.size())),
            expected);
  // The switch's own push (the new mode, not yet started), then the statuses.
  // Every state change is pushed, so another field changing (the account's
  // balance, a status detail) repeats the slot's pair; those repeats are one
  // step here.
  std::vector<std::string> pushed;
  for (size_t i = pushes_before; i < e.pushes.size() && pushed.size() < 4; ++i) {
    std::string step = e.pushes[i].mode + "/" + e.pushes[i].status;
    if (pushed.empty() || pushed.back() != step) pushed.push_back(std::move(step));
  }
  const std::vector<std::string> expected_pushes{"translate/off", "translate/starting", "translate/connecting",
                                                 "translate/live"};
  EXPECT_EQ(pushed, expected_pushes);
  EXPECT_EQ(e.pushes.back().mode, "translate");
  EXPECT_EQ(e.pushes.back().status, "live");

  // The model's turn reaches the bus and, through the controller's fold, the
  // emote runtime.
  const auto turn = e.turns().back();
  EXPECT_EQ(turn.value("slot", ""), "speak");
  EXPECT_EQ(turn.value("heard", ""), "merhaba");
  EXPECT_EQ(turn.value("text", ""), "hello");
  bool emote_saw_turn = false;
  for (size_t i = emote_turns_before; i < e.emotes->events.size(); ++i) {
    const auto& ev = e.emotes->events[i];
    if (ev.value("type", "") == "turn" && ev.value("text", "") == "hello") emote_saw_turn = true;
  }
  EXPECT_TRUE(emote_saw_turn);
  EXPECT_GE(e.played.load(), 4800u);

  // What runs now: one mode object, its slot task, one capture thread.
  auto mode = e.modes_built.back().lock();
  EXPECT_TRUE(mode);
  if (!mode) co_return;
  EXPECT_EQ(peer(ctl)._modes.at("speak"), mode);
  EXPECT_TRUE(mode->clients() && mode->clients()->relay());
  EXPECT_EQ(peer(ctl)._tasks.at("speak").name(), "zorvik-speak");
  EXPECT_FALSE(peer(ctl)._tasks.at("speak").done());
  EXPECT_EQ(threads_named("zorvik-capture"), 1);
  const auto& probe = e.mics.back();
  EXPECT_GT(probe->reads.load(), 0);
  EXPECT_FALSE(probe->stopped.load());
}

// After a stop of the speak slot: nothing of the mode is left running, and
// the server saw its connection closed.
loop::Task<void> expect_released(Engine& e, size_t index) {
  Controller& ctl = *e.ctl;
  EXPECT_EQ(peer(ctl)._tasks.count("speak"), 0u);
  EXPECT_EQ(peer(ctl)._modes.count("speak"), 0u);
  EXPECT_EQ(ctl.state.speak.mode, "off");
  EXPECT_EQ(ctl.state.speak.status, "off");
  EXPECT_EQ(ctl.state.speak.detail, "");

  // The mode object, its microphone and capture thread are gone.
  EXPECT_TRUE(e.modes_built.at(index).expired());
  const auto& probe = e.mics.at(index);
  EXPECT_TRUE(probe->stopped.load());
  EXPECT_TRUE(probe->destroyed.load());
  EXPECT_EQ(probe->inside.load(), 0);
  EXPECT_EQ(threads_named("zorvik-capture"), 0);
  const int reads_after_stop = probe->reads.load();

  // The server saw the client close the connection.
  auto closed = [&] {
    auto conns = e.server.connections();
    return conns.size() > index && conns[index].client_closed && conns[index].ended;
  };
  const bool saw_close = co_await until(closed);
  EXPECT_TRUE(saw_close);
  EXPECT_EQ(e.server.connections().at(index).client_close_code, 1000) << "a normal close frame, not a dropped socket";
  // Nothing reads the microphone any more, and no late report revives the slot.
  co_await loop::sleep(0.1);
  EXPECT_EQ(probe->reads.load(), reads_after_stop);
  EXPECT_EQ(ctl.state.speak.status, "off");
  EXPECT_EQ(e.server.connection_count(), index + 1);
}

// One "off" from the panel.
loop::Task<void> switch_off(Engine& e, size_t index) {
  Controller& ctl = *e.ctl;
  const size_t pushes_before = e.pushes.size();
  loop::AnyTask task = peer(ctl)._tasks.at("speak");

  nlohmann::json off = set_speak_msg("off");
  co_await ctl.handle(off);

  // The switch returned after the slot task had ended.
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.cancelled());  // the mode finished its clean-up and returned
  task = loop::AnyTask{};
  // A relayed slot that ended arms one balance refresh.
  EXPECT_TRUE(peer(ctl)._balance_timer.pending());
  // The clean-up's push with the old mode, then the switch's.
  EXPECT_TRUE(e.pushed("translate", "off", pushes_before));
  EXPECT_FALSE(e.pushes.empty());
  if (!e.pushes.empty()) {
    EXPECT_EQ(e.pushes.back().mode, "off");
    EXPECT_EQ(e.pushes.back().status, "off");
  }
  co_await expect_released(e, index);
}

TEST(ControllerE2E, PanelSwitchesSpeakOnOffOnAndQuitsOverTheRelay) {
  Engine e;
  e.server.push_script(turn_script("handle-1"));
  e.server.set_default_script(turn_script("handle-2"));

  e.loop.run([](Engine& e) -> loop::Task<void> {
    Controller& ctl = *e.ctl;
    auto engine = loop::spawn("engine", ctl.run("off", "off"));
    co_await loop::sleep(0.05);
    EXPECT_FALSE(engine.done());
    EXPECT_EQ(e.server.connection_count(), 0u);
    const bool signed_in = co_await sign_in(e);
    EXPECT_TRUE(signed_in);

    co_await switch_on(e, 0, "");
    co_await switch_off(e, 0);
    // The second start is a new mode object on a new connection; nothing of
    // the first session (its resumption handle) carries over.
    co_await switch_on(e, 1, "handle-1");
    {
      // Exactly the two connections, the second opened with the same fresh
      // setup as the first (`at` ends the test if one is missing).
      const auto conns = e.server.connections();
      EXPECT_EQ(conns.size(), 2u);
      EXPECT_FALSE(conns.at(0).setup.empty());
      EXPECT_EQ(conns.at(1).setup, conns.at(0).setup);
    }
    co_await switch_off(e, 1);
    // No token was refused: both sessions carried the sign-in's token.
    EXPECT_EQ(e.accounts.fake.relay_refusals(), 0);
    EXPECT_TRUE(e.accounts.fake.refresh_checks().empty());
    {
      const auto relayed = e.accounts.fake.relayed_tokens();
      EXPECT_EQ(relayed.size(), 2u);
      EXPECT_TRUE(relayed.size() == 2 && relayed[0] == relayed[1]);
    }

    // On once more, and the panel's quit while the slot is live: the
    // shutdown stops the slot as a switch would, and the run returns.
    co_await switch_on(e, 2, "handle-2");
    nlohmann::json quit = {{"type", "quit"}};
    co_await ctl.handle(quit);
    auto engine_done = [&] { return engine.done(); };
    const bool ended = co_await until(engine_done);
    EXPECT_TRUE(ended);
    try {
      co_await engine;
    } catch (const std::exception& err) {
      ADD_FAILURE() << "run failed: " << err.what();
    }
    EXPECT_EQ(ctl.state.speak.mode, "off");
    EXPECT_EQ(ctl.state.speak.status, "off");
    auto closed = [&] {
      auto conns = e.server.connections();
      return conns.size() == 3 && conns[2].client_closed && conns[2].ended;
    };
    const bool saw_close = co_await until(closed);
    EXPECT_TRUE(saw_close);
    EXPECT_EQ(e.server.connections().at(2).client_close_code, 1000);
  }(e));

  EXPECT_EQ(e.modes_built.size(), 3u);
  for (const auto& mode : e.modes_built) EXPECT_TRUE(mode.expired());
  for (const auto& mic : e.mics) {
    EXPECT_TRUE(mic->stopped.load());
    EXPECT_TRUE(mic->destroyed.load());
  }
  EXPECT_EQ(e.server.connection_count(), 3u);
  EXPECT_EQ(threads_named("zorvik-capture"), 0);
  EXPECT_EQ(peer(*e.ctl)._tasks.size(), 0u);
  EXPECT_EQ(peer(*e.ctl)._modes.size(), 0u);
  EXPECT_EQ(peer(*e.ctl)._account_tasks.size(), 0u);
  EXPECT_FALSE(peer(*e.ctl)._balance_timer.pending());
  // No slot or session failure reached the console.
  for (const auto& line : e.lines) {
    EXPECT_EQ(line.find("[red]"), std::string::npos) << line;
    EXPECT_EQ(line.find(" stopped: "), std::string::npos) << line;
  }
}

// The panel signs the account out while the relayed slot is live: the
// service tells the fake, and its change switches the slot off as the
// panel's "off" would; a new start is refused.
TEST(ControllerE2E, SignOutWhileLiveSwitchesTheRelayedSlotOff) {
  Engine e;
  e.server.set_default_script(turn_script("handle-1"));

  e.loop.run([](Engine& e) -> loop::Task<void> {
    Controller& ctl = *e.ctl;
    auto engine = loop::spawn("engine", ctl.run("off", "off"));
    co_await loop::sleep(0.05);
    const bool signed_in = co_await sign_in(e);
    EXPECT_TRUE(signed_in);
    co_await switch_on(e, 0, "");

    nlohmann::json out = {{"type", "account"}, {"action", "sign_out"}};
    co_await ctl.handle(out);
    EXPECT_EQ(e.accounts.service->state()->status, "signed_out");
    EXPECT_EQ(e.accounts.fake.requests_to("/v1/auth/logout").size(), 1u);
    {
      const auto devices = e.accounts.fake.devices();
      EXPECT_EQ(devices.size(), 1u);
      EXPECT_TRUE(!devices.empty() && devices[0].revoked);
    }
    auto stopped = [&] { return ctl.state.speak.mode == "off" && peer(ctl)._account_tasks.empty(); };
    const bool went_off = co_await until(stopped);
    EXPECT_TRUE(went_off);
    co_await expect_released(e, 0);

    nlohmann::json on = set_speak_msg("translate");
    std::string code;
    try {
      co_await ctl.handle(on);
    } catch (const CommandError& err) {
      code = err.code();
    }
    EXPECT_EQ(code, "sign_in_required");
    EXPECT_EQ(e.server.connection_count(), 1u);

    ctl.request_quit();
    try {
      co_await engine;
    } catch (const std::exception& err) {
      ADD_FAILURE() << "run failed: " << err.what();
    }
  }(e));

  EXPECT_EQ(e.modes_built.size(), 1u);
  EXPECT_EQ(threads_named("zorvik-capture"), 0);
}

// A start whose check fails is refused before anything is built or opened.
struct RefusalCase {
  const char* name;
  std::function<void(Engine&)> arrange;
  std::string code, message;
  std::size_t refreshes;  // balance fetches the check made (profile reads at the fake)
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ControllerE2ERefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ControllerE2ERefusal, GivesTheCodeWithoutAConnection) {
  const auto& c = GetParam();
  Engine e;
  e.server.set_default_script(turn_script("handle-1"));
  c.arrange(e);

  e.loop.run([](Engine& e, const RefusalCase& c) -> loop::Task<void> {
    Controller& ctl = *e.ctl;
    auto engine = loop::spawn("engine", ctl.run("off", "off"));
    co_await loop::sleep(0.05);
    if (e.sign_in_first) {
      const bool signed_in = co_await sign_in(e);
      EXPECT_TRUE(signed_in);
    }
    const size_t me_before = e.accounts.fake.requests_to("/v1/me").size();
    const size_t pushes_before = e.pushes.size();

    std::string code, message;
    nlohmann::json on = set_speak_msg("translate");
    try {
      co_await ctl.handle(on);
    } catch (const CommandError& err) {
      code = err.code();
      message = err.what();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(ctl.state.speak.mode, "off");
    EXPECT_EQ(peer(ctl)._tasks.count("speak"), 0u);
    for (size_t i = pushes_before; i < e.pushes.size(); ++i) EXPECT_EQ(e.pushes[i].mode, "off");
    EXPECT_EQ(e.accounts.fake.requests_to("/v1/me").size() - me_before, c.refreshes);
    co_await loop::sleep(0.2);
    EXPECT_EQ(e.server.connection_count(), 0u);

    ctl.request_quit();
    try {
      co_await engine;
    } catch (const std::exception& err) {
      ADD_FAILURE() << "run failed: " << err.what();
    }
  }(e, c));

  EXPECT_TRUE(e.modes_built.empty());
  EXPECT_TRUE(e.mics.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ControllerE2ERefusal,
    ::testing::Values(
        RefusalCase{"SignedOut", [](Engine&) {}, "sign_in_required",
                    "sign in first", 0},
        // A reported balance of nothing is fetched again first; the account
        // still has none.
        RefusalCase{"NoMinutes",
                    [](Engine& e) {
                      e.accounts.fake.set_balance(zorvik::testing::RELAY_EMAIL, 0);
                      e.sign_in_first = true;
                    },
                    "out_of_minutes", "no minutes left", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::control
