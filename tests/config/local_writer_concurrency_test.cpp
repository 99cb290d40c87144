// The override writer: bursts of updates merged into few writes, done on
// the writer's own thread, nothing lost when it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_files.h"
#include "zorvik/config/config.h"
#include "zorvik/config/local_writer.h"
#include "zorvik/config/yaml.h"

namespace zorvik::config {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Far longer than any test: only a flush or the writer's end writes.
constexpr double NEVER_S = 3600.0;

json volume(int i) { return json{{"audio", {{"monitor_volume", i / 1000.0}}}}; }

double saved_volume(const std::filesystem::path& file) { return read_yaml(file)["audio"]["monitor_volume"].get<double>(); }

TEST(LocalWriter, ABurstOfOneKeyEndsWithTheLastValueInOneWrite) {
  TempDir dir;
  const auto file = dir / "config.local.yaml";
  write_text(file, "ui:\n  theme: light\n");
  LocalWriter writer(file, NEVER_S);
  for (int i = 1; i <= 1000; ++i) writer.save(volume(i));
  EXPECT_EQ(writer.writes(), 0u);
  writer.flush();
  EXPECT_EQ(writer.writes(), 1u);
  EXPECT_DOUBLE_EQ(saved_volume(file), 1.0);
  // The read-merge-write keeps the file's other settings.
  EXPECT_EQ(read_yaml(file)["ui"]["theme"], "light");
  // Nothing queued: a flush writes nothing more.
  writer.flush();
  EXPECT_EQ(writer.writes(), 1u);
}

TEST(LocalWriter, WritesOnItsOwnThreadAndMergesWhatArrivesDuringAWrite) {
  std::mutex mu;
  std::vector<json> batches;
  std::thread::id writer_thread;
  std::promise<void> entered;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  LocalWriter writer({}, 0.0, {}, [&](const json& updates) {
    bool first = false;
    {
      std::lock_guard lock(mu);
      batches.push_back(updates);
      writer_thread = std::this_thread::get_id();
      first = batches.size() == 1;
    }
    if (first) {
      entered.set_value();
      opened.wait();
    }
  });
  writer.save(volume(1));
  entered.get_future().wait();  // the first write is under way and held
  for (int i = 2; i <= 1000; ++i) writer.save(volume(i));
  writer.save(json{{"ui", {{"theme", "dark"}}}});
  gate.set_value();
  writer.flush();
  std::lock_guard lock(mu);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(writer.writes(), 2u);
  EXPECT_NE(writer_thread, std::this_thread::get_id());
  EXPECT_EQ(batches[0], volume(1));
  EXPECT_EQ(batches[1], (json{{"audio", {{"monitor_volume", 1.0}}}, {"ui", {{"theme", "dark"}}}}));
}

TEST(LocalWriter, EndingInTheMiddleOfABurstLosesNothing) {
  TempDir dir;
  const auto file = dir / "config.local.yaml";
  {
    LocalWriter writer(file, NEVER_S);
    for (int i = 1; i <= 500; ++i) writer.save(volume(i));
  }
  EXPECT_DOUBLE_EQ(saved_volume(file), 0.5);
}

TEST(LocalWriter, ARefusedSetThrowsAtOnceAndQueuesNothing) {
  TempDir dir;
  const auto file = dir / "config.local.yaml";
  LocalWriter writer(file, NEVER_S);
  EXPECT_THROW(writer.save(json{{"nosuch", {{"x", 1}}}}), InvalidValue);
  EXPECT_THROW(writer.save(json{{"audio", {{"monitor_volume", "abc"}}}}), InvalidValue);
  writer.flush();
  EXPECT_EQ(writer.writes(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(LocalWriter, AFailedWriteIsReportedAndTheNextSetsStillGo) {
  TempDir dir;
  write_text(dir / "blocked", "");
  std::mutex mu;
  std::vector<std::string> errors;
  std::filesystem::path target = dir / "blocked/config.local.yaml";
  LocalWriter writer({}, NEVER_S, [&](const std::string& why) {
    std::lock_guard lock(mu);
    errors.push_back(why);
  }, [&](const json& updates) { save_local(updates, target); });
  writer.save(volume(1));
  writer.flush();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("blocked"), std::string::npos) << errors[0];
  }
  target = dir / "config.local.yaml";
  writer.save(volume(2));
  writer.flush();
  EXPECT_EQ(writer.writes(), 2u);
  EXPECT_DOUBLE_EQ(saved_volume(target), 0.002);
}

// A store that fails until it is opened, and keeps the sets it stored.
struct Gate {
  std::mutex mu;
  bool open = false;
  std::vector<json> stored;
  int failures = 0;
  LocalWriter::Write write() {
    return [this](const json& updates) {
      std::lock_guard lock(mu);
      if (!open) {
        ++failures;
        throw std::runtime_error("disk full");
      }
      stored.push_back(updates);
    };
  }
  void set_open() {
    std::lock_guard lock(mu);
    open = true;
  }
  int tries() {
    std::lock_guard lock(mu);
    return failures + static_cast<int>(stored.size());
  }
  std::vector<json> taken() {
    std::lock_guard lock(mu);
    return stored;
  }
};

TEST(LocalWriter, AFailedBatchStaysQueuedAndTheWriterTriesAgainByItself) {
  Gate gate;
  // Never on a delay: only a flush, or the writer's own retry, writes.
  LocalWriter writer({}, NEVER_S, {}, gate.write(), 0.01, 0.05);
  writer.save(volume(1));
  EXPECT_EQ(writer.flush(), volume(1));
  writer.save(json{{"ui", {{"theme", "dark"}}}});
  writer.save(volume(2));
  const json both = {{"audio", {{"monitor_volume", 0.002}}}, {"ui", {{"theme", "dark"}}}};
  EXPECT_EQ(writer.flush(), both);
  gate.set_open();
  // Bounded only so that a lost retry ends the run.
  for (int i = 0; i < 6000 && gate.taken().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gate.taken(), std::vector<json>{both});
  EXPECT_TRUE(writer.flush().is_null());
  EXPECT_EQ(gate.taken().size(), 1u);
}

TEST(LocalWriter, AFlushAfterAFailureTriesAgainAtOnce) {
  Gate gate;
  LocalWriter writer({}, NEVER_S, {}, gate.write(), 3600.0, 3600.0);
  writer.save(volume(1));
  EXPECT_FALSE(writer.flush().is_null());
  gate.set_open();
  // No new set, and the retry is an hour away: the flush writes.
  EXPECT_TRUE(writer.flush().is_null());
  EXPECT_EQ(gate.taken(), std::vector<json>{volume(1)});
}

TEST(LocalWriter, TheEndTriesOnceMoreAndStops) {
  Gate gate;
  {
    LocalWriter writer({}, NEVER_S, {}, gate.write(), 3600.0, 3600.0);
    writer.save(volume(1));
    EXPECT_FALSE(writer.flush().is_null());
  }
  // One failure at the flush, one at the end, and the end did not hang.
  EXPECT_EQ(gate.failures, 2);
  EXPECT_TRUE(gate.taken().empty());
}

// The settings folder made unusable and back: a plain file in its place
// stops every write (for root too), and the folder comes back whole with
// one rename.
struct BrokenFolder {
  explicit BrokenFolder(const TempDir& dir) : dir(dir) {}
  void apply() {
    std::filesystem::rename(dir / "data", dir / "data.kept");
    write_text(dir / "data", "not a folder\n");
  }
  void mend() {
    std::filesystem::remove(dir / "data");
    std::filesystem::rename(dir / "data.kept", dir / "data");
  }
  const TempDir& dir;
};

// A key the user sets by hand while its change waits for a retry keeps the
// hand-set value: the edit is newer. The other waiting keys are written,
// and a value the panel sets after the edit wins again.
TEST(LocalWriter, AHandEditDuringTheBackOffSurvivesTheRetry) {
  TempDir dir;
  const auto file = dir / "data" / "config.local.yaml";
  std::mutex mu;
  std::vector<std::vector<std::string>> stored;
  LocalWriter writer(file, NEVER_S, {}, {}, NEVER_S, NEVER_S, [&](const std::vector<std::string>& kept) {
    std::lock_guard lock(mu);
    stored.push_back(kept);
  });
  writer.save(json{{"ui", {{"theme", "light"}}}});
  ASSERT_TRUE(writer.flush().is_null());

  BrokenFolder folder(dir);
  folder.apply();
  writer.save(json{{"ui", {{"theme", "dark"}}}, {"audio", {{"room_volume", 0.2}}}});
  EXPECT_EQ(writer.flush(), (json{{"audio", {{"room_volume", 0.2}}}, {"ui", {{"theme", "dark"}}}}));
  // The user mends the file by hand meanwhile, with a theme of their own.
  write_text(dir / "data.kept" / "config.local.yaml", "ui:\n  theme: auto\n  language: en\n");
  folder.mend();

  ASSERT_TRUE(writer.flush().is_null());
  json saved = read_yaml(file);
  EXPECT_EQ(saved["ui"]["theme"], "auto") << saved.dump();
  EXPECT_EQ(saved["ui"]["language"], "en") << saved.dump();
  EXPECT_EQ(saved["audio"]["room_volume"], 0.2) << saved.dump();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(stored, (std::vector<std::vector<std::string>>{{}, {"ui.theme"}}));
  }

  // A later change of the same key is newer than the edit.
  writer.save(json{{"ui", {{"theme", "dark"}}}});
  ASSERT_TRUE(writer.flush().is_null());
  EXPECT_EQ(read_yaml(file)["ui"]["theme"], "dark");

  // A key the file still holds as it did when the write failed is written.
  folder.apply();
  writer.save(json{{"ui", {{"theme", "light"}}}});
  EXPECT_FALSE(writer.flush().is_null());
  folder.mend();
  ASSERT_TRUE(writer.flush().is_null());
  EXPECT_EQ(read_yaml(file)["ui"]["theme"], "light");
}

// The quit's last write: what it names as unwritten is never tried again,
// neither by the back-off nor at the writer's end.
TEST(LocalWriter, CloseIsTheLastWrite) {
  Gate gate;
  {
    LocalWriter writer({}, NEVER_S, {}, gate.write(), 0.001, 0.001);
    writer.save(volume(1));
    EXPECT_EQ(writer.close(), volume(1));
    const int tried = gate.tries();
    gate.set_open();
    EXPECT_THROW(writer.save(volume(2)), std::runtime_error);
    EXPECT_TRUE(writer.close().is_null());
    EXPECT_EQ(writer.flush(), volume(1));  // still unwritten, and no wait for a write
    // Far past the back-off: a retry would have come by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(gate.tries(), tried);
  }
  EXPECT_TRUE(gate.taken().empty());
}

}  // namespace
}  // namespace zorvik::config
