#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zorvik/modes/common.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::modes {

struct ReaderThreads::Reader {
  // Shared with the thread, which may outlive its owner when detached.
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::string name;
  std::shared_ptr<Ended> ended = std::make_shared<Ended>();
  std::thread thread;
};

ReaderThreads::ReaderThreads(std::shared_ptr<spdlog::logger> log, double join_limit_s)
    : _log(std::move(log)), _join_limit_s(join_limit_s) {}

ReaderThreads::~ReaderThreads() { stop(); }

void ReaderThreads::on_stop(std::string what, std::function<void()> stop) {
  _stops.emplace_back(std::move(what), std::move(stop));
}

void ReaderThreads::start(std::string name, std::function<void()> body) {
  auto reader = std::make_unique<Reader>();
  reader->name = name;
  std::shared_ptr<Reader::Ended> ended = reader->ended;
  reader->thread = start_named_thread(std::move(name), [ended, body = std::move(body)] {
    // Marked on every way out, an escaping error included (the thread
    // helper logs that one).
    struct Mark {
      Reader::Ended& e;
      ~Mark() {
        std::lock_guard lock(e.mu);
        e.done = true;
        e.cv.notify_all();
      }
    } mark{*ended};
    body();
  });
  _readers.push_back(std::move(reader));
}

void ReaderThreads::stop() {
  if (_stopped) return;
  _stopped = true;
  _stop->store(true);
  for (auto& [what, fn] : _stops) {
    try {
      fn();
    } catch (...) {
      _log->warn("{} failed: {}", what, describe_current_exception());
    }
  }
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(_join_limit_s));
  for (auto& r : _readers) {
    if (!r->thread.joinable()) continue;
    bool done = false;
    {
      std::unique_lock lock(r->ended->mu);
      done = r->ended->cv.wait_until(lock, deadline, [&] { return r->ended->done; });
    }
    if (done) {
      r->thread.join();
    } else {
      _log->warn("{} did not end after its source stopped; left running", r->name);
      r->thread.detach();
    }
  }
}

}  // namespace zorvik::modes
