#include "zorvik/platform/audio_host.h"

#include <mutex>
#include <utility>

#include "zorvik/platform/log.h"
#include "zorvik/platform/portaudio_host.h"
#include "zorvik/platform/pulse_host.h"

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

namespace {

// One catalogue over several hosts. Each call reads every host anew and
// offsets its indices by the counts of the hosts before it.
class MergedHost final : public AudioHost {
 public:
  MergedHost(std::vector<std::shared_ptr<AudioHost>> hosts, std::vector<std::size_t> order)
      : hosts_(std::move(hosts)), default_order_(std::move(order)) {}

  std::vector<HostApiInfo> host_apis() override { return snapshot().apis; }
  std::vector<DeviceInfo> devices() override { return snapshot().devices; }

  int default_input_device() override { return pick_default(true); }
  int default_output_device() override { return pick_default(false); }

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

 private:
  struct Snapshot {
    std::vector<HostApiInfo> apis;
    std::vector<DeviceInfo> devices;
    std::vector<int> device_base;  // per host
  };

  Snapshot snapshot() {
    Snapshot s;
    for (auto& host : hosts_) {
      int api_base = static_cast<int>(s.apis.size());
      int dev_base = static_cast<int>(s.devices.size());
      s.device_base.push_back(dev_base);
      for (auto api : host->host_apis()) {
        if (api.default_input >= 0) api.default_input += dev_base;
        if (api.default_output >= 0) api.default_output += dev_base;
        s.apis.push_back(std::move(api));
      }
      for (auto dev : host->devices()) {
        if (dev.host_api >= 0) dev.host_api += api_base;
        s.devices.push_back(std::move(dev));
      }
    }
    return s;
  }

  std::pair<AudioHost*, int> locate(int index) {
    if (index < 0) return {nullptr, -1};
    int base = 0;
    for (auto& host : hosts_) {
      int count = static_cast<int>(host->devices().size());
      if (index < base + count) return {host.get(), index - base};
      base += count;
    }
    return {nullptr, -1};
  }

  int pick_default(bool input) {
    std::vector<int> bases;
    int base = 0;
    for (auto& host : hosts_) {
      bases.push_back(base);
      base += static_cast<int>(host->devices().size());
    }
    for (std::size_t i : default_order_) {
      if (i >= hosts_.size()) continue;
      int d = input ? hosts_[i]->default_input_device() : hosts_[i]->default_output_device();
      if (d >= 0) return bases[i] + d;
    }
    return -1;
  }

  // The loopback facility is the first host in the default order that offers
  // one (it lists at least one recording endpoint or names a default output).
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
};

std::mutex g_host_mutex;
std::shared_ptr<AudioHost> g_host;

std::shared_ptr<AudioHost> make_process_host() {
  std::vector<std::shared_ptr<AudioHost>> hosts;
  std::vector<std::size_t> order;
  try {
    hosts.push_back(std::make_shared<PortAudioHost>());
  } catch (const std::exception& e) {
    get_logger("zorvik.platform.audio")->warn("PortAudio unavailable: {}", e.what());
  }
  std::size_t pa_slot = hosts.size() - (hosts.empty() ? 0 : 1);
  bool have_pa = !hosts.empty();
  if (auto pulse = PulseHost::connect()) {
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
  if (!g_host) g_host = make_process_host();
  return g_host;
}

std::shared_ptr<AudioHost> set_audio_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(g_host_mutex);
  auto previous = std::move(g_host);
  g_host = std::move(host);
  return previous;
}

}  // namespace zorvik::platform
