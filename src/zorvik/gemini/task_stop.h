#pragma once
// Teardown of a task that belongs to a live session or connection:
// cancel it, then wait for its end without taking on its outcome.
#include <vector>

#include "zorvik/loop/loop.h"

namespace zorvik::gemini::detail {

// Cancels `task` (when `cancel`) and waits until it has ended, whatever its
// outcome. True when the waiting task itself was cancelled meanwhile; it
// still waits for the end, so the caller can rethrow afterwards.
inline loop::Task<bool> stop_task(loop::AnyTask task, bool cancel = true) {
  if (!task.valid()) co_return false;
  if (cancel) task.cancel();
  bool self_cancelled = false;
  while (!task.done()) {
    std::vector<loop::AnyTask> one{task};
    try {
      (void)co_await loop::wait_first(std::move(one));
    } catch (const loop::Cancelled&) {
      self_cancelled = true;
    }
  }
  co_return self_cancelled;
}

}  // namespace zorvik::gemini::detail
