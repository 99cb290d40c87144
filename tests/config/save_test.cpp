// Saving overrides into config.local.yaml and keys into .env.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <functional>
#include <system_error>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_files.h"
#include "zorvik/config/config.h"
#include "zorvik/config/env.h"
#include "zorvik/config/fields.h"
#include "zorvik/config/files.h"
#include "zorvik/config/yaml.h"

namespace zorvik::config {
namespace {

using nlohmann::json;
using testing::CleanEnv;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string HEADER =
    "# Panelden degistirilen ayarlar. config.yaml'in ustune biner; silersen varsayilana doner.\n";

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidValue& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SaveLocal, FirstSaveCreatesFolderAndFile) {
  TempDir dir;
  const auto target = dir / "data" / "deeper" / "config.local.yaml";
  save_local({{"audio", {{"headphones", "Phones"}}}}, target);
  EXPECT_EQ(read_text(target), HEADER + "audio:\n  headphones: Phones\n");
}

TEST(SaveLocal, MergesKeepsOtherKeysSortedAndOldKeys) {
  TempDir dir;
  const auto target = dir / "config.local.yaml";
  write_text(target, "# my own comment\naudio:\n  output_device: Cable\nlistener:\n  hear_device: Old\n");
  save_local({{"audio", {{"headphones", "Phones"}}}, {"ui", {{"favorites", {"tr", "en"}}}}}, target);
  EXPECT_EQ(read_text(target), HEADER +
                                   "audio:\n  headphones: Phones\n  output_device: Cable\n"
                                   "listener:\n  hear_device: Old\n"
                                   "ui:\n  favorites:\n  - tr\n  - en\n");
}

// Texts the reader gave that look like integers past 64 bits: every later
// save writes them back quoted.
TEST(SaveLocal, IntegerLookingTextsSurviveLaterSaves) {
  TempDir dir;
  const auto target = dir / "config.local.yaml";
  std::filesystem::copy_file(std::string(ZORVIK_SOURCE_DIR) + "/tests/fixtures/config/integer_texts.local.yaml",
                             target);
  const json before = read_yaml(target);
  ASSERT_EQ(before["gemini"]["voice_name"], "99999999999999999999");
  save_local({{"audio", {{"headphones", "Phones"}}}}, target);
  save_local({{"gemini", {{"model", "m"}}}}, target);
  const json after = read_yaml(target);
  EXPECT_EQ(after["gemini"]["voice_name"], "99999999999999999999");
  EXPECT_EQ(after["gemini"]["0x10000000000000000"], "kept");
  EXPECT_EQ(after["gemini"]["model"], "m");
  EXPECT_EQ(after["audio"]["headphones"], "Phones");
}

// Values that would read back as something else survive a save and a load.
TEST(SaveLocal, RoundTripsThroughLoading) {
  CleanEnv env;
  TempDir dir;
  const auto target = dir / "config.local.yaml";
  save_local({{"llm", {{"thinking", "off"}, {"effort", "1.5"}}},
              {"voice", {{"voice_name", ""}, {"voice_id", "012"}}},
              {"listener", {{"allow_interruption", "no"}, {"wake_words", {"on", "~", "zor vik", "hoşça kal"}}}},
              {"audio", {{"input_device", 2}, {"room_device", nullptr}, {"output_gain", 1.0}}},
              {"translator", {{"source_language", nullptr}}}},
             target);
  const Config cfg = load_config(dir / "none.yaml", target, dir / ".env");
  EXPECT_EQ(cfg.llm.thinking, "off");
  EXPECT_EQ(cfg.llm.effort, "1.5");
  EXPECT_EQ(cfg.voice.voice_name, "");
  EXPECT_EQ(cfg.voice.voice_id, "012");
  EXPECT_EQ(cfg.listener.allow_interruption, FlagOrText(std::string("no")));
  EXPECT_EQ(cfg.listener.wake_words, (std::vector<std::string>{"on", "~", "zor vik", "hoşça kal"}));
  EXPECT_EQ(cfg.audio.input_device, DeviceSpec(2));
  EXPECT_EQ(cfg.audio.output_gain, 1.0);
  EXPECT_FALSE(cfg.translator.source_language);
  EXPECT_NE(read_text(target).find("hoşça kal"), std::string::npos);
}

// "audio:" with nothing under it in the user's file means the section's
// built-in defaults, whatever config.yaml says: panel saves into it keep
// that meaning, however many come.
TEST(SaveLocal, AnEmptySectionStaysAResetThroughSavesIntoIt) {
  CleanEnv env;
  TempDir dir;
  const auto base = dir / "config.yaml";
  const auto local = dir / "config.local.yaml";
  write_text(base,
             "audio:\n  headphones: Studio Phones\n  room_device: Room Cable\n  room_volume: 0.1\n"
             "  monitor_volume: 0.9\n  mic_passthrough: false\nui:\n  theme: dark\n");
  write_text(local, "ui:\n  theme: light\naudio:\n");
  const json saves[] = {{{"audio", {{"room_volume", 0.5}}}},
                        {{"audio", {{"monitor_enabled", false}}}},
                        {{"audio", {{"room_volume", 0.4}}}, {"ui", {{"language", "tr"}}}}};
  for (const auto& updates : saves) save_local(updates, local);
  const Config cfg = load_config(base, local, dir / ".env");
  const Config defaults;
  const auto* audio = detail::find_section_ops("audio");
  ASSERT_NE(audio, nullptr);
  for (const auto& field : audio->fields) {
    const std::string name(field.info.name);
    if (name == "room_volume") {
      EXPECT_EQ(field.get(cfg), 0.4);
    } else if (name == "monitor_enabled") {
      EXPECT_EQ(field.get(cfg), false);
    } else {
      EXPECT_EQ(field.get(cfg), field.get(defaults)) << "audio." << name << " left its built-in default";
    }
  }
  // The sections that were no reset are laid over config.yaml as before.
  EXPECT_EQ(cfg.ui.theme, "light");
  EXPECT_EQ(cfg.ui.language, "tr");
}

// An old key of the same file that moves into a reset section at load
// keeps its value through a save into that section.
TEST(SaveLocal, AnOldKeyMovedIntoAResetSectionKeepsItsValue) {
  CleanEnv env;
  TempDir dir;
  const auto base = dir / "config.yaml";
  const auto local = dir / "config.local.yaml";
  write_text(base, "audio:\n  room_volume: 0.1\n  headphones: Studio Phones\n");
  write_text(local, "audio:\nlistener:\n  room_volume: 0.3\n");
  ASSERT_DOUBLE_EQ(load_config(base, local, dir / ".env").audio.room_volume, 0.3);
  save_local({{"audio", {{"monitor_volume", 0.2}}}}, local);
  const Config cfg = load_config(base, local, dir / ".env");
  EXPECT_DOUBLE_EQ(cfg.audio.room_volume, 0.3);
  EXPECT_DOUBLE_EQ(cfg.audio.monitor_volume, 0.2);
  EXPECT_EQ(cfg.audio.headphones, Config().audio.headphones);
}

TEST(SaveLocal, RefusalsWriteNothing) {
  TempDir dir;
  const auto target = dir / "config.local.yaml";
  write_text(target, "audio:\n  headphones: Keep\n");
  const std::string before = read_text(target);
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"audio", {{"headphones", "x"}}}, {"foo", {{"a", 1}}}}, "bilinmeyen bolum: foo"},
      {{{"audio", {{"foo", 1}, {"bar", 2}}}}, "'audio' bolumunde taninmayan anahtar: ['bar', 'foo']"},
      {{{"vrchat", {{"osc_port", "9000"}}}}, "vrchat.osc_port '9000': expected an integer"},
      {{{"audio", 5}}, "'audio' bolumu anahtar: deger sozlugu olmali"},
  };
  for (const auto& [updates, message] : cases) {
    EXPECT_EQ(error_of([&] { save_local(updates, target); }), message);
    EXPECT_EQ(read_text(target), before);
  }
  // Refused before anything is read: no folder appears either.
  EXPECT_THROW(save_local({{"foo", json::object()}}, dir / "new" / "config.local.yaml"), InvalidValue);
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(SaveLocal, BrokenFileIsLeftUntouched) {
  TempDir dir;
  const auto target = dir / "config.local.yaml";
  for (const std::string broken : {"- a list\n", "audio: [unclosed\n", ",", "- x\n,", "a: &x [*x]\n"}) {
    write_text(target, broken);
    EXPECT_THROW(save_local({{"audio", {{"headphones", "x"}}}}, target), InvalidValue);
    EXPECT_EQ(read_text(target), broken);
  }
}

