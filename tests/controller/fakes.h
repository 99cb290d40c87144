/*
 * These fakes let a test script the answers in public fields and then read back what the
 * controller did. Calls mostly append one line of text to a Journal that the test owns; the fakes
 * hold plain pointers to it, so it must outlive them. A ModeMaker builds the modes on demand
 * through the factory it hands out, while routes, account and emotes keep just enough state to
 * answer queries and fire their callbacks. For the voices, one VoicesScript is shared by the
 * client factory, the client and the error check, so a single place decides which step fails.
 * Failures are thrown after the journal line, so a failed call still shows up in the order.
 */
#pragma once
// Stand-ins for the parts the controller drives: modes, routes, the account
// service and the emote runtime. Each records what it was asked into a
// shared journal, so tests can check the order of start-up and shutdown.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zorvik/control/controller.h"
#include "zorvik/gemini/live.h"

namespace zorvik::control::testing {

using Journal = std::vector<std::string>;

// How a fake mode's run() ends.
enum class Ending {
  wait_then_return,   // waits until cancelled, then returns normally
  wait_let_cancel,    // waits until cancelled and lets the cancellation through
  return_now,         // returns at once
  stop_code,          // throws SlotStopped(code)
  signed_out,         // throws the relay provider's signed-out error
  account_error,      // throws an account error with the code
  plain_error,        // throws std::runtime_error (the code as its text, if any)
};

// A failure of no special kind: neither the account code reader in the rig nor the voice
// component's error check recognises it, so the controller has to take its general path.
class FakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An account error of the fakes' own (the real family comes with the account
// client); the rig's account part reads its code.
class CodedAccountError : public std::runtime_error {
 public:
  // In code(std::move(code)) the outer name is the field and the inner one the parameter. Only the
  // message reaches what(); the code travels beside it for the reader that casts to this type.
  CodedAccountError(std::string code, const std::string& message)
      : std::runtime_error(message), code(std::move(code)) {}
  std::string code;
};

// A mode whose run() ends as scripted and whose settings hooks stay unoffered until a test sets
// their answers. The journal may be null here; the other fakes use theirs unchecked.
class FakeMode : public modes::Mode {
 public:
  FakeMode(std::string name, Journal* journal, Ending ending, std::string code = {})
      : name_(std::move(name)), journal_(journal), ending_(ending), code_(std::move(code)) {}

  loop::Task<void> run() override {
    // The line and the count come before the switch, so a run that fails at once is still seen as
    // started.
    if (journal_) journal_->push_back(name_ + ".run");
    ++runs;
    switch (ending_) {
      case Ending::return_now:
        co_return;
      case Ending::stop_code:
        throw state::SlotStopped(code_, "");
      case Ending::signed_out:
        throw gemini::SignedOut();
      case Ending::account_error:
        throw CodedAccountError(code_, "no route to host");
      case Ending::plain_error:
        throw FakeError(code_.empty() ? "mic gone" : code_);
      case Ending::wait_then_return:
        // Swallowing the cancellation makes the task end as if the mode had finished by itself,
        // with "<name>.cancelled" as the trace of it. Nothing in the fake sets `forever`, so
        // without a cancel or a test setting it the wait does not end.
        try {
          co_await forever.wait();
        } catch (const loop::Cancelled&) {
          if (journal_) journal_->push_back(name_ + ".cancelled");
        }
        co_return;
      case Ending::wait_let_cancel:
        // No catch here: the cancellation leaves run() and the journal gets no ".cancelled" line,
        // which is the difference from the ending above.
        co_await forever.wait();
        co_return;
    }
  }
  void set_events(std::shared_ptr<state::SlotEvents> events) override { events_ = std::move(events); }
  std::shared_ptr<state::SlotEvents> events() const override { return events_; }

  std::optional<bool> request_target(const std::string& code) override {
    // Target changes go to their own list and not to the journal, and are accepted whatever the
    // code.
    targets.push_back(code);
    return true;
  }

