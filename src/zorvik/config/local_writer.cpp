#include "zorvik/config/local_writer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "zorvik/config/config.h"
#include "zorvik/config/yaml.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::config {
namespace {

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s > 0.0 ? s : 0.0));
}

}  // namespace

LocalWriter::LocalWriter(std::filesystem::path file, double delay_s, OnError on_error, Write write,
                         double retry_first_s, double retry_most_s, OnStored on_stored)
    : file_(std::move(file)),
      write_(std::move(write)),
      on_error_(std::move(on_error)),
      on_stored_(std::move(on_stored)),
      delay_(seconds(delay_s)),
      retry_first_(seconds(retry_first_s)),
      retry_most_(std::max(seconds(retry_most_s), seconds(retry_first_s))),
      retry_(retry_first_) {
  thread_ = start_named_thread("zorvik-settings", [this] { run(); });
}

LocalWriter::~LocalWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void LocalWriter::save(const nlohmann::json& updates) {
  check_local_updates(updates);
  {
    std::lock_guard lock(mu_);
    if (closed_) throw std::runtime_error("ayarlar kapanista son kez yazildi");
    // A new value is newer than any hand edit of its key: it is written
    // whatever the file holds by then.
    for (const auto& [section, keys] : updates.items()) {
      auto s = expected_.find(section);
      if (s == expected_.end()) continue;
      for (const auto& [key, value] : keys.items()) s->erase(key);
      if (s->empty()) expected_.erase(s);
    }
    // A new change is written after the usual delay, also while a failed
    // write waits for its next try: the user may have just made room.
    const Clock::time_point soon = Clock::now() + delay_;
    if (pending_.is_null() || soon < due_) due_ = soon;
    // Sections are merged key by key, so the merged set writes what the
    // sets one after the other would have.
    pending_ = merge(pending_, updates);
    ++queued_;
  }
  cv_.notify_all();
}

nlohmann::json LocalWriter::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  if (stored_ >= target) return nullptr;
  if (closed_) return unwritten();  // no write comes any more
  // A write that begins after this call: one under way may have begun
  // before the last updates came, or may fail.
  const std::uint64_t want = started_ + 1;
  if (wanted_ < want) wanted_ = want;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stored_ >= target || ended_ >= want; });
  if (stored_ >= target) return nullptr;
  return unwritten();
}

nlohmann::json LocalWriter::close() {
  std::unique_lock lock(mu_);
  if (closed_) return nullptr;
  const std::uint64_t target = queued_;
  if (stored_ < target) {
    const std::uint64_t want = started_ + 1;
    if (wanted_ < want) wanted_ = want;
    cv_.notify_all();
    // A retry that began on its own meanwhile is waited for too: what this
    // returns is what no write will store.
    cv_.wait(lock, [&] { return (stored_ >= target || ended_ >= want) && started_ == ended_; });
  }
  nlohmann::json lost = stored_ >= target ? nlohmann::json() : unwritten();
  closed_ = true;
  stop_ = true;
  lock.unlock();
  cv_.notify_all();
  return lost;
}

nlohmann::json LocalWriter::waiting() const {
  std::lock_guard lock(mu_);
  return unwritten();
}

std::size_t LocalWriter::writes() const {
  std::lock_guard lock(mu_);
  return ended_;
}

nlohmann::json LocalWriter::unwritten() const { return merge(writing_, pending_); }

