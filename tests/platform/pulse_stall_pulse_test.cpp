// The PulseAudio host against a daemon of the test's own that stops
// answering (SIGSTOP) while its streams run: every call that waits for the
// server gives up in its bound with an error, the stream lock's holders
// included, and nothing waits for the server to come back.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_server.h"
#include "support/private_pulse.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/pulse_host.h"

namespace {

using namespace std::chrono_literals;

using zorvik::platform::AudioHostError;
using zorvik::platform::AudioStream;
using zorvik::platform::CallbackResult;
using zorvik::platform::PulseHost;
using zorvik::platform::StreamDirection;
using zorvik::platform::StreamParams;
using zorvik::testing::PrivatePulse;

std::unique_ptr<AudioStream> open_running(PulseHost& host, StreamDirection direction) {
  StreamParams p;
  p.direction = direction;
  p.channels = 1;
  p.sample_rate = 48000.0;
  p.callback = [](const float*, float* out, std::size_t frames, const auto&, auto) {
    if (out) std::fill_n(out, frames, 0.0f);
    return CallbackResult::continue_stream;
  };
  auto stream = host.open_stream(std::move(p));
  stream->start();
  return stream;
}

// What one call against the hung server ended with: its error's text, or
// "returned" when it went through.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
    return "returned";
  } catch (const AudioHostError& e) {
    return e.what();
  }
}

TEST(PulseStall, EveryWaitForAHungServerGivesUpWithItsError) {
  PrivatePulse daemon(zorvik::testing::LINE_SERVER_SCRIPT);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  auto host = PulseHost::create(daemon.server());
  ASSERT_TRUE(host);
  auto output = open_running(*host, StreamDirection::output);
  auto input = open_running(*host, StreamDirection::input);

  daemon.pause();
  // At once, each on its own thread: a playback stop (a drain), a capture
  // stop (a pause), a listing and a new stream. None may wait for the
  // server to answer again.
  std::vector<std::future<std::string>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return outcome([&] { output->stop(); }); }));
  calls.push_back(std::async(std::launch::async, [&] { return outcome([&] { input->stop(); }); }));
  calls.push_back(std::async(std::launch::async, [&] { return outcome([&] { (void)host->devices(); }); }));
  calls.push_back(std::async(std::launch::async, [&] {
    return outcome([&] { (void)host->make_player({"Line", "line"}, 48000, 1, 480)->open(); });
  }));
  std::vector<std::string> ended;
  for (auto& c : calls) {
    // A guard against a hang only: the bounds are a few seconds.
    ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ended.push_back(c.get());
  }
  EXPECT_NE(ended[0].find("did not answer the stream's drain within"), std::string::npos) << ended[0];
  EXPECT_NE(ended[1].find("did not answer the stream's pause within"), std::string::npos) << ended[1];
  EXPECT_NE(ended[2].find("did not answer"), std::string::npos) << ended[2];
  EXPECT_NE(ended[3].find("did not answer within"), std::string::npos) << ended[3];
  // The streams close without the server.
  output->close();
  input->close();
  daemon.resume();
}

// The records of the process's log while it lives, each one told to a
// waiter as it comes.
class LogWatch : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Waits until a record holding `part` has come or `done` holds (checked
  // whenever a record comes, and at least every 50 ms).
  template <class Done>
  bool wait_for(const std::string& part, Done done) {
    std::unique_lock lock(seen_mutex_);
    for (;;) {
      for (const auto& line : seen_) {
        if (line.find(part) != std::string::npos) return true;
      }
      if (done()) return false;
      seen_cv_.wait_for(lock, 50ms);
    }
  }
  // How many records so far hold `part`.
  int count(const std::string& part) {
    std::lock_guard lock(seen_mutex_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    }));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(seen_mutex_);
      seen_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    seen_cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex seen_mutex_;
  std::condition_variable seen_cv_;
  std::vector<std::string> seen_;
};

