// The cable's permanent form: which server gets which file, and the exact
// text written there.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "zorvik/prereq/cable.h"

namespace zorvik::prereq {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::TempDir;

TEST(CableText, ServerNamesTellPulseAudioFromPipeWire) {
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
  EXPECT_EQ(default_pa_with_block(std::nullopt), ".include /etc/pulse/default.pa\n\n" + block);
  EXPECT_EQ(default_pa_with_block(std::string("load-module a\n")), "load-module a\n\n" + block);
  EXPECT_EQ(default_pa_with_block(std::string("load-module a")), "load-module a\n\n" + block);
  EXPECT_EQ(default_pa_with_block(std::string()), block);
}

TEST(CableText, EachServerHasItsFile) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path xdg = tmp / "xdg";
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
  ASSERT_TRUE(make_cable_permanent("pulseaudio", home, xdg, &error)) << error;
  EXPECT_EQ(tmp.read("home/.config/pulse/default.pa"), default_pa_with_block(std::nullopt));

  EXPECT_FALSE(make_cable_permanent("jackd", home, xdg, &error));
  EXPECT_NE(error.find("jackd"), std::string::npos);

  tmp.write("blocked", "a file where the home folder should be");
  EXPECT_FALSE(make_cable_permanent("pulseaudio", tmp / "blocked", xdg, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace zorvik::prereq
