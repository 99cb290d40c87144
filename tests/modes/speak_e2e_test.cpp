// The speak mode end to end over real loopback sockets: the fake live server
// plays the model, an OSC receiver plays the game's chatbox, the microphone
// and speaker are in-memory devices.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lo/lo.h>

#include "fake_live/fake_live_server.h"
#include "zorvik/config/config.h"
#include "zorvik/control/events.h"
#include "zorvik/gemini/client.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/live_translator.h"
#include "zorvik/vrchat/osc.h"
#include "support/temp_dir.h"

namespace zorvik::modes {
namespace {

using fake_live::FakeLiveServer;
using fake_live::Script;
using fake_live::Step;

class ServerClients final : public gemini::LiveClients {
 public:
  explicit ServerClients(std::string base) : base_(std::move(base)) {}
  gemini::Awaitable<gemini::LiveClientPtr> client() override {
    gemini::ClientOptions o;
    o.api_key = "test-key";
    o.base_url = base_;
    co_return gemini::LiveClient::create(std::move(o));
  }
  void unauthorized() override { ++unauthorized_calls; }
  int unauthorized_calls = 0;

 private:
  std::string base_;
};

class StreamMic final : public MicPort {
 public:
  bool read(std::span<float> out) override {
    std::unique_lock l(m_);
    if (!stopped_ && frames_ < 400) {
      ++frames_;
      std::fill(out.begin(), out.end(), 0.1f);
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return true;
    }
    cv_.wait(l, [&] { return stopped_; });
    return false;
  }
  void stop() override {
    {
      std::lock_guard l(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  std::string description() const override { return "Test Mic"; }
  std::optional<std::string> warning() const override { return std::nullopt; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int frames_ = 0;
  bool stopped_ = false;
};

class CountingSpeaker final : public SpeakerPort {
 public:
  explicit CountingSpeaker(std::atomic<std::size_t>& bytes) : bytes_(bytes) {}
  void write_pcm16(std::string_view pcm) override { bytes_ += pcm.size(); }
  bool set_monitor_volume(double) override { return true; }
  void stop() override {}
  std::string description() const override { return "CABLE Input"; }
  std::optional<std::string> monitor_description() const override { return std::nullopt; }
  std::vector<std::string> warnings() const override { return {}; }

 private:
  std::atomic<std::size_t>& bytes_;
};

// The game's OSC endpoint on 127.0.0.1 (a free port): records every
// chatbox text it is sent.
class ChatboxReceiver {
 public:
  ChatboxReceiver() {
    server_ = lo_server_thread_new_with_proto(nullptr, LO_UDP, nullptr);
    if (!server_) throw std::runtime_error("no OSC receiver");
    lo_server_thread_add_method(server_, "/chatbox/input", nullptr, &ChatboxReceiver::on_message, this);
    lo_server_thread_start(server_);
  }
  ~ChatboxReceiver() { lo_server_thread_free(server_); }
  int port() const { return lo_server_thread_get_port(server_); }
  std::vector<std::string> texts() const {
    std::lock_guard l(m_);
    return texts_;
  }
  bool received(const std::string& needle) const {
    for (const auto& t : texts()) {
      if (t.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static int on_message(const char*, const char* types, lo_arg** argv, int argc, lo_message, void* self) {
    auto* me = static_cast<ChatboxReceiver*>(self);
    if (argc >= 1 && types[0] == 's') {
      std::lock_guard l(me->m_);
      me->texts_.emplace_back(&argv[0]->s);
    }
    return 0;
  }
  lo_server_thread server_ = nullptr;
  mutable std::mutex m_;
  std::vector<std::string> texts_;
};

struct E2E {
  FakeLiveServer server;
  config::Config cfg;
  std::vector<std::string> lines;
  std::atomic<std::size_t> played{0};
  std::vector<control::Event> events;
  std::shared_ptr<ServerClients> clients = std::make_shared<ServerClients>(server.base_url());
  std::unique_ptr<LiveTranslatorMode> mode;

  ChatboxReceiver chatbox;
  testing::TempDir dir;

  E2E() {
    cfg.translator.speech_gate = false;
    cfg.vrchat.osc_enabled = true;
    cfg.vrchat.chatbox = true;
    cfg.vrchat.osc_host = "127.0.0.1";
    cfg.vrchat.osc_port = chatbox.port();
    cfg.vrchat.chatbox_min_interval = 0.0;
  }
  std::filesystem::path usage_file() const { return dir / "usage.jsonl"; }
  void build() {
    SpeakParts parts;
    parts.usage_path = usage_file();
    parts.open_mic = [](const config::Config&) -> std::unique_ptr<MicPort> { return std::make_unique<StreamMic>(); };
    parts.open_speaker = [this](const config::Config&) -> std::unique_ptr<SpeakerPort> {
      return std::make_unique<CountingSpeaker>(played);
    };
    mode = std::make_unique<LiveTranslatorMode>(
        cfg, std::make_shared<Console>([this](std::string_view l) { lines.emplace_back(l); }), std::move(parts));
    mode->set_clients(clients);
  }
  bool printed(const std::string& needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Runs the mode until `done` holds (checked every 50 ms, at most `limit_s`
  // seconds), then stops the slot.
  void run_until(const std::function<bool()>& done, double limit_s = 15.0) {
    loop::Loop loop;
    loop.run([](E2E& e, std::function<bool()> done, double limit_s) -> loop::Task<void> {
      auto t = loop::spawn("zorvik-speak", e.mode->run());
      for (double waited = 0; waited < limit_s && !done() && !t.done(); waited += 0.05) co_await loop::sleep(0.05);
      t.cancel();
      try {
        co_await t;
      } catch (...) {
      }
    }(*this, done, limit_s));
  }
};

TEST(SpeakE2E, TranslatesAndRenewsWithTheNewestHandle) {
  E2E e;
  Script first;
  first.steps = {
      Step::await_audio(3),
      Step::send(FakeLiveServer::resumption("handle-1")),
      Step::send(FakeLiveServer::input_transcription("merhaba")),
      Step::send(FakeLiveServer::output_transcription("hello")),
      Step::send(FakeLiveServer::audio(std::string(4800, '\x01'))),
      Step::send(FakeLiveServer::turn_complete()),
      Step::send(FakeLiveServer::go_away("0s")),
  };
  e.server.push_script(first);
  e.build();
  e.run_until([&] { return e.server.connection_count() >= 2 && !e.server.connections()[1].setup.empty(); });
  const auto conns = e.server.connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_GE(conns[0].audio.size(), 3u);
  EXPECT_EQ(conns[0].audio[0].size(), 3200u);
  EXPECT_EQ(conns[0].audio_mime[0], "audio/pcm;rate=16000");
  EXPECT_EQ(conns[0].setup.find("handle-1"), std::string::npos);
  EXPECT_NE(conns[1].setup.find("handle-1"), std::string::npos);
  EXPECT_GE(e.played.load(), 4800u);
  EXPECT_TRUE(e.printed("  [green]<[/green] hello"));
  EXPECT_TRUE(e.printed("  [dim]>[/dim] merhaba"));
  for (int i = 0; i < 100 && !e.chatbox.received("hello"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(e.chatbox.received("hello"));
}

TEST(SpeakE2E, UpstreamCloseBacksOffAndResumes) {
  E2E e;
  Script first;
  first.steps = {Step::await_audio(1),
                 Step::send(FakeLiveServer::resumption("h-up")),
                 Step::close(4500, "upstream")};
  e.server.push_script(first);
  e.build();
  e.run_until([&] { return e.server.connection_count() >= 2 && !e.server.connections()[1].setup.empty(); });
  const auto conns = e.server.connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_NE(conns[1].setup.find("h-up"), std::string::npos);  // the handle survives the failure
  EXPECT_TRUE(e.printed("[yellow]  upstream; retrying in 5 s[/yellow]"));
}

TEST(SpeakE2E, OutOfMinutesStopsTheSlot) {
  E2E e;
  Script first;
  first.steps = {Step::await_audio(1),
                 Step::send(FakeLiveServer::audio(std::string(9600, '\x20'))),
                 Step::send(FakeLiveServer::usage(100, 50, 150, 100, 50)),
                 Step::close(4402, "no minutes")};
  e.server.push_script(first);
  e.build();
  e.run_until([] { return false; }, 5.0);
  EXPECT_TRUE(e.printed("[red]  session stopped: out_of_minutes[/red]"));
  EXPECT_EQ(e.server.connection_count(), 1u);
  // The run's usage is still written, once.
  const std::string usage = testing::read_file(e.usage_file());
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 1) << usage;
  EXPECT_NE(usage.find("\"streamed_s\": 0.2"), std::string::npos) << usage;
}

}  // namespace
}  // namespace zorvik::modes
