#include "zorvik/config/local_writer.h"

#include <exception>
#include <optional>
#include <utility>

#include "zorvik/config/config.h"
#include "zorvik/config/yaml.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::config {

LocalWriter::LocalWriter(std::filesystem::path file, double delay_s, OnError on_error, Write write)
    : write_(std::move(write)),
      on_error_(std::move(on_error)),
      delay_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(delay_s > 0.0 ? delay_s : 0.0))) {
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
    if (pending_.is_null()) due_ = std::chrono::steady_clock::now() + delay_;
    // Sections are merged key by key, so the merged set writes what the
    // sets one after the other would have.
    pending_ = merge(pending_, updates);
    ++queued_;
  }
  cv_.notify_all();
}

void LocalWriter::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  if (written_ >= target) return;
  if (wanted_ < target) wanted_ = target;
  cv_.notify_all();
  cv_.wait(lock, [&] { return written_ >= target; });
}

std::size_t LocalWriter::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void LocalWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !pending_.is_null(); });
    if (pending_.is_null()) return;  // stopping with nothing left
    // The delay gathers the updates of a burst; a flush or the end cuts it.
    cv_.wait_until(lock, due_, [&] { return stop_ || wanted_ > written_; });
    nlohmann::json batch = std::move(pending_);
    pending_ = nullptr;
    const std::uint64_t covered = queued_;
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
    ++writes_;
    written_ = covered;
    cv_.notify_all();
  }
}

}  // namespace zorvik::config
