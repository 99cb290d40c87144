#pragma once
// Fakes for the listen mode's ports (room, speaker, scripted sessions, a
// transcriber and a detector) and a fixture that builds a mode on them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zorvik/audio/capture.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/protocol.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/gemini/session.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/listener.h"
#include "zorvik/vrchat/osc.h"

namespace zorvik::testing::listen {

using loop::Task;
using namespace zorvik::modes;

// --- fakes ----------------------------------------------------------------------------

// Everything the fakes saw, in order ("room.start", "speaker.open", ...).
struct Journal {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return steps;
  }
  int count(const std::string& s) {
    int n = 0;
    for (const auto& x : all()) n += x == s;
    return n;
  }
};

// A room that hands out the frames a test feeds it, and ends when told to or
// when it is stopped.
class FakeRoom final : public audio::FrameSource {
 public:
  FakeRoom(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
  const std::string& description() const override { return name_; }
  void start() override {
    j_.add(name_ + ".start");
    if (fail_start) throw std::runtime_error(name_ + " acilamadi");
  }
  void stop() override {
    j_.add(name_ + ".stop");
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::optional<audio::Frame> next_frame(std::size_t size) override {
    ++calls;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !frames_.empty(); });
    if (frames_.empty()) {
      if (fail_) throw std::runtime_error(*fail_);
      return std::nullopt;
    }
    audio::Frame f = std::move(frames_.front());
    frames_.pop_front();
    ++delivered;
    f.resize(size, f.empty() ? 0.0f : f.back());
    return f;
  }
  void feed(float value, int n = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) frames_.emplace_back(1, value);
    cv_.notify_all();
  }
  void end(std::optional<std::string> error = std::nullopt) {
    std::lock_guard lock(mu_);
    fail_ = std::move(error);
    ended_ = true;
    cv_.notify_all();
  }
  // Whether the reader has handed on every frame fed and waits for the
  // next.
  bool idle() {
    std::lock_guard lock(mu_);
    return frames_.empty() && calls.load() == delivered.load() + 1;
  }
  bool fail_start = false;
  std::atomic<int> calls{0};      // reads asked for
  std::atomic<int> delivered{0};  // frames handed out

 private:
  Journal& j_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<audio::Frame> frames_;
  bool ended_ = false;
  std::optional<std::string> fail_;
};

// A speaker whose queue the test sets: `pending`, `draining` and `stalled`
// answer the mode's queries (also from the reader threads); `stop_now`
// empties the queue.
class FakeSpeaker final : public ListenSpeakerPort {
 public:
  explicit FakeSpeaker(Journal& j) : j_(j) { j_.add("speaker.open"); }
  ~FakeSpeaker() override { j_.add("speaker.close"); }
  void write_pcm16(std::string_view pcm) override {
    written += pcm.size();
    ++writes;
    blocks.emplace_back(pcm);
  }
  bool set_monitor_volume(double) override { return true; }
  void stop() override { j_.add("speaker.stop"); }
  std::string description() const override { return description_text; }
  std::optional<std::string> monitor_description() const override { return monitor; }
  std::vector<std::string> warnings() const override {
    if (warnings_fail) throw std::runtime_error("uyari okunamadi");
    return warning_list;
  }
  void set_output_gain(double g) override { gain = std::max(0.0, g); }
  void stop_now() override {
    ++stops;
    draining.store(false);
    stalled.store(false);
    pending.store(0.0);
  }
  bool is_draining() const override { return draining.load(); }
  bool is_stalled(double) const override { return stalled.load(); }
  double pending_seconds() const override { return pending.load(); }
  double take_peak() override { return std::exchange(peak, 0.0); }
  double gain = 1.0;
  std::size_t written = 0;
  int writes = 0;
  std::vector<std::string> blocks;
  std::atomic<int> stops{0};
  std::atomic<bool> draining{false};
  std::atomic<bool> stalled{false};
  std::atomic<double> pending{0.0};
  double peak = 0.0;
  std::string description_text = "fake headphones";
  std::optional<std::string> monitor;
  std::vector<std::string> warning_list;
  bool warnings_fail = false;

