// A setting that cannot be written: every connected page and the log hear
// of it once per stretch of failed writes, over real sockets and the real
// settings file.
//
// The tests run as root, for whom a folder's permission bits stop no write.
// The settings folder is made unusable instead by putting a plain file in
// its place: creating the temporary file beside the settings file then fails
// with ENOTDIR for every user, root included.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "controller/rig.h"
#include "server_rig.h"
#include "support/controller_peer.h"
#include "support/temp_dir.h"
#include "zorvik/app/paths.h"
#include "zorvik/config/errors.h"
#include "zorvik/config/local_writer.h"
#include "zorvik/config/yaml.h"

namespace zorvik::control::testing {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Two pages on a server in front of a controller that writes its settings
// into a folder of its own through the real writer.
struct SettingsPages {
  SettingsPages() {
    ::setenv(app::DATA_DIR_ENV, (tmp / "data").c_str(), 1);
    fs::create_directories(tmp / "data");
    ctl = std::make_unique<Controller>(rig.cfg, rig.parts());
    server = std::make_unique<ControlServer>(*ctl, "127.0.0.1", 0);
    run(server->start());
    for (Page* page : {&a, &b}) {
      run(page->open(server->bound_port(), server->token()));
      run(page->next_of("state"));
    }
  }
  ~SettingsPages() {
    a.drop();
    b.drop();
    run(server->stop());
    EXPECT_EQ(logs.text().find(server->token()), std::string::npos);
  }
  template <class T>
  T run(loop::Task<T> t) {
    return rig.loop.run(std::move(t));
  }

  // Page a sets the theme and sees it applied; the write is then waited
  // for. Every page's messages up to a device list it asks for after that
  // write: the `log` messages about saving each page got meanwhile.
  std::vector<std::vector<ojson>> theme(const std::string& value) {
    change({{"ui_theme", value}}, "/ui/theme"_json_pointer, value);
    ::zorvik::testing::peer(*ctl)._settings_writer->flush();
    return told();
  }

  // Page a sends a set and waits for the state that shows `value` at `at`.
  void change(const nlohmann::json& set, const nlohmann::json::json_pointer& at, const nlohmann::json& value) {
    nlohmann::json msg = set;
    msg["type"] = "set";
    run(a.send(msg));
    for (;;) {
      const nlohmann::json m = run(a.next());
      if (m["type"] == "log") a_logs.push_back(m);
      if (m["type"] == "state" && m.contains(at) && m.at(at) == value) break;
    }
  }

  // The `log` messages each page got up to the answer to a device list it
  // asks for now.
  std::vector<std::vector<ojson>> told() {
    std::vector<std::vector<ojson>> told;
    for (Page* page : {&a, &b}) {
      run(page->send(nlohmann::json{{"type", "devices"}}));
      std::vector<ojson> logs_seen;
      if (page == &a) logs_seen = std::exchange(a_logs, {});
      for (;;) {
        auto m = run(loop::timeout(30.0, page->next()));
        if (m["type"] == "devices") break;
        if (m["type"] == "log") logs_seen.push_back(m);
      }
      told.push_back(logs_seen);
    }
    return told;
  }

  fs::path folder() const { return tmp / "data"; }
  // The settings folder becomes a plain file, or a folder again.
  void break_folder() {
    fs::rename(folder(), tmp / "data.kept");
    tmp.write("data", "not a folder\n");
  }
  void mend_folder() {
    fs::remove(folder());
    fs::rename(tmp / "data.kept", folder());
  }