  // The settings hooks: each is offered only when its answer is set, and
  // records its call into the journal ("<slot>.<hook>:<argument>").
  std::optional<bool> request_source(const std::optional<std::string>& code) override {
    // A missing source language is written as "None", so a mode named speak leaves
    // "speak.source:None".
    return hook(source_answer, "source", code.value_or("None"));
  }
  std::optional<bool> request_my_language(const std::string& code) override {
    return hook(my_language_answer, "my_language", code);
  }
  std::optional<bool> request_dialog_model(const std::string& model) override {
    return hook(dialog_answer, "dialog_model", model);
  }
  // With an empty argument the line still ends in the colon: "speak.reset:".
  std::optional<bool> request_reset() override { return hook(reset_answer, "reset", ""); }
  std::optional<bool> request_hear_volume(double gain) override { return hook(hear_answer, "hear", number(gain)); }
  std::optional<bool> request_monitor_volume(double gain) override {
    return hook(monitor_answer, "monitor", number(gain));
  }
  std::optional<bool> request_voice(const std::string& id, const std::string& name) override {
    return hook(voice_answer, "voice", id + "/" + name);
  }
  // As the listen mode computes it, from the settings it runs on.
  std::optional<double> hear_gain() const override {
    // Reads the settings at each call through the pointer, so a change made after the mode was
    // built counts at once. Without offers_gain or a config the mode reports no gain at all, which
    // differs from a gain of 0.
    if (!offers_gain || !cfg) return std::nullopt;
    // Understanding without audio means silence whatever the volume says: hear_volume 0.8 with
    // hear_audio off gives 0.0.
    if (cfg->listener.behavior == "understand" && !cfg->listener.hear_audio) return 0.0;
    return cfg->listener.hear_volume;
  }

  // Stream formatting drops trailing zeros, so 1.0 is journaled as "1" and 0.25 as "0.25";
  // std::to_string would give "1.000000". Expected journal lines depend on this form.
  static std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
  }

  int runs = 0;
  std::vector<std::string> targets;
  loop::Event forever;
  // Borrowed from whoever called the factory, and null for a mode made without ModeMaker.
  config::Config* cfg = nullptr;
  // Three states each: unset means the hook is not offered and leaves no trace, while true and
  // false are both journaled and returned as they are.
  std::optional<bool> source_answer, my_language_answer, dialog_answer, reset_answer, hear_answer, monitor_answer,
      voice_answer;
  bool offers_gain = false;

 private:
  std::optional<bool> hook(const std::optional<bool>& answer, const char* what, const std::string& arg) {
    // Returning before the journal line keeps an unoffered hook invisible to tests that compare
    // the whole journal.
    if (!answer) return std::nullopt;
    if (journal_) journal_->push_back(name_ + "." + what + ":" + arg);
    return answer;
  }
  std::string name_;
  Journal* journal_;
  Ending ending_;
  std::string code_;
  std::shared_ptr<state::SlotEvents> events_;
};

// A mode factory that hands out FakeModes and remembers them.
struct ModeMaker {
  ModeMaker(std::string n, Journal* j) : name(std::move(n)), journal(j) {}
  std::string name;
  Journal* journal = nullptr;
  Ending ending = Ending::wait_then_return;
  std::string code;
  // Shared ownership keeps each mode readable for the test after the controller has let go of it.
  std::vector<std::shared_ptr<FakeMode>> made;
  // Addresses of the configs the modes were built with, in step with `made`, so a test can tell
  // which object was passed.
  std::vector<config::Config*> cfgs;
  // Hooks the made modes offer (see FakeMode).
  std::function<void(FakeMode&)> hooks;
  // When set, building a mode fails with this text.
  std::string build_error;

  // The returned function captures `this`, so the maker must stay in place and outlive it. Fields
  // are read when a mode is built, not when the factory is taken: a test can change the ending or
  // the error between two builds. Several factories from one maker share its lists.
  ModeFactory factory() {
    return [this](config::Config& cfg) {
      if (!build_error.empty()) {
        if (journal) journal->push_back(name + ".build_failed");
        throw FakeError(build_error);
      }
      auto mode = std::make_shared<FakeMode>(name, journal, ending, code);
      // Set before the hooks run, so a hook can read the config or replace the pointer.
      mode->cfg = &cfg;
      if (hooks) hooks(*mode);
      // Recorded last: if a hook throws, neither list grows.
      made.push_back(mode);
      cfgs.push_back(&cfg);
      return mode;
    };
  }
};

// A route that is either live or off. It calls the status callback only on a real change, as the
// route's owner would see it.
class FakeRoute : public RoomRoute {
 public:
  FakeRoute(std::string name, Journal* journal, bool enabled, StatusFn on_status)
      : name_(std::move(name)), journal_(journal), enabled_(enabled), on_status_(std::move(on_status)) {}
  void start() override {
    journal_->push_back(name_ + ".start");
    if (!enabled_) {
      // The initial state is "off" with an empty detail, so the new detail alone makes this a
      // change and the callback fires. running_ stays false.
      report("off", "kapali");
      return;
    }
    // Set before the report, so a callback that asks running() already gets true.
    running_ = true;
    report("live", name_ + " live");
  }
  void stop() override {
    journal_->push_back(name_ + ".stop");
    running_ = false;
    // On a route that never started this equals the initial state, so stop() is journaled but no
    // callback follows.
    report("off", "");
  }
  bool running() const override { return running_; }
  bool enabled() const override { return enabled_; }
  std::string description() const override { return name_ + "-desc"; }
  std::string status() const override { return status_; }
  std::string detail() const override { return detail_; }
  void set_volume(double) override {}

