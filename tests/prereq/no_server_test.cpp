// The commands with no sound server to reach, through the program itself:
// none ends silently, none reports success for what it could not do, and
// none blames a cable for what the missing server caused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "murvane_session.h"
#include "support/temp_dir.h"

namespace {

using zorvik::prereq::testing::Outcome;
using zorvik::prereq::testing::Session;
using zorvik::testing::TempDir;

TEST(NoSoundServer, EveryCommandNamesTheServerAndSendsNobodyToMakeACable) {
  struct Case {
    std::vector<std::string> args;
    int code;          // -1: the engine, ended by the test (its exit is not the point)
    std::string says;  // in its standard output
    bool first;        // on its first line
    std::string interrupt_at = {};  // the engine runs until stopped
  };
  const std::string SERVER = "PulseAudio sunucusuna ulasilamadi";
  const std::string ROUTE = "mikrofonun -> VRChat: acilamadi: ";
  const Case cases[] = {
      {{"prereq", "check"}, 2, "The virtual audio cable: could not be looked for: no PulseAudio server answers (", false},
      {{"prereq", "cable"}, 1, "Could not create the virtual cable: no sound server: ", false},
      {{"devices"}, 1, SERVER + ", listede onun aygitlari yok: ", false},
      {{"loopbacks"}, 1, SERVER + ": PulseAudio server unavailable: ", false},
      {{"wiretest", "--seconds", "3"}, 1, "Kablo olculemedi: " + SERVER + ": ", true},
      {{"check"}, 1, "HATA  Ses sunucusu  " + SERVER + ": ", false},
      {{"selftest"}, 1, SERVER + ": ", true},
      {{"run", "--no-overlay"}, -1, ROUTE + SERVER, true, ROUTE},
      {{"listen", "--no-overlay"}, -1, ROUTE + SERVER, true, ROUTE},
  };
  TempDir gone;
  Session s("unix:" + (gone / "native").string());
  for (const auto& c : cases) {
    const Outcome r = s.program(c.args, c.interrupt_at);
    const std::string name = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    if (c.code >= 0) {
      EXPECT_EQ(r.code, c.code) << name << "\n" << r.err;
    }
    EXPECT_NE(r.out.find(c.says), std::string::npos) << name << "\n" << r.out;
    if (c.first) {
      const std::size_t start = std::min(r.out.find_first_not_of('\n'), r.out.size());
      const std::string first_line = r.out.substr(start, r.out.find('\n', start) - start);
      EXPECT_NE(first_line.find(SERVER), std::string::npos) << name << "\n" << r.out;
    }
    // A cable cannot be made without the server either.
    EXPECT_EQ(r.out.find("prereq cable"), std::string::npos) << name << "\n" << r.out;
    EXPECT_EQ(r.out.find("Sanal ses kablosu bulunamadi"), std::string::npos) << name << "\n" << r.out;
    EXPECT_EQ(r.out.find("kablosu yok"), std::string::npos) << name << "\n" << r.out;
  }
}

// The check names the server that does not answer, once, and blames no
// device it could not ask for.
TEST(NoSoundServer, TheCheckNamesTheServerNotTheDevices) {
  TempDir gone;
  Session s("unix:" + (gone / "native").string());
  const Outcome r = s.program({"check"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("\n  HATA  Ses sunucusu  PulseAudio sunucusuna ulasilamadi: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; ses aygitlari denetlenemedi\n"), std::string::npos) << r.out;
  for (const char* blamed : {"Mikrofon", "Ses cikisi", "Kulaklik", "Oda hatti", "Ses yolu", "aygiti yok"}) {
    EXPECT_EQ(r.out.find(blamed), std::string::npos) << blamed << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("Eksikler var"), std::string::npos) << r.out;
}

// A usage error of the wire test comes first and alone, on standard error.
TEST(NoSoundServer, TheWireTestRefusesItsLengthBeforeTheCableHelp) {
  TempDir gone;
  Session s("unix:" + (gone / "native").string());
  const Outcome r = s.program({"wiretest", "--seconds", "1"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.stderr_text, "--seconds 2 ile 600 arasinda olmali (verilen: 1).\n");
}

}  // namespace
