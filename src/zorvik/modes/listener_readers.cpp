#include "zorvik/modes/listener_readers.h"

#include <atomic>
#include <optional>
#include <stdexcept>

#include "zorvik/modes/listener.h"
#include "zorvik/platform/log.h"

namespace zorvik::modes {

// The loop's side, shared with the readers' posts; touched on the loop only.
struct ListenReaders::Shared {
  bool alive = true;
  loop::Event room_ended;
  // The room reader's own error (a device error keeps its kind), or none
  // when its source ended on its own.
  std::exception_ptr room_error;
};

ListenReaders::ListenReaders(std::shared_ptr<spdlog::logger> log)
    : _log(log),
      _handle(loop::Loop::current()->handle()),
      _shared(std::make_shared<Shared>()),
      _threads(std::move(log), JOIN_LIMIT_S) {}

ListenReaders::~ListenReaders() {
  _shared->alive = false;
  _threads.stop();
}

void ListenReaders::read(std::string name, std::shared_ptr<audio::FrameSource> source, std::size_t samples,
                         std::function<void(audio::Frame block)> take, Role role) {
  // The thread copies all it needs, the source included: a reader that is
  // left running after its source stopped never reaches this object, and
  // its source lives until it returns.
  _threads.start(std::move(name), [stop = _threads.stop_flag(), handle = _handle, shared = _shared, log = _log,
                                   src = std::move(source), samples, take = std::move(take), role] {
    std::string why(listener::ROOM_ENDED);
    bool failed = false;
    std::exception_ptr error;
    try {
      for (;;) {
        if (stop->load()) return;
        std::optional<audio::Frame> block = src->next_frame(samples);
        if (!block) break;
        if (stop->load()) return;
        take(std::move(*block));
      }
    } catch (const std::exception& e) {
      why = e.what();
      failed = true;
      error = std::current_exception();
    }
    if (stop->load()) return;
    if (role == Role::mic) {
      if (failed) log->warn("mikrofon okunamadi: {}", why);
      return;
    }
    if (!error) error = std::make_exception_ptr(std::runtime_error(why));
    handle.post([shared, error] {
      if (!shared->alive) return;
      shared->room_error = error;
      shared->room_ended.set();
    });
  });
}

void ListenReaders::Post::operator()(std::function<void()> fn) const {
  _handle.post([shared = _shared, fn = std::move(fn)] {
    if (shared->alive) fn();
  });
}

ListenReaders::Post ListenReaders::poster() const {
  Post post;
  post._handle = _handle;
  post._shared = _shared;
  return post;
}

loop::Task<std::exception_ptr> ListenReaders::until_end(loop::AnyTask main) {
  auto watch = loop::spawn("zorvik-listen-room-watch", wait_event(_shared->room_ended));
  std::vector<loop::AnyTask> tasks{main, watch};
  bool room_died = false;
  std::exception_ptr main_error;
  const bool cancelled = co_await first_then_cancel(tasks, [&] {
    room_died = watch.done() && !watch.cancelled();
    main_error = main.done() ? main.exception() : nullptr;
  });
  if (cancelled) co_return std::make_exception_ptr(loop::Cancelled());
  if (main_error) co_return main_error;
  if (room_died) co_return _shared->room_error;
  co_return nullptr;
}

}  // namespace zorvik::modes
