#pragma once
// Audio devices: resolving device specs from the settings, describing
// devices, the device catalogue for the console and the panel, virtual-cable
// identity, and the process-wide stream lock.
//
// Everything here reads the process's audio host (zorvik/platform/audio_host.h)
// anew on every call, once per call (one snapshot of the host that the whole
// operation works on), and keeps no state; none of it logs. The overloads
// taking a snapshot let a caller run several operations on one reading. Operations that must
// find a device by its spec throw DeviceError; reading an index the host does
// not list gives the host's own error; operations that only compare or list
// answer none, false or empty lists instead.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::platform {
struct HostSnapshot;
}

namespace zorvik::config {
class DeviceSpec;
}

namespace zorvik::audio {

// The error of the device layer: a user-facing message, no code.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A device spec as the settings, the panel and the command line give it: an
// index (taken as it is), none (the system default), or a text. A text is
// trimmed and compared without regard to case; "default" means the system
// default, every other text (digits included) is a fragment of a device name,
// and the empty text matches every device.
class DeviceSpec {
 public:
  DeviceSpec() = default;
  DeviceSpec(std::nullopt_t) {}
  DeviceSpec(int index) : kind_(Kind::index), index_(index) {}
  DeviceSpec(std::string text) : kind_(Kind::text), text_(std::move(text)) {}
  DeviceSpec(const char* text) : DeviceSpec(std::string(text)) {}
  DeviceSpec(std::string_view text) : DeviceSpec(std::string(text)) {}
  DeviceSpec(std::optional<std::string> text)
      : kind_(text ? Kind::text : Kind::none), text_(text ? *text : std::string()) {}

  bool is_none() const { return kind_ == Kind::none; }
  bool is_index() const { return kind_ == Kind::index; }
  bool is_text() const { return kind_ == Kind::text; }
  int index() const { return index_; }
  const std::string& text() const { return text_; }
  // As written into messages: the text unchanged, the index in decimal,
  // "None" for none.
  std::string to_string() const;

  friend bool operator==(const DeviceSpec&, const DeviceSpec&) = default;

 private:
  enum class Kind { none, index, text };
  Kind kind_ = Kind::none;
  int index_ = 0;
  std::string text_;
};

// The device layer's spec for a settings value (config::DeviceSpec): none,
// the index, or the name as a text. Every user of a device setting converts
// through this one function.
DeviceSpec from_setting(const config::DeviceSpec& setting);

// Host-API name fragments in order of preference (lower case). PulseAudio
// stands where the Windows endpoint layer stands.
inline constexpr std::string_view HOSTAPI_PREFERENCE[] = {
    "windows wasapi|pulseaudio", "windows directsound", "windows wdm-ks", "mme"};

// --- Resolution -------------------------------------------------------------

// The device index for `spec` in the direction `kind` ("input" for recording,
// anything else for playback), or none when the spec asks for the system
// default and there is none. Throws DeviceError when a name matches no device
// of the direction; sound-system errors pass through.
std::optional<int> resolve(const DeviceSpec& spec, std::string_view kind);
std::optional<int> resolve(const platform::HostSnapshot& snap, const DeviceSpec& spec,
                           std::string_view kind);

struct SoftResolution {
  std::optional<int> index;
  std::optional<std::string> warning;  // set when the default was taken instead
};

// As resolve, but a spec that resolve rejects falls back to the system
// default with a warning. Throws DeviceError when the fallback fails too,
// and, with no fallback, when the spec's device is not listed because the
// sound server did not answer (names_silent_server).
SoftResolution resolve_soft(const DeviceSpec& spec, std::string_view kind);

// The default sample rate of device `index` (none: the default device of the
// direction) in whole Hz, the fraction dropped. An index the host does not
// list, or a missing default, throws the host's AudioHostError.
int device_rate(std::optional<int> index, std::string_view kind);

// "<name> [<host API>] @ <rate> Hz" for device `index` (none: the default of
// the direction). Throws as device_rate does.
std::string describe(std::optional<int> index, std::string_view kind);
std::string describe(const platform::HostSnapshot& snap, std::optional<int> index,
                     std::string_view kind);

// The name of host API `index`, "?" on any failure.
std::string hostapi_name(int index);
std::string hostapi_name(const platform::HostSnapshot& snap, int index);
// The preference rank 0..4 of host API `index` (4: none of the preferred).
int hostapi_rank(int index);
int hostapi_rank(const platform::HostSnapshot& snap, int index);

// --- Stream lock --------------------------------------------------------------

// Every opening (create and start) and closing (stop and close) of an audio
// stream in the process runs under one re-entrant lock, taken with a bounded
// wait, so that a hung opening makes the others fail with a clear DeviceError
// instead of blocking their threads. Never held while audio flows, never
// inside an audio callback.
inline constexpr double STREAM_LOCK_TIMEOUT_S = 10.0;

class StreamLockGuard {
 public:
  StreamLockGuard(StreamLockGuard&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }
  StreamLockGuard& operator=(StreamLockGuard&&) = delete;
  ~StreamLockGuard();

