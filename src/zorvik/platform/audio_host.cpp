#include "zorvik/platform/audio_host.h"

#include <semaphore.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "zorvik/platform/log.h"
#include "zorvik/platform/portaudio_host.h"
#include "zorvik/platform/pulse_host.h"
#include "zorvik/platform/thread.h"

namespace zorvik::platform {

std::optional<DeviceInfo> AudioHost::device(int index) {
  auto all = devices();
  if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return std::nullopt;
  return all[static_cast<std::size_t>(index)];
}

std::optional<HostApiInfo> AudioHost::host_api(int index) {
  auto all = host_apis();
  if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return std::nullopt;
  return all[static_cast<std::size_t>(index)];
}

HostSnapshot AudioHost::snapshot() {
  HostSnapshot s;
  s.apis = host_apis();
  s.devices = devices();
  s.default_input = default_input_device();
  s.default_output = default_output_device();
  return s;
}

// --- Failure reports ----------------------------------------------------------

// The reporting thread and the relays it serves. Made once, on the first
// relay, and kept for the life of the process (its thread never ends).
struct FailureRelay::Hub {
  Hub() {
    ::sem_init(&wake, 0, 0);
    start_named_thread("zorvik-audio-fail", [this] { run(); }).detach();
  }

  [[noreturn]] void run() {
    for (;;) {
      while (::sem_wait(&wake) != 0) {
      }
      std::lock_guard lock(mutex);
      for (FailureRelay* relay : relays) relay->deliver();
    }
  }

  static Hub& get() {
    static Hub* hub = new Hub;
    return *hub;
  }

  sem_t wake;
  std::mutex mutex;  // never taken by an audio thread
  std::vector<FailureRelay*> relays;
};

FailureRelay::FailureRelay(StreamFailureCallback callback, Describe describe)
    : hub_(&Hub::get()), callback_(std::move(callback)), describe_(describe) {
  std::lock_guard lock(hub_->mutex);
  hub_->relays.push_back(this);
}

FailureRelay::~FailureRelay() {
  std::lock_guard lock(hub_->mutex);
  std::erase(hub_->relays, this);
}

void FailureRelay::post(int code) noexcept {
  int quiet = 0;
  code_.store(code, std::memory_order_relaxed);
  if (state_.compare_exchange_strong(quiet, 1, std::memory_order_acq_rel)) ::sem_post(&hub_->wake);
}

void FailureRelay::deliver() {
  int posted = 1;
  if (!state_.compare_exchange_strong(posted, 2, std::memory_order_acq_rel)) return;
  if (!callback_) return;
  std::string reason = describe_ ? describe_(code_.load(std::memory_order_relaxed))
                                 : std::string("the audio device stopped");
  try {
    callback_(reason);
  } catch (const std::exception& e) {
    get_logger("zorvik.platform.audio")->warn("a stream's failure handler failed: {}", e.what());
  }
}

PlaybackEndpoint AudioHost::find_playback_endpoint(const std::string&) {
  throw AudioHostError("this audio host has no playback facility");
}

PlaybackEndpoint AudioHost::default_playback_endpoint() {
  throw AudioHostError("this audio host has no playback facility");
}

std::unique_ptr<Player> AudioHost::make_player(const PlaybackEndpoint&, int, int, std::size_t) {
  throw AudioHostError("this audio host has no playback facility");
}

namespace {

// One catalogue over several hosts. Each call reads every host anew and
// offsets its indices by the counts of the hosts before it. A host that
// fails is left out until it answers again.
class MergedHost final : public AudioHost {
 public:
  MergedHost(std::vector<std::shared_ptr<AudioHost>> hosts, std::vector<std::size_t> order)
      : hosts_(std::move(hosts)), default_order_(std::move(order)), failing_(hosts_.size()) {
    for (auto& f : failing_) f.store(false);
  }

  std::vector<HostApiInfo> host_apis() override { return snapshot().apis; }
  std::vector<DeviceInfo> devices() override { return snapshot().devices; }
  int default_input_device() override { return snapshot().default_input; }
  int default_output_device() override { return snapshot().default_output; }

