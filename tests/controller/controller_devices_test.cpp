// The device setters on a scripted audio host with the real device lookup,
// and the settings files written for real into a temporary folder.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "rig.h"
#include "support/controller_peer.h"
#include "support/temp_dir.h"
#include "zorvik/audio/devices.h"
#include "zorvik/config/env.h"
#include "zorvik/config/local_writer.h"
#include "zorvik/control/controller.h"
#include "zorvik/platform/fake_audio_host.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"

namespace zorvik::control {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::zorvik::testing::peer;
using testing::Rig;

using testing::set_msg;

// A host with a headset, the game's microphone cable (both ends), speakers,
// a numbered monitor and a microphone.
struct HostRig : Rig {
  // Declared before scope, which is initialised from it: members are built in declaration order
  // and destroyed in reverse.
  std::shared_ptr<platform::FakeAudioHost> host = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope{host};
  // The order of the add_device calls fixes each device's index, noted at the end of its line. The
  // last two arguments are input and output channels, so the desk microphone (1, 0) can't serve as
  // an output.
  HostRig() {
    int api = host->add_host_api("PulseAudio");
    host->add_device("Headset USB", api, 0, 2);                              // 0
    host->add_device("CABLE Input (VB-Audio Virtual Cable)", api, 0, 2);     // 1
    host->add_device("CABLE Output (VB-Audio Virtual Cable)", api, 2, 0);    // 2
    host->add_device("Speakers", api, 0, 2);                                 // 3
    host->add_device("Monitor 3 (HDMI)", api, 0, 2);                         // 4
    host->add_device("Desk Mic", api, 1, 0);                                 // 5
    // These are indices into the list above: 3 is the speakers, 5 the desk microphone. Inserting a
    // device earlier in the list would shift both.
    host->default_output = 3;
    host->default_input = 5;
  }
  // Sends one message through the controller's dispatch and turns the outcome into a string the
  // tests can compare: empty when accepted, "code|text" for a CommandError, the bare text for an
  // InvalidValue. Other exceptions pass through and fail the test. build() must have run first,
  // because ctl is used here.
  std::string error_of(const nlohmann::json& msg) {
    try {
      run(ctl->handle(msg));
    } catch (const CommandError& err) {
      return err.code() + "|" + err.what();
    } catch (const config::InvalidValue& err) {
      return err.what();
    }
    return "";
  }
};

// The device layer's own text for a name that matches nothing.
std::string not_found(const std::string& name, const char* kind) {
  // Asks the real lookup instead of copying its wording into the tests. It needs a HostRig in
  // scope, since the answer depends on the scripted devices.
  try {
    (void)audio::resolve(audio::DeviceSpec(name), kind);
  } catch (const audio::DeviceError& err) {
    return err.what();
  }
  // A name that does resolve yields this marker, which matches no expected error, so a wrong
  // assumption about the host shows up as a failed comparison.
  return "(found)";
}

// Null, blank text and the word "default" in any case give the fallback. Other text is trimmed but
// keeps its case, and numbers and booleans become text, so 3 turns into "3" and true into "True".
// Only the whole word counts as the default: "default mic" stays a name.
TEST(Devices, CleanDeviceTable) {
  const config::DeviceSpec dflt("default");
  struct Case {
    nlohmann::json spec;
    config::DeviceSpec fallback;
    config::DeviceSpec out;
  };
  const std::vector<Case> cases = {
      {nullptr, dflt, dflt},          {"", dflt, dflt},
      {"   ", dflt, dflt},            {" Default ", dflt, dflt},
      {"DEFAULT", {}, {}},            {nullptr, {}, {}},
      {" Headset ", dflt, "Headset"}, {"CABLE input", {}, "CABLE input"},
      {3, {}, "3"},                   {true, {}, "True"},
      {"default mic", {}, "default mic"},
  };
  for (const auto& c : cases) EXPECT_EQ(_clean_device(c.spec, c.fallback), c.out) << c.spec.dump();
}

// Lookup goes by case-insensitive fragment, so "headset" finds "Headset USB". A failure has to
// surface as InvalidValue with the device layer's text unchanged, while the DeviceError stays
// reachable as the nested cause.
TEST(Devices, CheckWrapsTheDeviceErrorAndKeepsItNested) {
  HostRig rig;
  EXPECT_NO_THROW(_check_device("headset", "output"));
  EXPECT_NO_THROW(_check_room_device("speakers"));  // an output: captured by loopback
  EXPECT_NO_THROW(_check_room_device("cable output"));
  try {
    _check_device("Desk Mic", "output");
    ADD_FAILURE() << "a microphone is no output";
  } catch (const config::InvalidValue& err) {
    EXPECT_EQ(std::string(err.what()), not_found("Desk Mic", "output"));
    try {
      std::rethrow_if_nested(err);
      // rethrow_if_nested returns quietly when the exception carries nothing, so arriving here
      // means the cause was lost.
      ADD_FAILURE() << "no nested cause";
    } catch (const audio::DeviceError& cause) {
      EXPECT_EQ(std::string(cause.what()), err.what());
    }
  }
  // The room source reports the lookup as an output.
  try {
    _check_room_device("nowhere");
    ADD_FAILURE();
  } catch (const config::InvalidValue& err) {
    EXPECT_EQ(std::string(err.what()), not_found("nowhere", "output"));
  }
}

// One setter message and everything it should leave behind.
struct DeviceCase {
  const char* name;
  nlohmann::json msg;
  // A leading question mark postpones the text: this table is built before a HostRig exists, and
  // the lookup's message can only be asked for inside the loop.
  std::string error;        // "" when accepted
  std::string saved;        // "" when nothing is saved
  // Compared only when something is saved; otherwise the test demands that no line was printed.
  std::string line;
  // Compared for accepted and refused messages alike, so an empty list means that nothing was
  // stopped or restarted.
  std::vector<std::string> journal;  // routes and slots, in order
};

// Headphones and room changes restart the room route, input and output changes stop the microphone
// route. Slots follow what they depend on: a room change cancels only the listen slot, the other
// three settings cancel both. A refused or unchanged value must touch nothing at all.
TEST(Devices, SettersCheckStoreSaveAndRebuild) {
  const std::vector<DeviceCase> cases = {
      {"headphones named", set_msg("headphones", " Headset USB "), "", R"({"audio":{"headphones":"Headset USB"}})",
       "[cyan]  kulaklik: Headset USB[/cyan]",
       {"room.stop", "room.start", "speak.cancelled", "listen.cancelled"}},
      {"headphones unknown", set_msg("headphones", "Earbuds"), "?Earbuds", "", "", {}},
      {"headphones default unchanged", set_msg("headphones", " DEFAULT "), "", "", "", {}},
      {"headphones number is a name", set_msg("headphones", 3), "", R"({"audio":{"headphones":"3"}})",
       "[cyan]  kulaklik: 3[/cyan]",
       {"room.stop", "room.start", "speak.cancelled", "listen.cancelled"}},
      {"room as input", set_msg("room_device", "cable output"), "", R"({"audio":{"room_device":"cable output"}})",
       "[cyan]  oda kablosu: cable output[/cyan]", {"room.stop", "room.start", "listen.cancelled"}},
      {"room unknown", set_msg("room_device", "zzz"), "?zzz", "", "", {}},
      {"microphone", set_msg("input_device", "desk"), "", R"({"audio":{"input_device":"desk"}})",
       "[cyan]  mikrofon: desk[/cyan]",
       {"mic.stop", "speak.cancelled", "listen.cancelled"}},
      {"microphone is no output", set_msg("output_device", "desk mic"), "?desk mic", "", "", {}},
      {"cable cleared", set_msg("output_device", " default "), "VRChat mikrofon kablosu bos birakilamaz", "", "", {}},
      {"cable null", set_msg("output_device", nullptr), "VRChat mikrofon kablosu bos birakilamaz", "", "", {}},
      {"cable same name with blanks", set_msg("output_device", " CABLE Input "), "", "", "", {}},
      {"cable other case is a change", set_msg("output_device", "cable input"), "",
       R"({"audio":{"output_device":"cable input"}})", "[cyan]  VRChat mikrofon kablosu: cable input[/cyan]",
       {"mic.stop", "speak.cancelled", "listen.cancelled"}},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so a device stored by one row can't make the next row look
    // unchanged.
    HostRig rig;
    auto& ctl = rig.build();
    // Both slots must be running, or a restart would leave no trace in the journal.
    rig.run(peer(ctl).set_speak("translate"));
    rig.run(peer(ctl).set_listen("understand"));
    rig.settle();
    // Drops what the setup left, so that the checks see the message's effects alone. The saved
    // list is not cleared, which means set_speak and set_listen must not save anything themselves.
    rig.journal.clear();
    rig.lines.clear();
    rig.pushes.clear();
    // A copy, not a reference: it is compared with the live settings after the message was
    // handled.
    const config::AudioCfg before = rig.cfg.audio;
    // "?name": the device layer's not-found text for an output of that name.
    std::string expected = c.error.rfind("?", 0) == 0 ? not_found(c.error.substr(1), "output") : c.error;
    // Remembered so that only slots created by the message are counted below.
    size_t speak_made = rig.speak.made.size(), listen_made = rig.listen.made.size();
    EXPECT_EQ(rig.error_of(c.msg), expected) << c.name;
    rig.settle();
    // Routes and slot stops in order (a restarted slot's run may come later).
    std::vector<std::string> journal;
    // Keeps an entry by the word after its last dot: "room.stop" gives "stop" and stays. An entry
    // without a dot is compared whole, because npos + 1 wraps round to 0.
    for (const auto& e : rig.journal) {
      auto dot = e.rfind('.');
      std::string what = e.substr(dot + 1);
      if (what == "stop" || what == "start" || what == "cancelled") journal.push_back(e);
    }
    // Each cancelled slot must be matched by one newly made slot. A headphones change expects two,
    // a room change one, a refusal none.
    size_t restarted = 0;
    for (const auto& e : journal) restarted += e.find(".cancelled") != std::string::npos;
    EXPECT_EQ(rig.speak.made.size() + rig.listen.made.size() - speak_made - listen_made, restarted) << c.name;
    EXPECT_EQ(journal, c.journal) << c.name;
    // Refused and unchanged values share this branch: neither may save, print, push or alter a
    // stored device.
    if (c.saved.empty()) {
      EXPECT_TRUE(rig.saved.empty()) << c.name;
      EXPECT_TRUE(rig.lines.empty()) << c.name;
      EXPECT_TRUE(rig.pushes.empty()) << c.name;
      EXPECT_EQ(rig.cfg.audio.headphones, before.headphones) << c.name;
      EXPECT_EQ(rig.cfg.audio.room_device, before.room_device) << c.name;
      EXPECT_EQ(rig.cfg.audio.output_device, before.output_device) << c.name;
      continue;
    }
    EXPECT_THAT(rig.saved, ElementsAre(c.saved)) << c.name;
    EXPECT_THAT(rig.lines, ElementsAre(c.line)) << c.name;
    // Only the presence of a push is required, not a number. The assertion is fatal, so a failure
    // here ends the whole table.
    ASSERT_FALSE(rig.pushes.empty()) << c.name;
  }
}

// Empty text and "default" both clear a device, and both are saved as null rather than as the text
// that was sent.
TEST(Devices, ClearingTheRoomAndTheMicrophonePrintTheirDefaults) {
  HostRig rig;
  rig.cfg.audio.room_device = "cable output";
  rig.cfg.audio.input_device = "desk";
  auto& ctl = rig.build();
  rig.run(ctl.handle({{"type", "set"}, {"room_device", ""}, {"input_device", "default"}}));
  // The room comes first although the JSON object keeps its keys sorted, which puts input_device
  // ahead of room_device. The controller applies the keys in an order of its own.
  EXPECT_THAT(rig.lines, ElementsAre("[cyan]  oda kablosu: yok (hoparlor loopback)[/cyan]",
                                     "[cyan]  mikrofon: sistem varsayilani[/cyan]"));
  EXPECT_THAT(rig.saved,
              ElementsAre(R"({"audio":{"room_device":null}})", R"({"audio":{"input_device":null}})"));
  // Without a room device the state reports the loopback path.
  EXPECT_EQ(ctl.state.audio.listen_path, "loopback");
  EXPECT_EQ(ctl.state.audio.room_device, std::nullopt);
  // Both slots off: only the routes were rebuilt.
  EXPECT_TRUE(rig.speak.made.empty());
  EXPECT_TRUE(rig.listen.made.empty());
}

// The setting holds a number while the message brings text. " 3 " is trimmed to "3", which equals
// the number's text, so the setter sees no change and neither saves nor pushes.
TEST(Devices, AnIndexInTheSettingsEqualsItsText) {
  HostRig rig;
  rig.cfg.audio.headphones = 3;
  rig.build();
  // Looked up as a name fragment ("Monitor 3"), then compared as text.
  EXPECT_EQ(rig.error_of(set_msg("headphones", " 3 ")), "");
  EXPECT_TRUE(rig.saved.empty());
  EXPECT_TRUE(rig.pushes.empty());
}

// The route hook receives the candidate value together with the two stored ones, before anything
// is stored, so a refusal needs no undo.
TEST(Devices, RouteChoiceSeesTheCandidateAndItsCodePassesThroughDispatch) {
  HostRig rig;
  rig.cfg.audio.room_device = "cable output";
  std::vector<std::string> seen;
  rig.route_choice = [&](const config::DeviceSpec& room, const config::DeviceSpec& heads,
                         const config::DeviceSpec& out) {
    // Recorded before the possible throw, so refused combinations appear in the list as well.
    seen.push_back(room.to_string() + "|" + heads.to_string() + "|" + out.to_string());
    // The headphones on the game's cable: refused, as the route layer does.
    if (out.is_name() && heads.is_name() && text::lower(heads.name()).find("cable input") != std::string::npos) {
      // The code must reach error_of unaltered, which is why the expected string starts with it.
      throw CommandError("headphones_is_game_mic", "the headphones are the game's microphone cable");
    }
  };
  rig.build();
  EXPECT_EQ(rig.error_of(set_msg("headphones", "CABLE Input")),
            "headphones_is_game_mic|the headphones are the game's microphone cable");
  // The second recorded entry still shows "default" headphones, proof that the refused change
  // before it was not stored.
  EXPECT_EQ(rig.error_of(set_msg("output_device", "CABLE Input (VB")), "");
  EXPECT_EQ(rig.error_of(set_msg("room_device", "speakers")), "");
  // The room change is checked again when the room route is rebuilt (the
  // cable change rebuilds the microphone route only).
  EXPECT_THAT(seen, ElementsAre("cable output|CABLE Input|CABLE Input", "cable output|default|CABLE Input (VB",
                                "speakers|default|CABLE Input (VB", "speakers|default|CABLE Input (VB"));
  // A choice that already conflicts refuses every change of the third
  // setting, clearing the room device included.
  rig.cfg.audio.headphones = "CABLE Input";
  // The two accepted changes above were saved; clearing them lets the next check show that the
  // refusal saved nothing.
  rig.saved.clear();
  EXPECT_EQ(rig.error_of(set_msg("room_device", nullptr)),
            "headphones_is_game_mic|the headphones are the game's microphone cable");
  EXPECT_TRUE(rig.saved.empty());
  EXPECT_EQ(rig.cfg.audio.room_device, config::DeviceSpec("speakers"));
}

// The game cable's recording side as the microphone would loop the speak
// slot back into itself: both setters that make the pair ask the check.
TEST(Devices, TheMicrophoneCheckSeesEachNewPairAndItsRefusalStoresNothing) {
  // The hook gets the candidate and the stored other half of the pair, whichever of the two
  // setters was called.
  HostRig rig;
  std::vector<std::string> seen;
  rig.mic_check = [&](const config::DeviceSpec& in, const config::DeviceSpec& out) {
    seen.push_back(in.to_string() + "|" + out.to_string());
    if (in.is_name() && text::lower(in.name()).find("cable output") != std::string::npos) {
      throw CommandError("microphone_is_game_cable", "the microphone is the game cable");
    }
  };
  // Set explicitly so that the first recorded pairs have a known output half.
  rig.cfg.audio.output_device = "CABLE Input";
  rig.build();
  EXPECT_EQ(rig.error_of(set_msg("input_device", "CABLE Output")),
            "microphone_is_game_cable|the microphone is the game cable");
  EXPECT_TRUE(rig.saved.empty());
  EXPECT_TRUE(rig.cfg.audio.input_device.is_none());
  EXPECT_EQ(rig.error_of(set_msg("input_device", "desk")), "");
  EXPECT_EQ(rig.error_of(set_msg("output_device", "CABLE Input (VB")), "");
  // After the refusal the next input change is paired with the old cable, and the output change
  // with the stored "desk". The refused name never returns.
  EXPECT_THAT(seen, ElementsAre("CABLE Output|CABLE Input", "desk|CABLE Input", "desk|CABLE Input (VB"));
}

// Keys are applied one after another with no rollback: the headphones accepted before the refusal
// stay stored, saved and visible in the state, while later keys are not reached.
TEST(Devices, AMultiKeyMessageStopsAtTheRefusal) {
  HostRig rig;
  auto& ctl = rig.build();
  EXPECT_EQ(rig.error_of({{"type", "set"},
                          {"headphones", "headset"},
                          {"room_device", "zzz"},
                          {"room_volume", 0.2},
                          {"input_device", "desk"}}),
            not_found("zzz", "output"));
  EXPECT_EQ(rig.cfg.audio.headphones, config::DeviceSpec("headset"));
  EXPECT_TRUE(rig.cfg.audio.room_device.is_none());
  EXPECT_DOUBLE_EQ(rig.cfg.audio.room_volume, 0.8);
  // In sorted key order input_device would come before room_device and would already be set; it is
  // still empty because the controller handles the room first.
  EXPECT_TRUE(rig.cfg.audio.input_device.is_none());
  EXPECT_THAT(rig.saved, ElementsAre(R"({"audio":{"headphones":"headset"}})"));
  EXPECT_EQ(ctl.state.audio.headphones, "headset");
}

// ---------------------------------------------------------------------------
// Room volume and the route.

TEST(Volumes, RoomVolumeChangesTheRunningRouteOrRebuildsIt) {
  // A volume change on an enabled route adjusts its gain in place. On a route that is not enabled
  // it has to stop and start the route again.
  HostRig rig;
  rig.room_enabled = true;
  auto& ctl = rig.build();
  rig.run(peer(ctl)._start_router());
  // Drops the entries of the start itself, so an empty journal below proves that no restart took
  // place.
  rig.journal.clear();
  peer(ctl).set_room_volume(0.5);
  EXPECT_TRUE(rig.journal.empty()) << "a live gain change";
  // The fake route reports enabled whatever its volume: a route that was
  // silent is modelled by one without a room device.
  rig.room_enabled = false;
  // Swaps in a route built while the room was disabled, so the next volume change finds one that
  // is not enabled.
  peer(ctl).router = peer(ctl)._build_router();
  peer(ctl).set_room_volume(0.0);
  EXPECT_THAT(rig.journal, ElementsAre("room.stop", "room.start"));
  // Both ways of applying the volume save it, each with its own update.
  EXPECT_THAT(rig.saved, ElementsAre(R"({"audio":{"room_volume":0.5}})", R"({"audio":{"room_volume":0.0}})"));
  EXPECT_DOUBLE_EQ(rig.pushes.back().audio.room_volume, 0.0);
}

// ---------------------------------------------------------------------------
// The settings files, written for real.

struct LogCapture {
  std::ostringstream text;
  // The sink writes into text by reference, so the destructor has to detach it before the member
  // goes away. A destructor's body runs before its members are destroyed, which gives that order.
  LogCapture() { set_root_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(text)}); }
  ~LogCapture() { set_root_sinks({}); }
};

