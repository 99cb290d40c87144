#include "zorvik/cli/args.h"

#include <gtest/gtest.h>

#include "zorvik/cli/cli.h"

namespace zorvik::cli {
namespace {

using V = std::vector<std::string>;

// The exit status of a parse that ends early, or -1 when it returns.
int status_of(const V& argv) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  int status = -1;
  try {
    parse_args(argv);
  } catch (const ExitRequest& e) {
    status = e.status.value_or(-2);
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  return status;
}

TEST(Args, EarlyEnds) {
  struct Case {
    V argv;
    int status;
  };
  const Case cases[] = {
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"--he"}, 0},
      {{"run", "--help"}, 0},
      {{"listen", "-h"}, 0},
      {{"run", "-v"}, 2},                       // global option after the command
      {{"run", "--config", "x.yaml"}, 2},       // likewise
      {{"bogus"}, 2},                           // no such command
      {{"run", "--speak", "loud"}, 2},          // outside the choices
      {{"run", "--speak"}, 2},                  // missing value
      {{"run", "extra"}, 2},                    // surplus value
      {{"run", "--no-overlay=1"}, 2},           // a flag takes no value
      {{"selftest", "--seconds", "abc"}, 2},    // no number
      {{"_wire", "play"}, 2},                   // role outside the choices
      {{"_wire"}, 2},                           // role missing
      {{"voices", "--add", "only-one"}, 2},     // --add takes two
      {{"listen", "shout"}, 2},
      {{"listen", "--gate", "both"}, 2},
      {{"--config"}, 2},
      {{"run", "--no-such"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(status_of(c.argv), c.status);
  }
}

TEST(Args, UsageErrorGoesToStderrWithTheUsageLine) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(parse_args({"run", "--speak", "loud"}), ExitRequest);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("usage: murvane run", 0), 0u) << err;
  EXPECT_NE(err.find("murvane run: error: argument --speak: invalid choice: 'loud'"), std::string::npos) << err;
}