  HostSnapshot snapshot() override {
    HostSnapshot s;
    std::vector<int> dev_base(hosts_.size(), -1);
    std::vector<HostSnapshot> parts(hosts_.size());
    for (std::size_t h = 0; h < hosts_.size(); ++h) {
      try {
        parts[h] = hosts_[h]->snapshot();
      } catch (const AudioHostError& e) {
        note_failure(h, e.what());
        continue;
      }
      note_success(h);
      const int api_base = static_cast<int>(s.apis.size());
      const int base = static_cast<int>(s.devices.size());
      dev_base[h] = base;
      for (auto& api : parts[h].apis) {
        if (api.default_input >= 0) api.default_input += base;
        if (api.default_output >= 0) api.default_output += base;
        s.apis.push_back(std::move(api));
      }
      for (auto& dev : parts[h].devices) {
        if (dev.host_api >= 0) dev.host_api += api_base;
        s.devices.push_back(std::move(dev));
      }
    }
    auto pick = [&](bool input) {
      for (std::size_t h : default_order_) {
        if (h >= hosts_.size() || dev_base[h] < 0) continue;
        int d = input ? parts[h].default_input : parts[h].default_output;
        if (d >= 0) return dev_base[h] + d;
      }
      return -1;
    };
    s.default_input = pick(true);
    s.default_output = pick(false);
    return s;
  }

  std::unique_ptr<AudioStream> open_stream(StreamParams params) override {
    if (!params.device) {
      int def = params.direction == StreamDirection::input ? default_input_device()
                                                          : default_output_device();
      if (def < 0) throw AudioHostError("no default device for this direction");
      params.device = def;
    }
    auto [host, local] = locate(*params.device);
    if (!host) throw AudioHostError("invalid device index " + std::to_string(*params.device));
    params.device = local;
    return host->open_stream(std::move(params));
  }

  std::vector<RecordingEndpoint> recording_endpoints(bool include_loopback) override {
    auto* host = loopback_host();
    if (!host) return {};
    return host->recording_endpoints(include_loopback);
  }
  std::string default_output_name() override {
    auto* host = loopback_host();
    if (!host) throw AudioHostError("no loopback facility on this system");
    return host->default_output_name();
  }
  RecordingEndpoint find_recording_endpoint(const std::string& name) override {
    auto* host = loopback_host();
    if (!host) throw AudioHostError("no loopback facility on this system");
    return host->find_recording_endpoint(name);
  }
  std::unique_ptr<Recorder> make_recorder(const RecordingEndpoint& endpoint, int sample_rate,
                                          int channels, std::size_t block_frames) override {
    auto* host = loopback_host();
    if (!host) throw AudioHostError("no loopback facility on this system");
    return host->make_recorder(endpoint, sample_rate, channels, block_frames);
  }
  // The playback side lives with the loopback facility: the endpoints a
  // recorder finds and those a player plays on come from one host.
  PlaybackEndpoint find_playback_endpoint(const std::string& name) override {
    auto* host = loopback_host();
    if (!host) throw AudioHostError("no loopback facility on this system");
    return host->find_playback_endpoint(name);
  }
  PlaybackEndpoint default_playback_endpoint() override {
    auto* host = loopback_host();
    if (!host) throw AudioHostError("no loopback facility on this system");
    return host->default_playback_endpoint();
  }
  std::unique_ptr<Player> make_player(const PlaybackEndpoint& endpoint, int sample_rate, int channels,
                                      std::size_t block_frames) override {
    auto* host = loopback_host();
    if (!host) throw AudioHostError("no loopback facility on this system");
    return host->make_player(endpoint, sample_rate, channels, block_frames);
  }

 private:
  // Once per failure, not per call: a host that stays down is logged when it
  // goes and when it comes back.
  void note_failure(std::size_t h, const char* what) {
    if (!failing_[h].exchange(true)) {
      get_logger("zorvik.platform.audio")
          ->warn("an audio host is unavailable; listing the others: {}", what);
    }
  }
  void note_success(std::size_t h) {
    if (failing_[h].exchange(false)) {
      get_logger("zorvik.platform.audio")->info("an audio host answers again");
    }
  }

