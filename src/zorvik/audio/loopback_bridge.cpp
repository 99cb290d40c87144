/*
 * Carries sound from a recorder thread to a player thread through a jitter buffer. start resolves
 * both endpoints, prepares the shared state, launches the workers and waits for each to report
 * that it opened or failed; stop raises a flag that both loops test once per block. Workers report
 * back through the running and playing flags, a stored exception and two events each, and active
 * combines these into one answer.
 */
#include "zorvik/audio/loopback_bridge.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"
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

  // Call only from inside a catch handler: current_exception is null elsewhere, and start would
  // then see no failure. Keeping the exception itself lets start rethrow it with its original
  // type.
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

void run_recorder(const std::shared_ptr<BridgeShared>& s, const platform::RecordingEndpoint& mic,
                  const std::shared_ptr<platform::Event>& started, const std::shared_ptr<platform::Event>& ended) {
  try {
    [[maybe_unused]] auto apartment = com_apartment();
    auto recorder = s->host->make_recorder(mic, LoopbackBridge::RATE, 2, LoopbackBridge::BLOCK);
    SerializedStream opened([&] { recorder->open(); }, [&] { recorder->close(); });
    // Set before the started event, so that start, once woken by a successful open, finds the flag
    // already true.
    s->running.store(true);
    started->set();
    while (!s->stop.load()) {
      std::vector<float> block = recorder->read(LoopbackBridge::BLOCK);
      const auto ch = static_cast<std::size_t>(std::max(1, recorder->channels()));
      float block_peak = 0.0f;
      // Covers every recorded column: samples 0.2 and -0.7 give a block peak of 0.7.
      for (float v : block) block_peak = std::max(block_peak, std::fabs(v));
      raise_peak(s->peak, block_peak);
      // One column is widened to both channels by the buffer; more columns
      // are cut to the first two.
      s->buffer.write_frames(block, ch >= 2 ? ch : 1);
    }
    opened.close();
  } catch (const std::exception& e) {
    s->fail("Oda hatti kaydi durdu", e);
  }
  // Runs on both paths. Setting started again releases start at once when opening failed, and fail
  // has stored the exception by then. The ended event comes last because end_worker joins on the
  // strength of it.
  s->running.store(false);
  started->set();
  ended->set();
}

void run_player(const std::shared_ptr<BridgeShared>& s, const platform::PlaybackEndpoint& speaker,
                const std::shared_ptr<platform::Event>& started, const std::shared_ptr<platform::Event>& ended) {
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
      // Read once per block, so a gain change never falls in the middle of one.
      const double gain = s->gain.load();
      // A gain of exactly 1.0 plays the block as it is, with no scaling or clipping. With 1.5, a
      // sample of 0.8 becomes 1.2 and is clipped to 1.0.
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
  // An index is looked up by its decimal text, so 3 becomes "3".
  const std::string wanted = name.is_index() ? std::to_string(name.index()) : name.text();
  try {
    return sc.find_playback_endpoint(wanted);
  } catch (const platform::AudioHostError&) {
    // Not found, or the sound system failed the lookup: both play on the
    // default output rather than leave the room silent.
  }
  get_logger("zorvik.audio.loopback")->warn("'{}' cikisi yok; sistem varsayilanina dusuluyor", name.to_string());
  // Outside the try: if the default output cannot be had either, that failure reaches the caller.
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
  _shared = std::make_shared<Shared>(o);
  // With 0.0 as the first argument, std::max turns a NaN into 0.0 as well as a negative gain.
  _shared->gain.store(std::max(0.0, gain));
  // Provisional text from the requested names; start replaces it with the names of the endpoints
  // it found.
  _description = _source_name + " [loopback]  ->  " + _sink_name.to_string();
}

LoopbackBridge::~LoopbackBridge() { stop(); }

