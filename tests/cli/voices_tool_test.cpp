// The voice-library command with an in-process library that records every
// call: which option wins, what is sent, what is printed and what lands in
// the override file of a temporary data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "zorvik/app/paths.h"
#include "zorvik/cli/cli.h"
#include "zorvik/cli/tools.h"
#include "zorvik/config/yaml.h"
#include "zorvik/app/registry.h"

namespace zorvik::cli {
namespace {

namespace t = zorvik::testing;

// The data folder is fixed on first use: point it at a temporary folder
// before any test runs.
const t::TempDir& data_folder() {
  static t::TempDir dir;
  return dir;
}
// Runs during static initialisation, before main and so before a test body can ask for
// app::data_dir(). The function-local static in data_folder() creates the folder on this first
// call and keeps it until the process ends.
const bool data_folder_set = [] {
  ::setenv(app::DATA_DIR_ENV, data_folder().path().c_str(), 1);
  return true;
}();

// Evaluated on each call rather than held in a constant, so data_dir() is not asked for during
// static initialisation, where it could come before the variable is set.
std::filesystem::path local_file() { return app::data_dir() / "config.local.yaml"; }

// The canned answers of one fake library. Each library gets its own copy when it is made, so a
// test has to change the fixture's script before the run it is meant for.
struct Script {
  control::Plan plan;
  std::vector<VoiceInfo> mine;
  std::vector<VoiceInfo> found;
  std::string added_id = "added-1";
  std::string cloned_id = "clone-1";
  std::optional<std::string> fail_on;  // the call that throws VoiceLibraryError("boom")
};

// Writes its calls into the fixture's vector by reference, because the command owns the library
// through a unique_ptr and the record has to be readable after the run.
class FakeLibrary final : public VoiceLibrary {
 public:
  FakeLibrary(Script script, std::vector<std::string>& calls) : script_(std::move(script)), calls_(calls) {}
  loop::Task<void> enter() override {
    step("enter");
    co_return;
  }
  // Bypasses step(), so fail_on cannot make it throw; the record tells a normal end from one that
  // was handed an exception.
  loop::Task<void> leave(std::exception_ptr failure) override {
    calls_.push_back(failure ? "leave(failure)" : "leave");
    co_return;
  }
  loop::Task<control::Plan> plan() override {
    step("plan");
    co_return script_.plan;
  }
  loop::Task<std::vector<VoiceInfo>> list() override {
    step("list");
    co_return script_.mine;
  }
  loop::Task<std::vector<VoiceInfo>> search(std::string query) override {
    step("search " + query);
    co_return script_.found;
  }
  loop::Task<std::string> add(std::string owner, std::string voice, std::string name) override {
    step("add " + owner + " " + voice + " " + name);
    co_return script_.added_id;
  }
  loop::Task<std::string> clone(std::string name, std::vector<std::filesystem::path> paths) override {
    std::string call = "clone " + name;
    for (const auto& p : paths) call += " " + p.string();
    step(call);
    co_return script_.cloned_id;
  }

 private:
  // Records first and throws second, so a failing call still shows up in the expected list. Only
  // the first word is compared: "add O V V" fails when fail_on is "add", and "list", having no
  // space, is compared whole. An unset fail_on equals no word. The brackets in the message have to
  // reach the output unchanged.
  void step(const std::string& call) {
    calls_.push_back(call);
    const std::string word = call.substr(0, call.find(' '));
    if (script_.fail_on == word) throw VoiceLibraryError("boom [x]");
  }
  Script script_;
  std::vector<std::string>& calls_;
};

class VoicesTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data_folder_set);
    // The data folder is shared by all tests of the process while the fixture is new for each, so
    // a choice saved by an earlier test would otherwise still be there. Removing a file that does
    // not exist is no error.
    std::filesystem::remove(local_file());
    // The script is copied when the command asks for a library, not here, so changes made between
    // two runs of one test take effect. The key is recorded too, which lets a test check what came
    // from the configuration.
    hooks_.voice_library = [this](const std::string& key) {
      calls_.push_back("new " + key);
      return std::make_unique<FakeLibrary>(script_, calls_);
    };
  }

  // A wrong exit code is reported without ending the test, so the caller still gets the text to
  // compare.
  std::string run(const Args& args, int expected_code) {
    ::testing::internal::CaptureStdout();
    const int code = cmd_voices(cfg_, args, hooks_);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, expected_code) << out;
    return out;
  }

  // The voice section of the override file; null when nothing was saved.
  nlohmann::json saved() const {
    if (!std::filesystem::exists(local_file())) return nullptr;
    // A file that exists without a voice section makes at() throw, so it cannot pass for nothing
    // saved.
    return config::read_yaml(local_file()).at("voice");
  }

  Script script_;
  std::vector<std::string> calls_;
  config::Config cfg_;
  ToolHooks hooks_ = ToolHooks::program();
  t::TempDir files_;
};