// A write that fails half-way (here: the file size limit) leaves the old
// file whole and no temporary file behind.
TEST(SaveLocal, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const auto target = dir / "config.local.yaml";
  const std::string old = "audio:\n  headphones: Keep\n";
  write_text(target, old);
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  EXPECT_THROW(save_local({{"audio", {{"headphones", "a value long enough to pass the limit"}}}}, target),
               std::filesystem::filesystem_error);
  EXPECT_THROW(save_env("GEMINI_API_KEY", "a value long enough to pass the limit", dir / ".env"),
               std::filesystem::filesystem_error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(read_text(target), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
}

// A write that fails names the file, the step and the cause in the
// program's words, and keeps the path and the code for whoever acts on them.
TEST(SaveLocal, AFailedWriteNamesTheFileAndTheCause) {
  TempDir dir;
  write_text(dir / "plain", "a file where a folder should be");
  std::filesystem::create_directories(dir / "folder/inside");
  const std::string long_name(300, 'n');
  struct Case {
    std::filesystem::path target;
    std::string text;  // what() of the error
    std::errc code;
  };
  const std::vector<Case> cases = {
      {dir / "folder", (dir / "folder").string() + ": yerine konamadi (bir klasor)", std::errc::is_a_directory},
      {dir / long_name, dir.path().string() + ": gecici dosya olusturulamadi (ad cok uzun)",
       std::errc::filename_too_long},
      {dir / "plain/sub/x.yaml", (dir / "plain/sub").string() + ": klasor olusturulamadi (yolun bir parcasi klasor degil)",
       std::errc::not_a_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string().substr(0, 80));
    try {
      write_file_atomic(c.target, "audio:\n");
      ADD_FAILURE() << "written";
    } catch (const std::filesystem::filesystem_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.code(), std::make_error_code(c.code));
    }
  }
  // A write cut short by the file size limit, as a full disk cuts it.
  const auto target = dir / "config.local.yaml";
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  std::string text;
  try {
    save_local({{"audio", {{"headphones", "a value long enough to pass the limit"}}}}, target);
  } catch (const std::filesystem::filesystem_error& e) {
    text = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(text, target.string() + ": yazilamadi (dosya boyutu siniri asildi)");
}

TEST(SaveEnv, LinesTable) {
  struct Case {
    std::string before;  // "<none>": no file
    std::string name;
    std::string value;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"<none>", "GEMINI_API_KEY", "abc", "GEMINI_API_KEY=abc\n"},
      {"export GEMINI_API_KEY=old\nOTHER=1\n", "GEMINI_API_KEY", "new", "GEMINI_API_KEY=new\nOTHER=1\n"},
      {"# GEMINI_API_KEY=x\n", "GEMINI_API_KEY", "v", "# GEMINI_API_KEY=x\nGEMINI_API_KEY=v\n"},
      {"GEMINI_API_KEY\nB=2", "GEMINI_API_KEY", "v", "GEMINI_API_KEY=v\nB=2\n"},
      {"K=1\nK=2\n", "K", "3", "K=3\nK=2\n"},
      {"A=1\r\n\r\nB=2\r\n\r\n", "C", "", "A=1\n\nB=2\n\nC=\n"},
      {"  K  = spaced\n", "K", "v", "K=v\n"},
      {"k=lower\n", "K", "v", "k=lower\nK=v\n"},
      {"A=1\rB=2\u2028C=3", "B", "x", "A=1\nB=x\nC=3\n"},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    TempDir dir;
    const auto target = dir / "sub" / ".env";
    if (c.before != "<none>") write_text(target, c.before);
    save_env(c.name, c.value, target);
    EXPECT_EQ(read_text(target), c.after) << c.before;
    EXPECT_EQ(get_env(c.name), c.value);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The key file reads back the same after a save: every other line keeps
// the name and value it was read with, whatever line breaks it used.
TEST(SaveEnv, EveryOtherLineReadsAsBeforeTheSave) {
  const std::string files[] = {
      "A=1\fB=2\n",
      "A=x\u0085B=y\n",
      "A=1\u2028B=2\u2029C=3",
      "export A='q'\r\nB=\"two words\"\rC=3\x0b" "D=4\x1c" "E=5\n",
      "# note\nA=1\n\nGEMINI_API_KEY=old\x0c" "B=2\n",
  };
  for (const auto& before : files) {
    CleanEnv env;
    TempDir dir;
    const auto target = dir / ".env";
    write_text(target, before);
    auto expected = read_env_file(target);
    bool replaced = false;
    for (auto& [name, value] : expected) {
      if (name == "GEMINI_API_KEY" && !replaced) {
        value = "new";
        replaced = true;
      }
    }
    if (!replaced) expected.emplace_back("GEMINI_API_KEY", "new");
    save_env("GEMINI_API_KEY", "new", target);
    EXPECT_EQ(read_env_file(target), expected) << before;
  }
}

TEST(SaveEnv, RefusalsChangeNothing) {
  CleanEnv env;
  TempDir dir;
  const auto target = dir / ".env";
  write_text(target, "A=1\n");
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"MY-KEY", "v", "gecersiz degisken adi: 'MY-KEY'"},
      {"1ABC", "v", "gecersiz degisken adi: '1ABC'"},
      {"", "v", "gecersiz degisken adi: ''"},
      {"ZORVIK_TEST_VAR", "secret\nline", "anahtar tek satir olmali"},
      {"ZORVIK_TEST_VAR", "secret\rline", "anahtar tek satir olmali"},
      {"ZORVIK_TEST_VAR", "secret\x0bline", "anahtar tek satir olmali"},
      {"ZORVIK_TEST_VAR", "secret\x1eline", "anahtar tek satir olmali"},
      {"ZORVIK_TEST_VAR", "secret\u0085line", "anahtar tek satir olmali"},
      {"ZORVIK_TEST_VAR", "secret\u2029line", "anahtar tek satir olmali"},
      // An environment variable cannot hold a NUL, nor the file other text.
      {"ZORVIK_TEST_VAR", std::string("secret\0line", 11), "anahtar gecerli bir metin olmali (UTF-8, NUL karakteri olmadan)"},
      {"ZORVIK_TEST_VAR", "secret\xffline", "anahtar gecerli bir metin olmali (UTF-8, NUL karakteri olmadan)"},
  };
  for (const auto& [name, value, message] : cases) {
    const std::string got = error_of([&] { save_env(name, value, target); });
    EXPECT_EQ(got, message);
    EXPECT_EQ(got.find("secret"), std::string::npos) << "a key value never shows in an error";
    EXPECT_EQ(read_text(target), "A=1\n");
    EXPECT_FALSE(has_env("ZORVIK_TEST_VAR"));
  }
  // Letters beyond ASCII are letters.
  EXPECT_NO_THROW(save_env("ÇAĞRI_1", "x", target));
}

// What the file's line rule does not split on is the user's value: a tab
// and the other control characters are written and read back as they are.
TEST(SaveEnv, ControlCharactersThatBreakNoLineAreKept) {
  for (const std::string value : {"a\tb", "a\x1b[0mb", "a\x7f" "b", "a\x1f" "b", "a\u009f" "b", "a\u200b" "b"}) {
    CleanEnv env;
    TempDir dir;
    const auto target = dir / ".env";
    write_text(target, "A=1\n");
    ASSERT_NO_THROW(save_env("ZORVIK_TEST_VAR", value, target)) << value;
    EXPECT_EQ(read_env_file(target),
              (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"ZORVIK_TEST_VAR", value}}));
    EXPECT_EQ(get_env("ZORVIK_TEST_VAR"), value);
  }
}

