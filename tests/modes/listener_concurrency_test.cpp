// The listen slot's reader thread against the loop: the dialog model (and
// with it the session guard) is replaced while the room reader reads the
// guard's cool-down for every block.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/listener_fakes.h"
#include "support/listener_mode_peer.h"

namespace zorvik::modes {
namespace {

using ::zorvik::testing::listen_peer;
using namespace ::zorvik::testing::listen;
using loop::Loop;
using loop::Task;

TEST(ListenerConcurrency, DialogModelSwapsUnderARunningReader) {
  Fixture f;
  f.cfg.listener.proactive_audio = false;
  ListenerMode& m = f.build("autonomous");
  Loop loop;
  loop.run([](Fixture& f, ListenerMode& m) -> Task<void> {
    auto run = loop::spawn("zorvik-listen", m.run());
    co_await until([&] { return f.opener.current != nullptr && f.room != nullptr; });
    std::atomic<bool> done{false};
    FakeRoom* room = f.room;
    std::thread feeder([room, &done] {
      while (!done.load()) {
        room->feed(0.2f, 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (int i = 0; i < 40; ++i) {
      m.request_dialog_model(i % 2 ? "gemini-3.1-flash-live-preview" : "gemini-2.5-flash-native-audio-preview");
      co_await loop::sleep(0.005);
    }
    co_await until([&] { return listen_peer(m).samples_seen() > 40 * 1600; });
    done.store(true);
    feeder.join();
    run.cancel();
    co_await run;
  }(f, m));
  EXPECT_GE(f.opener.opened, 2);
}

}  // namespace
}  // namespace zorvik::modes