 private:
  void report(const std::string& status, const std::string& detail) {
    if (status == status_ && detail == detail_) return;
    // Both fields are stored before the callback, so status() and detail() read from inside it
    // match its arguments.
    status_ = status;
    detail_ = detail;
    on_status_(status, detail, "");
  }
  std::string name_;
  Journal* journal_;
  bool enabled_;
  StatusFn on_status_;
  bool running_ = false;
  std::string status_ = "off";
  std::string detail_;
};

// An account whose record the test edits directly. Sign-out and a refresh with a scripted balance
// change the record first and then call on_change, so the listener reads the new values.
class FakeAccount : public state::AccountService {
 public:
  explicit FakeAccount(Journal* journal) : journal_(journal) {}

  // Hands out the same record each time, so later changes are visible to whoever kept the pointer.
  std::shared_ptr<state::AccountState> state() override { return record; }
  bool signed_in() const override { return record->status == "signed_in"; }
  loop::Task<void> start() override {
    journal_->push_back("account.start");
    if (fail_start) throw std::runtime_error("account storage is not readable");
    co_return;
  }
  loop::Task<bool> refresh() override {
    journal_->push_back("account.refresh");
    ++refreshes;
    // Each refresh uses up one scripted balance. With {5000, 3000} the first sets 5000 at time
    // 1001, the second 3000 at 1002, and a third leaves the record alone and does not call
    // on_change. The returned result is scripted separately and does not depend on this.
    if (!next_balances.empty()) {
      record->balanceMs = next_balances.front();
      next_balances.pop_front();
      record->updatedAt = ++clock;
      if (on_change) on_change();
    }
    co_return refresh_result;
  }
  loop::AnyTask start_pairing() override {
    journal_->push_back("account.pair");
    return {};
  }
  void cancel_flow(bool notify) override { journal_->push_back(notify ? "account.cancel" : "account.cancel_quiet"); }
  loop::AnyTask sign_in_google() override {
    journal_->push_back("account.google");
    // Thrown by the call itself, since this is a plain function and not a coroutine; the caller
    // gets no task to wait for.
    if (google_error) throw CodedAccountError("google_unavailable", "Google sign-in is not configured");
    return {};
  }
  loop::AnyTask sign_in_dev() override {
    journal_->push_back("account.dev");
    return {};
  }
  loop::Task<void> sign_out() override {
    journal_->push_back("account.sign_out");
    record->status = "signed_out";
    record->balanceMs = 0;
    if (on_change) on_change();
    co_return;
  }
  loop::Task<void> remove_device(std::string id) override {
    journal_->push_back("account.remove:" + id);
    // The id is journaled first, so a refused empty id still leaves "account.remove:".
    if (id.empty()) throw CodedAccountError("bad_request", "no device id");
    co_return;
  }
  loop::Task<void> close() override {
    journal_->push_back("account.close");
    if (fail_close) throw std::runtime_error("close failed");
    co_return;
  }

  using CodedAccountError = testing::CodedAccountError;

  std::shared_ptr<state::AccountState> record = std::make_shared<state::AccountState>();
  std::function<void()> on_change;
  std::deque<std::int64_t> next_balances;
  bool refresh_result = true;
  bool fail_start = false;
  bool fail_close = false;
  bool google_error = false;
  int refreshes = 0;
  double clock = 1000.0;

 private:
  Journal* journal_;
};

// An emote runtime whose state is one JSON map. Calls to state() are counted and events collected
// instead of being journaled, so frequent queries do not clutter the order under test.
class FakeEmotes : public EmoteRuntime {
 public:
  explicit FakeEmotes(Journal* journal) : journal_(journal) {}
  bool enabled() const override { return map.value("enabled", false); }
  void set_slots(const std::string& speak, const std::string& listen) override {
    journal_->push_back("emotes.slots:" + speak + "/" + listen);
  }
  // start() and stop() leave the map alone; "running" changes only in set_enabled() or by the
  // test's hand.
  void start() override { journal_->push_back("emotes.start"); }
  void stop() override { journal_->push_back("emotes.stop"); }
  nlohmann::json state() override {
    ++state_calls;
    return map;
  }
  void set_enabled(bool on) override {
    journal_->push_back(std::string("emotes.enabled:") + (on ? "true" : "false"));
    // can_enable false makes switching on fail quietly: the map keeps "enabled" false. With
    // can_enable true and can_run false the result is enabled but not running.
    map["enabled"] = on && can_enable;
    map["running"] = on && can_enable && can_run;
  }
  void set_intensity(double value) override {
    journal_->push_back("emotes.intensity:" + FakeMode::number(value));
    if (!intensity_error.empty()) throw FakeError(intensity_error);
  }
  void refresh_avatar() override { journal_->push_back("emotes.refresh"); }
  void test(std::optional<std::string> emotion, std::optional<std::string> gesture,
            std::optional<std::int64_t> value) override {
    // Absent parts are written out, so a test of one emotion reads like
    // "emotes.test:joy/None/None".
    journal_->push_back("emotes.test:" + emotion.value_or("None") + "/" + gesture.value_or("None") + "/" +
                        (value ? std::to_string(*value) : std::string("None")));
  }
  void set_mapping(const nlohmann::json& mapping) override { journal_->push_back("emotes.map:" + mapping.dump()); }
  bool can_enable = true;
  bool can_run = true;
  std::string intensity_error;
  void handle_event(const state::Event& event) override { events.push_back(event); }