void LoopbackBridge::start() {
  auto host = platform::audio_host();
  platform::RecordingEndpoint mic = host->find_recording_endpoint(_source_name);
  platform::PlaybackEndpoint speaker = _speaker_for(*host, _sink_name);
  {
    std::lock_guard lock(_workers_mutex);
    _description = mic.name + " [loopback]  ->  " + speaker.name;
  }
  // The host is a plain pointer that the workers read without a lock, so it has to be in place
  // before either thread starts.
  _shared->host = host;
  _shared->stop.store(false);
  _shared->running.store(false);
  _shared->playing.store(false);
  _shared->buffer.clear(true, false);

  auto rec_started = std::make_shared<platform::Event>();
  auto play_started = std::make_shared<platform::Event>();
  auto rec_ended = std::make_shared<platform::Event>();
  auto play_ended = std::make_shared<platform::Event>();
  auto s = _shared;
  // The lambdas capture copies and no `this`, so a detached worker does not depend on the bridge.
  std::thread recorder = start_named_thread(
      "zorvik-loopback-rec", [s, mic, rec_started, rec_ended] { run_recorder(s, mic, rec_started, rec_ended); });
  std::thread player = start_named_thread("zorvik-loopback-play", [s, speaker, play_started, play_ended] {
    run_player(s, speaker, play_started, play_ended);
  });
  {
    // Stored before the waits below, so that stop can already find both workers.
    std::lock_guard lock(_workers_mutex);
    _thread = Worker{std::move(recorder), rec_ended};
    _player = Worker{std::move(player), play_ended};
  }
  // The waits run one after the other, so start can take up to 10 s. A timeout is not an error in
  // itself: active stays false until both workers have opened.
  rec_started->wait_for(START_WAIT_S);
  play_started->wait_for(START_WAIT_S);
  std::exception_ptr error;
  {
    // Copied out so the lock is not held while stop waits for the workers.
    std::lock_guard lock(_shared->error_mutex);
    error = _shared->error;
  }
  if (error) {
    stop();
    std::rethrow_exception(error);
  }
}

void LoopbackBridge::end_worker(std::optional<Worker> worker) {
  if (!worker || !worker->thread.joinable()) return;
  // The event is the last thing a worker sets, so the join after it is short. Without the detach
  // in the other case, destroying a joinable std::thread would terminate the process.
  if (worker->ended->wait_for(JOIN_WAIT_S)) {
    worker->thread.join();
  } else {
    worker->thread.detach();  // it sees the stop flag after its current block
  }
}

void LoopbackBridge::stop() {
  _shared->stop.store(true);
  std::optional<Worker> recorder;
  std::optional<Worker> player;
  {
    // The handles are taken out under the lock but waited for outside it, so active and
    // description are not blocked meanwhile. A second stop finds no workers and returns quickly.
    std::lock_guard lock(_workers_mutex);
    recorder = std::move(_thread);
    // A moved-from optional still holds a value; without the reset, active would go on to
    // dereference a null event.
    _thread.reset();
    player = std::move(_player);
    _player.reset();
  }
  end_worker(std::move(recorder));
  end_worker(std::move(player));
  // Covers a detached worker that has not yet cleared its own flag.
  _shared->running.store(false);
  _shared->playing.store(false);
}

bool LoopbackBridge::active() const {
  {
    std::lock_guard lock(_workers_mutex);
    if (!_thread || !_player || _thread->ended->is_set() || _player->ended->is_set()) return false;
  }
  {
    std::lock_guard lock(_shared->error_mutex);
    if (_shared->error) return false;
  }
  return _shared->running.load() && _shared->playing.load();
}

Stats LoopbackBridge::stats() const { return _shared->buffer.stats(); }

void LoopbackBridge::set_gain(double gain) { _shared->gain.store(std::max(0.0, gain)); }

// Reading and zeroing are one atomic step, so a peak raised in between is not lost.
double LoopbackBridge::take_peak() { return _shared->peak.exchange(0.0); }

std::string LoopbackBridge::description() const {
  std::lock_guard lock(_workers_mutex);
  return _description;
}

}  // namespace zorvik::audio
