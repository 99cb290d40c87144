// A real process under a Turkish session locale still finds and identifies
// the test server's virtual cable.
#include <gtest/gtest.h>

#include <string>

#include "support/pulse.h"
#include "support/temp_dir.h"
#include "zorvik/platform/process.h"

namespace zorvik::audio {
namespace {

TEST(LocaleProcess, TurkishSessionFindsAndIdentifiesTheCable) {
  ASSERT_TRUE(zorvik::testing::pulse_available());
  zorvik::testing::TempDir tmp;
  const auto out = tmp / "probe.txt";
  const std::string probe = std::string(ZORVIK_BINARY_DIR) + "/tests/audio_locale_probe";
  platform::SpawnOptions options;
  options.env = {{"LANG", "tr_TR.UTF-8"}, {"LC_ALL", "tr_TR.UTF-8"}, {"LANGUAGE", "tr_TR"}};
  auto pid = platform::spawn_process({"sh", "-c", "exec \"$0\" > \"$1\"", probe, out.string()}, options);
  ASSERT_TRUE(pid);
  ASSERT_EQ(platform::wait_process(*pid), 0);
  // The first three lines show that the process really runs Turkish (set-up
  // generates the locale): a default lower case makes "I" dotless there.
  EXPECT_EQ(zorvik::testing::read_file(out),
            "locale tr_TR.UTF-8\n"
            "icu tr_TR\n"
            "icu-default-lower ı\n"
            "cable vb:\n"
            "same 1\n"
            "output CABLE Input (VB-Audio Virtual Cable)\n"
            "input CABLE Output (VB-Audio Virtual Cable)\n");
}

}  // namespace
}  // namespace zorvik::audio
