// The real program on the machine's own ALSA configuration with a user's
// ~/.asoundrc of many shapes, on a private PulseAudio daemon that answers
// and then on one that stops answering (its daemon stopped, the socket
// kept): `murvane devices` ends by itself either way, names the server when
// it hangs, leaves out every PCM of the user's file that reaches the server
// (with a debug line naming it) and lists the one that reaches no server.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_process.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"

namespace zorvik {
namespace {

namespace t = zorvik::testing;
using namespace std::chrono_literals;

// A PCM of the user's own in front of ALSA's null device, in every file.
const std::string KEPT_PCM = "pcm.zv_kept { type plug slave.pcm \"null\" }\n";
const std::string LEFT_OUT_LINE = "ALSA plugin PCMs left out: ";

struct AsoundrcShape {
  const char* name;
  std::string asoundrc;               // besides KEPT_PCM
  std::vector<std::string> left_out;  // the file's PCMs that reach the server
  std::vector<std::string> kept = {};  // others of the file's PCMs that reach none
  std::string unjudged = {};           // a PCM that takes too much work to judge
};

void PrintTo(const AsoundrcShape& s, std::ostream* os) { *os << s.name; }

std::string multi_of_slaves(const std::string& name, const std::vector<std::string>& slaves) {
  std::string text = "pcm." + name + " { type multi slaves { ";
  for (std::size_t i = 0; i < slaves.size(); ++i) {
    text += "s" + std::to_string(i + 1) + " { pcm " + slaves[i] + " channels 1 } ";
  }
  return text + "} bindings { 0 { slave s1 channel 0 } } }\n";
}

// The names of the log's debug line that lists the PCMs left out.
std::vector<std::string> left_out_names(const std::string& log) {
  std::vector<std::string> names;
  const std::size_t at = log.find(LEFT_OUT_LINE);
  if (at == std::string::npos) return names;
  const std::size_t from = at + LEFT_OUT_LINE.size();
  std::istringstream list(log.substr(from, log.find('\n', from) - from));
  for (std::string name; std::getline(list, name, ',');) {
    names.push_back(name.substr(name.find_first_not_of(' ')));
  }
  return names;
}

class UserAsoundrc : public ::testing::TestWithParam<AsoundrcShape> {};

TEST_P(UserAsoundrc, DevicesEndOnAnAnsweringAndOnAHungServer) {
  t::PrivatePulse daemon({"load-module module-null-sink sink_name=zv_sink rate=48000 "
                          "sink_properties=device.description=ZvSink"});
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  for (const bool hung : {false, true}) {
    SCOPED_TRACE(hung ? "hung" : "answering");
    t::TempDir tmp;
    tmp.write("home/.asoundrc", KEPT_PCM + GetParam().asoundrc);
    if (hung) daemon.pause();
    t::EngineProcess program(tmp, {.args = {"-v", "devices"},
                                   .env = {{"PULSE_SERVER", daemon.server()}, {"HOME", (tmp / "home").string()}},
                                   .unset = {t::ALSA_CONFIG_VARIABLE, "XDG_CONFIG_HOME"}});
    // Guards against a hang only: the list takes seconds.
    const int code = program.wait(40s);
    if (hung) daemon.resume();
    ASSERT_NE(code, -1) << "still running\n" << program.output();
    const std::string out = program.out();
    EXPECT_NE(out.find(" zv_kept"), std::string::npos) << program.output();
    const std::string log = tmp.read("data/logs/cli.log");
    const std::vector<std::string> left_out = left_out_names(log);
    for (const std::string& name : GetParam().left_out) {
      EXPECT_NE(std::find(left_out.begin(), left_out.end(), name), left_out.end()) << name << "\n" << log;
      EXPECT_EQ(out.find(" " + name), std::string::npos) << name << "\n" << out;
    }
    std::vector<std::string> kept = GetParam().kept;
    kept.push_back("zv_kept");
    for (const std::string& name : kept) {
      EXPECT_EQ(std::find(left_out.begin(), left_out.end(), name), left_out.end()) << name << "\n" << log;
    }
    if (GetParam().unjudged.empty()) {
      EXPECT_EQ(log.find("ALSA PCM zv_"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("ALSA PCM " + GetParam().unjudged + " left out: "), std::string::npos) << log;
    }
    if (hung) {
      EXPECT_NE(out.find("\nPulseAudio sunucusuna ulasilamadi, listede onun aygitlari yok: "), std::string::npos)
          << program.output();
    } else {
      EXPECT_EQ(code, 0) << program.output();
      EXPECT_NE(out.find("ZvSink"), std::string::npos) << out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    UserAlsaFile, UserAsoundrc,
    ::testing::Values(
        // Every slave the multi itself: ALSA refuses to open it.
        AsoundrcShape{"LoopingMulti", multi_of_slaves("zv_fan", std::vector<std::string>(8, "\"zv_fan\"")), {},
                      {"zv_fan"}},
        AsoundrcShape{"AsymWithThePluginInPlace",
                      "pcm.zv_headset { type asym playback.pcm \"null\" capture.pcm { type pulse } }\n",
                      {"zv_headset"}},
        AsoundrcShape{"PlugInFrontOfThePlugin", "pcm.zv_plug { type plug slave.pcm { type pulse } }\n", {"zv_plug"}},
        AsoundrcShape{"NestedConverters",
                      "pcm.zv_nested { type route slave.pcm { type rate slave { pcm { type plug slave.pcm "
                      "\"zv_server\" } rate 48000 } } ttable.0.0 1 }\npcm.zv_server { type pulse }\n",
                      {"zv_nested", "zv_server"}},
        AsoundrcShape{"HooksOnASlaveDefinition",
                      "pcm_slave.zv_slave { pcm { type pulse } }\npcm.zv_hooks { type hooks slave \"zv_slave\" }\n",
                      {"zv_hooks"}},
        AsoundrcShape{"Arguments",
                      "pcm.zv_end { @args [ S ] @args.S { type string default \"null\" } type plug slave.pcm $S }\n"
                      "pcm.zv_args { type plug slave.pcm \"zv_end:S=zv_server\" }\npcm.zv_server { type pulse }\n",
                      {"zv_args", "zv_server"},
                      {"zv_end"}},
        AsoundrcShape{"MultiWithAnEndAtTheServer",
                      multi_of_slaves("zv_multi", {"\"null\"", "{ type plug slave.pcm { type pulse } }"}),
                      {"zv_multi"}},
        AsoundrcShape{"PipeWire", "pcm.zv_pw { type plug slave.pcm { type pipewire } }\n", {"zv_pw"}},
        // Each level names the next, longer one: the filter gives up on it.
        AsoundrcShape{"EndlessNames",
                      "pcm.zv_grow { @args [ N ] @args.N { type string default \"\" } type plug slave.pcm "
                      "{ @func concat strings [ \"zv_grow:N=x\" $N ] } }\n",
                      {"zv_grow"},
                      {},
                      "zv_grow"}),
    [](const ::testing::TestParamInfo<AsoundrcShape>& info) { return info.param.name; });

}  // namespace
}  // namespace zorvik
