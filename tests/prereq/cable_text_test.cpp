// The cable's permanent form: which server gets which file, and the exact
// text written there.
#include <gtest/gtest.h>

#include <system_error>

#include "support/temp_dir.h"
#include "zorvik/audio/autoconfig.h"
#include "zorvik/prereq/cable.h"

namespace zorvik::prereq {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::TempDir;

TEST(CableText, ServerNamesTellPulseAudioFromPipeWire) {
  // Case and trailing spaces count, so "PulseAudio" and "pulseaudio " are both OTHER, while the
  // version inside the PipeWire form may vary.
  const std::pair<const char*, SoundServer> cases[] = {
      {"pulseaudio", SoundServer::PULSEAUDIO},
      {"PulseAudio (on PipeWire 0.3.65)", SoundServer::PIPEWIRE},
      {"PulseAudio (on PipeWire 1.0.5)", SoundServer::PIPEWIRE},
      {"PipeWire", SoundServer::PIPEWIRE},
      {"PulseAudio", SoundServer::OTHER},
      {"pulseaudio ", SoundServer::OTHER},
      {"pipewire", SoundServer::OTHER},
      {"", SoundServer::OTHER},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(server_kind(name), kind) << name;
}

TEST(CableText, ThePipeWireDropInLoadsBothEndsWithoutFailingTheServer) {
  // The sink comes before the source because the source's master is that sink's monitor. Each
  // `\\\"` here is `\"` in the file, since the quotes stand inside an args string that is itself
  // quoted. With "nofail" a module that cannot load does not stop the server.
  EXPECT_EQ(pipewire_dropin(),
            "# The virtual cable of Murvane. Delete this file to remove it.\n"
            "pulse.cmd = [\n"
            "    { cmd = \"load-module\" args = \"module-null-sink sink_name=murvane_cable rate=48000 "
            "sink_properties='device.description=\\\"CABLE Input (VB-Audio Virtual Cable)\\\"'\" "
            "flags = [ \"nofail\" ] }\n"
            "    { cmd = \"load-module\" args = \"module-remap-source master=murvane_cable.monitor "
            "source_name=murvane_cable_out source_properties='device.description=\\\"CABLE Output (VB-Audio "
            "Virtual Cable)\\\"'\" flags = [ \"nofail\" ] }\n"
            "]\n");
}

TEST(CableText, TheDefaultPaBlockIsMarkedAndCannotStopTheServer) {
  // .nofail lets the script go on when a load fails, and .fail ends that again, so lines a user
  // adds below the block keep the strict handling.
  EXPECT_EQ(default_pa_block(),
            "### murvane cable: begin (the virtual cable of Murvane; delete this block to remove it)\n"
            ".nofail\n"
            "load-module module-null-sink sink_name=murvane_cable rate=48000 "
            "sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'\n"
            "load-module module-remap-source master=murvane_cable.monitor source_name=murvane_cable_out "
            "source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'\n"
            ".fail\n"
            "### murvane cable: end\n");
  const std::string block = default_pa_block();
  // No file and an empty file differ: a new user script would replace the system's, so it includes
  // that one, while an existing empty file gets the block alone. A missing last newline is added,
  // so both "load-module a" texts give the same result with one blank line before the block.
  EXPECT_EQ(default_pa_with_block(std::nullopt), ".include /etc/pulse/default.pa\n\n" + block);
  EXPECT_EQ(default_pa_with_block(std::string("load-module a\n")), "load-module a\n\n" + block);
  EXPECT_EQ(default_pa_with_block(std::string("load-module a")), "load-module a\n\n" + block);
  EXPECT_EQ(default_pa_with_block(std::string()), block);
}

TEST(CableText, ANewFileIncludesTheSystemScriptOnlyWhereItExists) {
  TempDir tmp;
  const std::string block = default_pa_block();
  // An include of a script that is not there is left out, together with its blank line.
  EXPECT_EQ(default_pa_with_block(std::nullopt, tmp / "no-such-default.pa"), block);
  tmp.write("system.pa", "load-module module-native-protocol-unix\n");
  EXPECT_EQ(default_pa_with_block(std::nullopt, tmp / "system.pa"),
            ".include " + (tmp / "system.pa").string() + "\n\n" + block);
}

// What a default.pa loads decides, not our marker: a line the user wrote
// counts, a block or a line that is commented out does not.
TEST(CableText, TheFileIsJudgedByTheCableLinesItReallyLoads) {
  const std::string block = default_pa_block();
  std::string commented;
  // Puts "# " before each line of the block, newline included: ".fail" becomes "# .fail". This
  // relies on the block ending in a newline; without one, find() would return npos and `at` would
  // wrap to 0 and start over.
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = block.find('\n', at);
    commented += "# " + block.substr(at, end - at + 1);
    at = end + 1;
  }
  // The sink name has to match as a whole, so murvane_cable2 and other_murvane_cable do not count,
  // nor does a source that merely names the cable's monitor as its master. Indentation, argument
  // order and a CRLF ending make no difference.
  const std::pair<std::string, bool> cases[] = {
      {block, true},
      {".include /etc/pulse/default.pa\n" + block, true},
      {"load-module module-null-sink sink_name=murvane_cable\n", true},
      {"  load-module module-null-sink rate=44100 sink_name=murvane_cable sink_properties=x\r\n", true},
      {commented, false},
      {"### murvane cable: begin\n", false},
      {"; load-module module-null-sink sink_name=murvane_cable\n", false},
      {"load-module module-null-sink sink_name=murvane_cable2\n", false},
      {"load-module module-null-sink sink_name=other_murvane_cable\n", false},
      {"load-module module-remap-source master=murvane_cable.monitor\n", false},
      {"", false},
  };
  for (const auto& [text, loads] : cases) EXPECT_EQ(default_pa_loads_cable(text), loads) << text;
}

TEST(CableText, AHandWrittenCableLineLeavesTheFileUnchangedAndADeadBlockGetsALiveOne) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  std::string error;
  // These lines load the cable without any marker of ours, so the file must stay the same byte for
  // byte, including the user's own description.
  const std::string hand =
      ".include /etc/pulse/default.pa\n"
      "load-module module-null-sink sink_name=murvane_cable sink_properties=device.description=Mine\n"
      "load-module module-remap-source master=murvane_cable.monitor source_name=murvane_cable_out\n";
  tmp.write("home/.config/pulse/default.pa", hand);
  ASSERT_TRUE(make_cable_permanent("pulseaudio", home, tmp / "xdg", &error)) << error;
  EXPECT_EQ(tmp.read("home/.config/pulse/default.pa"), hand);