 private:
  Journal& j_;
};

// What one fake session was sent; outlives the session.
struct SentLog {
  std::vector<std::string> sent;
  std::vector<double> silences;
  int closes = 0;  // closes begun
};

// A session that records what it is sent and ends when the test says so.
class FakeSession final : public SpeakSession {
 public:
  explicit FakeSession(std::shared_ptr<SentLog> log) : log_(std::move(log)) {}
  bool closed() const override { return closed_; }
  Task<void> send_audio(std::string pcm16) override {
    if (fail_sends) throw std::runtime_error("baglanti koptu");
    if (hold) co_await hold->wait();
    log_->sent.push_back(pcm16);
    sent.push_back(std::move(pcm16));
    co_return;
  }
  Task<void> send_silence(double seconds) override {
    log_->silences.push_back(seconds);
    silences.push_back(seconds);
    co_return;
  }
  Task<void> wait_closed() override { co_await closed_ev.wait(); }
  std::exception_ptr error() const override { return error_; }
  std::optional<std::string> end_reason() const override { return std::nullopt; }
  std::optional<std::string> next_handle() const override { return handle; }
  // With `close_hold` the close waits for that event, as a real close
  // waits for the server: a cancellation meanwhile is held until the event
  // and passed on after it.
  Task<void> close() override {
    ++log_->closes;
    if (close_hold) {
      bool cancelled = false;
      try {
        co_await close_hold->wait();
      } catch (const loop::Cancelled&) {
        cancelled = true;
      }
      if (cancelled) {
        co_await close_hold->wait();
        closed_ = true;
        throw loop::Cancelled();
      }
    }
    closed_ = true;
  }
  void end(std::exception_ptr error = nullptr) {
    error_ = error;
    closed_ = true;
    closed_ev.set();
  }
  std::vector<std::string> sent;
  std::vector<double> silences;
  std::optional<std::string> handle;
  bool fail_sends = false;
  // While set, every send waits for this event (a stalled link).
  loop::Event* hold = nullptr;
  loop::Event* close_hold = nullptr;
  loop::Event closed_ev;

 private:
  std::shared_ptr<SentLog> log_;
  bool closed_ = false;
  std::exception_ptr error_;
};

struct Opener {
  std::vector<std::string> models;
  std::vector<std::optional<std::string>> handles;
  std::vector<std::string> setups;
  std::deque<std::exception_ptr> failures;  // thrown by the next opens
  FakeSession* current = nullptr;
  loop::Event* hold = nullptr;  // given to every new session
  loop::Event* close_hold = nullptr;  // given to every new session
  int failing_sends = 0;  // the next sessions opened fail every send
  std::optional<std::string> give_handle;  // every new session's next handle
  std::shared_ptr<SentLog> last = std::make_shared<SentLog>();
  int opened = 0;
  Task<std::unique_ptr<SpeakSession>> enter(std::unique_ptr<gemini::LiveSession> built) {
    models.push_back(built->model());
    setups.push_back(gemini::encode_setup(built->model(), built->config()));
    if (!failures.empty()) {
      auto f = failures.front();
      failures.pop_front();
      std::rethrow_exception(f);
    }
    last = std::make_shared<SentLog>();
    auto s = std::make_unique<FakeSession>(last);
    current = s.get();
    s->hold = hold;
    s->close_hold = close_hold;
    s->handle = give_handle;
    if (failing_sends > 0) {
      --failing_sends;
      s->fail_sends = true;
    }
    ++opened;
    co_return std::unique_ptr<SpeakSession>(std::move(s));
  }
};

