/*
 * Records a loopback endpoint on a background thread and cuts the samples into frames on the
 * caller's side. The constructor resolves the endpoint, start launches the reader, and next_frame
 * drains the queue the reader fills, keeping leftovers in _tail between calls. Both sides meet in
 * Shared, which they co-own, so it lives until the later of them lets go.
 */
#include "zorvik/audio/loopback.h"

#include <algorithm>
#include <chrono>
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
    // Declared before the recorder, so it is destroyed after it.
    [[maybe_unused]] auto apartment = com_apartment();
    auto recorder = s->host->make_recorder(s->endpoint, SAMPLE_RATE, 1, BLOCK_SAMPLES);
    SerializedStream opened([&] { recorder->open(); }, [&] { recorder->close(); });
    std::vector<float> mono(BLOCK_SAMPLES);
    while (!s->stop.load()) {
      // The stop flag is tested only between reads, so a stop takes effect once the current read
      // returns.
      std::vector<float> block = recorder->read(BLOCK_SAMPLES);
      // At least 1, since the count divides the block size below.
      std::size_t ch = static_cast<std::size_t>(std::max(1, recorder->channels()));
      if (ch == 1) {
        s->queue.try_push(block.data(), block.size());
      } else {
        // The first channel only: channels are never mixed.
        mono.resize(block.size() / ch);
        // Samples are interleaved: with ch 2, {a0, b0, a1, b1} becomes {a0, a1}.
        for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = block[i * ch];
        s->queue.try_push(mono.data(), mono.size());
      }
    }
    // Closed inside the try, so that an exception from closing also ends up in the end marker.
    opened.close();
  } catch (const std::exception& e) {
    error = e.what();
    get_logger("zorvik.audio.loopback")->error("Loopback yakalama durdu: {}", e.what());
  }
  // Reached on success and failure alike. It precedes done, so whoever sees done set knows the
  // marker was already pushed.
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
    : _shared(std::make_shared<Shared>(queue_size)) {
  _shared->host = platform::audio_host();
  std::string name = device && !device->empty() ? *device : default_speaker_name();
  try {
    _shared->endpoint = _shared->host->find_recording_endpoint(name);
  } catch (const std::exception& e) {
    std::string available;
    // A failure while listing is swallowed here; the lookup failure is then the current exception
    // again and gets nested in the LoopbackError.
    try {
      for (const auto& n : list_loopback_devices()) available += (available.empty() ? "" : ", ") + n;
    } catch (const std::exception&) {
    }
    // No list at all (the server did not answer either) is no list to offer.
    std::throw_with_nested(LoopbackError("'" + name + "' icin loopback acilamadi: " + e.what() +
                                         (available.empty() ? "" : "\nKullanilabilir aygitlar: " + available)));
  }
  _description = _shared->endpoint.name + " [loopback]";
}

LoopbackCapture::~LoopbackCapture() {
  // An exception leaving a destructor would terminate the process.
  try {
    stop();
  } catch (const std::exception&) {
  }
}

void LoopbackCapture::start() {
  if (_thread_running) return;
  {
    std::lock_guard lock(_shared->mutex);
    _shared->done = false;
  }
  auto s = _shared;
  std::thread t = start_named_thread("zorvik-loopback", [s] { run_reader(s); });
  // The reader owns what it uses (the shared state): it may outlive a stop
  // that gave up waiting for it.
  t.detach();
  _thread_running = true;
}

void LoopbackCapture::stop() {
  _shared->stop.store(true);
  if (!_thread_running) return;
  // Cleared before the wait, so a repeated stop does not wait a second time.
  _thread_running = false;
  std::unique_lock lock(_shared->mutex);
  _shared->cv.wait_for(lock, std::chrono::duration<double>(STOP_WAIT_S), [&] { return _shared->done; });
}

bool LoopbackCapture::_reader_ended() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->done;
}

// Appends blocks until _tail can supply `size` samples: with blocks of 1600 and a size of 4000,
// three blocks go in and 800 samples stay for the next call. A remainder shorter than `size` is
// not handed out at the end marker.
std::optional<Frame> LoopbackCapture::next_frame(std::size_t size) {
  if (size == 0) throw std::invalid_argument("frame size must be at least 1");
  for (;;) {
    if (auto frame = _tail.take(size)) return frame;
    std::optional<std::string> error;
    if (!_shared->queue.pop(_block, error)) {
      if (error) throw LoopbackError("Loopback yakalama hatasi: " + *error);
      return std::nullopt;
    }
    _tail.append(_block.data(), _block.size());
  }
}

}  // namespace zorvik::audio
