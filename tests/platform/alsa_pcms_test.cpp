// Which PCMs of an ALSA configuration reach the sound server, judged from
// configurations loaded from text: every end of ALSA's own types, names and
// definitions written in place, aliases, arguments and computed ends, loops
// and endless chains of names, in bounded work.
#include <alsa/asoundlib.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik/platform/alsa_pcms.h"

namespace zorvik::platform {

void PrintTo(PcmReach r, std::ostream* os) {
  switch (r) {
    case PcmReach::elsewhere: *os << "elsewhere"; return;
    case PcmReach::sound_server: *os << "sound_server"; return;
    case PcmReach::unjudged: *os << "unjudged"; return;
  }
}

namespace {

// A configuration of its own, deleted with the object.
class LoadedAlsaConfig {
 public:
  explicit LoadedAlsaConfig(const std::string& text) {
    snd_input_t* in = nullptr;
    EXPECT_GE(snd_config_top(&top_), 0);
    EXPECT_GE(snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())), 0);
    EXPECT_GE(snd_config_load(top_, in), 0) << text;
    snd_input_close(in);
  }
  ~LoadedAlsaConfig() { snd_config_delete(top_); }
  LoadedAlsaConfig(const LoadedAlsaConfig&) = delete;
  LoadedAlsaConfig& operator=(const LoadedAlsaConfig&) = delete;
  snd_config_t* top() const { return top_; }

 private:
  snd_config_t* top_ = nullptr;
};

std::map<std::string, PcmReach> verdicts_of(const PcmJudgements& j) {
  std::map<std::string, PcmReach> out;
  for (const auto& p : j.pcms) out[p.name] = p.reach;
  return out;
}

// Every case's configuration starts with a device and the server's plugin.
const std::string ALSA_BASE = "pcm.null { type null }\npcm.server { type pulse }\n";

struct PcmShape {
  const char* name;
  std::string config;
  std::vector<std::pair<std::string, PcmReach>> expected;
};

constexpr PcmReach AT_SERVER = PcmReach::sound_server;
constexpr PcmReach ELSEWHERE = PcmReach::elsewhere;
constexpr PcmReach UNJUDGED = PcmReach::unjudged;

std::string multi_pcm(const std::string& name, const std::string& slave, int count) {
  std::string slaves;
  for (int i = 1; i <= count; ++i) slaves += "s" + std::to_string(i) + " { pcm \"" + slave + "\" channels 1 } ";
  return "pcm." + name + " { type multi slaves { " + slaves + "} bindings { 0 { slave s1 channel 0 } } }\n";
}

