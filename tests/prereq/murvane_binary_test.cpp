// The program file itself: the web view is loaded at run time only, so a
// machine without it still starts `murvane` and is offered the install.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(MurvaneBinary, TheWebViewIsNotAmongTheLibrariesTheProgramNeedsToStart) {
  const std::string exe = std::string(ZORVIK_BINARY_DIR) + "/bin/murvane";
  const std::string cmd = "readelf -d '" + exe + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(::pclose(p), 0) << out;
  ASSERT_NE(out.find("(NEEDED)"), std::string::npos) << out;
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libwebkitgtk"}) {
    EXPECT_EQ(out.find(library), std::string::npos) << library << " is linked:\n" << out;
  }
}

}  // namespace
