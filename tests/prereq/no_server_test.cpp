// The tool commands with no sound server to reach, through the program
// itself: none ends silently and none reports success for what it could
// not do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvane_session.h"
#include "support/temp_dir.h"

namespace {

using zorvik::prereq::testing::Outcome;
using zorvik::prereq::testing::Session;
using zorvik::testing::TempDir;

TEST(NoSoundServer, EveryToolCommandSaysWhyItCouldNotAndFails) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;  // in its standard output
  };
  const Case cases[] = {
      {{"prereq", "check"}, 2, "The virtual audio cable: could not be looked for: no PulseAudio server answers ("},
      {{"prereq", "cable"}, 1, "Could not create the virtual cable: no sound server: "},
      {{"devices"}, 1, "PulseAudio sunucusuna ulasilamadi, listede onun aygitlari yok: "},
      {{"loopbacks"}, 1, "Connection refused"},
      {{"wiretest", "--seconds", "3"}, 1, "Kablo olculemedi: PulseAudio sunucusuna ulasilamadi: "},
  };
  TempDir gone;
  Session s("unix:" + (gone / "native").string());
  for (const auto& c : cases) {
    const Outcome r = s.program(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.front() << "\n" << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args.front() << "\n" << r.out;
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