 private:
  friend StreamLockGuard stream_lock(double timeout_s);
  StreamLockGuard() : owns_(true) {}
  bool owns_;
};

// Takes the stream lock, waiting at most `timeout_s` (at once when this
// thread holds it already), or throws DeviceError
// "ses akisi 10 sn icinde acilamadi: ...".
[[nodiscard]] StreamLockGuard stream_lock(double timeout_s = STREAM_LOCK_TIMEOUT_S);

// Opens a stream under the stream lock and closes it under the lock again,
// without holding the lock while the stream runs. `enter` runs in the
// constructor (an error of it, or a lock time-out, passes through and `exit`
// never runs); close() runs `exit` once under the lock and throws what it
// throws. The destructor closes a stream that was not closed and never
// throws (an error there is logged).
class SerializedStream {
 public:
  SerializedStream(std::function<void()> enter, std::function<void()> exit);
  ~SerializedStream();
  SerializedStream(const SerializedStream&) = delete;
  SerializedStream& operator=(const SerializedStream&) = delete;

  void close();
  bool open() const { return static_cast<bool>(exit_); }

 private:
  std::function<void()> exit_;
};

// Membership of the thread in the system's multithreaded component apartment,
// for the length of a scope. The sound systems of this platform need none, so
// entry and exit do nothing; the guard keeps the threads that record or play
// through the loopback facility written the same way everywhere.
class ComApartment {
 public:
  ComApartment() = default;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool balanced() const { return true; }
};
[[nodiscard]] inline ComApartment com_apartment() { return {}; }

// --- Catalogue ----------------------------------------------------------------

struct DeviceEntry {
  std::string name;
  bool is_default = false;
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

struct Catalog {
  std::vector<DeviceEntry> input;
  std::vector<DeviceEntry> output;
};

// The console table of every device under every host API (no final newline).
std::string format_table();
std::string format_table(const platform::HostSnapshot& snap);
// One entry per device name of the best-ranked host API of the direction,
// the defaults first, then by lower-cased name.
std::vector<DeviceEntry> list_unique(std::string_view kind);
std::vector<DeviceEntry> list_unique(const platform::HostSnapshot& snap, std::string_view kind);
// Every device name of the direction that the console table shows, under
// every host API, in the table's order, each once: where resolve() looks
// for a name.
std::vector<std::string> listed_names(const platform::HostSnapshot& snap, std::string_view kind);
// Both lists for the panel; empty lists, and nothing logged, when the sound
// system fails.
Catalog catalog();

// Why no sound server answers, or empty when one does. The catalogue leaves
// out a host that did not answer, so without the server a caller would
// otherwise blame each device it could not ask for (a cable "missing", a
// device "not found"). Waits at most the server's connection timeout.
std::string unreachable_sound_server();
// The same, from a snapshot already taken of the catalogue.
std::string unreachable_sound_server(const platform::HostSnapshot& snap);
// Why the process's own sound server does not answer, when `snap` lacks
// its devices for that reason; empty otherwise (its devices are in the
// snapshot, or the process's catalogue has no such server). Asks nothing
// more of a server that answers, and one whose connection is still
// unanswered fails at once; a server whose last answer did not come is
// not asked again.
std::string silent_sound_server(const platform::HostSnapshot& snap);
// Whether `error` is a lookup's refusal for want of the sound server's
// answer (its text begins with sound_server_unreachable_text), not a device
// that is missing.
bool names_silent_server(const DeviceError& error);
// Waits until the process's own sound server answers, at most `seconds`
// (and within the calling thread's platform::AnswerBound), where its
// connection is still unanswered (a server slow to answer at the start) or
// its last answer did not come (a server that fell silent: it is asked
// again); a server that refuses (none runs) is not waited for. Empty once it
// answers or where the process's catalogue has no such server (a test's
// host); why not otherwise.
std::string await_sound_server(double seconds);
// How many calls to the process's own sound server failed for want of its
// answer so far (0 where the catalogue has no such server): a caller sees
// from two readings whether the server fell silent in between.
std::uint64_t sound_server_silences();
// The console's words for that cause: "PulseAudio sunucusuna ulasilamadi: "
// and `why`.
std::string sound_server_unreachable_text(const std::string& why);

// --- Cable identity -------------------------------------------------------------

// "vb:" plus the cable letter for VB-CABLE ends, "vac:" plus the line number
// for VAC lines, none for anything else (indices and none included).
std::optional<std::string> cable_id(const DeviceSpec& spec);

struct RoomSource {
  std::string kind;          // "input" or "loopback"
  std::optional<int> index;  // for "input": the device index (none: no default)
  std::string name;          // for "loopback": the output device's full name
};

// How the room is recorded: an input device when the spec names one, else the
// loopback of the output it names. Throws DeviceError "oda aygiti verilmedi"
// for none, or the output resolution's error.
RoomSource resolve_room(const DeviceSpec& spec);
RoomSource resolve_room(const platform::HostSnapshot& snap, const DeviceSpec& spec);

// Whether two specs select the same device of the direction; false for none
// and for specs that resolve to nothing.
bool same_endpoint(const DeviceSpec& left, const DeviceSpec& right, std::string_view kind);

// Whether two specs belong to the same virtual cable. Never throws.
bool same_cable(const DeviceSpec& left, const DeviceSpec& right);

}  // namespace zorvik::audio