void LocalWriter::run() {
  // What the file holds as the writer starts: the values a first failed
  // write is measured against when the file cannot be read at that failure
  // (a hand edit that broke it, mended later).
  nlohmann::json start;
  if (!write_) {
    const std::filesystem::path file = file_.empty() ? local_path() : file_;
    std::error_code ec;
    try {
      // With its folder gone the file reads as missing, which says nothing.
      if (std::filesystem::is_directory(file.parent_path().empty() ? "." : file.parent_path(), ec)) {
        start = read_yaml(file);
      }
    } catch (...) {
    }
  }
  std::unique_lock lock(mu_);
  if (known_.is_null()) known_ = std::move(start);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !pending_.is_null(); });
    if (pending_.is_null() || closed_) return;  // stopping with nothing left to try
    // The delay gathers the updates of a burst, or spaces the tries after
    // a failure; a flush or the end cuts it.
    cv_.wait_until(lock, due_, [&] { return stop_ || wanted_ > started_; });
    if (closed_) return;  // what is left was named as lost: no write after
    nlohmann::json batch = std::move(pending_);
    pending_ = nullptr;
    writing_ = batch;
    const nlohmann::json guard = expected_;
    const std::uint64_t covered = queued_;
    const bool last = stop_;
    ++started_;
    lock.unlock();
    std::optional<std::string> failure;
    LocalSaveReport report;
    store(batch, guard, failure, report);
    std::vector<std::string> kept;
    if (report.kept.is_object()) {
      for (const auto& [section, keys] : report.kept.items()) {
        for (const auto& key : keys) kept.push_back(section + "." + key.get<std::string>());
      }
    }
    if (!kept.empty()) {
      std::string names;
      for (const auto& name : kept) names += (names.empty() ? "" : ", ") + name;
      get_logger("zorvik.config")
          ->warn("{}: elle degistirilen ayarlar dosyadaki degerinde birakildi: {}",
                 (file_.empty() ? local_path() : file_).string(), names);
    }
    if (failure && on_error_) {
      try {
        on_error_(*failure);
      } catch (...) {
        // A report that fails must not end the writer: the next sets still go.
      }
    }
    if (!failure && on_stored_) {
      try {
        on_stored_(kept);
      } catch (...) {
      }
    }
    lock.lock();
    writing_ = nullptr;
    ++ended_;
    // What the file held: read at this try, else as last known.
    if (!report.file.is_null()) known_ = report.file;
    for (const auto& name : kept) {
      const auto dot = name.find('.');
      const std::string section = name.substr(0, dot);
      const std::string key = name.substr(dot + 1);
      if (auto s = expected_.find(section); s != expected_.end()) {
        s->erase(key);
        if (s->empty()) expected_.erase(s);
      }
    }
    if (failure) {
      // Each key of the failed batch remembers what the file held when its
      // write first failed, unless a newer value came meanwhile.
      if (known_.is_object()) {
        for (const auto& [section, keys] : batch.items()) {
          for (const auto& [key, value] : keys.items()) {
            const bool newer = pending_.is_object() && pending_.contains(section) && pending_[section].contains(key);
            if (newer || (expected_.contains(section) && expected_[section].contains(key))) continue;
            const auto s = known_.find(section);
            const bool present = s != known_.end() && s->is_object() && s->contains(key);
            expected_[section][key] = present ? nlohmann::json::array({(*s)[key]}) : nlohmann::json::array();
          }
        }
      }
      // The failed batch goes back under what came while it was written.
      const Clock::time_point again = Clock::now() + retry_;
      due_ = pending_.is_null() ? again : std::min(due_, again);
      pending_ = merge(batch, pending_);
      retry_ = std::min(retry_ * 2, retry_most_);
    } else {
      for (const auto& [section, keys] : batch.items()) {
        auto s = expected_.find(section);
        if (s == expected_.end()) continue;
        for (const auto& [key, value] : keys.items()) s->erase(key);
        if (s->empty()) expected_.erase(s);
      }
      stored_ = covered;
      retry_ = retry_first_;
    }
    cv_.notify_all();
    // That was the try at the end: what it could not write is lost (a
    // flush before the end says what).
    if (failure && last) return;
  }
}

void LocalWriter::store(nlohmann::json& batch, const nlohmann::json& guard, std::optional<std::string>& failure,
                        LocalSaveReport& report) {
  try {
    if (write_) {
      write_(batch);
    } else {
      save_local_guarded(batch, guard, file_, report);
    }
  } catch (...) {
    failure = current_exception_message();
  }
  // The keys left as the file holds them are done with: never queued again.
  if (report.kept.is_object()) {
    for (const auto& [section, keys] : report.kept.items()) {
      auto s = batch.find(section);
      if (s == batch.end()) continue;
      for (const auto& key : keys) s->erase(key.get<std::string>());
      if (s->empty()) batch.erase(s);
    }
  }
}

}  // namespace zorvik::config
