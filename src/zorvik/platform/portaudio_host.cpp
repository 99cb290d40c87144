#include "zorvik/platform/portaudio_host.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/alsa_pcms.h"
#include "zorvik/platform/log.h"

namespace zorvik::platform {

namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

void jack_message(const char* text) { get_logger("zorvik.platform.audio")->debug("jack: {}", text ? text : ""); }

// PortAudio's JACK host tries to reach a JACK server on start; libjack (loaded
// with PortAudio) prints every failed attempt on stderr. Its messages go to
// the debug log instead.
void quiet_jack() {
  using SetFn = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<SetFn>(::dlsym(RTLD_DEFAULT, name))) set(&jack_message);
  }
}

// libasound's own PCM types. Any other type is a plugin module that
// opening the PCM loads from alsa-lib/, with all the libraries it needs.
constexpr std::array<std::string_view, 26> BUILT_IN_PCM_TYPES = {
    "adpcm", "alaw", "asym", "copy", "dmix", "dshare", "dsnoop", "empty", "file", "hooks", "hw", "iec958", "ladspa",
    "lfloat", "linear", "meter", "mmap_emul", "mulaw", "multi", "null", "plug", "rate", "route", "share", "shm",
    "softvol"};
// The plugin that reaches the sound server; its library (libpulse) is in
// the process anyway. Kept unless the PulseAudio host serves that server.
constexpr std::string_view SOUND_SERVER_PCM_PLUGIN = "pulse";

// PortAudio lists every PCM the ALSA configuration defines, and opens each
// to learn its formats. The distribution's plugin packages define several
// that are encoders or converters in front of another device, none a device
// a user picks: a52 (with libavcodec, librsvg and a dozen video codecs),
// upmix, vdownmix, speex, usb_stream, oss, and jack (whose server PortAudio
// reaches through its own JACK host). Each open would keep its module and
// libraries in the process for good, so they are taken out of the
// process's copy of the configuration before PortAudio reads it. Returns
// the names taken out.
//
// The sound server's own PCMs go too when `keep_sound_server` is false, and
// with them every PCM that reaches the server through the ends an open of
// it opens (the distribution's `default` while a server runs, a plug or an
// asym in front of the plugin): the plugin's open waits for the server with
// no bound (a hung server holds PortAudio's start, and every command with
// it, for a minute or more), and where the PulseAudio host serves the same
// server they are only a second way to its devices. A PCM whose definition
// takes too much work to judge goes too, with a debug line: it is never
// opened on a guess.
std::vector<std::string> drop_plugin_pcms(bool keep_sound_server) {
  std::vector<std::string> dropped;
  if (snd_config_update() < 0 || !snd_config) return dropped;
  snd_config_t* pcms = nullptr;
  if (snd_config_search(snd_config, "pcm", &pcms) < 0) return dropped;
  std::vector<std::string> judged_out;
  if (!keep_sound_server) {
    for (const auto& pcm : judge_pcms(snd_config).pcms) {
      if (pcm.reach == PcmReach::elsewhere) continue;
      if (pcm.reach == PcmReach::unjudged) {
        get_logger("zorvik.platform.audio")
            ->debug("ALSA PCM {} left out: its definition takes too much work to tell whether it reaches the "
                    "sound server",
                    pcm.name);
      }
      judged_out.push_back(pcm.name);
    }
  }
  std::vector<snd_config_t*> plugins;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, pcms) {
    snd_config_t* node = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(node, &id) >= 0 && id &&
        std::find(judged_out.begin(), judged_out.end(), std::string_view(id)) != judged_out.end()) {
      plugins.push_back(node);
      continue;
    }
    snd_config_t* type_node = nullptr;
    const char* type = nullptr;
    // A definition without a plain type (an alias, a computed one) is left
    // to ALSA.
    if (snd_config_search(node, "type", &type_node) < 0 || snd_config_get_string(type_node, &type) < 0 || !type) {
      continue;
    }
    const std::string_view t(type);
    if ((keep_sound_server && t == SOUND_SERVER_PCM_PLUGIN) ||
        std::find(BUILT_IN_PCM_TYPES.begin(), BUILT_IN_PCM_TYPES.end(), t) != BUILT_IN_PCM_TYPES.end()) {
      continue;
    }
    plugins.push_back(node);
  }
  for (snd_config_t* node : plugins) {
    const char* id = nullptr;
    if (snd_config_get_id(node, &id) == 0 && id) dropped.emplace_back(id);
    snd_config_delete(node);
  }
  return dropped;
}

std::mutex g_pa_mutex;
int g_pa_users = 0;

[[noreturn]] void fail(const char* what, PaError err) {
  throw AudioHostError(std::string(what) + ": " + Pa_GetErrorText(err));
}

DeviceInfo to_info(const PaDeviceInfo& d) {
  DeviceInfo info;
  info.name = d.name ? d.name : "";
  info.host_api = d.hostApi;
  info.max_input_channels = d.maxInputChannels;
  info.max_output_channels = d.maxOutputChannels;
  info.default_sample_rate = d.defaultSampleRate;
  info.default_low_input_latency = d.defaultLowInputLatency;
  info.default_high_input_latency = d.defaultHighInputLatency;
  info.default_low_output_latency = d.defaultLowOutputLatency;
  info.default_high_output_latency = d.defaultHighOutputLatency;
  return info;
}