struct WatchedLog {
  std::shared_ptr<LogWatch> watch = std::make_shared<LogWatch>();
  WatchedLog() {
    zorvik::set_root_sinks({watch});
    zorvik::set_log_level("zorvik.platform.audio", zorvik::LogLevel::INFO);
  }
  ~WatchedLog() {
    zorvik::set_log_level("zorvik.platform.audio", std::nullopt);
    zorvik::set_root_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
};

// Connections to the local socket `path` that the (paused) server has not
// taken, until its queue is full: the next one is refused with EAGAIN.
class FullQueue {
 public:
  explicit FullQueue(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        full_ = errno == EAGAIN;
        ::close(fd);
        break;
      }
      held_.push_back(fd);
    }
  }
  ~FullQueue() {
    for (int fd : held_) ::close(fd);
  }
  FullQueue(const FullQueue&) = delete;
  FullQueue& operator=(const FullQueue&) = delete;
  bool full() const { return full_; }

 private:
  std::vector<int> held_;
  bool full_ = false;
};

constexpr const char* FULL_QUEUE_NOTE = "takes no new connection now (its queue is full)";

// A server whose queue of new connections is full refuses the next one
// (libpulse says "Connection refused", as for a socket nobody serves): the
// host asks it again, and lists its devices once it takes connections
// again. A queue still full at the call's bound is the server's silence,
// and a stop ends the asking. Where nobody serves the socket, the refusal
// ends the call without a second try.
TEST(PulseStall, AConnectionRefusedByAFullQueueIsMadeAgainAndOneWhereNoServerListensIsNot) {
  WatchedLog log;
  PrivatePulse daemon(zorvik::testing::LINE_SERVER_SCRIPT);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  const std::string socket = daemon.server().substr(std::strlen("unix:"));
  auto host = PulseHost::create(daemon.server());
  ASSERT_TRUE(host);

  daemon.pause();
  std::future<std::vector<std::string>> listed;
  {
    FullQueue queue(socket);
    ASSERT_TRUE(queue.full()) << "the paused server's queue did not fill";
    listed = std::async(std::launch::async, [&] {
      std::vector<std::string> names;
      for (const auto& d : host->snapshot().devices) names.push_back(d.name);
      return names;
    });
    const bool retried = log.watch->wait_for(FULL_QUEUE_NOTE, [&] {
      return listed.wait_for(0s) == std::future_status::ready;
    });
    daemon.resume();
    ASSERT_TRUE(retried) << "the refused connection was not made again";
  }
  // A guard against a hang only.
  ASSERT_EQ(listed.wait_for(60s), std::future_status::ready);
  const std::vector<std::string> names = listed.get();
  EXPECT_NE(std::find(names.begin(), names.end(), "Line"), names.end());
  EXPECT_EQ(host->known_silence(), "");

  // A queue that stays full until the call's bound: no answer came, and the
  // host knows the server silent; a stop ends the asking at once.
  daemon.pause();
  {
    FullQueue queue(socket);
    ASSERT_TRUE(queue.full());
    auto fresh = PulseHost::create(daemon.server());
    ASSERT_TRUE(fresh);
    {
      zorvik::platform::AnswerBound bound(std::chrono::steady_clock::now() + 300ms);
      EXPECT_EQ(outcome([&] { (void)fresh->snapshot(); }), "PulseAudio server unavailable: no answer");
    }
    EXPECT_EQ(fresh->known_silence(), "PulseAudio server unavailable: no answer");
    std::atomic<bool> stop{true};
    zorvik::platform::AnswerBound stopped(std::chrono::steady_clock::now() + 600s, &stop);
    EXPECT_EQ(outcome([&] { (void)fresh->snapshot(); }), "the wait for the sound server was stopped");
  }
  daemon.resume();
  const int notes = log.watch->count(FULL_QUEUE_NOTE);

  // The server killed: its socket stays, and nobody listens on it.
  daemon.kill();
  auto gone = PulseHost::create(daemon.server());
  ASSERT_TRUE(gone);
  const std::string why = outcome([&] { (void)gone->snapshot(); });
  EXPECT_NE(why.find("Connection refused"), std::string::npos) << why;
  // No note of the killed server's call: it did not ask again.
  EXPECT_EQ(log.watch->count(FULL_QUEUE_NOTE), notes);
}