// Each help that offers something this build refuses says so, in the line
// that offers it: the listen modes the consumer profile refuses, the voice
// mode and the voice library whose components are not built in, the panel
// that only the engine opens.
TEST(Args, EachHelpNamesWhatThisBuildLacks) {
  struct Case {
    V argv;
    std::vector<std::string> lines;  // whole lines of the help
  };
  const std::string listen_note =
      "bu surumde yalniz understand acilir, assistant ve autonomous yalniz gelistirici surumunde (whisper modeli "
      "gerekebilir)";
  const std::string overlay_note =
      "oyun ustu panel; motor (murvane run) acar ve kontrol anahtarini ona verir, bu komutla tek basina acilmaz";
  const std::string voices_note =
      "ElevenLabs sesleri: listele, kutuphanede ara, ekle, sec, klonla (ses degistirme); bu surumde yok: ses "
      "kutuphanesi bu programa dahil degil";
  const std::vector<Case> cases = {
      {{"--help"},
       {"    listen        VRChat'ten geleni dinle (uc davranis); " + listen_note, "    overlay       " + overlay_note,
        "    voices        " + voices_note}},
      {{"run", "--help"},
       {"                        konusma yuvasi: translate | voice (sesini degistir, ceviri yok) | off (varsayilan: "
        "off, gelistirici surumunde translate); bu surumde voice yok: ses degistirici bu programa dahil degil",
        "                        dinleme yuvasi da acilsin (varsayilan: off); " + listen_note}},
      {{"listen", "--help"}, {"VRChat'ten geleni dinle (uc davranis); " + listen_note}},
      {{"overlay", "--help"}, {overlay_note}},
      {{"voices", "--help"}, {voices_note}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(parse_args(c.argv), ExitRequest);
    const std::string help = ::testing::internal::GetCapturedStdout();
    for (const std::string& line : c.lines) EXPECT_NE(help.find("\n" + line + "\n"), std::string::npos) << help;
    // A player reads the helps: no module, profile or component names of
    // the program's own.
    for (const char* internal : {"zorvik.", "consumer", "developer", "profil", "bileseni"}) {
      EXPECT_EQ(help.find(internal), std::string::npos) << internal << "\n" << help;
    }
  }
}

TEST(Args, HelpCarriesTheTaglineAndTheCommands) {
  std::string h = help_text();
  EXPECT_NE(h.find("Murvane: Real-time voice translator for VR & games."), std::string::npos);
  EXPECT_NE(h.find("cevirmen modunu baslat (varsayilan); paneli de acar"), std::string::npos);
  EXPECT_NE(h.find("config.yaml yolu"), std::string::npos);
  EXPECT_NE(h.find("ayrintili log"), std::string::npos);
  // The hidden worker has no line of its own.
  EXPECT_EQ(h.find("\n    _wire"), std::string::npos);
  // The installer's command is no part of this grammar but is listed.
  EXPECT_NE(h.find("\n    prereq        on kosullar: check | webview2 | cable | decline-cable (murvane prereq --help)\n"),
            std::string::npos)
      << h;
}

// The braces of the usage line, in the help and before every usage error,
// offer what a user can type: the installer's command too, the wire test's
// worker never (it still parses, for the wire test that starts it).
TEST(Args, TheUsageLineListsTheUsersCommands) {
  const std::string braces = "{run,listen,overlay,devices,loopbacks,wiretest,voices,setup,check,selftest,prereq}";
  const std::string help = help_text();
  EXPECT_EQ(help.rfind("usage: murvane [-h] [--config CONFIG] [-v] " + braces + " ...\n", 0), 0u) << help;
  EXPECT_NE(help.find("\npositional arguments:\n  " + braces + "\n"), std::string::npos) << help;
  for (const V& argv : {V{"bogus"}, V{"--no-such"}, V{"--config"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(parse_args(argv), ExitRequest);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("usage: murvane [-h] [--config CONFIG] [-v] " + braces + " ...\n", 0), 0u) << err;
    EXPECT_EQ(err.find("_wire"), std::string::npos) << err;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(parse_args({"bogus"}), ExitRequest);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("murvane: error: argument command: invalid choice: 'bogus' (choose from 'run', 'listen', "
                     "'overlay', 'devices', 'loopbacks', 'wiretest', 'voices', 'setup', 'check', 'selftest', "
                     "'prereq')"),
            std::string::npos)
      << err;
  EXPECT_EQ(parse_args({"_wire", "send", "x"}).command, "_wire");
}

TEST(Args, Values) {
  Args a = parse_args({});
  EXPECT_FALSE(a.command);
  EXPECT_FALSE(a.config);
  EXPECT_FALSE(a.verbose);
  EXPECT_FALSE(a.speak);
  EXPECT_EQ(a.listen, "off");

  a = parse_args({"-v", "--config", "c.yaml", "run", "--sp", "voice", "--li=assistant", "--no"});
  EXPECT_TRUE(a.verbose);
  EXPECT_EQ(a.config, "c.yaml");
  EXPECT_EQ(a.command, "run");
  EXPECT_EQ(a.speak, "voice");
  EXPECT_EQ(a.listen, "assistant");
  EXPECT_TRUE(a.no_overlay);

  a = parse_args({"--verb", "--config=x y.yaml", "listen"});
  EXPECT_TRUE(a.verbose);
  EXPECT_EQ(a.config, "x y.yaml");
  EXPECT_FALSE(a.behavior);
  EXPECT_FALSE(a.no_overlay);

  a = parse_args({"listen", "assistant", "--gate", "gemini"});
  EXPECT_EQ(a.behavior, "assistant");
  EXPECT_EQ(a.gate, "gemini");

  a = parse_args({"_wire", "record", "24"});
  EXPECT_EQ(a.role, "record");
  EXPECT_EQ(a.rest, V{"24"});

  a = parse_args({"voices", "--clone", "a.wav", "b.wav", "--add", "o1", "v1", "--name", "Me"});
  EXPECT_EQ(a.clone, (V{"a.wav", "b.wav"}));
  ASSERT_TRUE(a.add);
  EXPECT_EQ(a.add->first, "o1");
  EXPECT_EQ(a.add->second, "v1");
  EXPECT_EQ(a.name, "Me");

  EXPECT_DOUBLE_EQ(parse_args({"selftest"}).seconds, 6.0);
  EXPECT_DOUBLE_EQ(parse_args({"wiretest"}).seconds, 20.0);
  EXPECT_DOUBLE_EQ(parse_args({"wiretest", "--sec", "2.5"}).seconds, 2.5);
}

}  // namespace
}  // namespace zorvik::cli