// A key file that begins with a byte order mark: its first line is found
// by its name, and the mark stays where it was.
TEST(SaveEnv, AByteOrderMarkIsNoPartOfTheFirstName) {
  CleanEnv env;
  TempDir dir;
  const auto target = dir / ".env";
  write_text(target, "\xEF\xBB\xBFGEMINI_API_KEY=old\nB=2\n");
  save_env("GEMINI_API_KEY", "new", target);
  EXPECT_EQ(read_text(target), "\xEF\xBB\xBFGEMINI_API_KEY=new\nB=2\n");
  EXPECT_EQ(read_env_file(target), (std::vector<std::pair<std::string, std::string>>{{"GEMINI_API_KEY", "new"}, {"B", "2"}}));
}

TEST(SaveEnv, SavedKeyIsSeenByTheNextLoad) {
  CleanEnv env;
  TempDir dir;
  save_env("GEMINI_API_KEY", "fresh", dir / ".env");
  EXPECT_EQ(load_config(dir / "none.yaml", dir / "none2.yaml", dir / ".env").gemini_api_key, "fresh");
  reset_env_overlay();
  unset_env("GEMINI_API_KEY");
  unset_env("GOOGLE_API_KEY");
  EXPECT_EQ(load_config(dir / "none.yaml", dir / "none2.yaml", dir / ".env").gemini_api_key, "fresh");
}

// The temporary files that a save cut short by a kill leaves behind.

// A process id that no process has now: a child that has ended and been
// reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(StaleTemporaries, OnlyThoseOfWritersThatAreGoneAreRemoved) {
  TempDir dir;
  const std::string dead = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".config.local.yaml.tmp-" + dead + "-0", true},
      {".env.tmp-" + dead + "-17", true},
      {".config.local.yaml.tmp-" + self + "-3", false},    // this process may be writing it
      {".config.local.yaml.tmp-" + parent + "-3", false},  // a live writer
      {"config.local.yaml", false},
      {".config.local.yaml.tmp-" + dead, false},           // not the writer's pattern
      {".config.local.yaml.tmp-x" + dead + "-1", false},
      {"config.local.yaml.tmp-" + dead + "-1", false},     // no leading dot
  };
  for (const auto& c : cases) write_text(dir / c.name, "x");
  std::filesystem::create_directory(dir / (".logs.tmp-" + dead + "-1"));  // a folder stays
  EXPECT_EQ(remove_stale_temporaries(dir.path()), 2u);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / (".logs.tmp-" + dead + "-1")));
  EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0u);
}

}  // namespace
}  // namespace zorvik::config