// A server that answered, then stopped answering: the call that met its
// silence leaves it known, so that nobody has to ask again to learn it; the
// wait for its answer asks it again (a ready connection is no answer) until
// it answers, ends once its thread's stop is set, and clears what was known.
TEST(PulseStall, AServerSilentAfterItAnsweredIsKnownSoAndWaitedForUntilItAnswers) {
  PrivatePulse daemon(zorvik::testing::LINE_SERVER_SCRIPT);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  auto host = PulseHost::create(daemon.server());
  ASSERT_TRUE(host);
  ASSERT_EQ(outcome([&] { (void)host->snapshot(); }), "returned");
  EXPECT_EQ(host->known_silence(), "");

  daemon.pause();
  EXPECT_EQ(outcome([&] { (void)host->snapshot(); }), "PulseAudio server did not answer");
  EXPECT_EQ(host->known_silence(), "PulseAudio server did not answer");
  EXPECT_EQ(host->await_answer(0.3), "PulseAudio server did not answer");

  // A wait far longer than the case, ended by its thread's stop.
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] {
    zorvik::platform::AnswerBound bound(std::chrono::steady_clock::now() + 600s, &stop);
    return host->await_answer(600.0);
  });
  stop.store(true);
  // A guard against a hang only: the stop is looked at every 50 ms.
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << "the stop did not reach the wait";
  EXPECT_EQ(waiting.get(), "the wait for the sound server was stopped");
  EXPECT_EQ(host->known_silence(), "PulseAudio server did not answer");

  // The wait that the server's answer ends.
  auto answered = std::async(std::launch::async, [&] { return host->await_answer(60.0); });
  daemon.resume();
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answered.get(), "");
  EXPECT_EQ(host->known_silence(), "");
  EXPECT_EQ(outcome([&] { (void)host->snapshot(); }), "returned");
}

// The process's catalogue made while the server hangs: PortAudio starts
// without opening ALSA's way to the hung server (the test's ALSA
// configuration makes that the default PCM), the PulseAudio host gives up in
// its bound and keeps its unanswered connection, which is ready once the
// server answers again.
TEST(PulseStall, TheProcessCatalogueStartsOnAHungServerAndFindsItWhenItAnswers) {
  ASSERT_NE(std::getenv("ALSA_CONFIG_PATH"), nullptr) << "ALSA_CONFIG_PATH unset (scripts/test sets it)";
  PrivatePulse daemon(zorvik::testing::LINE_SERVER_SCRIPT);
  ASSERT_TRUE(daemon.start());
  ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
  daemon.pause();

  // On a thread of its own, so that a hang fails the test instead of
  // holding it; the bound only guards against that.
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto listed = done->get_future();
  std::thread([done] {
    std::vector<std::string> seen;
    for (const auto& api : zorvik::platform::audio_host()->snapshot().apis) seen.push_back(api.name);
    auto pulse = zorvik::platform::process_pulse_host();
    seen.push_back(pulse ? outcome([&] { pulse->snapshot(); }) : "no PulseAudio host");
    done->set_value(seen);
  }).detach();
  ASSERT_EQ(listed.wait_for(30s), std::future_status::ready) << "the catalogue waits for the hung server";
  const std::vector<std::string> seen = listed.get();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "PulseAudio"), 0);
  EXPECT_EQ(seen.back(), "PulseAudio server unavailable: no answer");
  // PortAudio lists no device of ALSA's pulse plugin.
  for (const auto& d : zorvik::platform::audio_host()->devices()) {
    EXPECT_NE(d.name, "default") << "ALSA's default PCM, the pulse plugin, was opened";
    EXPECT_NE(d.name, "pulse");
  }

  daemon.resume();
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {
    for (const auto& d : zorvik::platform::audio_host()->devices()) found = found || d.name == "Speakers";
    if (!found) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(found) << "the server's devices are not listed once it answers";
}

}  // namespace