nlohmann::json choice(const std::string& id, const std::string& name) {
  return {{"voice_id", id}, {"voice_name", name}};
}

TEST_F(VoicesTool, TheFirstGivenOptionDecides) {
  const std::string sample = files_.write("a.wav", "x").string();
  struct Case {
    std::string name;
    Args args;
    std::vector<std::string> calls;
    nlohmann::json saved;
  };
  Args all;
  all.clone = std::vector<std::string>{sample};
  all.add = std::make_pair(std::string("O"), std::string("V"));
  all.use = "U";
  all.search = "anime";
  all.name = "N";
  // Each further set drops the option that won before it and keeps the weaker ones, so every case
  // shows one option beating all that are left.
  Args add_use = all;
  add_use.clone.reset();
  Args use_search = add_use;
  use_search.add.reset();
  Args search_only = use_search;
  search_only.use.reset();
  Args empty_texts;
  empty_texts.use = "";
  empty_texts.search = "";
  const std::vector<Case> cases = {
      {"clone over everything", all, {"new ", "enter", "clone N " + sample, "leave"}, choice("clone-1", "N")},
      {"add over use and search", add_use, {"new ", "enter", "add O V N", "leave"}, choice("added-1", "N")},
      {"use over search", use_search, {"new ", "enter", "list", "leave"}, choice("U", "N")},
      {"search over the list", search_only, {"new ", "enter", "plan", "search anime", "leave"}, nullptr},
      {"empty texts count as not given", empty_texts, {"new ", "enter", "plan", "list", "leave"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // SetUp runs once for the whole test, not per case; without this the choice saved by the use
    // case would still be found by the search case, which expects none.
    std::filesystem::remove(local_file());
    run(c.args, 0);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(saved(), c.saved);
  }
}

// A refusal is a normal return with code 1: the library is entered and left without a failure, and
// no clone call is made. The first set lacks a name and also names a missing file, which shows
// that the name is checked first. The second lists only the missing files, not the one that
// exists.
TEST_F(VoicesTool, CloneRefusalsSendAndSaveNothing) {
  const std::string here = files_.write("here.wav", "x").string();
  const std::string gone = (files_ / "gone.wav").string();
  Args no_name;
  no_name.clone = std::vector<std::string>{gone};
  no_name.name = "";
  EXPECT_EQ(run(no_name, 1), "--clone icin --name gerekli\n");
  Args missing;
  missing.clone = std::vector<std::string>{here, gone, gone + "2"};
  missing.name = "N";
  EXPECT_EQ(run(missing, 1), "kayit bulunamadi: " + gone + ", " + gone + "2\n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"new ", "enter", "leave", "new ", "enter", "leave"}));
  EXPECT_EQ(saved(), nullptr);
}

// Without --name, add sends and saves the voice's id as its name, but the saved id is the one the
// library returns. For use, --name wins, then the name found in the account's list, then the id
// itself; an unknown id brings a warning and is still saved with code 0.
TEST_F(VoicesTool, AddAndUseChooseTheSavedNameAndId) {
  cfg_.elevenlabs_api_key = "el-key";
  Args add;
  add.add = std::make_pair(std::string("O"), std::string("V"));
  script_.added_id = "returned-id";
  EXPECT_EQ(run(add, 0), "eklendi ve secildi: V  returned-id\n");
  EXPECT_EQ(calls_.front(), "new el-key");
  EXPECT_EQ(calls_[2], "add O V V");
  EXPECT_EQ(saved(), choice("returned-id", "V"));

  script_.mine = {VoiceInfo{"X", "Xavier", "", "", "", "", "", true}, VoiceInfo{"Y", "Yara", "", "", "", "", "", true}};
  Args use;
  use.use = "Y";
  EXPECT_EQ(run(use, 0), "secildi: Yara  Y\n");
  EXPECT_EQ(saved(), choice("Y", "Yara"));
  use.name = "Mine";
  EXPECT_EQ(run(use, 0), "secildi: Mine  Y\n");
  EXPECT_EQ(saved(), choice("Y", "Mine"));
  Args unknown;
  unknown.use = "Z";
  EXPECT_EQ(run(unknown, 0), "bu kimlik hesabindaki seslerde yok; yine de yaziliyor\nsecildi: Z  Z\n");
  EXPECT_EQ(saved(), choice("Z", "Z"));
}

// The minutes are rounded, 7.6 to 8, and the last VoiceInfo field decides whether a row is marked
// as needing a paid plan: true for Ada, false for Bare.
TEST_F(VoicesTool, PlanAndTablesOfTheAccountAndTheLibrary) {
  script_.plan.tier = "";
  script_.plan.chars_used = 120;
  script_.plan.chars_limit = 10000;
  script_.plan.minutes_left = 7.6;
  script_.plan.library_ok = false;
  script_.mine = {VoiceInfo{"v1", "Ada", "female", "young", "tr", "cloned", "", true},
                  VoiceInfo{"v2", "Bare", "", "", "", "", "", false}};
  script_.found = {VoiceInfo{"l1", "Lib", "male", "", "en", "", "owner9", true}};
  cfg_.voice.voice_id = "v1";
  cfg_.voice.voice_name = "";
  const std::string plan =
      "\nplan ? - 120/10000 karakter (~8 dk donusum kaldi)\n"
      "  ucretsiz plan: yalnizca hazir (premade) sesler API'den calisir; kutuphane sesleri ve klon Starter ister.\n";
  EXPECT_EQ(run(Args{}, 0), plan +
                                "\nhesabindaki sesler\n"
                                "  Ada  female | young | tr | cloned\n      v1\n"
                                "  Bare    (ucretli plan)\n      v2\n"
                                "\nsecili: v1   secmek icin: murvane voices --use VOICE_ID   |   aramak icin: murvane "
                                "voices --search anime\n");
  Args search;
  search.search = "anime";
  script_.plan.tier = "starter";
  script_.plan.library_ok = true;
  EXPECT_EQ(run(search, 0), "\nplan starter - 120/10000 karakter (~8 dk donusum kaldi)\n"
                            "\nkutuphane: anime\n"
                            "  Lib  male | en\n      owner9 l1\n"
                            "\neklemek icin: murvane voices --add OWNER_ID VOICE_ID --name \"Ad\"\n");
  // Neither a voice in the account nor a chosen one: the list and the selection each print a
  // placeholder.
  script_.mine.clear();
  cfg_.voice.voice_id = std::nullopt;
  const std::string out = run(Args{}, 0);
  EXPECT_NE(out.find("\nhesabindaki sesler\n  (bos)\n\nsecili: yok   "), std::string::npos) << out;
  EXPECT_EQ(saved(), nullptr);
}

// The plan and the heading are printed before the list is fetched, so they stay in the output
// ahead of the error. The library is left with the exception, and the command turns it into a
// message and code 1.
TEST_F(VoicesTool, AnErrorMidListComesAfterTheHeadings) {
  script_.fail_on = "list";
  script_.plan.tier = "free";
  script_.plan.library_ok = true;
  EXPECT_EQ(run(Args{}, 1), "\nplan free - 0/0 karakter (~0 dk donusum kaldi)\n\nhesabindaki sesler\nboom [x]\n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"new ", "enter", "plan", "list", "leave(failure)"}));
  // A failed add saves nothing.
  calls_.clear();
  script_.fail_on = "add";
  Args add;
  add.add = std::make_pair(std::string("O"), std::string("V"));
  EXPECT_EQ(run(add, 1), "boom [x]\n");
  EXPECT_EQ(saved(), nullptr);
  // So does a failure to enter.
  script_.fail_on = "enter";
  EXPECT_EQ(run(add, 1), "boom [x]\n");
}

TEST_F(VoicesTool, WithoutTheLibraryModuleTheCommandFails) {
  // Untouched hooks instead of the fixture's, whose voice_library was replaced in SetUp. Unlike a
  // VoiceLibraryError, this exception leaves cmd_voices.
  const ToolHooks program = ToolHooks::program();
  EXPECT_THROW(cmd_voices(cfg_, Args{}, program), app::ModuleUnavailable);
  EXPECT_EQ(saved(), nullptr);
}

// Through the command line, as `murvane voices` runs it: one red line with
// the error, which then ends the process with 1 at the entry.
TEST_F(VoicesTool, TheCommandLineReportsTheMissingModule) {
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(cli::main({"voices", "--use", "abc"}), app::ModuleUnavailable);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("not part of this build: zorvik.voice.elevenlabs\n"), std::string::npos) << out;
  EXPECT_EQ(saved(), nullptr);
}

}  // namespace
}  // namespace zorvik::cli
