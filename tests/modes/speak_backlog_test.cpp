// What a network pause leaves waiting: the speak slot streams numbered
// chunks of speech over a real loopback connection to a live service that
// stops reading for a while (its receive window a few kilobytes, as a
// network in a pause holds nothing), then reads again. What it reads after
// the pause is what waited: at most about the queue's five seconds, the
// socket's share among them, and the newest speech last.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_live/fake_live_server.h"
#include "support/speak_peers.h"
#include "zorvik/config/config.h"
#include "zorvik/gemini/live.h"
#include "zorvik/gemini/protocol.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/live_translator.h"
#include "zorvik/net/websocket.h"
#include "zorvik/state/events.h"

namespace zorvik::modes {
namespace {

// The chunks the microphone gives, one after the other: chunk n holds the
// sample value n throughout.
constexpr int CHUNKS = 300;

class NumberedMic final : public MicPort {
 public:
  bool read(std::span<float> out) override {
    std::unique_lock l(m_);
    if (next_ >= CHUNKS) {
      finished_ = true;
      cv_.wait(l, [&] { return stopped_; });
      return false;
    }
    if (stopped_) return false;
    // Truncated toward zero by the 16-bit conversion: the sample is `next_`.
    std::fill(out.begin(), out.end(), (static_cast<float>(next_) + 0.5f) / 32767.0f);
    ++next_;
    return true;
  }
  void stop() override {
    {
      std::lock_guard l(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // Every chunk was read and handed on (the capture thread asked for one more).
  bool finished() {
    std::lock_guard l(m_);
    return finished_;
  }
  std::string description() const override { return "Numbered Mic"; }
  std::optional<std::string> warning() const override { return std::nullopt; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int next_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
};

// The live service on 127.0.0.1: the upgrade, the setup and its answer,
// then audio messages read and numbered; after `pause_after` of them it
// reads nothing until `resume`.
class PausingService {
 public:
  explicit PausingService(std::size_t pause_after) : pause_after_(pause_after) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Before the listen, so that the window the connection starts with is
    // small too.
    const int rcvbuf = 4096;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PausingService() {
    resume();
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool paused() {
    std::lock_guard l(m_);
    return paused_;
  }
  void resume() {
    {
      std::lock_guard l(m_);
      resumed_ = true;
    }
    cv_.notify_all();
  }
  // The chunks' numbers in the order they arrived.
  std::vector<int> numbers() {
    std::lock_guard l(m_);
    return numbers_;
  }

 private:
  void run() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    loop::Loop lp;
    lp.run(serve(fd));
    lp.close();
  }

  loop::Task<void> serve(int fd) {
    std::unique_ptr<net::WebSocket> ws = net::WebSocket::server(fd, false);
    net::Request request;
    net::ErrorCode ec = co_await ws->read_request(request);
    if (ec) co_return;
    ec = co_await ws->accept();
    if (ec) co_return;
    std::string_view message;
    ec = co_await ws->read(message);  // the setup
    if (ec) co_return;
    ec = co_await ws->write(fake_live::FakeLiveServer::setup_complete());
    if (ec) co_return;
    std::size_t audio = 0;
    for (;;) {
      if (audio == pause_after_) {
        // The pause: the loop's thread waits, and nothing is read.
        std::unique_lock l(m_);
        paused_ = true;
        cv_.wait(l, [&] { return resumed_; });
      }
      ec = co_await ws->read(message);
      if (ec) co_return;
      const auto j = nlohmann::json::parse(message, nullptr, false);
      if (!j.is_object() || !j.contains("realtimeInput")) continue;
      std::string pcm;
      if (!gemini::base64_decode(j["realtimeInput"]["audio"].value("data", ""), pcm) || pcm.size() < 2) continue;
      const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[0]) |
                                                    (static_cast<std::uint8_t>(pcm[1]) << 8));
      ++audio;
      std::lock_guard l(m_);
      numbers_.push_back(sample);
    }
  }

  const std::size_t pause_after_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool resumed_ = false;
  std::vector<int> numbers_;
};

TEST(SpeakBacklog, AfterANetworkPauseAtMostTheQueuesFiveSecondsWaitAndTheNewestSpeechArrives) {
  constexpr std::size_t BEFORE_PAUSE = 10;
  PausingService service(BEFORE_PAUSE);
  config::Config cfg;
  cfg.translator.speech_gate = false;
  cfg.vrchat.osc_enabled = false;
  NumberedMic* mic = nullptr;
  std::atomic<std::size_t> played{0};
  SpeakParts parts;
  parts.usage_log = false;
  parts.open_mic = [&mic](const config::Config&) -> std::unique_ptr<MicPort> {
    auto m = std::make_unique<NumberedMic>();
    mic = m.get();
    return m;
  };
  parts.open_speaker = [&played](const config::Config&) -> std::unique_ptr<SpeakerPort> {
    return std::make_unique<testing::CountingSpeaker>(played);
  };
  std::vector<std::string> lines;
  LiveTranslatorMode mode(cfg, std::make_shared<Console>([&](std::string_view l) { lines.emplace_back(l); }),
                          std::move(parts));
  auto bus = std::make_shared<state::EventBus>();
  mode.set_events(std::make_shared<state::SlotEvents>(bus, "speak"));
  mode.set_clients(std::make_shared<testing::ServerClients>(service.base_url()));

  loop::Loop lp;
  bus->bind(lp.handle());
  bool resumed = false;
  int settled_ticks = 0;
  const auto newest_arrived = [&] {
    const auto n = service.numbers();
    return !n.empty() && n.back() == CHUNKS - 1;
  };
  lp.run([](LiveTranslatorMode& mode, const std::function<bool()>& step) -> loop::Task<void> {
    auto t = loop::spawn("zorvik-speak", mode.run());
    // A hang guard only: each step ends on an event of the run.
    for (int i = 0; i < 1200 && !step() && !t.done(); ++i) co_await loop::sleep(0.05);
    t.cancel();
    try {
      co_await t;
    } catch (...) {
    }
  }(mode, [&] {
    if (!resumed) {
      // Every chunk has been handed to the loop and the service has
      // stopped reading; a few turns of the loop later, everything that
      // could be written has been.
      if (mic == nullptr || !mic->finished() || !service.paused()) return false;
      if (++settled_ticks < 4) return false;
      resumed = true;
      service.resume();
      return false;
    }
    return newest_arrived();
  }));

  const std::vector<int> n = service.numbers();
  ASSERT_TRUE(resumed) << "the pause never settled";
  ASSERT_GE(n.size(), BEFORE_PAUSE);
  ASSERT_TRUE(newest_arrived()) << "the newest speech never arrived";
  // In the order spoken, each once.
  for (std::size_t i = 1; i < n.size(); ++i) ASSERT_LT(n[i - 1], n[i]) << i;
  // What waited through the pause: the queue's bound (five seconds of
  // 100 ms chunks), the socket's share among them, and a few chunks of
  // slack: the one being written, and what the service's small window and
  // its reader's buffer took in before it stopped reading.
  const std::size_t waited = n.size() - BEFORE_PAUSE;
  EXPECT_LE(waited, MAX_QUEUE_CHUNKS + 4) << "chunks that waited through the pause: " << waited;
  // The newest speech is whole: what was dropped was the oldest.
  const std::size_t whole = MAX_QUEUE_CHUNKS - 10;
  for (std::size_t k = 0; k < whole; ++k) {
    EXPECT_EQ(n[n.size() - 1 - k], CHUNKS - 1 - static_cast<int>(k));
  }
}

}  // namespace
}  // namespace zorvik::modes
