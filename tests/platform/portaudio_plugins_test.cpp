// PortAudio's ALSA host lists what the ALSA configuration defines, and
// opens each definition to learn its formats. A PCM whose type is a plugin
// module is no device a user picks; opening it would load the module (and
// all it links) for the life of the process. The test adds to the system's
// configuration a PCM of a module type whose module announces its loading,
// and one of libasound's own types, then lists the devices.
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/mapped.h"
#include "support/temp_dir.h"
#include "zorvik/platform/portaudio_host.h"

namespace zorvik::platform {
namespace {

TEST(PortAudioPlugins, PluginPcmsAreNeitherOpenedNorListed) {
  testing::TempDir tmp;
  // ALSA reads this in place of its own top file, which it includes first.
  const auto conf = tmp.write("asound.conf",
                              "</usr/share/alsa/alsa.conf>\n"
                              "pcm_type.zorvik_probe { lib \"" ZORVIK_ALSA_PROBE_MODULE "\" }\n"
                              "pcm.zorvik_plugin { type zorvik_probe }\n"
                              "pcm.zorvik_own { type plug slave.pcm \"null\" }\n");
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  ::unsetenv("ZORVIK_ALSA_PROBE_LOADED");

  PortAudioHost host;
  bool own = false, plugin = false;
  for (const auto& d : host.devices()) {
    if (d.name.find("zorvik_own") != std::string::npos) own = true;
    if (d.name.find("zorvik_plugin") != std::string::npos) plugin = true;
  }
  EXPECT_TRUE(own) << "a PCM of libasound's own types is listed";
  EXPECT_FALSE(plugin);
  EXPECT_EQ(std::getenv("ZORVIK_ALSA_PROBE_LOADED"), nullptr) << "the plugin module was loaded";
  EXPECT_FALSE(zorvik::testing::library_mapped("alsa_probe_module"));
  // Nor any of the distribution's plugin modules but the sound server's.
  EXPECT_FALSE(zorvik::testing::library_mapped("libasound_module_pcm_a52"));
  EXPECT_FALSE(zorvik::testing::library_mapped("libasound_module_pcm_upmix"));
  EXPECT_FALSE(zorvik::testing::library_mapped("libasound_module_pcm_speex"));
}

}  // namespace
}  // namespace zorvik::platform
