/*
 * Drives a Controller through slot endings, mode building, switches, start checks, event folding,
 * account actions and relay minutes, with the fakes of a Rig around it. A test sets the rig's
 * config and fake endings, gets the controller from build(), runs coroutines with rig.run and lets
 * spawned slot tasks advance with rig.settle. Private members are reached through peer(ctl), so
 * many tests write a slot's mode by hand instead of calling set_speak or set_listen. Results are
 * read from ctl.state, the state snapshots in rig.pushes, the console text in rig.lines and the
 * account's refresh count. The loop's clock is simulated: run_for moves it by exact amounts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.h"
#include "zorvik/control/controller.h"
#include "support/controller_peer.h"

namespace zorvik::control {
namespace {

using ::zorvik::testing::peer;

using testing::Ending;
using testing::Rig;
using ::testing::ElementsAre;

// A relay rig: relay on, signed in, backend on the live model.
struct RelayRig : Rig {
  RelayRig() { cfg.relay.enabled = true; }
  // Writes the status straight into the account record after build(), without calling the
  // controller's account-changed handler. Tests that need a signed-out relay account call build()
  // themselves.
  Controller& build_signed_in() {
    auto& ctl = build();
    account->record->status = "signed_in";
    return ctl;
  }
};

// ---------------------------------------------------------------------------
// Slot endings.

struct EndingCase {
  // Becomes the test name through the generator lambda, so it must be unique in the table and hold
  // only characters gtest accepts in names.
  const char* name;
  Ending ending;
  // Handed to the fake mode as it is. Its meaning follows the ending: a stop or account code, or
  // the error text for plain_error, where an empty string gives the fake's own text, "mic gone".
  std::string code;
  bool stop_after_start;  // the test stops the slot itself
  // The state expected afterwards. A clean ending resets the mode to "off"; an error keeps the
  // asked mode, which a later restart relies on.
  std::string status, detail, mode;
  // The one line expected on the console. Empty means that nothing may be printed at all.
  std::string console;
  // True when the slot's entries stay in both _modes and _tasks, as they do after an error; a
  // clean ending removes them from both.
  bool maps_kept;
};

class SlotEndings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(SlotEndings, LeavesWhatTheTableSays) {
  const auto& c = GetParam();
  RelayRig rig;
  rig.speak.ending = c.ending;
  rig.speak.code = c.code;
  auto& ctl = rig.build_signed_in();
  // start_slot does not go through set_speak, so the mode has to be in the state first. It also
  // makes the slot count as relayed, which the balance timer check at the end depends on.
  peer(ctl).state.speak.mode = "translate";
  rig.start_slot("speak");
  EXPECT_EQ(peer(ctl)._tasks.at("speak").name(), "zorvik-speak");
  // Lets the task run until it ends or blocks. The two waiting endings are still at "starting"
  // here, and only the explicit stop finishes them.
  rig.settle();
  if (c.stop_after_start) {
    EXPECT_EQ(ctl.state.speak.status, "starting");
    rig.run(peer(ctl)._stop_slot("speak"));
  }
  EXPECT_EQ(ctl.state.speak.status, c.status);
  EXPECT_EQ(ctl.state.speak.detail, c.detail);
  EXPECT_EQ(ctl.state.speak.mode, c.mode);
  EXPECT_EQ(peer(ctl)._modes.count("speak") == 1, c.maps_kept);
  EXPECT_EQ(peer(ctl)._tasks.count("speak") == 1, c.maps_kept);
  if (c.console.empty()) {
    EXPECT_TRUE(rig.lines.empty());
  } else {
    EXPECT_THAT(rig.lines, ElementsAre(c.console));
  }
  // Every ending of a relayed slot arms one refresh with the default delay.
  EXPECT_TRUE(peer(ctl)._balance_timer.pending());
  double armed_at = rig.loop.time();
  // 3.5 simulated seconds outlast the default delay. The count must be exactly one, so an ending
  // that led to two refreshes would fail here as well as one that led to none.
  rig.loop.run_for(3.5);
  EXPECT_EQ(rig.account->refreshes, 1);
  (void)armed_at;
}

// The first three rows end cleanly and print nothing. The others are errors: one with a code shows
// the bare code and prints in yellow, one without shows "Type: text" and prints in red. In the
// last row the detail keeps "[bold]" unchanged, while the console line has "\[bold]", because only
// the console interprets markup.
INSTANTIATE_TEST_SUITE_P(
    Table, SlotEndings,
    ::testing::Values(
        EndingCase{"ReturnWhileRegistered", Ending::return_now, "", false, "off", "", "off", "", false},
        EndingCase{"ReturnAfterStop", Ending::wait_then_return, "", true, "off", "", "off", "", false},
        EndingCase{"CancelLetThrough", Ending::wait_let_cancel, "", true, "off", "", "off", "", false},
        EndingCase{"StopCode", Ending::stop_code, "out_of_minutes", false, "error", "out_of_minutes", "translate",
                   "\n[yellow]speak stopped: out_of_minutes[/yellow]\n", true},
        EndingCase{"AccountError", Ending::signed_out, "", false, "error", "signed_out", "translate",
                   "\n[yellow]speak stopped: signed_out[/yellow]\n", true},
        EndingCase{"AccountErrorFamily", Ending::account_error, "network", false, "error", "network", "translate",
                   "\n[yellow]speak stopped: network[/yellow]\n", true},
        EndingCase{"PlainError", Ending::plain_error, "", false, "error", "FakeError: mic gone", "translate",
                   "\n[red]FakeError: mic gone[/red]\n", true},
        // Error texts come from outside: their brackets print as they stand.
        EndingCase{"ErrorTextWithMarkup", Ending::plain_error, "no device [bold]x[/bold]", false, "error",
                   "FakeError: no device [bold]x[/bold]", "translate",
                   "\n[red]FakeError: no device \\[bold]x\\[/bold][/red]\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Slots, ReturnWhileRegisteredPushesTwice) {
  Rig rig;
  rig.speak.ending = Ending::return_now;
  auto& ctl = rig.build();
  peer(ctl).state.speak.mode = "translate";
  rig.start_slot("speak");
  rig.settle();
  // "starting", the clean-up, and the mode reset.
  ASSERT_EQ(rig.pushes.size(), 3u);
  // The status goes off one push before the mode does, so a consumer of the pushes must cope with
  // "translate" paired with "off". The ASSERT on the size protects these index reads.
  EXPECT_EQ(rig.pushes[1].speak.mode, "translate");
  EXPECT_EQ(rig.pushes[1].speak.status, "off");
  EXPECT_EQ(rig.pushes[2].speak.mode, "off");
}

TEST(Slots, StopBeforeFirstStepAndStopOfErroredSlot) {
  Rig rig;
  auto& ctl = rig.build();
  peer(ctl).state.speak.mode = "translate";
  // Start and stop share one coroutine with no suspension between them, so the new task has had no
  // chance to run. The controller is a parameter and not a capture because parameters live in the
  // coroutine frame, while captures live in the lambda object.
  rig.run([](Controller& c) -> loop::Task<void> {
    peer(c)._start_slot("speak", peer(c)._build_speak());
    co_await peer(c)._stop_slot("speak");  // before the task's first step
  }(ctl));
  // The mode was built but its run was never entered, so "starting" was never pushed. The stop
  // still has to reset the mode itself, since the task's own clean-up code did not run.
  EXPECT_EQ(rig.speak.made[0]->runs, 0);
  EXPECT_TRUE(rig.pushes.empty());
  EXPECT_EQ(ctl.state.speak.mode, "off");
  // A stop with no task only resets the state.
  peer(ctl).state.listen = state::SlotState{"understand", "error", "out_of_minutes"};
  rig.run(peer(ctl)._stop_slot("listen"));
  EXPECT_EQ(ctl.state.listen.status, "off");
  EXPECT_EQ(ctl.state.listen.detail, "");
}

TEST(Slots, RestartRebuildsErroredSlotWithItsMode) {
  Rig rig;
  rig.listen.ending = Ending::stop_code;
  rig.listen.code = "out_of_minutes";
  auto& ctl = rig.build();
  rig.run(peer(ctl).set_listen("understand"));
  rig.settle();
  ASSERT_EQ(ctl.state.listen.status, "error");
  // Must change before the restart, so that the second instance waits and stays at "starting"
  // instead of failing like the first.
  rig.listen.ending = Ending::wait_then_return;
  rig.pushes.clear();
  rig.run(peer(ctl)._restart_slot("listen"));
  // Two made instances show that a restart builds a new mode and does not run the errored one
  // again.
  ASSERT_EQ(rig.listen.made.size(), 2u);
  ASSERT_FALSE(rig.pushes.empty());
  // The first push after the restart already carries the old mode with status "off". The mode
  // therefore has to be kept across the stop inside the restart, which would otherwise leave it at
  // "off".
  EXPECT_EQ(rig.pushes[0].listen.mode, "understand");
  EXPECT_EQ(rig.pushes[0].listen.status, "off");
  rig.settle();
  EXPECT_EQ(ctl.state.listen.status, "starting");
  // Off: nothing happens.
  rig.run(peer(ctl)._stop_slot("listen"));
  rig.settle();
  rig.pushes.clear();
  rig.run(peer(ctl)._restart_slot("listen"));
  EXPECT_TRUE(rig.pushes.empty());
}

TEST(Slots, StopCodeReadsSlotStoppedAndSignedOut) {
  // SlotStopped yields the code it was built with, SignedOut a fixed one. Any other exception
  // gives an empty string, meaning there is no code to show.
  EXPECT_EQ(_stop_code(std::make_exception_ptr(state::SlotStopped("relay_forbidden", "x"))), "relay_forbidden");
  EXPECT_EQ(_stop_code(std::make_exception_ptr(gemini::SignedOut())), "signed_out");
  EXPECT_EQ(_stop_code(std::make_exception_ptr(std::runtime_error("x"))), "");
}

// ---------------------------------------------------------------------------
// Mode construction.

TEST(Build, SpeakAndListenShareSettingsDifferently) {
  RelayRig rig;
  bool relay_made = false;
  std::string relay_slot, relay_base;
  // The parts are taken out and changed before they move into the controller, which is why this
  // test constructs it directly instead of calling rig.build().
  auto parts = rig.parts();
  // Records what each build asks for and returns a null pointer, so both builds must get through
  // without real clients. The captured locals are declared before the controller and so outlive
  // it.
  parts.relay_clients = [&](const std::shared_ptr<state::AccountService>&, const std::string& base, const std::string& slot) {
    relay_made = true;
    relay_slot = slot;
    relay_base = base;
    return std::shared_ptr<gemini::LiveClients>();
  };
  rig.cfg.listener.behavior = "assistant";
  Controller ctl(rig.cfg, std::move(parts));
  // _build_speak takes no argument and reads its mode from the state, whereas _build_listen below
  // is told its mode by the caller.
  peer(ctl).state.speak.mode = "translate";
  auto speak = peer(ctl)._build_speak();
  // Speak gets the address of the shared settings themselves.
  EXPECT_EQ(rig.speak.cfgs.back(), &rig.cfg);
  EXPECT_TRUE(relay_made);
  EXPECT_EQ(relay_slot, "translate");
  EXPECT_EQ(relay_base, rig.cfg.relay.api_base);
  auto listen = peer(ctl)._build_listen("understand");
  // Listen gets a separate copy with listener.behavior overwritten by the asked mode: "understand"
  // in the copy while the shared value remains "assistant". Writing to the shared object instead
  // would change the user's setting on each switch.
  config::Config* copy = rig.listen.cfgs.back();
  EXPECT_NE(copy, &rig.cfg);
  EXPECT_EQ(copy->listener.behavior, "understand");
  EXPECT_EQ(rig.cfg.listener.behavior, "assistant") << "the shared settings keep their own value";
  EXPECT_EQ(relay_slot, "understand");
  auto again = peer(ctl)._build_listen("understand");
  // Two builds for the same mode need separate event sources, or the events of an old instance
  // could mix with those of its replacement.
  EXPECT_NE(again->events(), listen->events());
}

TEST(Build, UnknownBackendAndAbsentModules) {
  Rig rig;
  auto& ctl = rig.build();
  peer(ctl).state.speak.mode = "translate";
  // Changed after build() on purpose: the backend is read from the shared settings at the time a
  // mode is built.
  rig.cfg.translator.backend = "x";
  try {
    peer(ctl)._build_speak();
    ADD_FAILURE();
  } catch (const config::InvalidValue& err) {
    EXPECT_STREQ(err.what(), "Bilinmeyen translator.backend: 'x' (gemini_live veya claude_pipeline)");
  }
  rig.cfg.translator.backend = "claude_pipeline";
  // This backend name is known, but the rig provides no module for it, so the error type differs
  // from the one for an unknown name.
  EXPECT_THROW(peer(ctl)._build_speak(), app::ModuleUnavailable);
  peer(ctl).state.speak.mode = "voice";
  EXPECT_THROW(peer(ctl)._build_speak(), app::ModuleUnavailable);
  // A present optional module is used.
  testing::ModeMaker voice{"voice", &rig.journal};
  peer(ctl).parts.optional_modes.provide(app::VOICE_CHANGER_MODULE, voice.factory());
  EXPECT_NE(peer(ctl)._build_speak(), nullptr);
  EXPECT_EQ(voice.made.size(), 1u);
  // The voice mode is built without live clients, in line with the start checks, which do not
  // treat it as relayed.
  EXPECT_EQ(voice.made[0]->clients(), nullptr);
}

TEST(Build, FailedBuildLeavesSlotOffAndVisible) {
  Rig rig;
  auto& ctl = rig.build();
  rig.cfg.translator.backend = "claude_pipeline";  // module absent
  // The build throws in the middle of a switch. The error must reach the caller, and the slot must
  // still return to "off" with no task registered.
  EXPECT_THROW(rig.run(peer(ctl).set_speak("translate")), app::ModuleUnavailable);
  EXPECT_EQ(ctl.state.speak.mode, "off");
  EXPECT_EQ(ctl.state.speak.status, "off");
  EXPECT_FALSE(rig.pushes.empty()) << "the panel sees the stopped slot";
  EXPECT_TRUE(peer(ctl)._tasks.empty());
  // The exception leaves while the switch holds the lock. If it stayed locked, the next switch
  // would wait forever.
  EXPECT_FALSE(peer(ctl)._lock.locked());
}

TEST(Build, FailedListenStartKeepsTheAskedModeStopped) {
  Rig rig;
  rig.with_emotes = true;
  auto& ctl = rig.build();
  // Starts from a running "understand" slot, so the failing switch has something to stop before
  // its own build fails.
  rig.run(peer(ctl).set_listen("understand"));
  rig.settle();
  rig.listen.build_error = "cannot build";
  const size_t journal_before = rig.journal.size();
  EXPECT_THROW(rig.run(peer(ctl).set_listen("assistant")), testing::FakeError);
  // Unlike a failed speak build, which falls back to "off", a failed listen build keeps the asked
  // mode and only the status is "off".
  EXPECT_EQ(ctl.state.listen.mode, "assistant");
  EXPECT_EQ(ctl.state.listen.status, "off");
  EXPECT_EQ(ctl.state.listen.detail, "");
  EXPECT_TRUE(peer(ctl)._tasks.empty());
  EXPECT_FALSE(peer(ctl)._lock.locked());
  for (const auto& s : rig.pushes) EXPECT_NE(s.listen.mode, "assistant") << "the failed attempt pushes nothing";
  // Looks only at journal entries written since the failed attempt. rfind with position 0 returns
  // 0 exactly when the entry begins with the prefix, so no such entry may have been added.
  for (size_t i = journal_before; i < rig.journal.size(); ++i) {
    EXPECT_NE(rig.journal[i].rfind("emotes.slots:", 0), 0u) << rig.journal[i];
  }
  // The same mode again is no switch; off and on starts it.
  rig.listen.build_error.clear();
  const size_t made = rig.listen.made.size();
  // The stored mode already equals the request, so nothing is built although the slot is not
  // running. Going through "off" is what makes the second request a real switch.
  rig.run(peer(ctl).set_listen("assistant"));
  EXPECT_EQ(rig.listen.made.size(), made);
  rig.run(peer(ctl).set_listen("off"));
  rig.run(peer(ctl).set_listen("assistant"));
  EXPECT_EQ(rig.listen.made.size(), made + 1);
  EXPECT_EQ(rig.pushes.back().listen.mode, "assistant");
}

// ---------------------------------------------------------------------------
// Switches and start checks.

TEST(Switch, TwoConcurrentTranslateRequestsStartOnce) {
  Rig rig;
  auto& ctl = rig.build();
  // Both requests are spawned before either is run to its end, so they overlap. The later one must
  // compare modes only after the first has finished its switch, or it would build a second
  // instance.
  auto a = rig.loop.spawn("a", peer(ctl).set_speak("translate"));
  auto b = rig.loop.spawn("b", peer(ctl).set_speak("translate"));
  rig.run(std::move(a));
  rig.run(std::move(b));
  EXPECT_EQ(rig.speak.made.size(), 1u);
  int switch_pushes = 0;
  // A switch pushes the new mode while the status is still "off"; later pushes carry "starting"
  // and are not counted. Each match adds 1, so a second switch would make the sum 2.
  for (const auto& s : rig.pushes) switch_pushes += s.speak.mode == "translate" && s.speak.status == "off";
  EXPECT_EQ(switch_pushes, 1);
}

TEST(Switch, VocabularyRefusals) {
  Rig rig;
  auto& ctl = rig.build();
  try {
    // The match is case-sensitive: "Translate" is refused although "translate" is valid. The try
    // block is used instead of EXPECT_THROW so that the message can be compared too.
    rig.run(peer(ctl).set_speak("Translate"));
    ADD_FAILURE();
  } catch (const config::InvalidValue& err) {
    EXPECT_STREQ(err.what(), "speak 'Translate' olmaz; secenekler: translate, voice, off");
  }
  try {
    rig.run(peer(ctl).set_listen("None"));
    ADD_FAILURE();
  } catch (const config::InvalidValue& err) {
    EXPECT_STREQ(err.what(), "listen 'None' olmaz; secenekler: understand, assistant, autonomous, off");
  }
  rig.run(peer(ctl).set_speak("off"));
  EXPECT_TRUE(rig.pushes.empty()) << "off while off does nothing";
}

struct CheckCase {
  const char* name;
  std::string profile;
  bool relay;
  bool signed_in;
  std::string backend;
  std::string slot, mode;
  // Zero means that no balance has been reported yet, and then a balance of 0 does not refuse the
  // start. With 5 the same 0 is a real figure and leads to a refresh.
  double updated_at;
  std::int64_t balance;
  // The balances that successive refreshes deliver. {1000} turns a known zero into an allowed
  // start, while {0} confirms the refusal.
  std::deque<std::int64_t> after_refresh;
  std::string code;  // "" = allowed
  int refreshes;
};

class StartCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StartCheck, OrderAndCodes) {
  const auto& c = GetParam();
  Rig rig;
  rig.cfg.product.profile = c.profile;
  rig.cfg.relay.enabled = c.relay;
  rig.cfg.translator.backend = c.backend;
  auto& ctl = rig.build();
  // The rig may have no account service, so both this setup and the refresh count at the end allow
  // for a null pointer.
  if (rig.account) {
    rig.account->record->status = c.signed_in ? "signed_in" : "signed_out";
    rig.account->record->updatedAt = c.updated_at;
    rig.account->record->balanceMs = c.balance;
    rig.account->next_balances = c.after_refresh;
  }
  // Stays empty when nothing is thrown, so one comparison below covers allowed and refused rows
  // alike. The message checks in the handler run only for refusals.
  std::string code;
  try {
    rig.run(peer(ctl)._check_can_start(c.slot, c.mode));
  } catch (const CommandError& err) {
    code = err.code();
    if (code == "not_available") {
      EXPECT_EQ(std::string(err.what()), c.slot + " '" + c.mode + "' is not available in this edition");
    }
    if (code == "sign_in_required") {
      EXPECT_STREQ(err.what(), "sign in first");
    }
    if (code == "out_of_minutes") {
      EXPECT_STREQ(err.what(), "no minutes left");
    }
  }
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(rig.account ? rig.account->refreshes : 0, c.refreshes);
}

// The "off" row combines a consumer profile, a signed-out account and a known zero balance and
// must still pass, because a slot can always be switched off. Only the rows with a known zero
// balance cost a refresh; a positive balance of 500 is accepted as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, StartCheck,
    ::testing::Values(
        CheckCase{"OffNeverRefused", "consumer", true, false, "gemini_live", "speak", "off", 1, 0, {}, "", 0},
        CheckCase{"ConsumerVoice", "consumer", true, false, "gemini_live", "speak", "voice", 0, 0, {}, "not_available", 0},
        CheckCase{"ConsumerAssistant", "consumer", true, true, "gemini_live", "listen", "assistant", 0, 0, {},
                  "not_available", 0},
        CheckCase{"DeveloperVoiceNotRelayed", "developer", true, false, "gemini_live", "speak", "voice", 0, 0, {}, "",
                  0},
        CheckCase{"SignInRequired", "developer", true, false, "gemini_live", "speak", "translate", 0, 0, {},
                  "sign_in_required", 0},
        CheckCase{"ClaudeNeedsNoAccount", "developer", true, false, "claude_pipeline", "speak", "translate", 0, 0, {},
                  "", 0},
        CheckCase{"RelayOffNoAccount", "developer", false, false, "gemini_live", "listen", "understand", 0, 0, {}, "",
                  0},
        CheckCase{"NoBalanceReportedYet", "developer", true, true, "gemini_live", "listen", "understand", 0, 0, {}, "",
                  0},
        CheckCase{"ZeroStaysZero", "developer", true, true, "gemini_live", "speak", "translate", 5, 0, {0},
                  "out_of_minutes", 1},
        CheckCase{"ZeroThenPositive", "developer", true, true, "gemini_live", "speak", "translate", 5, 0, {1000}, "",
                  1},
        CheckCase{"PositiveNoRefresh", "developer", true, true, "gemini_live", "speak", "translate", 5, 500, {}, "",
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Switch, RefusedSwitchLeavesRunningSlot) {
  Rig rig;
  rig.cfg.product.profile = "consumer";
  auto& ctl = rig.build();
  rig.run(peer(ctl).set_listen("understand"));
  // The check has to come before the running slot is touched. If the switch stopped it first, a
  // refusal would leave the user with nothing running.
  EXPECT_THROW(rig.run(peer(ctl).set_listen("assistant")), CommandError);
  EXPECT_EQ(ctl.state.listen.mode, "understand");
  EXPECT_EQ(rig.listen.made.size(), 1u);
}

// ---------------------------------------------------------------------------
// Event folding.

state::Event slot_event(const std::string& type, const std::string& slot, state::Event fields = state::Event::object()) {
  // Written over the given fields, so these two arguments win if the fields already hold the same
  // keys.
  fields["type"] = type;
  fields["slot"] = slot;
  return fields;
}

TEST(Fold, StatusRules) {
  RelayRig rig;
  auto& ctl = rig.build_signed_in();
  // Folds on the loop, as the bus delivers them (a refresh needs a running loop).
  auto fold = [&](state::Event e) {
    // The event is passed by value into the coroutine frame, so it does not depend on the caller's
    // object while the loop runs.
    rig.run([](Controller& c, state::Event ev) -> loop::Task<void> {
      peer(c)._on_mode_event(ev);
      co_return;
    }(ctl, std::move(e)));
  };
  // A report for a slot that is off changes nothing; "off" itself is folded.
  fold(slot_event("status", "speak", {{"status", "error"}}));
  EXPECT_EQ(ctl.state.speak.status, "off");
  EXPECT_TRUE(rig.pushes.empty());
  fold(slot_event("status", "speak", {{"status", "off"}, {"detail", "bye"}, {"until", 5}}));
  EXPECT_EQ(ctl.state.speak.detail, "bye");
  EXPECT_DOUBLE_EQ(ctl.state.speak.until, 5.0);
  EXPECT_EQ(rig.pushes.size(), 1u);
  // A repeat still pushes.
  fold(slot_event("status", "speak", {{"status", "off"}, {"detail", "bye"}, {"until", 5}}));
  EXPECT_EQ(rig.pushes.size(), 2u);

  peer(ctl).state.speak.mode = "translate";
  // A null "until" is stored as 0.0, which clears the 5.0 left by the earlier report. Going live
  // arms no refresh.
  fold(slot_event("status", "speak", {{"status", "live"}, {"until", nullptr}}));
  EXPECT_DOUBLE_EQ(ctl.state.speak.until, 0.0);
  EXPECT_FALSE(peer(ctl)._balance_timer.pending());
  fold(slot_event("status", "speak", {{"status", "live"}, {"detail", "quota_guard"}}));
  EXPECT_FALSE(peer(ctl)._balance_timer.pending()) << "still live";
  // Leaving "live" on a relayed slot is what arms the refresh: minutes have been used, so the
  // known balance is out of date.
  fold(slot_event("status", "speak", {{"status", "reconnecting"}, {"until", 1234.5}}));
  EXPECT_TRUE(peer(ctl)._balance_timer.pending());
  EXPECT_DOUBLE_EQ(ctl.state.speak.until, 1234.5);
  // connecting -> error on a relayed slot: no refresh.
  peer(ctl)._balance_timer.cancel();
  // The status before the error is "connecting", not "live", so this ending has no live stretch to
  // account for.
  fold(slot_event("status", "speak", {{"status", "connecting"}}));
  fold(slot_event("status", "speak", {{"status", "error"}}));
  EXPECT_FALSE(peer(ctl)._balance_timer.pending());
  // A non-relayed slot leaving live: none.
  peer(ctl).state.listen.mode = "assistant";
  fold(slot_event("status", "listen", {{"status", "live"}}));
  fold(slot_event("status", "listen", {{"status", "idle"}}));
  EXPECT_FALSE(peer(ctl)._balance_timer.pending());
}

TEST(Fold, QuotaRouterTargetAndIgnoredKinds) {
  Rig rig;
  rig.with_emotes = true;
  auto& ctl = rig.build();
  peer(ctl)._on_mode_event(slot_event("quota", "speak", {{"used", 10}, {"budget", 100}}));
  EXPECT_EQ(ctl.state.speak.quota_used, 0) << "mode off: ignored";
  peer(ctl).state.speak.mode = "translate";
  peer(ctl)._on_mode_event(slot_event("quota", "speak", {{"used", 10}, {"budget", 100}}));
  // An identical quota report is dropped, unlike a repeated status. Together with the one ignored
  // while the mode was off, three reports give a single push.
  peer(ctl)._on_mode_event(slot_event("quota", "speak", {{"used", 10}, {"budget", 100}}));
  EXPECT_EQ(ctl.state.speak.quota_used, 10);
  EXPECT_EQ(rig.pushes.size(), 1u);

  // The missing status and detail are read as "off" and an empty string.
  peer(ctl)._on_mode_event({{"type", "router"}});
  EXPECT_EQ(rig.pushes.size(), 1u) << "off/\"\" equals the stored pair";
  peer(ctl)._on_mode_event({{"type", "mic_route"}, {"status", "live"}, {"detail", "mic -> cable"}});
  EXPECT_EQ(ctl.state.audio.mic_detail, "mic -> cable");
  EXPECT_EQ(rig.pushes.size(), 2u);

  // Only speak may change the target language, so this report leaves it at "en". The next one
  // comes from speak but repeats "en", and neither pushes.
  peer(ctl)._on_mode_event(slot_event("target", "listen", {{"code", "ja"}}));
  EXPECT_EQ(ctl.state.target, "en");
  peer(ctl)._on_mode_event(slot_event("target", "speak", {{"code", "en"}}));
  EXPECT_EQ(rig.pushes.size(), 2u);
  peer(ctl)._on_mode_event(slot_event("target", "speak", {{"code", "ja"}}));
  EXPECT_EQ(ctl.state.target, "ja");
  // The new target is also written into the shared settings, so that a slot built later starts
  // with it.
  EXPECT_EQ(rig.cfg.translator.target_language, "ja");
  EXPECT_EQ(rig.pushes.size(), 3u);

  // Levels and logs change no state and are not passed to the emotes either. Of all the events in
  // this test only "turn" and "partial" reach them, hence the count of two at the end.
  for (const char* kind : {"level", "log"}) peer(ctl)._on_mode_event(slot_event(kind, "speak", {{"rms", 0.3}}));
  peer(ctl)._on_mode_event({{"type", "status"}, {"status", "live"}});  // no slot
  peer(ctl)._on_mode_event({{"status", "live"}, {"slot", "speak"}});   // no type
  peer(ctl)._on_mode_event({{"type", "turn"}});                        // no slot, still handed over
  peer(ctl)._on_mode_event(slot_event("partial", "speak", {{"text", "mer"}}));
  EXPECT_EQ(rig.pushes.size(), 3u);
  EXPECT_EQ(rig.emotes->events.size(), 2u);
}

TEST(Fold, UsageSumsAndBilledDelta) {
  RelayRig rig;
  auto& ctl = rig.build_signed_in();
  // Mode off: folded into the totals, no billing.
  peer(ctl)._on_mode_event(slot_event("usage", "listen", {{"spoken_s", 2.0}, {"streamed_s", 3.0}}));
  // With no billed_s in the report, spoken_s stands in for it, giving 2.0. The totals include a
  // slot that is off, but the billing counter does not.
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 2.0);
  EXPECT_DOUBLE_EQ(ctl.state.usage.streamed_s, 3.0);
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 0.0);
  peer(ctl).state.speak.mode = "translate";
  peer(ctl)._on_mode_event(slot_event("usage", "speak", {{"spoken_s", 9.0}, {"billed_s", 10.0}}));
  // Reports are running totals, so only the rise is billed: 10 from the first, then 25 - 10 = 15,
  // which makes 25.
  peer(ctl)._on_mode_event(slot_event("usage", "speak", {{"spoken_s", 20.0}, {"billed_s", 25.0}}));
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 25.0);
  // The figure falls from 25 to 4, so there is no rise to take; the meter is treated as restarted
  // and all 4 are added, giving 29.
  peer(ctl)._on_mode_event(slot_event("usage", "speak", {{"spoken_s", 4.0}}));
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 29.0) << "a lower figure counts whole";
  // The totals add up each slot's latest report, not every report received: 2 from listen and 4
  // from speak make 6.
  EXPECT_DOUBLE_EQ(ctl.state.usage.spoken_s, 6.0);
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 6.0);
  size_t before = rig.pushes.size();
  peer(ctl)._on_mode_event(slot_event("usage", "speak", {{"spoken_s", 4.0}}));
  EXPECT_EQ(rig.pushes.size(), before) << "unchanged totals push nothing";
  // A figure that is no number fails the fold and changes nothing further.
  EXPECT_ANY_THROW(peer(ctl)._on_mode_event(slot_event("usage", "speak", {{"spoken_s", "lots"}})));
}

// Each slot task meters from zero: a restarted slot's first report counts
// whole, not as a rise over the previous task's last report.
TEST(Fold, RestartedSlotBillsItsFirstReportWhole) {
  RelayRig rig;
  auto& ctl = rig.build_signed_in();
  peer(ctl).state.speak.mode = "translate";
  rig.start_slot("speak");
  rig.settle();
  peer(ctl)._on_mode_event(slot_event("usage", "speak", {{"spoken_s", 10.0}, {"billed_s", 10.0}}));
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 10.0);
  rig.run(peer(ctl)._stop_slot("speak"));
  // The stop has reset the mode to "off", and usage from a slot that is off is not billed, so the
  // mode must be set again before the second start.
  peer(ctl).state.speak.mode = "translate";
  rig.start_slot("speak");
  rig.settle();
  peer(ctl)._on_mode_event(slot_event("usage", "speak", {{"spoken_s", 12.0}, {"billed_s", 12.0}}));
  // 10 + 12 = 22. Had the last report of the stopped task been kept, only the rise of 2 would be
  // billed and the counter would show 12.
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 22.0);
  peer(ctl)._on_mode_event(slot_event("usage", "speak", {{"spoken_s", 15.0}, {"billed_s", 15.0}}));
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 25.0) << "within one task, reports are running totals";
  // The usage total holds the slot's latest report, 15, while the billing counter spans both
  // tasks: 10 + 12 + 3 = 25.
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 15.0);
  rig.run(peer(ctl)._stop_slot("speak"));
}

TEST(Fold, PlanNeedsTheVoiceModule) {
  Rig rig;
  auto& ctl = rig.build();
  // The mode is still "off" here, yet the plan event is handled, unlike a quota report. Without a
  // parser in parts.plan it throws.
  EXPECT_THROW(peer(ctl)._on_mode_event(slot_event("plan", "speak", {{"tier", "pro"}})), app::ModuleUnavailable);
  peer(ctl)._on_mode_event(slot_event("plan", "listen", {{"tier", "pro"}}));  // ignored
  peer(ctl).parts.plan = [](const state::Event& e) {
    Plan p;
    // Reads the tier alone, with an empty string if it is missing, so the extra "junk" field below
    // has no effect.
    p.tier = e.value("tier", "");
    return p;
  };
  peer(ctl)._on_mode_event(slot_event("plan", "speak", {{"tier", "pro"}, {"junk", 1}}));
  EXPECT_EQ(ctl.state.voice.plan, "pro");
}

// ---------------------------------------------------------------------------
// Account actions.

TEST(Account, ActionsAndRefusals) {
  RelayRig rig;
  rig.cfg.product.profile = "consumer";
  auto& ctl = rig.build();
  // Sends the message through the public handle() and joins the code and text as "code|message".
  // An empty result means success. An empty argument is a null json value, which the assignment to
  // "type" turns into an object.
  auto code_of = [&](nlohmann::json msg) -> std::string {
    msg["type"] = "account";
    try {
      rig.run(ctl.handle(msg));
    } catch (const CommandError& err) {
      return err.code() + "|" + err.what();
    }
    return "";
  };
  EXPECT_EQ(code_of({}), "bad_request|unknown account action ''");
  EXPECT_EQ(code_of({{"action", "Google"}}), "bad_request|unknown account action 'Google'");
  // Refused because of the consumer profile set above, not because the action is unknown, so the
  // code is "not_available".
  EXPECT_EQ(code_of({{"action", "dev"}}), "not_available|e-mail sign-in is developer-only");
  EXPECT_EQ(code_of({{"action", "remove_device"}}), "bad_request|no device id");
  rig.account->google_error = true;
  EXPECT_EQ(code_of({{"action", "google"}}), "google_unavailable|Google sign-in is not configured");
  // Drops earlier pushes, so that the two expected below come from the two successful actions
  // alone.
  rig.pushes.clear();
  EXPECT_EQ(code_of({{"action", "pair_start"}}), "");
  EXPECT_EQ(code_of({{"action", "cancel"}}), "");
  EXPECT_EQ(rig.pushes.size(), 2u);
  EXPECT_THAT(rig.journal, ::testing::Contains("account.cancel"));
}

TEST(Account, FailedStartIsPrintedAndAbsorbed) {
  RelayRig rig;
  auto& ctl = rig.build();
  rig.account->fail_start = true;
  // An exception that left start_account would escape this call and fail the test; the failure may
  // show up only as a printed line and one push.
  rig.run(peer(ctl).start_account());
  EXPECT_TRUE(rig.printed("[red]  account: account storage is not readable[/red]"));
  EXPECT_EQ(rig.pushes.size(), 1u);
}

TEST(Account, RefreshWithMinutesResumesOutOfMinutesSlot) {
  RelayRig rig;
  rig.speak.ending = Ending::stop_code;
  rig.speak.code = "out_of_minutes";
  auto& ctl = rig.build_signed_in();
  rig.run(peer(ctl).set_speak("translate"));
  rig.settle();
  ASSERT_EQ(ctl.state.speak.detail, "out_of_minutes");
  // The ending armed a refresh of its own. Cancelling it makes sure that the explicit refresh
  // below is the one that restarts the slot.
  peer(ctl)._balance_timer.cancel();
  // Set before the refresh because the refresh itself builds the new instance.
  rig.speak.ending = Ending::wait_then_return;
  rig.account->next_balances = {60000};
  rig.run(peer(ctl).refresh_account());
  EXPECT_TRUE(rig.printed("[cyan]  minutes available again; restarting speak[/cyan]"));
  EXPECT_EQ(rig.speak.made.size(), 2u);
  rig.settle();
  EXPECT_EQ(ctl.state.speak.status, "starting");
  EXPECT_EQ(ctl.state.speak.mode, "translate");
}

// The relay ends the slot for lack of minutes while the account shows
// minutes: one restart, then the slot stays stopped (told once) until it
// is started again.
TEST(Account, ARelayThatKeepsRefusingLeavesTheSlotStopped) {
  RelayRig rig;
  rig.speak.ending = Ending::stop_code;
  rig.speak.code = "out_of_minutes";
  auto& ctl = rig.build_signed_in();
  rig.run(peer(ctl).set_speak("translate"));
  rig.settle();
  ASSERT_EQ(ctl.state.speak.detail, "out_of_minutes");
  // One positive balance for each of the three refreshes below, so the account keeps showing
  // minutes while the fake relay keeps refusing.
  rig.account->next_balances = {60000, 60000, 60000};
  peer(ctl)._balance_timer.cancel();
  rig.run(peer(ctl).refresh_account());
  rig.settle();
  EXPECT_EQ(rig.speak.made.size(), 2u) << "the first refusal is retried";
  ASSERT_EQ(ctl.state.speak.detail, "out_of_minutes");
  const std::string told = "[yellow]  the relay still reports no minutes left; speak stays stopped[/yellow]";
  // Two more refreshes, each with minutes available. Neither may build a third instance, and the
  // notice must be printed once, not once per refresh.
  for (int i = 0; i < 2; ++i) {
    peer(ctl)._balance_timer.cancel();
    rig.run(peer(ctl).refresh_account());
    rig.settle();
  }
  EXPECT_EQ(rig.speak.made.size(), 2u);
  EXPECT_EQ(std::count(rig.lines.begin(), rig.lines.end(), told), 1);
  EXPECT_EQ(ctl.state.speak.status, "error");
  EXPECT_EQ(ctl.state.speak.detail, "out_of_minutes");
  EXPECT_EQ(ctl.state.speak.mode, "translate");
  // Started again by hand, the count begins anew.
  rig.run(peer(ctl).set_speak("off"));
  // Switching off and on clears the memory of the earlier refusal; the waiting ending then lets
  // the third instance stay up.
  rig.speak.ending = Ending::wait_then_return;
  rig.run(peer(ctl).set_speak("translate"));
  rig.settle();
  EXPECT_EQ(rig.speak.made.size(), 3u);
  EXPECT_EQ(ctl.state.speak.status, "starting");
}

TEST(Account, ResumeSkipsOtherErrorsAndOffSlots) {
  RelayRig rig;
  auto& ctl = rig.build_signed_in();
  // Each slot meets only one of the two conditions: speak is on but failed for another reason, and
  // listen has the right detail but is off. A resume needs both.
  peer(ctl).state.speak = state::SlotState{"translate", "error", "signed_out"};
  peer(ctl).state.listen = state::SlotState{"off", "error", "out_of_minutes"};
  rig.run(peer(ctl)._resume_out_of_minutes());
  EXPECT_TRUE(rig.speak.made.empty());
  EXPECT_TRUE(rig.listen.made.empty());
}

// ---------------------------------------------------------------------------
// Relay minutes.

TEST(Minutes, RemainingArithmetic) {
  RelayRig rig;
  auto& ctl = rig.build_signed_in();
  auto& rec = *rig.account->record;
  rec.balanceMs = 60000;
  peer(ctl)._billed_since_fetch = 12.3456;
  peer(ctl)._update_remaining();
  // 12.3456 s is 12345.6 ms, and 60000 - 12345.6 = 47654.4, stored as 47654.
  EXPECT_EQ(rec.remainingMs, 47654);
  rec.balanceMs = 1000;
  peer(ctl)._billed_since_fetch = 1.5;
  peer(ctl)._update_remaining();
  // 1000 - 1500 would be -500; the remainder stops at zero.
  EXPECT_EQ(rec.remainingMs, 0);
  // Same updatedAt keeps the counter; a new one resets it.
  rec.updatedAt = 7.0;
  peer(ctl)._on_account_changed();
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 0.0);
  peer(ctl)._billed_since_fetch = 0.5;
  peer(ctl)._on_account_changed();
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 0.5);
  // The counter was kept because updatedAt is still 7.0, so 1000 - 500 = 500. Resetting it without
  // a new balance would give used minutes back.
  EXPECT_EQ(rec.remainingMs, 500);
}

TEST(Minutes, TwoSchedulesGiveOneRefreshAfterTheLatest) {
  RelayRig rig;
  auto& ctl = rig.build_signed_in();
  // The second call comes 0.1 s after the first and replaces it. Both calls run inside a coroutine
  // because scheduling needs a running loop.
  rig.run([](Controller& c) -> loop::Task<void> {
    peer(c)._schedule_balance_refresh(0.5);
    co_await loop::sleep(0.1);
    peer(c)._schedule_balance_refresh(3.0);
  }(ctl));
  double second_call = rig.loop.time();
  // The first schedule would have fired 0.4 s into this stretch, so zero refreshes at 2.9 s shows
  // that it was cancelled and not merely joined by the second.
  rig.loop.run_for(2.9);
  EXPECT_EQ(rig.account->refreshes, 0);
  rig.loop.run_for(0.2);
  EXPECT_EQ(rig.account->refreshes, 1);
  EXPECT_NEAR(rig.loop.time() - second_call, 3.1, 1e-6);
  rig.loop.run_for(10);
  EXPECT_EQ(rig.account->refreshes, 1);
}

TEST(Minutes, ScheduleNeedsSignInAndLoop) {
  RelayRig rig;
  auto& ctl = rig.build();
  // Each half of the test leaves out one condition: here the loop is running but the account is
  // signed out, and below the account is signed in but no loop runs.
  rig.run([](Controller& c) -> loop::Task<void> {
    peer(c)._schedule_balance_refresh();
    co_return;
  }(ctl));
  EXPECT_FALSE(peer(ctl)._balance_timer.pending());
  rig.account->record->status = "signed_in";
  peer(ctl)._schedule_balance_refresh();  // no running loop
  EXPECT_FALSE(peer(ctl)._balance_timer.pending());
}

TEST(Minutes, PollOnlyWhileRelayedSlotIsLive) {
  RelayRig rig;
  auto& ctl = rig.build_signed_in();
  auto poller = rig.loop.spawn("zorvik-balance", peer(ctl)._balance_loop());
  peer(ctl).state.speak.mode = "translate";
  peer(ctl).state.speak.status = "reconnecting";
  // The extra second moves the windows off the polling boundary. With a period of 60 s, the ticks
  // at 60, 120 and 180 fall inside the windows that end at 61, 121 and 181, one in each.
  rig.loop.run_for(61);
  EXPECT_EQ(rig.account->refreshes, 0);
  peer(ctl).state.speak.status = "live";
  rig.loop.run_for(60);
  EXPECT_EQ(rig.account->refreshes, 1);
  // The slot stays "live", but whether it is relayed is worked out from the current settings at
  // each tick, so polling stops.
  rig.cfg.translator.backend = "claude_pipeline";  // no longer relayed
  rig.loop.run_for(60);
  EXPECT_EQ(rig.account->refreshes, 1);
  // The polling loop does not end by itself. Running the loop for zero time delivers the
  // cancellation while the controller still exists.
  poller.cancel();
  rig.loop.run_for(0);
}

TEST(Minutes, SignOutStopsOnlyRelayedSlots) {
  RelayRig rig;
  auto& ctl = rig.build_signed_in();
  rig.run(peer(ctl).set_speak("translate"));
  rig.run(peer(ctl).set_listen("assistant"));
  rig.settle();
  rig.run(peer(ctl).account_action({{"type", "account"}, {"action", "sign_out"}}));
  // The account change stops relayed slots from a separate task, so the loop has to run before the
  // modes are read.
  rig.settle();
  EXPECT_EQ(ctl.state.speak.mode, "off");
  EXPECT_EQ(ctl.state.listen.mode, "assistant");
  EXPECT_EQ(rig.account->record->remainingMs, 0);
}

TEST(Minutes, SignOutWithNoRelayedSlotStartsNoTask) {
  RelayRig rig;
  // Both modes used here are refused for the consumer profile, so the developer profile is needed
  // to have two running slots that are not relayed.
  rig.cfg.product.profile = "developer";
  auto& ctl = rig.build_signed_in();
  testing::ModeMaker voice{"voice", &rig.journal};
  peer(ctl).parts.optional_modes.provide(app::VOICE_CHANGER_MODULE, voice.factory());
  rig.run(peer(ctl).set_speak("voice"));
  rig.run(peer(ctl).set_listen("assistant"));
  rig.account->record->status = "signed_out";
  // Called by hand because the record was changed directly. With no relayed slot to stop, it must
  // not leave even an empty task behind.
  peer(ctl)._on_account_changed();
  EXPECT_TRUE(peer(ctl)._account_tasks.empty());
}

}  // namespace
}  // namespace zorvik::control
