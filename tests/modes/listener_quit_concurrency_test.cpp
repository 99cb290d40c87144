// A listen slot stopped while one of its captures takes longer to stop than
// the stop waits (a stream stop on a sound server that is slow to answer):
// the stop gives up, the slot's task is left ending, and the quit then
// closes the loop under it. The close must not free what the readers' stop
// worker still uses: the slot's frame, the capture, the source.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/listener_fakes.h"

namespace zorvik::modes {
namespace {

using namespace ::zorvik::testing::listen;
using loop::Loop;
using loop::Task;

// A source that hands out nothing and whose stop takes `stop_takes`; it
// notes its stop's start and end and its own end in a journal it shares.
class SlowStopSource final : public audio::FrameSource {
 public:
  SlowStopSource(std::shared_ptr<Journal> journal, std::string name, std::chrono::milliseconds stop_takes)
      : journal_(std::move(journal)), name_(std::move(name)), stop_takes_(stop_takes) {}
  ~SlowStopSource() override { journal_->add(name_ + ".freed"); }
  const std::string& description() const override { return name_; }
  void start() override { journal_->add(name_ + ".start"); }
  void stop() override {
    journal_->add(name_ + ".stop");
    std::this_thread::sleep_for(stop_takes_);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    journal_->add(name_ + ".stopped");
  }
  std::optional<audio::Frame> next_frame(std::size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return std::nullopt;
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
  std::chrono::milliseconds stop_takes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

struct SlowCapture {
  const char* name;
  const char* wake_gate;  // "whisper": the gated runner; "gemini": streaming with the microphone
  const char* slow;       // "mic" or "room": the capture whose stop is slow
};

void PrintTo(const SlowCapture& c, std::ostream* os) { *os << c.name; }

class ListenQuit : public ::testing::TestWithParam<SlowCapture> {};

// The steps of `source` in the journal, in order.
std::vector<std::string> steps_of(Journal& j, const std::string& source) {
  std::vector<std::string> out;
  for (const auto& s : j.all()) {
    if (s.rfind(source + ".", 0) == 0) out.push_back(s);
  }
  return out;
}

TEST_P(ListenQuit, TheQuitAfterAStopThatGaveUpFreesTheCaptureOnlyOnceItsStopReturned) {
  const SlowCapture c = GetParam();
  auto journal = std::make_shared<Journal>();
  const std::string slow = c.slow;
  // Far longer than the stop below waits, short enough for a test.
  const auto stop_takes = std::chrono::milliseconds(900);
  auto make = [journal, slow, stop_takes](const std::string& which) {
    const auto takes = which == slow ? stop_takes : std::chrono::milliseconds(0);
    return ListenCapture{std::make_shared<SlowStopSource>(journal, which, takes), std::nullopt};
  };

  Fixture f;
  f.cfg.listener.wake_gate = c.wake_gate;
  ListenerParts parts = f.parts();
  parts.open_room = [make](const config::Config&) { return make("room"); };
  parts.open_mic = [make](const config::Config&) { return make("mic"); };
  f.cfg.listener.behavior = "assistant";
  f.mode = std::make_unique<ListenerMode>(f.cfg, f.console, std::move(parts));
  f.mode->set_events(std::make_shared<state::SlotEvents>(f.bus, "listen"));

  bool gave_up = false;
  {
    Loop loop;
    loop::AnyTask slot;
    loop.run([&]() -> Task<void> {
      auto run = loop::spawn("zorvik-listen", f.mode->run());
      slot = run;
      co_await until([&] { return journal->count("mic.start") == 1 && journal->count("room.start") == 1; });
      co_await loop::sleep(0.2);
      // The slot's stop, with a bound its slow capture outlasts.
      run.cancel();
      loop::Task<loop::Settled> ending = loop::settle(run, 0.1);
      const loop::Settled end = co_await std::move(ending);
      gave_up = !end.ended;
    }());
    // The quit, with the slot's task still ending.
    loop.close();
    EXPECT_TRUE(slot.done());
  }
  EXPECT_TRUE(gave_up);

  // Each capture was stopped once, and freed only after its stop returned.
  for (const std::string source : {"mic", "room"}) {
    EXPECT_EQ(steps_of(*journal, source),
              (std::vector<std::string>{source + ".start", source + ".stop", source + ".stopped", source + ".freed"}))
        << source;
  }
  f.mode.reset();
}

INSTANTIATE_TEST_SUITE_P(Captures, ListenQuit,
                         ::testing::Values(SlowCapture{"GatedMicrophone", "whisper", "mic"},
                                           SlowCapture{"GatedRoom", "whisper", "room"},
                                           SlowCapture{"StreamingMicrophone", "gemini", "mic"},
                                           SlowCapture{"StreamingRoom", "gemini", "room"}),
                         [](const ::testing::TestParamInfo<SlowCapture>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::modes
