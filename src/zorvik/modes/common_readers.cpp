/*
 * Ends a runner's reader threads in bounded time: sources are told to stop so that blocked reads
 * return, then one shared deadline limits all the joins. `on_stop` and `start` only append to a
 * work record, without a lock, and the first stop walks that record on the calling thread or on a
 * worker. Each thread marks its end in a small record it co-owns, so a reader that was detached
 * can still do so after the runner is gone.
 */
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
    // Read and written under `mu`. It stays true once set, so a reader that ended long before the
    // stop is joined without a wait.
    bool done = false;
  };
  std::string name;
  std::shared_ptr<Ended> ended = std::make_shared<Ended>();
  std::thread thread;
};

// What a stop works through, shared with the worker of `stop_off_loop`: a
// stop that runs to its end after its owner went keeps all it uses.
struct ReaderThreads::Work {
  std::shared_ptr<spdlog::logger> log;
  double join_limit_s = 2.0;
  std::vector<std::pair<std::string, std::function<void()>>> stops;
  std::vector<std::unique_ptr<Reader>> readers;

  void run() {
    for (auto& [what, fn] : stops) {
      try {
        fn();
      } catch (...) {
        log->warn("{} failed: {}", what, describe_current_exception());
      }
    }
    // Taken after the source stops, so a slow stop does not use up the joins' time. All readers
    // share it: with a limit of 2.0 s, a first reader that takes 1.5 s leaves 0.5 s for the
    // second.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(join_limit_s));
    for (auto& r : readers) {
      if (!r->thread.joinable()) continue;
      bool done = false;
      {
        std::unique_lock lock(r->ended->mu);
        // The predicate is tested even when the deadline has passed, so a reader that has ended is
        // still joined after an earlier one used up the limit.
        done = r->ended->cv.wait_until(lock, deadline, [&] { return r->ended->done; });
      }
      if (done) {
        r->thread.join();
      } else {
        log->warn("{} did not end after its source stopped; left running", r->name);
        r->thread.detach();
      }
    }
  }
};

ReaderThreads::ReaderThreads(std::shared_ptr<spdlog::logger> log, double join_limit_s)
    : _work(std::make_shared<Work>()) {
  _work->log = std::move(log);
  _work->join_limit_s = join_limit_s;
}

ReaderThreads::~ReaderThreads() { stop(); }

void ReaderThreads::on_stop(std::string what, std::function<void()> stop) {
  _work->stops.emplace_back(std::move(what), std::move(stop));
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
  _work->readers.push_back(std::move(reader));
}

void ReaderThreads::stop() {
  if (_stopped) return;
  _stopped = true;
  _stop->store(true);
  _work->run();
}

loop::Task<void> ReaderThreads::stop_off_loop() {
  if (_stopped) co_return;
  _stopped = true;
  _stop->store(true);
  // The worker's lambda holds its own reference, so the owner may be destroyed meanwhile: its
  // destructor finds `_stopped` set and returns without touching the threads a second time.
  std::shared_ptr<Work> work = _work;
  loop::Task<void> job = loop::to_thread("zorvik-rd-stop", [work] { work->run(); });
  co_await loop::shielded("zorvik-readers-stop", std::move(job));
}

}  // namespace zorvik::modes