class PaStreamImpl final : public AudioStream {
 public:
  explicit PaStreamImpl(StreamParams params) : params_(std::move(params)) {
    if (params_.on_failure) relay_ = std::make_unique<FailureRelay>(std::move(params_.on_failure), nullptr);
  }

  void open() {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(*params_.device);
    if (!info) throw AudioHostError("invalid device index " + std::to_string(*params_.device));
    PaStreamParameters p{};
    p.device = *params_.device;
    p.channelCount = params_.channels;
    p.sampleFormat = paFloat32;
    bool input = params_.direction == StreamDirection::input;
    if (params_.suggested_latency_s) {
      p.suggestedLatency = *params_.suggested_latency_s;
    } else if (params_.latency_hint == LatencyHint::high) {
      p.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
    } else {
      p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    }
    PaError err = Pa_OpenStream(&stream_, input ? &p : nullptr, input ? nullptr : &p,
                                params_.sample_rate,
                                params_.frames_per_buffer == 0
                                    ? paFramesPerBufferUnspecified
                                    : static_cast<unsigned long>(params_.frames_per_buffer),
                                paNoFlag, &PaStreamImpl::trampoline, this);
    if (err != paNoError) {
      stream_ = nullptr;
      fail("Error opening stream", err);
    }
    Pa_SetStreamFinishedCallback(stream_, &PaStreamImpl::finished);
  }

  ~PaStreamImpl() override {
    try {
      close();
    } catch (const std::exception& e) {
      get_logger("zorvik.platform.audio")->warn("closing a stream failed: {}", e.what());
    }
  }

  void start() override {
    if (!stream_) throw AudioHostError("stream is closed");
    stopping_.store(false);
    PaError err = Pa_StartStream(stream_);
    if (err != paNoError) fail("Error starting stream", err);
  }
  void stop() override {
    if (!stream_) return;
    stopping_.store(true);
    if (Pa_IsStreamStopped(stream_) == 1) return;
    PaError err = Pa_StopStream(stream_);
    if (err != paNoError) fail("Error stopping stream", err);
  }
  void abort() override {
    if (!stream_) return;
    stopping_.store(true);
    if (Pa_IsStreamStopped(stream_) == 1) return;
    PaError err = Pa_AbortStream(stream_);
    if (err != paNoError) fail("Error aborting stream", err);
  }
  void close() override {
    if (!stream_) return;
    stopping_.store(true);
    PaStream* s = stream_;
    stream_ = nullptr;
    PaError err = Pa_CloseStream(s);
    if (err != paNoError) fail("Error closing stream", err);
  }
  bool active() const override { return stream_ && Pa_IsStreamActive(stream_) == 1; }
  double sample_rate() const override {
    const PaStreamInfo* info = stream_ ? Pa_GetStreamInfo(stream_) : nullptr;
    return info ? info->sampleRate : params_.sample_rate;
  }
  double latency_s() const override {
    const PaStreamInfo* info = stream_ ? Pa_GetStreamInfo(stream_) : nullptr;
    if (!info) return 0.0;
    return params_.direction == StreamDirection::input ? info->inputLatency
                                                       : info->outputLatency;
  }

 private:
  static int trampoline(const void* in, void* out, unsigned long frames,
                        const PaStreamCallbackTimeInfo* t, PaStreamCallbackFlags flags,
                        void* user) {
    auto* self = static_cast<PaStreamImpl*>(user);
    StreamTime time;
    if (t) time = {t->inputBufferAdcTime, t->currentTime, t->outputBufferDacTime};
    CallbackResult r = self->params_.callback(static_cast<const float*>(in),
                                              static_cast<float*>(out), frames, time,
                                              static_cast<StreamFlags>(flags));
    switch (r) {
      case CallbackResult::continue_stream: return paContinue;
      case CallbackResult::complete: return paComplete;
      case CallbackResult::abort: return paAbort;
    }
    return paContinue;
  }

  // PortAudio calls this when the stream became inactive: after our own stop,
  // after the callback asked to end, or when the device went away.
  static void finished(void* user) {
    auto* self = static_cast<PaStreamImpl*>(user);
    if (self->stopping_.load()) return;
    // PortAudio's audio thread, winding down: the report runs elsewhere.
    if (self->relay_) self->relay_->post(0);
  }

  StreamParams params_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> stopping_{true};
  std::unique_ptr<FailureRelay> relay_;  // when the stream has a failure callback
};

// Whether a JACK server of this user (or an open one) is up: its request
// socket, where libjack's clients look for it.
bool jack_server_running() {
  const char* named = std::getenv("JACK_DEFAULT_SERVER");
  const std::string server = named && *named ? named : "default";
  const std::string socket = std::getenv("JACK_PROMISCUOUS_SERVER")
                                 ? "/dev/shm/jack_" + server + "_0"
                                 : "/dev/shm/jack_" + server + "_" + std::to_string(::getuid()) + "_0";
  std::error_code ec;
  return std::filesystem::exists(socket, ec);
}

}  // namespace
}  // namespace zorvik::platform

