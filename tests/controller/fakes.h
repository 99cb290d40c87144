#pragma once
// Stand-ins for the parts the controller drives: modes, routes, the account
// service and the emote runtime. Each records what it was asked into a
// shared journal, so tests can check the order of start-up and shutdown.
#include <deque>
#include <functional>
#include <memory>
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

class FakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An account error of the fakes' own (the real family comes with the account
// client); the rig's account part reads its code.
class CodedAccountError : public std::runtime_error {
 public:
  CodedAccountError(std::string code, const std::string& message)
      : std::runtime_error(message), code(std::move(code)) {}
  std::string code;
};

class FakeMode : public modes::Mode {
 public:
  FakeMode(std::string name, Journal* journal, Ending ending, std::string code = {})
      : name_(std::move(name)), journal_(journal), ending_(ending), code_(std::move(code)) {}

  loop::Task<void> run() override {
    if (journal_) journal_->push_back(name_ + ".run");
    ++runs;
    switch (ending_) {
      case Ending::return_now:
        co_return;
      case Ending::stop_code:
        throw SlotStopped(code_, "");
      case Ending::signed_out:
        throw gemini::SignedOut();
      case Ending::account_error:
        throw CodedAccountError(code_, "no route to host");
      case Ending::plain_error:
        throw FakeError(code_.empty() ? "mic gone" : code_);
      case Ending::wait_then_return:
        try {
          co_await forever.wait();
        } catch (const loop::Cancelled&) {
          if (journal_) journal_->push_back(name_ + ".cancelled");
        }
        co_return;
      case Ending::wait_let_cancel:
        co_await forever.wait();
        co_return;
    }
  }
  void set_events(std::shared_ptr<SlotEvents> events) override { events_ = std::move(events); }
  std::shared_ptr<SlotEvents> events() const override { return events_; }

  std::optional<bool> request_target(const std::string& code) override {
    targets.push_back(code);
    return true;
  }

  int runs = 0;
  std::vector<std::string> targets;
  loop::Event forever;

 private:
  std::string name_;
  Journal* journal_;
  Ending ending_;
  std::string code_;
  std::shared_ptr<SlotEvents> events_;
};

// A mode factory that hands out FakeModes and remembers them.
struct ModeMaker {
  ModeMaker(std::string n, Journal* j) : name(std::move(n)), journal(j) {}
  std::string name;
  Journal* journal = nullptr;
  Ending ending = Ending::wait_then_return;
  std::string code;
  std::vector<std::shared_ptr<FakeMode>> made;
  std::vector<config::Config*> cfgs;

  ModeFactory factory() {
    return [this](config::Config& cfg) {
      auto mode = std::make_shared<FakeMode>(name, journal, ending, code);
      made.push_back(mode);
      cfgs.push_back(&cfg);
      return mode;
    };
  }
};

class FakeRoute : public RoomRoute {
 public:
  FakeRoute(std::string name, Journal* journal, bool enabled, StatusFn on_status)
      : name_(std::move(name)), journal_(journal), enabled_(enabled), on_status_(std::move(on_status)) {}
  void start() override {
    journal_->push_back(name_ + ".start");
    if (!enabled_) {
      report("off", "kapali");
      return;
    }
    running_ = true;
    report("live", name_ + " live");
  }
  void stop() override {
    journal_->push_back(name_ + ".stop");
    running_ = false;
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
    status_ = status;
    detail_ = detail;
    on_status_(status, detail);
  }
  std::string name_;
  Journal* journal_;
  bool enabled_;
  StatusFn on_status_;
  bool running_ = false;
  std::string status_ = "off";
  std::string detail_;
};

class FakeAccount : public AccountService {
 public:
  explicit FakeAccount(Journal* journal) : journal_(journal) {}

  std::shared_ptr<AccountState> state() override { return record; }
  bool signed_in() const override { return record->status == "signed_in"; }
  loop::Task<void> start() override {
    journal_->push_back("account.start");
    if (fail_start) throw std::runtime_error("account storage is not readable");
    co_return;
  }
  loop::Task<bool> refresh() override {
    journal_->push_back("account.refresh");
    ++refreshes;
    if (!next_balances.empty()) {
      record->balanceMs = next_balances.front();
      next_balances.pop_front();
      record->updatedAt = ++clock;
      if (on_change) on_change();
    }
    co_return refresh_result;
  }
  void start_pairing() override { journal_->push_back("account.pair"); }
  void cancel_flow(bool notify) override { journal_->push_back(notify ? "account.cancel" : "account.cancel_quiet"); }
  void sign_in_google() override {
    journal_->push_back("account.google");
    if (google_error) throw CodedAccountError("google_unavailable", "Google sign-in is not configured");
  }
  void sign_in_dev() override { journal_->push_back("account.dev"); }
  loop::Task<void> sign_out() override {
    journal_->push_back("account.sign_out");
    record->status = "signed_out";
    record->balanceMs = 0;
    if (on_change) on_change();
    co_return;
  }
  loop::Task<void> remove_device(std::string id) override {
    journal_->push_back("account.remove:" + id);
    if (id.empty()) throw CodedAccountError("bad_request", "no device id");
    co_return;
  }
  loop::Task<void> close() override {
    journal_->push_back("account.close");
    if (fail_close) throw std::runtime_error("close failed");
    co_return;
  }

  using CodedAccountError = testing::CodedAccountError;

  std::shared_ptr<AccountState> record = std::make_shared<AccountState>();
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

class FakeEmotes : public EmoteRuntime {
 public:
  explicit FakeEmotes(Journal* journal) : journal_(journal) {}
  bool enabled() const override { return map.value("enabled", false); }
  void set_slots(const std::string& speak, const std::string& listen) override {
    journal_->push_back("emotes.slots:" + speak + "/" + listen);
  }
  void start() override { journal_->push_back("emotes.start"); }
  void stop() override { journal_->push_back("emotes.stop"); }
  nlohmann::json state() override {
    ++state_calls;
    return map;
  }
  void set_enabled(bool) override {}
  void set_intensity(double) override {}
  void refresh_avatar() override {}
  void test(std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>) override {}
  void set_mapping(const nlohmann::json&) override {}
  void handle_event(const Event& event) override { events.push_back(event); }

  nlohmann::json map = {{"enabled", false}, {"running", false}, {"detail", ""}};
  std::vector<Event> events;
  int state_calls = 0;

 private:
  Journal* journal_;
};

}  // namespace zorvik::control::testing