  nlohmann::json map = {{"enabled", false}, {"running", false}, {"detail", ""}};
  std::vector<state::Event> events;
  int state_calls = 0;

 private:
  Journal* journal_;
};

// The voice service's own error kind, as the fake component reports it.
class FakeServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scripted voice-service client. `fail` names a step ("make", "enter",
// "plan", "list", "search", "add", "leave") and the kind thrown there:
// "service" (the component's kind), "invalid" (a refused value) or "other".
struct VoicesScript {
  explicit VoicesScript(Journal* j) : journal(j) {}
  Journal* journal;
  std::map<std::string, std::string> fail;
  Plan plan{"creator", 10, 100, 12.36, 5, true, true};
  std::vector<nlohmann::ordered_json> voices = {{{"voice_id", "a"}, {"name", "A"}},
                                                {{"voice_id", "b"}, {"name", "B"}}};
  std::string added_id = "new1";

  void step(const std::string& what, const std::string& arg = {}) {
    journal->push_back("voices." + what + (arg.empty() ? "" : ":" + arg));
    // The lookup takes the whole step name, so building a client is keyed with its suffix, as in
    // "make.component". An entry stays in force until the test removes it, so the step fails each
    // time.
    auto it = fail.find(what);
    if (it == fail.end()) return;
    if (it->second == "service") throw FakeServiceError("quota exceeded");
    if (it->second == "invalid") throw config::InvalidValue("bad voice");
    // Any kind other than the two above ends here.
    throw FakeError("socket closed");
  }
};

class FakeVoicesClient : public VoicesClient {
 public:
  explicit FakeVoicesClient(VoicesScript* script) : script_(script) {}
  loop::Task<void> enter() override {
    script_->step("enter");
    co_return;
  }
  loop::Task<void> leave(std::exception_ptr failure) override {
    // Records only whether a failure was passed in, not which one.
    script_->step("leave", failure ? "failed" : "ok");
    co_return;
  }
  loop::Task<VoicesPlan> plan() override {
    script_->step("plan");
    nlohmann::ordered_json map = {{"tier", script_->plan.tier}, {"minutes_left", script_->plan.minutes_left}};
    co_return VoicesPlan{script_->plan, map};
  }
  loop::Task<std::vector<nlohmann::ordered_json>> list() override {
    script_->step("list");
    co_return script_->voices;
  }
  loop::Task<std::vector<nlohmann::ordered_json>> search(std::string query) override {
    script_->step("search", query);
    co_return std::vector<nlohmann::ordered_json>{{{"voice_id", "lib1"}, {"q", query}}};
  }
  loop::Task<std::string> add(std::string owner_id, std::string voice_id, std::string name) override {
    script_->step("add", owner_id + "/" + voice_id + "/" + name);
    co_return script_->added_id;
  }

 private:
  VoicesScript* script_;
};

inline VoicesClientFactory fake_voices_factory(VoicesScript* script, const char* who) {
  return [script, who](const std::string& key) -> std::unique_ptr<VoicesClient> {
    // The key's text is kept out of the journal: "-" stands for an empty key and "key" for any
    // other. A scripted failure is thrown here, before a client exists.
    script->step(std::string("make.") + who, key.empty() ? "-" : "key");
    return std::make_unique<FakeVoicesClient>(script);
  };
}

inline VoicesComponent fake_voices_component(VoicesScript* script) {
  VoicesComponent out;
  out.client = fake_voices_factory(script, "component");
  out.is_service_error = [script](const std::exception& err) {
    // Journaled so a test can see that the controller asked for the kind of an error; only
    // FakeServiceError gets a yes.
    script->journal->push_back("voices.kind");
    return dynamic_cast<const FakeServiceError*>(&err) != nullptr;
  };
  return out;
}

}  // namespace zorvik::control::testing