  ::zorvik::testing::TempDir tmp;
  // The `log` messages page a got while it waited for a state.
  std::vector<ojson> a_logs;
  LogCapture logs;
  Rig rig;
  std::unique_ptr<Controller> ctl;
  std::unique_ptr<ControlServer> server;
  Page a, b;
};

TEST(SettingsNotSaved, EveryPageAndTheLogAreToldOncePerStretchOfFailedWrites) {
  SettingsPages t;
  const fs::path file = t.folder() / "config.local.yaml";
  ASSERT_EQ(config::local_path(), file) << "the settings folder was fixed before the test could set it";
  using Told = std::vector<std::vector<ojson>>;
  const Told nothing = {{}, {}};

  EXPECT_EQ(t.theme("light"), nothing);
  EXPECT_NE(::zorvik::testing::read_file(file).find("light"), std::string::npos);

  // A stretch of failures: the first is told to both pages, the second not.
  t.break_folder();
  const Told first = t.theme("dark");
  ASSERT_EQ(first.size(), 2u);
  for (const auto& page_logs : first) {
    ASSERT_EQ(page_logs.size(), 1u);
    const ojson& m = page_logs[0];
    EXPECT_EQ(m["level"], "error");
    EXPECT_EQ(m["code"], SETTINGS_NOT_SAVED);
    const std::string text = m["text"];
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    EXPECT_NE(text.find("yolun bir parcasi klasor degil"), std::string::npos) << text;  // ENOTDIR, in the user's words
    EXPECT_FALSE(m.contains("slot"));
  }
  EXPECT_EQ(t.theme("light"), nothing);
  EXPECT_EQ(t.logs.lines_with("ayar kaydedilemedi").size(), 1u) << t.logs.text();

  // The folder is back: the next write goes through, holds the newest
  // value, and ends the stretch with a word to every page.
  t.mend_folder();
  const Told back = t.theme("dark");
  ASSERT_EQ(back.size(), 2u);
  for (const auto& page_logs : back) {
    ASSERT_EQ(page_logs.size(), 1u);
    EXPECT_EQ(page_logs[0]["level"], "info");
    EXPECT_EQ(page_logs[0]["code"], SETTINGS_SAVED);
    EXPECT_NE(page_logs[0]["text"].get<std::string>().find(file.string()), std::string::npos);
  }
  EXPECT_NE(::zorvik::testing::read_file(file).find("dark"), std::string::npos);
  // Saving works: the next write says nothing.
  EXPECT_EQ(t.theme("auto"), nothing);

  // A new stretch is told again.
  t.break_folder();
  const Told again = t.theme("light");
  EXPECT_EQ(again[0].size(), 1u);
  EXPECT_EQ(again[1].size(), 1u);
  EXPECT_EQ(t.logs.lines_with("ayar kaydedilemedi").size(), 2u) << t.logs.text();
  t.mend_folder();
}

// Three keys changed while the folder cannot be written, each write
// failing: what the pages were told, and the file.
struct Stretch {
  explicit Stretch(SettingsPages& t) : t(t) {
    t.break_folder();
    for (const auto& [set, at, value] : CHANGES) {
      t.change(set, nlohmann::json::json_pointer(at), value);
      EXPECT_FALSE(writer().flush().is_null()) << "the write went through with the folder gone";
    }
  }
  config::LocalWriter& writer() { return *::zorvik::testing::peer(*t.ctl)._settings_writer; }

  // Holds every change of the stretch.
  static void expect_all_in(const fs::path& file) {
    const nlohmann::json saved = config::read_yaml(file);
    EXPECT_EQ(saved["audio"]["room_volume"], 0.2) << saved.dump();
    EXPECT_EQ(saved["audio"]["monitor_volume"], 0.55) << saved.dump();
    EXPECT_EQ(saved["ui"]["theme"], "light") << saved.dump();
  }

  struct Change {
    nlohmann::json set;
    std::string at;
    nlohmann::json value;
  };
  inline static const std::vector<Change> CHANGES = {
      {{{"room_volume", 0.2}}, "/audio/room_volume", 0.2},
      {{{"monitor_volume", 0.55}}, "/audio/monitor_volume", 0.55},
      {{{"ui_theme", "light"}}, "/ui/theme", "light"},
  };

