#pragma once
// The reader threads of a listen runner, in the one shape both runners use:
// each source is read in blocks on a thread of its own, what a reader makes
// reaches the loop through `post`, and the end of the room's frames ends the
// run with its reason. Internal to the listen mode's runners.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "zorvik/audio/capture.h"
#include "zorvik/audio/devices.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/common.h"

namespace zorvik::modes {

class ListenReaders {
 public:
  // What a source's end means: the room's end (or failure) ends the run; a
  // microphone's failure is only logged, and the room goes on being heard.
  enum class Role { room, mic };

 private:
  struct Shared;

 public:
  explicit ListenReaders(std::shared_ptr<spdlog::logger> log);
  // Drops every post still to come, then stops and joins the readers.
  ~ListenReaders();
  ListenReaders(const ListenReaders&) = delete;
  ListenReaders& operator=(const ListenReaders&) = delete;

  // Runs `stop` when the readers are stopped, in the order added.
  void on_stop(std::string what, std::function<void()> stop) { _threads.on_stop(std::move(what), std::move(stop)); }

  // How long a stop waits for the readers to end: as long as a source may
  // take to end its frames once stopped (a loopback that is still opening
  // its recorder waits for the stream lock and the server, then closes under
  // the lock again). Only a source that breaks its own bounds leaves its
  // reader running past it.
  static constexpr double JOIN_LIMIT_S = 2 * audio::STREAM_LOCK_TIMEOUT_S + 10.0;

  // Reads `source` in blocks of `samples` on the thread `name` until the
  // readers stop or the frames end; each block goes to `take` on that
  // thread. The reader holds the source: it is freed only once no reader
  // is left in it.
  void read(std::string name, std::shared_ptr<audio::FrameSource> source, std::size_t samples,
            std::function<void(audio::Frame block)> take, Role role);

  // What a reader posts through: runs `fn` on the loop unless the runner
  // has gone by then. Readers keep a copy, never this object: a reader left
  // running after its source stopped must not reach it.
  class Post {
   public:
    void operator()(std::function<void()> fn) const;

   private:
    friend class ListenReaders;
    loop::LoopHandle _handle;
    std::shared_ptr<Shared> _shared;
  };
  Post poster() const;

  // Waits until `main` ends or the room's frames end, then cancels the other
  // and awaits both. The end it gives: loop::Cancelled when the awaiting
  // task was cancelled, else `main`'s error, else the room's end as a
  // std::runtime_error with its reason; null when `main` simply returned.
  // The readers go on until `stop`.
  loop::Task<std::exception_ptr> until_end(loop::AnyTask main);

  // Stops and joins the readers on a worker thread the loop awaits
  // (ReaderThreads::stop_off_loop); posts still land.
  loop::Task<void> stop() { return _threads.stop_off_loop(); }

 private:
  std::shared_ptr<spdlog::logger> _log;
  loop::LoopHandle _handle;
  std::shared_ptr<Shared> _shared;
  // Last: its destructor stops and joins the readers before the rest goes.
  ReaderThreads _threads;
};

}  // namespace zorvik::modes