TEST(AlsaPcms, EveryEndOfEveryShapeIsFollowed) {
  const PcmShape shapes[] = {
      {"the plugin itself", "", {{"null", ELSEWHERE}, {"server", AT_SERVER}}},
      {"plug by name", "pcm.t { type plug slave.pcm \"server\" }\npcm.u { type plug slave.pcm \"null\" }\n",
       {{"t", AT_SERVER}, {"u", ELSEWHERE}}},
      {"asym with the plugin written in place",
       "pcm.t { type asym playback.pcm \"null\" capture.pcm { type pulse } }\n"
       "pcm.u { type asym playback.pcm \"null\" capture.pcm \"null\" }\n",
       {{"t", AT_SERVER}, {"u", ELSEWHERE}}},
      {"asym by slave names",
       "pcm_slave.to_server { pcm \"server\" }\npcm_slave.to_null { pcm \"null\" }\n"
       "pcm.t { type asym playback \"to_null\" capture \"to_server\" }\n"
       "pcm.u { type asym playback \"to_null\" capture \"to_null\" }\n",
       {{"t", AT_SERVER}, {"u", ELSEWHERE}}},
      // A slave given as a string names a pcm_slave, not a PCM: ALSA opens
      // nothing for a name that no pcm_slave defines.
      {"a slave named by a pcm_slave",
       "pcm_slave.sl { pcm \"server\" }\npcm.t { type plug slave \"sl\" }\npcm.u { type plug slave \"server\" }\n",
       {{"t", AT_SERVER}, {"u", ELSEWHERE}}},
      {"nested definitions written in place",
       "pcm.t { type route slave.pcm { type rate slave { pcm { type softvol slave.pcm { type linear slave.pcm "
       "{ type pulse } format S16_LE } control.name \"x\" } rate 48000 } } ttable.0.0 1 }\n"
       "pcm.u { type route slave.pcm { type rate slave { pcm { type softvol slave.pcm { type linear slave.pcm "
       "\"null\" format S16_LE } control.name \"x\" } rate 48000 } } ttable.0.0 1 }\n",
       {{"t", AT_SERVER}, {"u", ELSEWHERE}}},
      {"multi with one slave at the server",
       "pcm.t { type multi slaves { a { pcm \"null\" channels 1 } b { pcm { type plug slave.pcm \"server\" } "
       "channels 1 } } bindings { 0 { slave a channel 0 } } }\n",
       {{"t", AT_SERVER}}},
      {"hooks", "pcm.t { type hooks slave.pcm \"server\" hooks.0 { type ctl_elems hook_args [ ] } }\n",
       {{"t", AT_SERVER}}},
      {"arguments", "pcm.end { @args [ S ] @args.S { type string default \"null\" } type plug slave.pcm $S }\n"
                    "pcm.t { type plug slave.pcm \"end:S=server\" }\npcm.u { type plug slave.pcm \"end\" }\n",
       {{"end", ELSEWHERE}, {"t", AT_SERVER}, {"u", ELSEWHERE}}},
      {"a definition that does not expand is judged as written",
       "pcm.t { type plug slave.pcm { type pulse } hint.description { @func zv_no_such_function } }\n"
       "pcm.u { type plug slave.pcm \"null\" hint.description { @func zv_no_such_function } }\n",
       {{"t", AT_SERVER}, {"u", ELSEWHERE}}},
      {"a computed definition", "pcm.t { @func refer name \"pcm.server\" }\n", {{"t", AT_SERVER}}},
      {"an alias", "pcm.t \"server\"\npcm.u \"null\"\n", {{"t", AT_SERVER}, {"u", ELSEWHERE}}},
      {"pipewire", "pcm.t { type plug slave.pcm { type pipewire } }\npcm.pw { type pipewire }\n",
       {{"t", AT_SERVER}, {"pw", AT_SERVER}}},
      {"jack reaches no sound server", "pcm.t { type jack playback_ports.0 \"system:playback_1\" }\n",
       {{"t", ELSEWHERE}}},
      {"a loop with an end at the server",
       "pcm.a { type plug slave.pcm \"b\" }\npcm.b { type multi slaves { x.pcm \"a\" x.channels 1 y.pcm "
       "\"server\" y.channels 1 } bindings.0 { slave x channel 0 } }\n",
       {{"a", AT_SERVER}, {"b", AT_SERVER}}},
      {"a loop without one", "pcm.a { type plug slave.pcm \"b\" }\npcm.b { type plug slave.pcm \"a\" }\n",
       {{"a", ELSEWHERE}, {"b", ELSEWHERE}}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    LoadedAlsaConfig config(ALSA_BASE + shape.config);
    const auto got = verdicts_of(judge_pcms(config.top()));
    for (const auto& [name, reach] : shape.expected) {
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_EQ(got.at(name), reach) << name;
    }
  }
}

// Each of ALSA's own types that opens a slave, in front of the server and
// of a device.
TEST(AlsaPcms, EveryTypeWithASlaveIsFollowed) {
  for (const char* type : {"plug", "route", "rate", "linear", "lfloat", "softvol", "dmix", "dsnoop", "dshare",
                           "empty", "copy", "file", "ladspa", "hooks", "iec958", "mulaw", "alaw", "adpcm",
                           "mmap_emul", "share", "meter"}) {
    SCOPED_TRACE(type);
    const std::string t(type);
    LoadedAlsaConfig config(ALSA_BASE + "pcm.t { type " + t + " slave.pcm \"server\" }\npcm.u { type " + t +
                            " slave { pcm \"null\" } }\npcm.v { type " + t + " slave.pcm { type " + t +
                            " slave.pcm { type pulse } } }\n");
    const auto got = verdicts_of(judge_pcms(config.top()));
    EXPECT_EQ(got.at("t"), AT_SERVER);
    EXPECT_EQ(got.at("u"), ELSEWHERE);
    EXPECT_EQ(got.at("v"), AT_SERVER);
  }
}

// A multi whose every slave is itself: a name is expanded once, however
// many ends name it (ALSA refuses to open it).
TEST(AlsaPcms, ALoopingMultiIsExpandedOnce) {
  LoadedAlsaConfig config(ALSA_BASE + multi_pcm("fan", "fan", 8) + multi_pcm("fan_to_server", "fan", 8) +
                          "pcm.fan_to_server.slaves.s9 { pcm \"server\" channels 1 }\n");
  const PcmJudgements j = judge_pcms(config.top());
  const auto got = verdicts_of(j);
  EXPECT_EQ(got.at("fan"), ELSEWHERE);
  EXPECT_EQ(got.at("fan_to_server"), AT_SERVER);
  // null, server, fan and fan_to_server.
  EXPECT_EQ(j.expansions, 4u);
}

// Names that grow with every end (each level computes the next) never end:
// the work stops at the budget, the PCM is not judged, and the PCMs after
// it are judged as usual.
TEST(AlsaPcms, AnEndlessChainOfNamesIsNotJudgedAndSpoilsNoOther) {
  const std::string grow =
      "pcm.grow { @args [ N ] @args.N { type string default \"\" } type plug slave.pcm "
      "{ @func concat strings [ \"grow:N=x\" $N ] } }\n";
  LoadedAlsaConfig config(ALSA_BASE + grow + "pcm.after { type plug slave.pcm \"server\" }\n" +
                          "pcm.other { type plug slave.pcm \"null\" }\n");
  const PcmBudget budget;
  const PcmJudgements j = judge_pcms(config.top(), budget);
  const auto got = verdicts_of(j);
  EXPECT_EQ(got.at("grow"), UNJUDGED);
  EXPECT_EQ(got.at("after"), AT_SERVER);
  EXPECT_EQ(got.at("other"), ELSEWHERE);
  EXPECT_LE(j.expansions, budget.expansions_per_pcm + 4);
  EXPECT_GE(j.expansions, budget.expansions_per_pcm);
}

// The budget's other bounds: the nodes of one definition, and the work for
// all PCMs together; a PCM judged before the bound is reached keeps its
// verdict, and one whose ends are all known needs no new work.
TEST(AlsaPcms, TheBudgetBoundsEveryKindOfWork) {
  {
    SCOPED_TRACE("nodes of one definition");
    LoadedAlsaConfig config(ALSA_BASE + multi_pcm("wide", "null", 40) + multi_pcm("narrow", "null", 4));
    PcmBudget budget;
    budget.nodes_per_definition = 16;
    const auto got = verdicts_of(judge_pcms(config.top(), budget));
    EXPECT_EQ(got.at("wide"), UNJUDGED);
    EXPECT_EQ(got.at("narrow"), ELSEWHERE);
    EXPECT_EQ(verdicts_of(judge_pcms(config.top())).at("wide"), ELSEWHERE);
  }
  {
    SCOPED_TRACE("expansions of all PCMs");
    LoadedAlsaConfig config(ALSA_BASE + "pcm.a { type plug slave.pcm \"server\" }\n" +
                            "pcm.b { type plug slave.pcm \"a\" }\npcm.c { type plug slave.pcm \"null\" }\n");
    PcmBudget budget;
    budget.expansions = 4;  // null, server, a, b
    const PcmJudgements j = judge_pcms(config.top(), budget);
    const auto got = verdicts_of(j);
    EXPECT_EQ(got.at("a"), AT_SERVER);
    EXPECT_EQ(got.at("b"), AT_SERVER);
    EXPECT_EQ(got.at("c"), UNJUDGED);
    EXPECT_EQ(j.expansions, 4u);
  }
  {
    SCOPED_TRACE("nodes of all PCMs");
    LoadedAlsaConfig config(ALSA_BASE + multi_pcm("wide", "null", 40) + "pcm.after { type plug slave.pcm \"null\" }\n");
    PcmBudget budget;
    budget.nodes = 30;
    const PcmJudgements j = judge_pcms(config.top(), budget);
    const auto got = verdicts_of(j);
    EXPECT_EQ(got.at("null"), ELSEWHERE);
    EXPECT_EQ(got.at("wide"), UNJUDGED);
    EXPECT_EQ(got.at("after"), UNJUDGED);
    EXPECT_LE(j.nodes, budget.nodes);
  }
}

}  // namespace
}  // namespace zorvik::platform
