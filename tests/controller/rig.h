#pragma once
// A controller on a virtual-time loop with fake parts.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "support/controller_peer.h"

namespace zorvik::control::testing {

using ::zorvik::testing::peer;

struct Rig {
  loop::Loop loop{loop::Loop::Options{.virtual_time = true}};
  config::Config cfg;
  Journal journal;
  ModeMaker speak{"speak", &journal};
  ModeMaker listen{"listen", &journal};
  std::shared_ptr<FakeAccount> account;
  std::shared_ptr<FakeEmotes> emotes;
  std::vector<std::string> lines;
  std::vector<std::string> saved;
  std::vector<state::State> pushes;
  std::unique_ptr<Controller> ctl;
  bool room_enabled = false;
  bool mic_enabled = true;
  bool with_routes = true;
  bool with_emotes = false;
  std::function<void()> route_check;
  // Sees the route choice a device setter is about to make.
  std::function<void(const config::DeviceSpec&, const config::DeviceSpec&, const config::DeviceSpec&)> route_choice;
  // The microphone check (microphone, game cable); none: no check.
  std::function<void(const config::DeviceSpec&, const config::DeviceSpec&)> mic_check;
  bool with_voices = false;
  // The voice-changer and pipeline speak modes, made by `speak` too.
  bool with_optional_modes = false;
  VoicesScript voices{&journal};

  Rig() {
    cfg.product.profile = "developer";
    cfg.relay.enabled = false;
    cfg.translator.source_language = std::nullopt;
  }

  // Tasks still running end before the controller and the fakes go away.
  ~Rig() { loop.close(); }

  ControllerParts parts() {
    ControllerParts p;
    p.print = [this](std::string_view line) { lines.emplace_back(line); };
    p.live_translator = speak.factory();
    p.listener = listen.factory();
    p.system_language = [] { return std::string("en"); };
    if (with_emotes) {
      emotes = std::make_shared<FakeEmotes>(&journal);
      p.emote_runtime = [this](const config::EmotesCfg&, const std::string&, int, std::function<void()>) {
        return emotes;
      };
    }
    p.account_service = [this](state::AccountServiceArgs args) {
      account = std::make_shared<FakeAccount>(&journal);
      account->on_change = args.on_change;
      return account;
    };
    p.account_error_code = [](const std::exception& err) -> std::optional<std::string> {
      if (auto* coded = dynamic_cast<const FakeAccount::CodedAccountError*>(&err)) return coded->code;
      return std::nullopt;
    };
    if (with_voices) p.voices = fake_voices_component(&voices);
    if (with_optional_modes) {
      p.optional_modes.provide(app::VOICE_CHANGER_MODULE, speak.factory());
      p.optional_modes.provide(app::TEXT_TRANSLATOR_MODULE, speak.factory());
    }
    if (with_routes) {
      p.room_route = [this](const config::DeviceSpec&, const config::DeviceSpec&, double, StatusFn fn,
                            const config::DeviceSpec&) {
        return std::make_unique<FakeRoute>("room", &journal, room_enabled, std::move(fn));
      };
      p.mic_route = [this](const config::DeviceSpec&, const config::DeviceSpec& out, double, StatusFn fn) {
        return std::make_unique<FakeRoute>("mic", &journal, mic_enabled && !out.is_none(), std::move(fn));
      };
      p.route_check = [this](const config::DeviceSpec& room, const config::DeviceSpec& heads,
                             const config::DeviceSpec& out) {
        if (route_choice) route_choice(room, heads, out);
        if (route_check) route_check();
      };
      if (mic_check) p.mic_check = mic_check;
    }
    return p;
  }

  Controller& build() {
    ctl = std::make_unique<Controller>(cfg, parts());
    peer(*ctl).persist = [this](const nlohmann::json& updates) { saved.push_back(updates.dump()); };
    ctl->on_state([this](const state::State& s) { pushes.push_back(s); });
    return *ctl;
  }

  // Runs one operation of the controller to its end.
  template <class T>
  T run(loop::Task<T> task) {
    return loop.run(std::move(task));
  }
  // Lets spawned tasks take their next steps.
  void settle() { loop.run_for(0.0); }

  // Starts a slot task from inside the loop, as the controller's callers do.
  void start_slot(const std::string& slot) {
    run([](Controller& c, std::string name) -> loop::Task<void> {
      peer(c)._start_slot(name, name == "speak" ? peer(c)._build_speak() : peer(c)._build_listen(c.state.listen.mode));
      co_return;
    }(*ctl, slot));
  }

  bool printed(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// A panel's "set" message for one setting.
inline nlohmann::json set_msg(const char* key, nlohmann::json value) {
  return {{"type", "set"}, {key, std::move(value)}};
}

}  // namespace zorvik::control::testing