// PortAudio's JACK host opens a JACK client while PortAudio starts. Before
// libjack looks for a server it opens JACK's shared metadata database
// (Berkeley DB in /dev/shm): that keeps libdb's pages in the process, and a
// process that died holding the database's lock hangs every later start
// for good. With no server to reach the open ends here, as libjack's own
// would after its search: the host is left out and nothing else changes.
extern "C" jack_client_t* jack_client_open(const char* client_name, jack_options_t options,
                                           jack_status_t* status, ...) {
  if (!zorvik::platform::jack_server_running()) {
    if (status) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    return nullptr;
  }
  using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
  static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "jack_client_open"));
  if (!real) {
    if (status) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    return nullptr;
  }
  if (options & JackServerName) {
    std::va_list args;
    va_start(args, status);
    const char* server = va_arg(args, const char*);
    va_end(args);
    return real(client_name, options, status, server);
  }
  return real(client_name, options, status);
}

namespace zorvik::platform {

PortAudioHost::PortAudioHost(SoundServerPcms server_pcms) {
  std::lock_guard lock(g_pa_mutex);
  if (g_pa_users == 0) {
    snd_lib_error_set_handler(&quiet_alsa);
    quiet_jack();
    const std::vector<std::string> dropped = drop_plugin_pcms(server_pcms == SoundServerPcms::keep);
    if (!dropped.empty()) {
      std::string names;
      for (const auto& n : dropped) names += (names.empty() ? "" : ", ") + n;
      get_logger("zorvik.platform.audio")->debug("ALSA plugin PCMs left out: {}", names);
    }
    PaError err = Pa_Initialize();
    if (err != paNoError) fail("PortAudio could not start", err);
  }
  ++g_pa_users;
}

PortAudioHost::~PortAudioHost() {
  // PortAudio stays initialised for the rest of the process: terminating it
  // would invalidate streams that other hosts' users may still hold.
  std::lock_guard lock(g_pa_mutex);
  --g_pa_users;
}

std::vector<HostApiInfo> PortAudioHost::host_apis() {
  PaHostApiIndex n = Pa_GetHostApiCount();
  if (n < 0) fail("Error querying host APIs", n);
  std::vector<HostApiInfo> out;
  for (PaHostApiIndex i = 0; i < n; ++i) {
    const PaHostApiInfo* h = Pa_GetHostApiInfo(i);
    HostApiInfo info;
    if (h) {
      info.name = h->name ? h->name : "";
      info.device_count = h->deviceCount;
      info.default_input = h->defaultInputDevice;
      info.default_output = h->defaultOutputDevice;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<DeviceInfo> PortAudioHost::devices() {
  PaDeviceIndex n = Pa_GetDeviceCount();
  if (n < 0) fail("Error querying devices", n);
  std::vector<DeviceInfo> out;
  for (PaDeviceIndex i = 0; i < n; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    out.push_back(d ? to_info(*d) : DeviceInfo{});
  }
  return out;
}

std::optional<DeviceInfo> PortAudioHost::device(int index) {
  const PaDeviceInfo* d = Pa_GetDeviceInfo(index);
  if (!d) return std::nullopt;
  return to_info(*d);
}

std::optional<HostApiInfo> PortAudioHost::host_api(int index) {
  const PaHostApiInfo* h = Pa_GetHostApiInfo(index);
  if (!h) return std::nullopt;
  return HostApiInfo{h->name ? h->name : "", h->deviceCount, h->defaultInputDevice,
                     h->defaultOutputDevice};
}

int PortAudioHost::default_input_device() { return Pa_GetDefaultInputDevice(); }
int PortAudioHost::default_output_device() { return Pa_GetDefaultOutputDevice(); }

std::unique_ptr<AudioStream> PortAudioHost::open_stream(StreamParams params) {
  if (!params.callback) throw AudioHostError("a stream needs a callback");
  if (!params.device) {
    params.device = params.direction == StreamDirection::input ? Pa_GetDefaultInputDevice()
                                                               : Pa_GetDefaultOutputDevice();
    if (*params.device < 0) throw AudioHostError("no default device for this direction");
  }
  auto stream = std::make_unique<PaStreamImpl>(std::move(params));
  stream->open();
  return stream;
}

std::vector<RecordingEndpoint> PortAudioHost::recording_endpoints(bool) { return {}; }
std::string PortAudioHost::default_output_name() {
  throw AudioHostError("PortAudio offers no loopback recording");
}
RecordingEndpoint PortAudioHost::find_recording_endpoint(const std::string&) {
  throw AudioHostError("PortAudio offers no loopback recording");
}
std::unique_ptr<Recorder> PortAudioHost::make_recorder(const RecordingEndpoint&, int, int,
                                                       std::size_t) {
  throw AudioHostError("PortAudio offers no loopback recording");
}

}  // namespace zorvik::platform
