// A setting that cannot be written: every connected page and the log hear
// of it once per stretch of failed writes, over real sockets and the real
// settings file.
//
// The tests run as root, for whom a folder's permission bits stop no write.
// The settings folder is made unusable instead by putting a plain file in
// its place: creating the temporary file beside the settings file then fails
// with "Not a directory" for every user, root included.
#include <cstdlib>
#include <filesystem>

#include "controller/rig.h"
#include "server_rig.h"
#include "support/controller_peer.h"
#include "support/temp_dir.h"
#include "zorvik/app/paths.h"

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
    run(a.send(nlohmann::json{{"type", "set"}, {"ui_theme", value}}));
    for (;;) {
      auto state = run(a.next_of("state"));
      if (state["ui"]["theme"] == value) break;
    }
    ::zorvik::testing::peer(*ctl)._settings_writer->flush();
    std::vector<std::vector<ojson>> told;
    for (Page* page : {&a, &b}) {
      run(page->send(nlohmann::json{{"type", "devices"}}));
      std::vector<ojson> logs_seen;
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
    EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
    EXPECT_FALSE(m.contains("slot"));
  }
  EXPECT_EQ(t.theme("light"), nothing);
  EXPECT_EQ(t.logs.lines_with("ayar kaydedilemedi").size(), 1u) << t.logs.text();

  // The folder is back: the next write goes through without a word, and
  // holds the newest value.
  t.mend_folder();
  EXPECT_EQ(t.theme("dark"), nothing);
  EXPECT_NE(::zorvik::testing::read_file(file).find("dark"), std::string::npos);

  // A new stretch is told again.
  t.break_folder();
  const Told again = t.theme("light");
  EXPECT_EQ(again[0].size(), 1u);
  EXPECT_EQ(again[1].size(), 1u);
  EXPECT_EQ(t.logs.lines_with("ayar kaydedilemedi").size(), 2u) << t.logs.text();
  t.mend_folder();
}

}  // namespace
}  // namespace zorvik::control::testing
