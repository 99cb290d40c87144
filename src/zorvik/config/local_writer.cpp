#include "zorvik/config/local_writer.h"

#include <algorithm>
#include <exception>
#include <optional>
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
                         double retry_first_s, double retry_most_s)
    : write_(std::move(write)),
      on_error_(std::move(on_error)),
      delay_(seconds(delay_s)),
      retry_first_(seconds(retry_first_s)),
      retry_most_(std::max(seconds(retry_most_s), seconds(retry_first_s))),
      retry_(retry_first_) {
  if (!write_) {
    write_ = [file = std::move(file)](const nlohmann::json& updates) { save_local(updates, file); };
  }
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
  // A write that begins after this call: one under way may have begun
  // before the last updates came, or may fail.
  const std::uint64_t want = started_ + 1;
  if (wanted_ < want) wanted_ = want;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stored_ >= target || ended_ >= want; });
  if (stored_ >= target) return nullptr;
  return unwritten();
}

std::size_t LocalWriter::writes() const {
  std::lock_guard lock(mu_);
  return ended_;
}

nlohmann::json LocalWriter::unwritten() const { return merge(writing_, pending_); }

void LocalWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !pending_.is_null(); });
    if (pending_.is_null()) return;  // stopping with nothing left
    // The delay gathers the updates of a burst, or spaces the tries after
    // a failure; a flush or the end cuts it.
    cv_.wait_until(lock, due_, [&] { return stop_ || wanted_ > started_; });
    nlohmann::json batch = std::move(pending_);
    pending_ = nullptr;
    writing_ = batch;
    const std::uint64_t covered = queued_;
    const bool last = stop_;
    ++started_;
    lock.unlock();
    std::optional<std::string> failure;
    try {
      write_(batch);
    } catch (...) {
      failure = current_exception_message();
    }
    if (failure && on_error_) {
      try {
        on_error_(*failure);
      } catch (...) {
        // A report that fails must not end the writer: the next sets still go.
      }
    }
    lock.lock();
    writing_ = nullptr;
    ++ended_;
    if (failure) {
      // The failed batch goes back under what came while it was written.
      const Clock::time_point again = Clock::now() + retry_;
      due_ = pending_.is_null() ? again : std::min(due_, again);
      pending_ = merge(batch, pending_);
      retry_ = std::min(retry_ * 2, retry_most_);
    } else {
      stored_ = covered;
      retry_ = retry_first_;
    }
    cv_.notify_all();
    // That was the try at the end: what it could not write is lost (a
    // flush before the end says what).
    if (failure && last) return;
  }
}

}  // namespace zorvik::config
