#pragma once
// Setting overrides saved while the engine runs. Updates of the override
// file that arrive within a short delay of each other are merged and
// written once, on a thread of this writer's own, so the caller (the
// engine's loop) never waits on the disk. Each write is the usual
// read-merge-write with the atomic replace.
//
// A write that fails loses nothing: its updates stay queued under the ones
// that came after them, and the writer tries again by itself, waiting
// longer after each failure in a row, so the first write that goes through
// holds every change since the failures began. A key the user set by hand in
// the file after its write failed keeps the hand-set value: that edit is
// newer than the change that waited.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvik::config {

// What one save_local_guarded found in the file.
struct LocalSaveReport {
  // The file's tree as the save last knew it: as written when the write went
  // through, as read when a later step failed; null when it could not be
  // read (or its folder was not there).
  nlohmann::json file;
  // The keys left as the file holds them: section -> list of keys.
  nlohmann::json kept;
};

// save_local for changes that waited: `expected` gives, for keys of
// `updates`, the value the file held when they were last known to be in it
// (section -> key -> [value], or [] for a key the file did not hold). A key
// whose value in the file is another now was set by hand since, which is
// newer than the change: it is left as the file holds it and named in
// `report.kept`. Throws as save_local does; `report` is filled either way.
void save_local_guarded(const nlohmann::json& updates, const nlohmann::json& expected,
                        const std::filesystem::path& path, LocalSaveReport& report);

// How long the first of a run of updates waits for the others.
inline constexpr double LOCAL_SAVE_DELAY_S = 0.6;
// The wait before the writer tries a failed write again, doubled after each
// further failure up to the longest.
inline constexpr double LOCAL_RETRY_FIRST_S = 0.5;
inline constexpr double LOCAL_RETRY_MOST_S = 30.0;

class LocalWriter {
 public:
  // Stores one merged set of updates; throws on failure.
  using Write = std::function<void(const nlohmann::json& updates)>;
  // Told of a write that failed, with its message (on the writer's thread).
  using OnError = std::function<void(const std::string& message)>;
  // Told of a write that went through (on the writer's thread), with the
  // keys ("section.key") it left as the user had set them by hand.
  using OnStored = std::function<void(const std::vector<std::string>& kept)>;

  // Writes into `file` (empty: local_path()) through save_local_guarded,
  // unless `write` stores the sets instead (then nothing is guarded).
  explicit LocalWriter(std::filesystem::path file = {}, double delay_s = LOCAL_SAVE_DELAY_S, OnError on_error = {},
                       Write write = {}, double retry_first_s = LOCAL_RETRY_FIRST_S,
                       double retry_most_s = LOCAL_RETRY_MOST_S, OnStored on_stored = {});
  // Tries once more to write what is still queued (unless `close` ended
  // the writer), then stops the thread.
  ~LocalWriter();
  LocalWriter(const LocalWriter&) = delete;
  LocalWriter& operator=(const LocalWriter&) = delete;

  // Checks `updates` as save_local does (a refused set throws InvalidValue
  // here and queues nothing) and queues them; a later value of a key wins.
  void save(const nlohmann::json& updates);
  // Writes what is queued now, also what earlier failed writes left, and
  // returns once that write went through or failed: null when every update
  // queued so far is stored, else the updates still unwritten.
  nlohmann::json flush();
  // The last write: as `flush`, once no write is under way, and then the
  // writer stops; what it returns as unwritten is never tried again, so
  // whoever names those keys as lost has the last word. A later `save`
  // throws, a later `flush` returns what is unwritten at once, and a later
  // `close` returns null.
  nlohmann::json close();
  // The updates not stored yet (null: none).
  nlohmann::json waiting() const;
  // The writes done so far (failed ones included).
  std::size_t writes() const;

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  // What is not stored yet: the write under way and the queue.
  nlohmann::json unwritten() const;

  // One write of `batch`; `guard` the expected values of its keys.
  void store(nlohmann::json& batch, const nlohmann::json& guard, std::optional<std::string>& failure,
             LocalSaveReport& report);

  std::filesystem::path file_;
  Write write_;
  OnError on_error_;
  OnStored on_stored_;
  Clock::duration delay_;
  Clock::duration retry_first_;
  Clock::duration retry_most_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  nlohmann::json pending_;
  // The batch of the write under way (null between writes).
  nlohmann::json writing_;
  Clock::time_point due_{};
  // The wait after the next failure; reset by a write that goes through.
  Clock::duration retry_{};
  // Sets queued so far, and the count of them that a good write stored.
  std::uint64_t queued_ = 0;
  std::uint64_t stored_ = 0;
  // Writes begun and ended so far, and the write a flush waits for.
  std::uint64_t started_ = 0;
  std::uint64_t ended_ = 0;
  std::uint64_t wanted_ = 0;
  // The file's tree as the writer last knew it (null: not known), and, for
  // each key of a failed write, the value the file held then (section ->
  // key -> [value], or [] for none): a key whose value differs at the next
  // try was set by hand meanwhile.
  nlohmann::json known_;
  nlohmann::json expected_ = nlohmann::json::object();
  bool stop_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace zorvik::config