  // The reverse case: both markers are there but the load line is commented out, so the block
  // counts as absent and a live one is written.
  const std::string dead = ".include /etc/pulse/default.pa\n### murvane cable: begin\n"
                           "# load-module module-null-sink sink_name=murvane_cable\n### murvane cable: end\n";
  tmp.write("home/.config/pulse/default.pa", dead);
  ASSERT_TRUE(make_cable_permanent("pulseaudio", home, tmp / "xdg", &error)) << error;
  EXPECT_EQ(tmp.read("home/.config/pulse/default.pa"), default_pa_with_block(dead));
}

// The manual way the device help gives is exactly what the set-up writes.
TEST(CableText, TheDeviceHelpGivesTheLinesTheSetUpWrites) {
  const std::string help(audio::autoconfig::CABLE_HELP);
  // Splits text into lines without their newlines. A last line with no newline still counts, and a
  // final newline adds no empty line: "a\nb" gives two lines, "a\n" gives one.
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  for (const auto& line : lines_of(default_pa_block())) {
    // The markers, .nofail and .fail are not compared, only the load lines. The newlines around
    // each search text make it match a whole line of the help, indented by two spaces.
    if (line.rfind("load-module", 0) != 0) continue;
    EXPECT_NE(help.find("\n  " + line + "\n"), std::string::npos) << line;
  }
  for (const auto& line : lines_of(pipewire_dropin())) {
    if (line.rfind("#", 0) == 0) continue;
    // Lines at column 0, such as "pulse.cmd = [", are searched for with two spaces in front. The
    // entries are indented by four in the file, so two are cut and two put back, and the help must
    // show them with four as well.
    EXPECT_NE(help.find("\n  " + line.substr(line.find_first_not_of(' ') == 0 ? 0 : 2) + "\n"), std::string::npos)
        << line;
  }
}

TEST(CableText, EachServerHasItsFile) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path xdg = tmp / "xdg";
  // The PulseAudio script hangs on the home folder and ignores xdg; the PipeWire drop-in hangs on
  // xdg. An empty path means there is no file to write for that server.
  EXPECT_EQ(persistence_file(SoundServer::PULSEAUDIO, home, xdg), home / ".config/pulse/default.pa");
  EXPECT_EQ(persistence_file(SoundServer::PIPEWIRE, home, xdg),
            xdg / "pipewire/pipewire-pulse.conf.d/murvane-cable.conf");
  EXPECT_TRUE(persistence_file(SoundServer::OTHER, home, xdg).empty());
  // The older folder wins when the user's script lies there.
  tmp.write("home/.pulse/default.pa", "load-module x\n");
  EXPECT_EQ(persistence_file(SoundServer::PULSEAUDIO, home, xdg), home / ".pulse/default.pa");
}

TEST(CableText, PermanenceIsWrittenOnceAndRefusedForOtherServers) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path xdg = tmp / "xdg";
  std::string error;
  ASSERT_TRUE(make_cable_permanent("PulseAudio (on PipeWire 1.0.5)", home, xdg, &error)) << error;
  EXPECT_EQ(tmp.read("xdg/pipewire/pipewire-pulse.conf.d/murvane-cable.conf"), pipewire_dropin());
  // An outdated drop-in of ours is brought up to date.
  tmp.write("xdg/pipewire/pipewire-pulse.conf.d/murvane-cable.conf", "pulse.cmd = [ ]\n");
  ASSERT_TRUE(make_cable_permanent("PulseAudio (on PipeWire 1.0.5)", home, xdg, &error)) << error;
  EXPECT_EQ(tmp.read("xdg/pipewire/pipewire-pulse.conf.d/murvane-cable.conf"), pipewire_dropin());

  ASSERT_TRUE(make_cable_permanent("pulseaudio", home, xdg, &error)) << error;
  // The second call finds the cable lines the first one wrote and leaves the file alone; otherwise
  // a second block would follow and the comparison below would fail.
  ASSERT_TRUE(make_cable_permanent("pulseaudio", home, xdg, &error)) << error;
  EXPECT_EQ(tmp.read("home/.config/pulse/default.pa"), default_pa_with_block(std::nullopt));

  // An unknown server has no file of its own, so the call fails and puts the server's name in the
  // error.
  EXPECT_FALSE(make_cable_permanent("jackd", home, xdg, &error));
  EXPECT_NE(error.find("jackd"), std::string::npos);

  // The refusal names the file's folder and the system's cause, in the
  // words of this command's other lines.
  tmp.write("blocked", "a file where the home folder should be");
  // "blocked" is a regular file, so no folder can be made below it and the system answers "not a
  // directory". The expected message is taken from the standard library, so the test does not
  // depend on its exact wording.
  EXPECT_FALSE(make_cable_permanent("pulseaudio", tmp / "blocked", xdg, &error));
  EXPECT_EQ(error, (tmp / "blocked/.config/pulse").string() + ": " + std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace zorvik::prereq
