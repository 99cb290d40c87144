#include "zorvik/audio/loopback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::audio {

struct LoopbackCapture::Shared {
  Shared(std::size_t queue_size) : queue(queue_size, BLOCK_SAMPLES) {}
  std::shared_ptr<platform::AudioHost> host;
  platform::RecordingEndpoint endpoint;
  BlockQueue queue;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

namespace {

void run_reader(const std::shared_ptr<LoopbackCapture::Shared>& s) {
  std::optional<std::string> error;
  try {
    [[maybe_unused]] auto apartment = com_apartment();
    auto recorder = s->host->make_recorder(s->endpoint, SAMPLE_RATE, 1, BLOCK_SAMPLES);
    SerializedStream opened([&] { recorder->open(); }, [&] { recorder->close(); });
    std::vector<float> mono(BLOCK_SAMPLES);
    while (!s->stop.load()) {
      std::vector<float> block = recorder->read(BLOCK_SAMPLES);
      std::size_t ch = static_cast<std::size_t>(std::max(1, recorder->channels()));
      if (ch == 1) {
        s->queue.try_push(block.data(), block.size());
      } else {
        // The first channel only: channels are never mixed.
        mono.resize(block.size() / ch);
        for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = block[i * ch];
        s->queue.try_push(mono.data(), mono.size());
      }
    }
    opened.close();
  } catch (const std::exception& e) {
    error = e.what();
    get_logger("zorvik.audio.loopback")->error("Loopback yakalama durdu: {}", e.what());
  }
  s->queue.push_end(std::move(error));
  {
    std::lock_guard lock(s->mutex);
    s->done = true;
  }
  s->cv.notify_all();
}

}  // namespace

std::vector<std::string> list_loopback_devices() {
  std::vector<std::string> names;
  for (const auto& e : platform::audio_host()->recording_endpoints(true)) {
    if (e.is_loopback) names.push_back(e.name);
  }
  return names;
}

std::string default_speaker_name() { return platform::audio_host()->default_output_name(); }

LoopbackCapture::LoopbackCapture(const std::optional<std::string>& device, std::size_t queue_size)
    : shared_(std::make_shared<Shared>(queue_size)) {
  shared_->host = platform::audio_host();
  std::string name = device && !device->empty() ? *device : default_speaker_name();
  try {
    shared_->endpoint = shared_->host->find_recording_endpoint(name);
  } catch (const std::exception& e) {
    std::string available;
    try {
      for (const auto& n : list_loopback_devices()) available += (available.empty() ? "" : ", ") + n;
    } catch (const std::exception&) {
    }
    std::throw_with_nested(LoopbackError("'" + name + "' icin loopback acilamadi: " + e.what() +
                                         "\nKullanilabilir aygitlar: " + available));
  }
  description_ = shared_->endpoint.name + " [loopback]";
}

LoopbackCapture::~LoopbackCapture() {
  try {
    stop();
  } catch (const std::exception&) {
  }
}

void LoopbackCapture::start() {
  if (thread_running_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->done = false;
  }
  auto s = shared_;
  std::thread t = start_named_thread("zorvik-loopback", [s] { run_reader(s); });
  // The reader owns what it uses (the shared state): it may outlive a stop
  // that gave up waiting for it.
  t.detach();
  thread_running_ = true;
}

void LoopbackCapture::stop() {
  shared_->stop.store(true);
  if (!thread_running_) return;
  thread_running_ = false;
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait_for(lock, std::chrono::duration<double>(STOP_WAIT_S), [&] { return shared_->done; });
}

std::optional<Frame> LoopbackCapture::next_frame(std::size_t size) {
  if (size == 0) throw std::invalid_argument("frame size must be at least 1");
  for (;;) {
    if (auto frame = tail_.take(size)) return frame;
    std::optional<std::string> error;
    if (!shared_->queue.pop(block_, error)) {
      if (error) throw LoopbackError("Loopback yakalama hatasi: " + *error);
      return std::nullopt;
    }
    tail_.append(block_.data(), block_.size());
  }
}

}  // namespace zorvik::audio

// ---------------------------------------------------------------------------
// The room line's loopback bridge.

