#pragma once
// Setting overrides saved while the engine runs. Updates of the override
// file that arrive within a short delay of each other are merged and
// written once, on a thread of this writer's own, so the caller (the
// engine's loop) never waits on the disk. Each write is the usual
// read-merge-write with the atomic replace.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace zorvik::config {

// How long the first of a run of updates waits for the others.
inline constexpr double LOCAL_SAVE_DELAY_S = 0.6;

class LocalWriter {
 public:
  // Stores one merged set of updates; throws on failure.
  using Write = std::function<void(const nlohmann::json& updates)>;
  // Told of a write that failed, with its message (on the writer's thread).
  using OnError = std::function<void(const std::string& message)>;

  // Writes into `file` (empty: local_path()) through save_local, unless
  // `write` stores the sets instead.
  explicit LocalWriter(std::filesystem::path file = {}, double delay_s = LOCAL_SAVE_DELAY_S, OnError on_error = {},
                       Write write = {});
  // Writes what is still queued, then stops the thread.
  ~LocalWriter();
  LocalWriter(const LocalWriter&) = delete;
  LocalWriter& operator=(const LocalWriter&) = delete;

  // Checks `updates` as save_local does (a refused set throws InvalidValue
  // here and queues nothing) and queues them; a later value of a key wins.
  void save(const nlohmann::json& updates);
  // Writes what is queued now, and returns once that is written or failed.
  void flush();
  // The writes done so far (failed ones included).
  std::size_t writes() const;

 private:
  void run();

  Write write_;
  OnError on_error_;
  std::chrono::steady_clock::duration delay_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  nlohmann::json pending_;
  std::chrono::steady_clock::time_point due_{};
  // Sets queued so far, sets written so far, and the count a flush waits for.
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t wanted_ = 0;
  std::size_t writes_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zorvik::config
