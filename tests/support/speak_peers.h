#pragma once
// Stand-ins around the speak mode for end-to-end runs: a live-model
// provider aimed at a loopback server, a speaker that only counts what it
// is given, and the game's OSC chatbox endpoint. Header-only; a test that
// includes it links liblo and the modes library.
#include <lo/lo.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zorvik/gemini/client.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/modes/live_translator.h"

namespace zorvik::testing {

// A microphone of steady sound: one block at `level` every 20 ms, at most
// `blocks` of them (no limit when negative), then nothing until stopped.
class SteadyMic final : public modes::MicPort {
 public:
  explicit SteadyMic(float level, int blocks = -1, std::string name = "Test Mic")
      : level_(level), blocks_(blocks), name_(std::move(name)) {}
  bool read(std::span<float> out) override {
    std::unique_lock l(m_);
    if (cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return stopped_; })) return false;
    if (blocks_ >= 0 && read_ >= blocks_) {
      cv_.wait(l, [&] { return stopped_; });
      return false;
    }
    ++read_;
    std::fill(out.begin(), out.end(), level_);
    return true;
  }
  void stop() override {
    {
      std::lock_guard l(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  std::string description() const override { return name_; }
  std::optional<std::string> warning() const override { return std::nullopt; }

 private:
  const float level_;
  const int blocks_;
  const std::string name_;
  std::mutex m_;
  std::condition_variable cv_;
  int read_ = 0;
  bool stopped_ = false;
};

// Direct clients with a fixed key, aimed at `base` (the fake live server).
class ServerClients final : public gemini::LiveClients {
 public:
  explicit ServerClients(std::string base) : base_(std::move(base)) {}
  loop::Task<gemini::LiveClientPtr> client() override {
    gemini::ClientOptions o;
    o.api_key = "test-key";
    o.base_url = base_;
    o.idle_timeout_s = idle_timeout_s;
    co_return gemini::LiveClient::create(std::move(o));
  }
  void unauthorized() override { ++unauthorized_calls; }
  int unauthorized_calls = 0;
  // The clients' idle time-out (tests that let a server go silent shorten it).
  double idle_timeout_s = 20.0;

 private:
  std::string base_;
};

// A game-microphone cable that counts the model speech bytes written to it.
class CountingSpeaker final : public modes::SpeakerPort {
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
  ChatboxReceiver(const ChatboxReceiver&) = delete;
  ChatboxReceiver& operator=(const ChatboxReceiver&) = delete;

  int port() const { return lo_server_thread_get_port(server_); }
  std::vector<std::string> texts() const {
    std::lock_guard l(m_);
    return texts_;
  }
  // A text holding `needle` arrived.
  bool received(const std::string& needle) const {
    for (const auto& t : texts()) {
      if (t.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Exactly `text` arrived.
  bool received_exactly(const std::string& text) const {
    for (const auto& t : texts()) {
      if (t == text) return true;
    }
    return false;
  }
  // Waits for a text holding `needle`; the bound only guards against a
  // hang (a loaded machine may take seconds to deliver it).
  bool wait_for(const std::string& needle) const {
    for (int i = 0; i < 3000 && !received(needle); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return received(needle);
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

}  // namespace zorvik::testing