// What a transcriber was given and what it answered, one entry per call, in
// order; shared with the test, read from any thread.
struct Transcribed {
  struct Entry {
    std::vector<float> samples;
    std::optional<std::string> text;
  };
  std::mutex mu;
  std::vector<Entry> entries;
  std::vector<Entry> all() {
    std::lock_guard lock(mu);
    return entries;
  }
};

class FakeTranscriber final : public stt::Transcriber {
 public:
  explicit FakeTranscriber(std::vector<std::optional<std::string>> texts, std::shared_ptr<Transcribed> log = nullptr)
      : texts_(std::move(texts)), log_(std::move(log)) {}
  void warmup() override {}
  std::optional<std::string> transcribe(std::span<const float> samples) override {
    std::lock_guard lock(mu_);
    std::optional<std::string> text;
    if (next_ < texts_.size()) text = texts_[next_++];
    if (log_) {
      std::lock_guard l(log_->mu);
      log_->entries.push_back({std::vector<float>(samples.begin(), samples.end()), text});
    }
    return text;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<std::string>> texts_;
  std::size_t next_ = 0;
  std::shared_ptr<Transcribed> log_;
};

// A detector that finishes an utterance at every frame whose first sample
// is above 0.5; the utterance is `length` samples.
class FakeDetector final : public UtterancePort {
 public:
  explicit FakeDetector(std::size_t length) : length_(length) {}
  std::size_t frame_samples() const override { return 512; }
  std::optional<std::vector<float>> push(std::span<const float> frame) override {
    if (frame.empty() || frame[0] <= 0.5f) return std::nullopt;
    return std::vector<float>(length_, 0.25f);
  }

 private:
  std::size_t length_;
};

struct Fixture {
  config::Config cfg;
  std::vector<std::string> lines;
  // A printed line holding `console_fails_on` makes the console throw.
  std::string console_fails_on;
  std::shared_ptr<Console> console = std::make_shared<Console>([this](std::string_view l) {
    if (!console_fails_on.empty() && l.find(console_fails_on) != std::string_view::npos) {
      throw std::runtime_error("konsol bozuldu");
    }
    lines.emplace_back(l);
  });
  Journal journal;
  Opener opener;
  std::shared_ptr<state::EventBus> bus = std::make_shared<state::EventBus>();
  std::mutex events_mu;
  std::vector<state::Event> events;
  FakeRoom* room = nullptr;
  // The player's microphone: missing unless `mic_works`, then fed like the
  // room.
  bool mic_works = false;
  FakeRoom* mic = nullptr;
  FakeSpeaker* speaker = nullptr;
  int clients_built = 0;
  std::vector<std::optional<std::string>> transcripts;
  std::size_t utterance_samples = 4000;
  bool detector_fails = false;
  // Where the run's opening fails: "room.start", "chatbox" or "banner".
  std::string fail_at;
  std::unique_ptr<ListenerMode> mode;
  // With `manual_clock` the mode reads `now` and `wall` (both sides: loop
  // and reader threads); otherwise the loop's clocks.
  bool manual_clock = false;
  std::atomic<double> now{1000.0};
  std::atomic<double> wall{1.7e9};
  std::optional<bool> frozen = false;

  Fixture() {
    cfg.gemini.tier = "paid";
    cfg.gemini_api_key = "test-key";
    cfg.vrchat.osc_enabled = false;
    bus->subscribe([this](const state::Event& e) {
      std::lock_guard lock(events_mu);
      events.push_back(e);
    });
  }

