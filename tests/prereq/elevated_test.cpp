// Running as the administrator through a stand-in pkexec first on PATH,
// and the web view's installation through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "loader_probe.h"
#include "log_capture.h"
#include "support/temp_dir.h"
#include "zorvik/platform/elevated.h"
#include "zorvik/prereq/prereq.h"

namespace {

using zorvik::platform::run_elevated;
using zorvik::testing::TempDir;

// Puts the stand-in (or, with `present` false, no pkexec at all) on PATH and
// sets its mode for one test.
class FakePkexec {
 public:
  // With present false the first folder on PATH is the temporary one, which holds no pkexec. The
  // old PATH is saved before it is replaced, and the null check is needed because a std::string
  // cannot be built from a null pointer.
  FakePkexec(const std::string& mode, bool present = true) : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string dir = present ? std::string(ZORVIK_SOURCE_DIR) + "/tests/prereq" : tmp_.path().string();
    // Only folders without a pkexec of their own follow.
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_PKEXEC_MODE", mode.c_str(), 1);
    ::setenv("FAKE_PKEXEC_LOG", (tmp_ / "argv.txt").c_str(), 1);
  }
  ~FakePkexec() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_PKEXEC_MODE");
    ::unsetenv("FAKE_PKEXEC_LOG");
  }
  std::string argv() const { return tmp_.read("argv.txt"); }
  const TempDir& tmp() const { return tmp_; }

 private:
  TempDir tmp_;
  std::string old_path_;
};

// The shell takes the word after the script as $0, here the output file, and the rest as "$@". The
// expected text shows an empty word, spaces, quotes and "$HOME;ls" arriving unsplit and
// unexpanded, and 7 comes back as the command's own exit code.
TEST(PrereqElevated, AnAcceptedCommandRunsWithItsWordsIntact) {
  FakePkexec pkexec("run");
  const auto out = pkexec.tmp() / "out.txt";
  // The command itself notes the arguments it received.
  const auto code = run_elevated(
      {"/bin/sh", "-c", "for a in \"$@\"; do printf '<%s>' \"$a\"; done > \"$0\"; exit 7", out.string(), "", "a b",
       "'quoted' \"too\"", "$HOME;ls"});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(zorvik::testing::read_file(out), "<><a b><'quoted' \"too\"><$HOME;ls>");
}

TEST(PrereqElevated, DismissedUnauthorisedOrMissingPkexecGiveNoValue) {
  for (const char* mode : {"exit:126", "exit:127"}) {
    FakePkexec pkexec(mode);
    std::string error;
    EXPECT_FALSE(run_elevated({"/bin/true"}, std::nullopt, &error).has_value()) << mode;
    EXPECT_FALSE(error.empty());
  }
  {
    FakePkexec pkexec("exit:3");
    EXPECT_EQ(run_elevated({"/bin/true"}), 3);
  }
  FakePkexec none("run", /*present=*/false);
  std::string error;
  EXPECT_FALSE(run_elevated({"/bin/true"}, std::nullopt, &error).has_value());
  EXPECT_NE(error.find("pkexec"), std::string::npos);
}

// Both sides of the comparison use the same probe, so it holds whether or not the machine has the
// library.
TEST(PrereqElevated, WebviewInstallPassesExactlyTheAptGetCommand) {
  FakePkexec pkexec("record");
  zorvik::prereq::testing::LogCapture log;
  // The result is the library's presence, not the installer's exit code.
  const auto probe = zorvik::prereq::testing::murvane_probe();
  EXPECT_EQ(zorvik::prereq::install_webview2(zorvik::prereq::WEBVIEW_INSTALL_TIMEOUT_S, probe),
            zorvik::prereq::has_webview2(std::string(zorvik::prereq::WEBKIT_SONAME), probe));
  EXPECT_EQ(pkexec.argv(), "[/usr/bin/apt-get]\n[install]\n[-y]\n[libwebkit2gtk-4.1-0]\n");
  EXPECT_EQ(log.all().find("runtime installer failed"), std::string::npos) << log.all();
}

TEST(PrereqElevated, AnInstallerThatDoesNotEndIsGivenUpAtTheTimeOut) {
  FakePkexec pkexec("sleep");
  zorvik::prereq::testing::LogCapture log;
  zorvik::prereq::install_webview2(0.2, zorvik::prereq::testing::murvane_probe());
  EXPECT_NE(log.all().find("WARNING zorvik.prereq: runtime installer failed: timed out after 0.2 s"),
            std::string::npos)
      << log.all();
}

// Exit code 126 leaves run_elevated without a value; its error text must reach the log behind
// "runtime installer failed".
TEST(PrereqElevated, AFailedInstallerStartIsLogged) {
  FakePkexec pkexec("exit:126");
  zorvik::prereq::testing::LogCapture log;
  zorvik::prereq::install_webview2(zorvik::prereq::WEBVIEW_INSTALL_TIMEOUT_S, zorvik::prereq::testing::murvane_probe());
  EXPECT_NE(log.all().find("runtime installer failed: the administrator permission was not given"),
            std::string::npos)
      << log.all();
}

// Passes just where WebKitGTK 4.1 is installed, as the two true cases look for the real library.
TEST(PrereqWebview, TheProbeFindsTheLibraryByItsName) {
  zorvik::prereq::testing::LogCapture log;
  const auto probe = zorvik::prereq::testing::murvane_probe();
  EXPECT_FALSE(zorvik::prereq::has_webview2("libwebkit2gtk-0.0-does-not-exist.so.0", probe));
  EXPECT_TRUE(zorvik::prereq::has_webview2(std::string(zorvik::prereq::WEBKIT_SONAME), probe));
  // The version the library reports goes to the debug log.
  EXPECT_NE(log.all().find("DEBUG zorvik.prereq: WebKitGTK 2."), std::string::npos) << log.all();
  EXPECT_TRUE(zorvik::prereq::has_webview2("libwebkit2gtk-4.1.so.0", probe));
}

}  // namespace