#include "zorvik/text/text.h"

namespace zorvik::audio {

struct LoopbackBridge::Shared {
  explicit Shared(const JitterOptions& o) : buffer(o) {}
  std::shared_ptr<platform::AudioHost> host;
  JitterBuffer buffer;
  std::atomic<double> gain{1.0};
  std::atomic<double> peak{0.0};
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::atomic<bool> playing{false};
  std::mutex error_mutex;
  std::exception_ptr error;  // the failure of the worker that failed last

  void fail(const char* what_line, const std::exception& e) {
    {
      std::lock_guard lock(error_mutex);
      error = std::current_exception();
    }
    get_logger("zorvik.audio.loopback")->error("{}: {}", what_line, e.what());
  }
};

namespace {

using BridgeShared = LoopbackBridge::Shared;

void raise_to(std::atomic<double>& peak, double value) {
  double seen = peak.load(std::memory_order_relaxed);
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void run_recorder(const std::shared_ptr<BridgeShared>& s, const platform::RecordingEndpoint& mic,
                  const std::shared_ptr<Event>& started, const std::shared_ptr<Event>& ended) {
  try {
    [[maybe_unused]] auto apartment = com_apartment();
    auto recorder = s->host->make_recorder(mic, LoopbackBridge::RATE, 2, LoopbackBridge::BLOCK);
    SerializedStream opened([&] { recorder->open(); }, [&] { recorder->close(); });
    s->running.store(true);
    started->set();
    while (!s->stop.load()) {
      std::vector<float> block = recorder->read(LoopbackBridge::BLOCK);
      const auto ch = static_cast<std::size_t>(std::max(1, recorder->channels()));
      float block_peak = 0.0f;
      for (float v : block) block_peak = std::max(block_peak, std::fabs(v));
      raise_to(s->peak, block_peak);
      // One column is widened to both channels by the buffer; more columns
      // are cut to the first two.
      s->buffer.write_frames(block, ch >= 2 ? ch : 1);
    }
    opened.close();
  } catch (const std::exception& e) {
    s->fail("Oda hatti kaydi durdu", e);
  }
  s->running.store(false);
  started->set();
  ended->set();
}

void run_player(const std::shared_ptr<BridgeShared>& s, const platform::PlaybackEndpoint& speaker,
                const std::shared_ptr<Event>& started, const std::shared_ptr<Event>& ended) {
  // Both blocks are made once per run and refilled in place.
  std::vector<float> block(LoopbackBridge::BLOCK * 2, 0.0f);
  std::vector<float> scaled(block.size(), 0.0f);
  try {
    [[maybe_unused]] auto apartment = com_apartment();
    auto player = s->host->make_player(speaker, LoopbackBridge::RATE, 2, LoopbackBridge::BLOCK);
    SerializedStream opened([&] { player->open(); }, [&] { player->close(); });
    s->playing.store(true);
    started->set();
    while (!s->stop.load()) {
      s->buffer.read_into(block);
      const double gain = s->gain.load();
      if (gain == 1.0) {
        player->write(block.data(), LoopbackBridge::BLOCK);
      } else {
        const auto g = static_cast<float>(gain);
        for (std::size_t i = 0; i < block.size(); ++i) scaled[i] = std::clamp(block[i] * g, -1.0f, 1.0f);
        player->write(scaled.data(), LoopbackBridge::BLOCK);
      }
    }
    opened.close();
  } catch (const std::exception& e) {
    s->fail("Oda hatti oynatmasi durdu", e);
  }
  s->playing.store(false);
  started->set();
  ended->set();
}

}  // namespace

platform::PlaybackEndpoint _speaker_for(platform::AudioHost& sc, const DeviceSpec& name) {
  if (name.is_none() || (name.is_text() && (text::trim_lower(name.text()).empty() ||
                                            text::trim_lower(name.text()) == "default"))) {
    return sc.default_playback_endpoint();
  }
  const std::string wanted = name.is_index() ? std::to_string(name.index()) : name.text();
  try {
    return sc.find_playback_endpoint(wanted);
  } catch (const platform::AudioHostError&) {
    // Not found, or the sound system failed the lookup: both play on the
    // default output rather than leave the room silent.
  }
  get_logger("zorvik.audio.loopback")->warn("'{}' cikisi yok; sistem varsayilanina dusuluyor", name.to_string());
  return sc.default_playback_endpoint();
}

LoopbackBridge::LoopbackBridge(std::string source, DeviceSpec sink, double gain)
    : _source_name(std::move(source)), _sink_name(std::move(sink)) {
  JitterOptions o;
  o.rate = RATE;
  o.channels = 2;
  o.target_ms = TARGET_MS;
  o.min_target_ms = MIN_TARGET_MS;
  o.max_target_ms = MAX_TARGET_MS;
  o.max_ms = BUFFER_MS;
  o.trim_above_ms = TRIM_ABOVE_MS;
  shared_ = std::make_shared<Shared>(o);
  shared_->gain.store(std::max(0.0, gain));
  description_ = _source_name + " [loopback]  ->  " + _sink_name.to_string();
}

LoopbackBridge::~LoopbackBridge() { stop(); }

void LoopbackBridge::start() {
  auto host = platform::audio_host();
  platform::RecordingEndpoint mic = host->find_recording_endpoint(_source_name);
  platform::PlaybackEndpoint speaker = _speaker_for(*host, _sink_name);
  {
    std::lock_guard lock(workers_mutex_);
    description_ = mic.name + " [loopback]  ->  " + speaker.name;
  }
  shared_->host = host;
  shared_->stop.store(false);
  shared_->running.store(false);
  shared_->playing.store(false);
  shared_->buffer.clear(true, false);

  auto rec_started = std::make_shared<Event>();
  auto play_started = std::make_shared<Event>();
  auto rec_ended = std::make_shared<Event>();
  auto play_ended = std::make_shared<Event>();
  auto s = shared_;
  std::thread recorder = start_named_thread(
      "zorvik-loopback-rec", [s, mic, rec_started, rec_ended] { run_recorder(s, mic, rec_started, rec_ended); });
  std::thread player = start_named_thread("zorvik-loopback-play", [s, speaker, play_started, play_ended] {
    run_player(s, speaker, play_started, play_ended);
  });
  {
    std::lock_guard lock(workers_mutex_);
    _thread = Worker{std::move(recorder), rec_ended};
    _player = Worker{std::move(player), play_ended};
  }
  rec_started->wait_for(START_WAIT_S);
  play_started->wait_for(START_WAIT_S);
  std::exception_ptr error;
  {
    std::lock_guard lock(shared_->error_mutex);
    error = shared_->error;
  }
  if (error) {
    stop();
    std::rethrow_exception(error);
  }
}

void LoopbackBridge::end_worker(std::optional<Worker> worker) {
  if (!worker || !worker->thread.joinable()) return;
  if (worker->ended->wait_for(JOIN_WAIT_S)) {
    worker->thread.join();
  } else {
    worker->thread.detach();  // it sees the stop flag after its current block
  }
}

void LoopbackBridge::stop() {
  shared_->stop.store(true);
  std::optional<Worker> recorder;
  std::optional<Worker> player;
  {
    std::lock_guard lock(workers_mutex_);
    recorder = std::move(_thread);
    _thread.reset();
    player = std::move(_player);
    _player.reset();
  }
  end_worker(std::move(recorder));
  end_worker(std::move(player));
  shared_->running.store(false);
  shared_->playing.store(false);
}

bool LoopbackBridge::active() const {
  {
    std::lock_guard lock(workers_mutex_);
    if (!_thread || !_player || _thread->ended->is_set() || _player->ended->is_set()) return false;
  }
  {
    std::lock_guard lock(shared_->error_mutex);
    if (shared_->error) return false;
  }
  return shared_->running.load() && shared_->playing.load();
}

Stats LoopbackBridge::stats() const { return shared_->buffer.stats(); }

void LoopbackBridge::set_gain(double gain) { shared_->gain.store(std::max(0.0, gain)); }

double LoopbackBridge::take_peak() { return shared_->peak.exchange(0.0); }

std::string LoopbackBridge::description() const {
  std::lock_guard lock(workers_mutex_);
  return description_;
}

}  // namespace zorvik::audio