// The rig's settings do not come from this file: its room volume starts at 0.8, the file says 0.5.
// The 0.5 surviving shows that only the changed key is merged in, not the whole configuration.
TEST(Persist, SavedChangeKeepsTheFilesOtherSettings) {
  zorvik::testing::TempDir dir;
  auto file = dir.write("config.local.yaml", "audio:\n  room_volume: 0.5\n  monitor_volume: 0.2\nui:\n  theme: light\n");
  Rig rig;
  auto& ctl = rig.build();
  peer(ctl).persist = [file](const nlohmann::json& updates) { config::save_local(updates, file); };
  rig.run(peer(ctl).set_monitor_volume(0.7));
  std::string text = dir.read("config.local.yaml");
  EXPECT_THAT(text, HasSubstr("room_volume: 0.5"));
  EXPECT_THAT(text, HasSubstr("monitor_volume: 0.7"));
  EXPECT_THAT(text, HasSubstr("theme: light"));
}

// Each set hands its update to the writer, which holds it back until its delay passes or the
// engine quits.
TEST(Persist, ABurstOfPanelSetsIsWrittenOnceOffTheLoopAndTheQuitLosesNothing) {
  zorvik::testing::TempDir dir;
  dir.write("config.local.yaml", "ui:\n  theme: light\n");
  auto file = dir / "config.local.yaml";
  Rig rig;
  auto& ctl = rig.build();
  // The engine's own writer on the test's file, with a delay that outlasts
  // the test: only the quit writes.
  peer(ctl)._settings_writer = std::make_unique<config::LocalWriter>(file, 3600.0);
  peer(ctl).persist = [&ctl](const nlohmann::json& updates) { peer(ctl)._write_settings(updates); };
  auto main = rig.loop.spawn("zorvik-engine", ctl.run("off", "off"));
  rig.loop.run_for(1.0);
  // The values run from 0.001 to 1.0 and no two are the same, so no set can be skipped as a repeat
  // of the one before.
  for (int i = 1; i <= 1000; ++i) rig.run(peer(ctl).set_monitor_volume(i / 1000.0));
  EXPECT_EQ(peer(ctl)._settings_writer->writes(), 0u);
  EXPECT_THAT(dir.read("config.local.yaml"), Not(HasSubstr("monitor_volume")));
  ctl.request_quit();
  // Runs the engine to its end. Once this returns, the quit must have written the pending update.
  rig.run(std::move(main));
  EXPECT_EQ(peer(ctl)._settings_writer->writes(), 1u);
  const std::string text = dir.read("config.local.yaml");
  // The last of the thousand values wins; the earlier ones never reach the file.
  EXPECT_THAT(text, HasSubstr("monitor_volume: 1"));
  EXPECT_THAT(text, HasSubstr("theme: light"));
}

