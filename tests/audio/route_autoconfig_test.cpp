// The automatic audio configuration: the plan's choices as one table, the
// ranking of cables, presence and user-named values, and apply's saving
// against a scripted catalogue and a temporary override file.
#include "zorvik/audio/autoconfig.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "zorvik/config/config.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio::autoconfig {
namespace {

using Names = std::vector<std::string>;
using Updates = std::vector<std::pair<std::string, std::string>>;

// "Input" and "Output" in these names are seen from the cable. Programs play into VB, so it is
// listed among the outputs; they record from VB_OUT, so it is listed among the inputs. The same
// holds for the A pair.
const std::string VB = "CABLE Input (VB-Audio Virtual Cable)";
const std::string VB_OUT = "CABLE Output (VB-Audio Virtual Cable)";
const std::string VB_A = "CABLE-A Input (VB-Audio Cable A)";
const std::string VB_A_OUT = "CABLE-A Output (VB-Audio Cable A)";

TEST(RouteAutoconfig, CablesSortBaseThenLettersThenVacLinesByNumber) {
  // The list is deliberately out of order, and "Speakers" must drop out of the result because it
  // is no cable.
  const Names outputs{"Line 10 (Virtual Audio Cable)", "CABLE-B Input (VB-Audio Cable B)", "Speakers", VB,
                      "Line 2 (Virtual Audio Cable)"};
  EXPECT_EQ(_cables(outputs), (Names{VB, "CABLE-B Input (VB-Audio Cable B)", "Line 2 (Virtual Audio Cable)",
                                     "Line 10 (Virtual Audio Cable)"}));
  // The second part of a rank is compared as text, so line numbers are padded to three digits:
  // "002" sorts before "010", where plain "2" would sort after "10". Padding is a minimum width,
  // so 1000 keeps its four digits.
  EXPECT_EQ(_rank("Line 3 (Virtual Audio Cable)"), (std::pair<int, std::string>{1, "003"}));
  EXPECT_EQ(_rank("Line 1000 (Virtual Audio Cable)"), (std::pair<int, std::string>{1, "1000"}));
  // The first part decides before the text does: 0 for VB cables, 1 for numbered lines, 2 for a
  // device that is no cable.
  EXPECT_EQ(_rank(VB), (std::pair<int, std::string>{0, "vb:"}));
  EXPECT_EQ(_rank("Speakers"), (std::pair<int, std::string>{2, ""}));
}

TEST(RouteAutoconfig, PresenceAndUserNamedValues) {
  const Names some{VB, "Speakers"};
  EXPECT_FALSE(_present(DeviceSpec(), some));
  // An index or the word "default" counts as present without a look at the list, which is why both
  // pass with an empty one. "default" is matched after trimming and in any case.
  EXPECT_TRUE(_present(DeviceSpec(7), {}));
  EXPECT_TRUE(_present(DeviceSpec("  DeFault "), {}));
  // A name of spaces only is found as soon as some device is listed.
  EXPECT_TRUE(_present(DeviceSpec("   "), some));
  EXPECT_FALSE(_present(DeviceSpec(""), {}));
  // A name matches as a part of a listed one, whatever its case: "cAbLe" is found in VB.
  EXPECT_TRUE(_present(DeviceSpec("cAbLe"), some));
  EXPECT_FALSE(_present(DeviceSpec("Headset"), some));

  // Only text other than "default" counts as a name the user gave. This decides what apply may
  // write to the override file, so an unset value, a default and a bare index may all be saved
  // over.
  EXPECT_FALSE(_user_named(config::DeviceSpec()));
  EXPECT_FALSE(_user_named(config::DeviceSpec("")));
  EXPECT_FALSE(_user_named(config::DeviceSpec("  Default ")));
  EXPECT_FALSE(_user_named(config::DeviceSpec(3)));
  EXPECT_TRUE(_user_named(config::DeviceSpec("CABLE Input")));
}

TEST(RouteAutoconfig, PlanTable) {
  // One call of plan and what it must return. The strings are the texts shown to the user, so they
  // are compared whole.
  struct Case {
    std::string what;
    Names outputs, inputs;
    // Empty when the machine has no default output, as in the last row.
    std::optional<std::string> default_output;
    DeviceSpec mic, room, phones;
    // The proposed settings in the order plan must give them: microphone cable, then room, then
    // headphones.
    Updates updates;
    // True when a cable is among the outputs. A cable seen only among the inputs does not set it,
    // though it can still serve as the room.
    bool cable;
    // Why headphones were proposed, in their note.
    std::string phones_why = "sistem varsayilani sanal kabloya bakiyor";
    // The whole listing, where the names are looked for; none: the lists
    // above.
    std::optional<Listed> listed = std::nullopt;
  };
  // Starts with the closing quote of the missing name, so a row writes "'Headset" in front of it.
  const std::string not_listed = "' adinda bir cikis aygiti `murvane devices` listesinde yok";
  // In the second row "CABLE Input" matches VB, so VB_OUT is the microphone's own recording side
  // and is passed over, which leaves VB_A_OUT for the room. With index 4 as the microphone no
  // cable is known to be taken, so VB_OUT itself is proposed. Headphones are replaced when they
  // are unset, not listed, or "default" while the default output is a cable; the replacement is
  // the first output that is neither a cable nor the room. In the loopback row that skips "HDMI 2"
  // and gives "Speakers".
  const Case cases[] = {
      {"the microphone cable is present: nothing", {"Speakers", VB}, {VB_OUT}, "Speakers", "CABLE Input",
       DeviceSpec(), "default", {}, true},
      {"base and A: the room is A's recording side", {"Speakers", VB, VB_A}, {VB_OUT, VB_A_OUT}, "Speakers",
       "CABLE Input", DeviceSpec(), "default", {{"room_device", VB_A_OUT}}, true},
      {"the base cable alone: no room line", {"Speakers", VB}, {VB_OUT}, "Speakers", "CABLE Input", DeviceSpec(),
       "default", {}, true},
      {"no cable named: the first cable by rank", {"Speakers", VB_A, VB}, {"Mic"}, "Speakers", "Headset Cable X",
       DeviceSpec(), "default", {{"output_device", VB}}, true},
      {"an index microphone excludes no cable", {"Speakers", VB}, {VB_OUT}, "Speakers", 4, DeviceSpec(), "default",
       {{"room_device", VB_OUT}}, true},
      {"a loopback room is present and is not the headphones", {"HDMI 2", "Speakers", VB}, {}, VB, "CABLE Input",
       "HDMI 2", "default", {{"headphones", "Speakers"}}, true},
      {"an index room excludes every headphone", {VB, "Speakers"}, {}, VB, "CABLE Input", 2, "default", {}, true},
      {"a default room excludes every headphone", {VB, "Speakers"}, {}, VB, "CABLE Input", "default", "default", {},
       true},
      {"default headphones on a cable: the first real output", {VB, "Monitor", "Speakers"}, {}, VB, "CABLE Input",
       DeviceSpec(), "default", {{"headphones", "Monitor"}}, true},
      {"a real default output: no headphones", {"Speakers", VB, "Monitor"}, {}, "Speakers", "CABLE Input",
       DeviceSpec(), "default", {}, true},
      {"absent headphones: the first real output, the name not listed", {"Speakers", VB}, {}, "Speakers",
       "CABLE Input", DeviceSpec(), "Headset", {{"headphones", "Speakers"}}, true, "'Headset" + not_listed},
      {"no headphones set: the first real output", {"Speakers", VB}, {}, "Speakers", "CABLE Input", DeviceSpec(),
       DeviceSpec(), {{"headphones", "Speakers"}}, true, "audio.headphones ayarli degil"},
      {"all three, in order", {VB, "Speakers", VB_A}, {VB_A_OUT, VB_OUT}, VB, "Nothing", DeviceSpec(), "Gone",
       {{"output_device", VB}, {"room_device", VB_A_OUT}, {"headphones", "Speakers"}}, true, "'Gone" + not_listed},
      {"headphones that another host API lists are kept", {"Speakers", VB}, {VB_OUT}, "Speakers", "CABLE Input",
       DeviceSpec(), "quiet", {}, true, "",
       Listed{{"Speakers", VB, "default", "quiet"}, {VB_OUT, "default", "quiet"}}},
      {"by a part of the name too, whatever its case", {"Speakers", VB}, {VB_OUT}, "Speakers", "CABLE Input",
       DeviceSpec(), " QUI ", {}, true, "", Listed{{"Speakers", VB, "quiet"}, {VB_OUT}}},
      {"a name the whole listing lacks: the first real output, the name not listed", {"Speakers", VB}, {VB_OUT},
       "Speakers", "CABLE Input", DeviceSpec(), "qiet", {{"headphones", "Speakers"}}, true, "'qiet" + not_listed,
       Listed{{"Speakers", VB, "quiet"}, {VB_OUT, "quiet"}}},
      {"a microphone cable and a room that another host API lists are kept", {"Speakers", VB, VB_A},
       {VB_OUT, VB_A_OUT}, "Speakers", "alsa_cable", "alsa_room", "default", {}, true, "",
       Listed{{"Speakers", VB, VB_A, "alsa_cable"}, {VB_OUT, VB_A_OUT, "alsa_room"}}},
      {"only recording cables: no cable flag, a room line still", {"Speakers"}, {VB_A_OUT}, "Speakers", "CABLE Input",
       DeviceSpec(), "default", {{"room_device", VB_A_OUT}}, false},
      {"nothing at all", {}, {}, std::nullopt, DeviceSpec(), DeviceSpec(), DeviceSpec(), {}, false},
  };
  for (const auto& c : cases) {
    PlanResult r = plan(c.outputs, c.inputs, c.default_output, c.mic, c.room, c.phones, c.listed);
    EXPECT_EQ(r.audio, c.updates) << c.what;
    EXPECT_EQ(r.cable, c.cable) << c.what;
    // Fatal on a mismatch, because the loop below reads the notes by the index of the updates.
    ASSERT_EQ(r.notes.size(), r.audio.size()) << c.what;
    for (std::size_t i = 0; i < r.audio.size(); ++i) {
      // Each update has its note at the same position, and the setting's key picks the wording.
      // Only the headphones note also carries a reason.
      const auto& [key, name] = r.audio[i];
      const std::string note = key == "output_device" ? "VRChat mikrofon hatti secildi: " + name
                               : key == "room_device"
                                   ? "oda hatti secildi: " + name
                                   : "kulaklik secildi: " + name + " (" + c.phones_why + ")";
      EXPECT_EQ(r.notes[i], note) << c.what;
    }
  }
}

// The help names the command that makes the cable and the game's real
// setting; its manual form keeps the system's script and works as written.
TEST(RouteAutoconfig, CableHelpPointsToTheCommandAndGivesTheWholeManualForm) {
  const std::string help(CABLE_HELP);
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix.
  EXPECT_EQ(help.rfind("Sanal ses kablosu bulunamadi.", 0), 0u);
  EXPECT_NE(help.find("  1. murvane prereq cable  komutunu calistir"), std::string::npos);
  EXPECT_NE(help.find("Microphone -> \"CABLE Output\"\n"), std::string::npos);
  // The game must listen to the cable's recording side. Pointing its microphone at "CABLE Input",
  // the side that programs play into, would be the wrong end.
  EXPECT_EQ(help.find("-> \"CABLE Input\""), std::string::npos);
  // The two lines are searched for as one text, so the include must stand directly before the
  // first load-module line.
  const auto include = help.find("\n  .include /etc/pulse/default.pa\n  load-module module-null-sink ");
  ASSERT_NE(include, std::string::npos) << help;
  // A remapped source is built on a source that already exists, so its line has to come after the
  // null sink, which brings a monitor source with it.
  EXPECT_LT(include, help.find("load-module module-remap-source"));
  EXPECT_NE(help.find("pipewire-pulse.conf.d/murvane-cable.conf"), std::string::npos);
  EXPECT_NE(help.find("  pulse.cmd = [\n"), std::string::npos);
  EXPECT_NE(help.back(), '\n');
}

// A catalogue of one host: outputs and inputs by name, defaults first.
struct Machine {
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
  // Declared after fake because members are built in declaration order and the scope needs the
  // finished host. It is also destroyed first, while the host still lives.
  platform::ScopedAudioHost scope{fake};
  Machine(const Names& outputs, const Names& inputs) {
    int api = fake->add_host_api("PulseAudio");
    for (const auto& n : outputs) {
      int d = fake->add_device(n, api, 0, 2);
      // A negative index means no default yet, so the first name of each list becomes the default
      // and a test picks it by order alone.
      if (fake->default_output < 0) fake->default_output = d;
    }
    for (const auto& n : inputs) {
      int d = fake->add_device(n, api, 1, 0);
      if (fake->default_input < 0) fake->default_input = d;
    }
  }
};

TEST(RouteAutoconfig, ApplySetsEveryProposalAndSavesOnlyUnnamedOnes) {
  Machine m({"Speakers", VB, VB_A}, {"Mic", VB_OUT, VB_A_OUT});
  testing::TempDir tmp;
  config::Config cfg;
  // No listed output contains "Old Cable", so plan proposes the first cable by rank, which is VB.
  cfg.audio.output_device = "Old Cable";  // named by the user: used for the run only
  cfg.audio.room_device = config::DeviceSpec();
  // The default output here is "Speakers", a real device, so the headphones get no proposal and
  // must stay as they are.
  cfg.audio.headphones = "default";
  ApplyResult r = apply(cfg, true, tmp / "config.local.yaml");
  EXPECT_TRUE(r.cable);
  EXPECT_EQ(cfg.audio.output_device, config::DeviceSpec(VB));
  EXPECT_EQ(cfg.audio.room_device, config::DeviceSpec(VB_A_OUT));
  EXPECT_EQ(cfg.audio.headphones, config::DeviceSpec("default"));
  // Both changes are reported, including the one that is not saved.
  EXPECT_EQ(r.notes, (Names{"VRChat mikrofon hatti secildi: " + VB, "oda hatti secildi: " + VB_A_OUT}));
  const std::string saved = tmp.read("config.local.yaml");
  // The room was unset, so its new value goes to the file. The microphone cable replaced a name
  // the user gave, so it must not appear there.
  EXPECT_NE(saved.find("CABLE-A Output (VB-Audio Cable A)"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("CABLE Input (VB-Audio Virtual Cable)"), std::string::npos) << saved;
}

TEST(RouteAutoconfig, ApplyWithSavingOffWritesNothing) {
  Machine m({"Speakers", VB, VB_A}, {VB_A_OUT});
  testing::TempDir tmp;
  config::Config cfg;
  cfg.audio.room_device = config::DeviceSpec();
  apply(cfg, false, tmp / "config.local.yaml");
  // The setting still changes in memory for this run; the flag controls only the file.
  EXPECT_EQ(cfg.audio.room_device, config::DeviceSpec(VB_A_OUT));
  EXPECT_FALSE(std::filesystem::exists(tmp / "config.local.yaml"));
}

TEST(RouteAutoconfig, ApplyDoesNotSaveWhenEveryReplacedValueWasNamed) {
  // "CABLE Input" is no part of "CABLE-A Input (VB-Audio Cable A)", so the default counts as
  // absent and VB_A replaces it. With no inputs there is no room to propose, which leaves exactly
  // one note.
  Machine m({"Speakers", VB_A}, {});
  testing::TempDir tmp;
  config::Config cfg;  // output_device "CABLE Input" is a named default
  ApplyResult r = apply(cfg, true, tmp / "config.local.yaml");
  EXPECT_EQ(cfg.audio.output_device, config::DeviceSpec(VB_A));
  EXPECT_EQ(r.notes.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "config.local.yaml"));
}

TEST(RouteAutoconfig, AFailingCatalogueChangesNothingAndHidesTheHelp) {
  Machine m({"Speakers"}, {});
  m.fake->catalogue_error = "server gone";
  config::Config cfg;
  // Copied first, because apply changes the config it is given.
  const config::Config before = cfg;
  // The folder is not expected to exist, so an attempt to save here would throw instead of passing
  // unnoticed.
  ApplyResult r = apply(cfg, true, "/nonexistent/never-written.yaml");
  EXPECT_TRUE(r.notes.empty());
  // True although no cable was seen: a catalogue that cannot be read does not prove that the cable
  // is missing, so the user is not told to install one.
  EXPECT_TRUE(r.cable);
  EXPECT_EQ(cfg.audio.output_device, before.audio.output_device);
}

TEST(RouteAutoconfig, ASaveThatFailsPropagatesAfterTheFieldsWereSet) {
  Machine m({"Speakers", VB, VB_A}, {VB_A_OUT});
  testing::TempDir tmp;
  // A plain file where the path needs a folder makes the save fail whatever the user's rights are.
  tmp.write("blocker", "a file where a folder should be");
  config::Config cfg;
  cfg.audio.room_device = config::DeviceSpec();
  EXPECT_ANY_THROW(apply(cfg, true, tmp / "blocker" / "config.local.yaml"));
  // The fields are set before the file is written, so a caller that catches the error still has
  // the new routes for this run.
  EXPECT_EQ(cfg.audio.room_device, config::DeviceSpec(VB_A_OUT));
}

// The headphones named by what the device table lists under another host
// API than the best-ranked one (an ALSA PCM of the user's own ALSA
// configuration): kept, and the engine's resolution opens that device; a
// name nothing lists is replaced for the run, with the name and where it was
// looked for.
TEST(RouteAutoconfig, ApplyKeepsHeadphonesThatAnotherHostApiListsAndNamesOnesNothingLists) {
  Machine m({"Speakers", VB}, {VB_OUT});
  const int alsa = m.fake->add_host_api("ALSA");
  // The index is kept so that the loop can check that resolve opens this very device.
  const int quiet = m.fake->add_device("quiet", alsa, 2, 2, 44100.0);
  struct Case {
    std::string headphones;
    std::string used;  // the setting after apply
    Names notes;
  };
  // "Qui" finds "quiet" as a part of its name in any case, and the setting stays as typed instead
  // of being expanded. "nirvana" matches nothing and gives way to the first real output.
  const Case cases[] = {
      {"quiet", "quiet", {}},
      {"Qui", "Qui", {}},
      {"nirvana", "Speakers",
       {"kulaklik secildi: Speakers ('nirvana' adinda bir cikis aygiti `murvane devices` listesinde yok)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headphones);
    testing::TempDir tmp;
    config::Config cfg;
    cfg.audio.headphones = c.headphones;
    const ApplyResult r = apply(cfg, true, tmp / "config.local.yaml");
    EXPECT_EQ(r.notes, c.notes);
    EXPECT_EQ(cfg.audio.headphones, config::DeviceSpec(c.used));
    // A name the user gave is never saved over.
    EXPECT_FALSE(std::filesystem::exists(tmp / "config.local.yaml"));
    if (c.notes.empty()) {
      // Keeping the name is only right if the engine can open it, so the kept setting goes through
      // the engine's own lookup and must lead to the ALSA device.
      EXPECT_EQ(resolve(from_setting(cfg.audio.headphones), "output"), quiet);
    }
  }
}

TEST(RouteAutoconfig, NoCableShowsTheHelpFlag) {
  Machine m({"Speakers", "Headphones"}, {"Mic"});
  config::Config cfg;
  // Saving is off, so no path is given.
  ApplyResult r = apply(cfg, false);
  EXPECT_FALSE(r.cable);
}

}  // namespace
}  // namespace zorvik::audio::autoconfig