  // The host holding merged device `index` and its own index there; hosts
  // after the one found are not asked.
  std::pair<AudioHost*, int> locate(int index) {
    if (index < 0) return {nullptr, -1};
    int base = 0;
    for (std::size_t h = 0; h < hosts_.size(); ++h) {
      int count = 0;
      try {
        count = static_cast<int>(hosts_[h]->devices().size());
        note_success(h);
      } catch (const AudioHostError& e) {
        note_failure(h, e.what());
        continue;
      }
      if (index < base + count) return {hosts_[h].get(), index - base};
      base += count;
    }
    return {nullptr, -1};
  }

  // The loopback facility is the first host in the default order that offers
  // one (it names a default output).
  AudioHost* loopback_host() {
    for (std::size_t i : default_order_) {
      if (i >= hosts_.size()) continue;
      try {
        hosts_[i]->default_output_name();
        return hosts_[i].get();
      } catch (const AudioHostError&) {
      }
    }
    return default_order_.empty() || default_order_[0] >= hosts_.size()
               ? nullptr
               : hosts_[default_order_[0]].get();
  }

  std::vector<std::shared_ptr<AudioHost>> hosts_;
  std::vector<std::size_t> default_order_;
  std::vector<std::atomic<bool>> failing_;  // per host
};

std::mutex g_host_mutex;
std::shared_ptr<AudioHost> g_host;
// The catalogue make_process_host made and its PulseAudio host.
std::weak_ptr<AudioHost> g_process_host;
std::weak_ptr<PulseHost> g_process_pulse;

std::shared_ptr<AudioHost> make_process_host() {
  std::vector<std::shared_ptr<AudioHost>> hosts;
  std::vector<std::size_t> order;
  // Made first, asking nothing of the server yet: where it exists, it serves
  // the sound server, and PortAudio leaves ALSA's way to the same server
  // unopened (that open waits without a bound on a hung server).
  std::shared_ptr<PulseHost> pulse = PulseHost::create();
  g_process_pulse = pulse;
  const auto server_pcms = pulse ? PortAudioHost::SoundServerPcms::leave_out : PortAudioHost::SoundServerPcms::keep;
  try {
    hosts.push_back(std::make_shared<PortAudioHost>(server_pcms));
  } catch (const std::exception& e) {
    get_logger("zorvik.platform.audio")->warn("PortAudio unavailable: {}", e.what());
  }
  std::size_t pa_slot = hosts.size() - (hosts.empty() ? 0 : 1);
  bool have_pa = !hosts.empty();
  // PulseAudio comes last, so that PortAudio's numbers stay put while the
  // server is away; a server that is not up yet is reached when it is.
  if (pulse) {
    order.push_back(hosts.size());
    hosts.push_back(std::move(pulse));
  }
  if (have_pa) order.push_back(pa_slot);
  return merge_hosts(std::move(hosts), std::move(order));
}

}  // namespace

std::shared_ptr<AudioHost> merge_hosts(std::vector<std::shared_ptr<AudioHost>> hosts,
                                       std::vector<std::size_t> default_order) {
  return std::make_shared<MergedHost>(std::move(hosts), std::move(default_order));
}

std::shared_ptr<AudioHost> audio_host() {
  std::lock_guard lock(g_host_mutex);
  if (!g_host) {
    g_host = make_process_host();
    g_process_host = g_host;
  }
  return g_host;
}

std::shared_ptr<PulseHost> process_pulse_host() {
  std::lock_guard lock(g_host_mutex);
  if (!g_host || g_host != g_process_host.lock()) return nullptr;
  return g_process_pulse.lock();
}

std::shared_ptr<AudioHost> set_audio_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(g_host_mutex);
  auto previous = std::move(g_host);
  g_host = std::move(host);
  return previous;
}

}  // namespace zorvik::platform
