// The whisper.cpp module, for real: which file it looks for, and how it
// refuses a missing model and a file that is no model. (No ggml model is
// available here, so recognition itself is exercised through fakes in the
// listen mode's tests.)
#include "zorvik/stt/whisper.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/temp_dir.h"
#include "zorvik/app/registry.h"

namespace zorvik::stt {
namespace {

TEST(WhisperModelPath, MapsTheSettingToAFileName) {
  struct Case {
    std::string model;
    std::string file;
  } cases[] = {
      {"base", "ggml-base.bin"},
      {"Base.EN", "ggml-base.en.bin"},
      {"Owner/Name", "ggml-owner--name.bin"},
      {"a/b/c", "ggml-a--b--c.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisper_model_path("/m", c.model), std::filesystem::path("/m") / c.file) << c.model;
  }
}

SttOptions options(const std::string& model) {
  SttOptions o;
  o.model = model;
  o.device = "cpu";
  o.compute_type = "int8";
  return o;
}

TEST(WhisperModule, ImportRefusesAMissingModelNamingTheFile) {
  testing::TempDir dir;
  const SttModule m = whisper_module(dir.path());
  try {
    m.import(options("Tiny"));
    FAIL() << "import accepted a missing model";
  } catch (const app::ModuleUnavailable& e) {
    EXPECT_EQ(e.module(), WHISPER_MODULE);
    EXPECT_NE(std::string(e.what()).find((dir.path() / "ggml-tiny.bin").string()), std::string::npos) << e.what();
  }
}

TEST(WhisperModule, BuildRefusesAFileThatIsNoModelWithWhisperReason) {
  testing::TempDir dir;
  std::mt19937 rng(7);
  std::string junk(64 * 1024, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  dir.write("ggml-base.bin", junk);
  const SttModule m = whisper_module(dir.path());
  ASSERT_NO_THROW(m.import(options("base")));
  try {
    (void)m.build(options("base"));
    FAIL() << "whisper.cpp loaded random bytes";
  } catch (const app::ModuleUnavailable& e) {
    const std::string what = e.what();
    EXPECT_EQ(e.module(), WHISPER_MODULE);
    EXPECT_NE(what.find("ggml-base.bin"), std::string::npos) << what;
    // whisper.cpp's own reason travels with the error.
    EXPECT_NE(what.find("("), std::string::npos) << what;
  }
}

TEST(WhisperModule, BuildRefusesAnEmptyFile) {
  testing::TempDir dir;
  dir.write("ggml-base.bin", "");
  const SttModule m = whisper_module(dir.path());
  EXPECT_THROW((void)m.build(options("base")), app::ModuleUnavailable);
}

}  // namespace
}  // namespace zorvik::stt