  ListenerParts parts() {
    ListenerParts p;
    p.open_room = [this](const config::Config&) {
      journal.add("room.open");
      auto r = std::make_unique<FakeRoom>(journal, "room");
      r->fail_start = fail_at == "room.start";
      room = r.get();
      return ListenCapture{std::move(r), std::nullopt};
    };
    p.open_mic = [this](const config::Config&) -> ListenCapture {
      if (!mic_works) throw std::runtime_error("mikrofon yok");
      journal.add("mic.open");
      auto r = std::make_unique<FakeRoom>(journal, "mic");
      mic = r.get();
      return ListenCapture{std::move(r), std::nullopt};
    };
    p.open_speaker = [this](const config::Config&, const SpeakerPlan&) -> std::unique_ptr<ListenSpeakerPort> {
      auto s = std::make_unique<FakeSpeaker>(journal);
      s->warnings_fail = fail_at == "banner";
      speaker = s.get();
      return s;
    };
    if (fail_at == "chatbox") {
      p.open_osc = [](const config::Config&) -> std::unique_ptr<vrchat::VrchatOsc> {
        throw std::runtime_error("chatbox acilamadi");
      };
    }
    p.detector = [this](const config::Config&) -> std::unique_ptr<UtterancePort> {
      if (detector_fails) throw std::runtime_error("silero_vad.onnx yok");
      return std::make_unique<FakeDetector>(utterance_samples);
    };
    p.build_client = [this](const std::string& key, const std::optional<std::string>& version) {
      ++clients_built;
      return gemini::build_client(key, version);
    };
    p.enter_session = [this](std::unique_ptr<gemini::LiveSession> s) { return opener.enter(std::move(s)); };
    stt::SttModule m;
    m.import = [](const stt::SttOptions&) {};
    m.build = [this](const stt::SttOptions&) -> std::unique_ptr<stt::Transcriber> {
      return std::make_unique<FakeTranscriber>(transcripts);
    };
    p.stt = m;
    p.usage_log = false;
    p.min_healthy_s = 0.0;
    if (manual_clock) {
      p.monotonic = [this] { return now.load(); };
      p.wall_clock = [this] { return wall.load(); };
    }
    p.frozen = frozen;
    return p;
  }

  ListenerMode& build(const std::string& behavior = "understand") {
    cfg.listener.behavior = behavior;
    mode = std::make_unique<ListenerMode>(cfg, console, parts());
    mode->set_events(std::make_shared<state::SlotEvents>(bus, "listen"));
    return *mode;
  }
  bool printed(const std::string& needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(events_mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e["type"] == "status") out.push_back(e["status"].get<std::string>());
    }
    return out;
  }
  // Moves the manual clocks on together.
  void advance(double seconds) {
    now.store(now.load() + seconds);
    wall.store(wall.load() + seconds);
  }
  std::vector<state::Event> of_type(const std::string& type) {
    std::lock_guard lock(events_mu);
    std::vector<state::Event> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
};

// Polls `cond` on the loop until it holds; a generous bound guards a hang.
Task<void> until(std::function<bool()> cond) {
  for (int i = 0; i < 6000 && !cond(); ++i) co_await loop::sleep(0.005);
  if (!cond()) throw std::runtime_error("condition never held");
}

// What a stop of a run saw of the loop: the ticks of a 50 ms ticker between
// the stop and the run's end (the loop went on turning while the stop
// waited), and how the run ended.
struct StopSeen {
  int ticks_while_stopping = -1;
  std::exception_ptr run_error;
};

// Runs `body` as the listen slot's task beside a 50 ms ticker, waits for
// `ready` (when given) and half a second more, stops it and awaits its end.
inline Task<void> stop_while_ticking(Task<void> body, std::function<Task<void>()> ready, StopSeen& seen) {
  int ticks = 0;
  auto ticker = loop::spawn("zorvik-test-tick", [](int& n) -> Task<void> {
    for (;;) {
      co_await loop::sleep(0.05);
      ++n;
    }
  }(ticks));
  auto run = loop::spawn("zorvik-listen", std::move(body));
  if (ready) {
    co_await ready();
  }
  co_await loop::sleep(0.5);
  const int at_stop = ticks;
  run.cancel();
  try {
    co_await run;
  } catch (...) {
    seen.run_error = std::current_exception();
  }
  seen.ticks_while_stopping = ticks - at_stop;
  ticker.cancel();
  try {
    co_await ticker;
  } catch (const loop::Cancelled&) {
  }
}

}  // namespace zorvik::testing::listen