// A failed save must not undo the change or escape from the setter: the new theme stays in the
// settings, is pushed to the panel, and the failure is reported both on the console and in the
// log.
TEST(Persist, UnwritableFolderWarnsAndTheValueStaysInForce) {
  zorvik::testing::TempDir dir;
  // A file where the folder should be: no user can write below it.
  dir.write("blocked", "");
  auto file = dir / "blocked/config.local.yaml";
  LogCapture log;
  Rig rig;
  auto& ctl = rig.build();
  peer(ctl).persist = [file](const nlohmann::json& updates) { config::save_local(updates, file); };
  EXPECT_NO_THROW(peer(ctl).set_ui_theme("light"));
  EXPECT_EQ(rig.cfg.ui.theme, "light");
  ASSERT_EQ(rig.pushes.size(), 1u);
  EXPECT_EQ(rig.pushes[0].ui.theme, "light");
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_THAT(rig.lines[0], ::testing::StartsWith("[yellow]  ayar kaydedilemedi (bu oturumda gecerli): "));
  EXPECT_THAT(rig.lines[0], ::testing::EndsWith("[/yellow]"));
  EXPECT_THAT(log.text.str(), HasSubstr("ayar kaydedilemedi: "));
  // An update the settings model does not know is refused by the store and
  // warned the same way.
  peer(ctl)._save(nlohmann::json{{"nosuch", {{"x", 1}}}});
  // One warning from the theme and one from the unknown section: the refused update also ends in a
  // line, not in an exception.
  EXPECT_EQ(rig.lines.size(), 2u);
}