  SettingsPages& t;
};

// The codes of the saving messages in what each page was told.
std::vector<std::vector<std::string>> codes(const std::vector<std::vector<ojson>>& told) {
  std::vector<std::vector<std::string>> out;
  for (const auto& page_logs : told) {
    out.emplace_back();
    for (const auto& m : page_logs) out.back().push_back(m.value("code", ""));
  }
  return out;
}

TEST(SettingsNotSaved, EveryChangeOfAStretchReachesTheFileOnceTheFolderIsBackWithNoFurtherChange) {
  SettingsPages t;
  const fs::path file = t.folder() / "config.local.yaml";
  Stretch stretch(t);
  const std::size_t tried = stretch.writer().writes();
  t.mend_folder();
  // The writer tries again by itself; nothing is flushed or changed here.
  // The bound only keeps a lost retry from hanging the run.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stretch.writer().writes() == tried && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(stretch.writer().writes(), tried) << "the writer never tried again";
  Stretch::expect_all_in(file);
  // Every page: told once that saving failed, once that it works again.
  const std::vector<std::string> once = {std::string(SETTINGS_NOT_SAVED), std::string(SETTINGS_SAVED)};
  EXPECT_EQ(codes(t.told()), (std::vector<std::vector<std::string>>{once, once}));
  EXPECT_EQ(t.logs.lines_with("ayar kaydedilemedi").size(), 1u) << t.logs.text();
}

// A page that connects while the writes fail is told at once, after its
// first state and before any answer, with the changes that wait; the end
// of the stretch reaches it too.
TEST(SettingsNotSaved, APageThatConnectsDuringTheStretchIsToldAtOnce) {
  SettingsPages t;
  const fs::path file = t.folder() / "config.local.yaml";
  Stretch stretch(t);

  Page late;
  t.run(late.open(t.server->bound_port(), t.server->token()));
  t.run(late.next_of("state"));
  t.run(late.send(nlohmann::json{{"type", "devices"}}));
  std::vector<ojson> told;
  for (;;) {
    auto m = t.run(loop::timeout(30.0, late.next()));
    if (m["type"] == "devices") break;
    if (m["type"] == "log") told.push_back(m);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["code"], SETTINGS_NOT_SAVED);
  EXPECT_EQ(told[0]["level"], "error");
  const std::string text = told[0]["text"];
  EXPECT_NE(text.find("yeniden deneniyor"), std::string::npos) << text;
  EXPECT_NE(text.find("audio.monitor_volume, audio.room_volume, ui.theme"), std::string::npos) << text;
  EXPECT_NE(text.find(file.string()), std::string::npos) << text;
  EXPECT_EQ(text.find("bu oturumda gecerli"), std::string::npos) << text;

  // Saving works again: the late page hears it, and a page that comes
  // after that is told nothing.
  t.mend_folder();
  ASSERT_TRUE(stretch.writer().flush().is_null());
  auto back = t.run(loop::timeout(30.0, late.next_of("log")));
  EXPECT_EQ(back["code"], SETTINGS_SAVED);
  late.drop();
  Page after;
  t.run(after.open(t.server->bound_port(), t.server->token()));
  t.run(after.next_of("state"));
  t.run(after.send(nlohmann::json{{"type", "devices"}}));
  for (;;) {
    auto m = t.run(loop::timeout(30.0, after.next()));
    if (m["type"] == "devices") break;
    EXPECT_NE(m["type"], "log") << m.dump();
  }
  after.drop();
}

TEST(SettingsNotSaved, AQuitDuringTheStretchWritesEveryChangeOnceTheFolderIsBack) {
  SettingsPages t;
  const fs::path file = t.folder() / "config.local.yaml";
  Stretch stretch(t);
  t.mend_folder();
  t.run(::zorvik::testing::peer(*t.ctl).shutdown());
  Stretch::expect_all_in(file);
  EXPECT_TRUE(t.logs.lines_with("kaydedilemeyen").empty()) << t.logs.text();
}

TEST(SettingsNotSaved, AQuitThatStillCannotWriteSaysWhichSettingsAreLost) {
  SettingsPages t;
  Stretch stretch(t);
  t.run(::zorvik::testing::peer(*t.ctl).shutdown());
  const auto lines = t.logs.lines_with("kapanirken kaydedilemeyen ayarlar");
  ASSERT_EQ(lines.size(), 1u) << t.logs.text();
  EXPECT_NE(lines[0].find("audio.monitor_volume, audio.room_volume, ui.theme"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(config::local_path().string()), std::string::npos) << lines[0];
  // The pages hear it too, as a setting not saved.
  const auto told = t.told();
  for (const auto& page_logs : told) {
    ASSERT_FALSE(page_logs.empty());
    EXPECT_EQ(page_logs.back()["code"], SETTINGS_NOT_SAVED);
    EXPECT_NE(page_logs.back()["text"].get<std::string>().find("audio.monitor_volume, audio.room_volume, ui.theme"),
              std::string::npos);
  }
  t.mend_folder();
}

// The provider keys of a set are stored in the order the page wrote them:
// a key that cannot be stored stops the ones after it, never the ones
// before.
TEST(KeysOverTheServer, AreStoredInTheOrderOfTheMessage) {
  SettingsPages t;
  std::vector<std::string> stored;
  ::zorvik::testing::peer(*t.ctl).save_key = [&](std::string_view name, std::string_view) {
    stored.emplace_back(name);
    if (name == "ANTHROPIC_API_KEY") throw config::InvalidValue("anahtar tek satir olmali");
  };
  t.run(t.a.send(std::string(R"({"type":"set","keys":{"gemini":"g-123456789","anthropic":"a\nb"}})")));
  const ojson log = t.run(t.a.next_of("log"));
  EXPECT_EQ(log["text"], "anahtar tek satir olmali");
  EXPECT_EQ(stored, (std::vector<std::string>{"GEMINI_API_KEY", "ANTHROPIC_API_KEY"}));
  EXPECT_EQ(t.rig.cfg.gemini_api_key, "g-123456789");
  EXPECT_EQ(t.rig.cfg.anthropic_api_key, std::nullopt);
  EXPECT_EQ(t.ctl->state.keys.at("gemini"), "••••6789");
}

}  // namespace
}  // namespace zorvik::control::testing