// The characters in these keys have a meaning in env files: a hash can start a comment, a dollar a
// variable, and outer quotes can be stripped. Each key must come back exactly as it was sent.
TEST(Persist, KeysWithHashQuotesAndDollarReadBackAndAreNeverShown) {
  zorvik::testing::TempDir dir;
  auto file = dir / ".env";
  LogCapture log;
  Rig rig;
  auto& ctl = rig.build();
  peer(ctl).save_key = [file](std::string_view name, std::string_view value) { config::save_env(name, value, file); };
  const std::string gemini = "AIza#x'y\"z$HOME";
  const std::string anthropic = "\"sk-quoted\"";
  const std::string elevenlabs = "'el$1'";
  rig.run(ctl.handle(set_msg("keys", {{"gemini", gemini}, {"anthropic", anthropic}, {"elevenlabs", elevenlabs}})));
  auto read = config::read_env_file(file);
  // Looking up an absent name in the map gives an empty string, so a key that was not written
  // fails its comparison instead of throwing.
  std::map<std::string, std::string> back(read.begin(), read.end());
  EXPECT_EQ(back["GEMINI_API_KEY"], gemini);
  EXPECT_EQ(back["ANTHROPIC_API_KEY"], anthropic);
  EXPECT_EQ(back["ELEVENLABS_API_KEY"], elevenlabs);
  // The saved key is also in force in the running process, without the file being loaded again.
  EXPECT_EQ(config::get_env("GEMINI_API_KEY"), gemini);
  // A key that the file refuses: the error names no key.
  std::string error;
  // No failure call is needed inside the block: if nothing is thrown, error stays empty and the
  // comparison below fails.
  try {
    rig.run(ctl.handle(set_msg("keys", {{"gemini", "line-one\nline-two"}})));
  } catch (const std::exception& err) {
    error = err.what();
  }
  EXPECT_EQ(error, "anahtar tek satir olmali");
  // The keys must not leak through the log, the error text or the console lines. The refused key
  // is covered by its first line.
  for (const auto& shown : std::vector<std::string>{log.text.str(), error, nlohmann::json(rig.lines).dump()}) {
    for (const auto& secret : {gemini, anthropic, elevenlabs, std::string("line-one")}) {
      EXPECT_THAT(shown, Not(HasSubstr(secret)));
    }
  }
  for (const auto& push : rig.pushes) EXPECT_THAT(push.to_dict().dump(), Not(HasSubstr("AIza")));
  // Saving made the keys visible to the whole process, so they are removed for the tests that
  // follow. The checks above are non-fatal, so a failed one still gets here.
  for (const char* name : {"GEMINI_API_KEY", "ANTHROPIC_API_KEY", "ELEVENLABS_API_KEY"}) config::unset_env(name);
  config::reset_env_overlay();
}

}  // namespace
}  // namespace zorvik::control
