/*
 * Turns what a user or a setting says about a device into something that can be opened, and
 * describes devices for lists and messages. Most work runs on one HostSnapshot: names are matched
 * against its devices, and ties are settled by host API preference, channel count and position.
 * When a lookup fails, the code first checks whether the sound server was silent, so that the
 * error names the server and not a device. Separate from this stand the process-wide stream lock,
 * which serialises opening and closing of streams, and the cable identity, which links the two
 * ends of a virtual cable by name alone.
 */
#include "zorvik/audio/devices.h"

#include "zorvik/config/config.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cmath>
#include <memory>
#include <tuple>

#include "zorvik/app/identity.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/pulse_host.h"
#include "zorvik/text/text.h"

namespace zorvik::audio {

using platform::audio_host;
using platform::DeviceInfo;
using platform::HostSnapshot;

namespace {

// Any other word counts as output, so a misspelt direction is not reported.
bool is_input(std::string_view kind) { return kind == "input"; }

int channels_of(const DeviceInfo& d, bool input) {
  return input ? d.max_input_channels : d.max_output_channels;
}

std::string devices_hint() { return "`" + std::string(app::SLUG) + " devices`"; }

// Every operation below reads the sound system once and works on that one
// reading, so that its device numbers agree with one another.
HostSnapshot take_snapshot() { return audio_host()->snapshot(); }

// A device's number is its position in the snapshot. The pointer is valid only as long as that
// snapshot lives.
const DeviceInfo* find_device(const HostSnapshot& snap, int i) {
  if (i < 0 || static_cast<std::size_t>(i) >= snap.devices.size()) return nullptr;
  return &snap.devices[static_cast<std::size_t>(i)];
}

}  // namespace

// An empty answer means there is no silence to report: the reading already holds a PulseAudio host
// API, the process has no PulseAudio host, or the server answered just now. Otherwise the text
// says why it did not answer.
std::string silent_sound_server(const HostSnapshot& snap) {
  for (const auto& api : snap.apis) {
    if (api.name == "PulseAudio") return {};
  }
  auto pulse = platform::process_pulse_host();
  if (!pulse) return {};
  // A server whose last answer did not come is not asked again: each
  // question would cost its whole answer wait once more.
  if (std::string known = pulse->known_silence(); !known.empty()) return known;
  try {
    // A probe: the reading is thrown away, and only whether it succeeds counts.
    pulse->snapshot();
    return {};
  } catch (const platform::AudioHostError& e) {
    return e.what();
  }
}

// Recognises the error by the fixed start of its message, so sound_server_unreachable_text() must
// keep its reason at the end, and the errors meant to be recognised must begin with that text.
bool names_silent_server(const DeviceError& error) {
  return std::string_view(error.what()).starts_with(sound_server_unreachable_text(""));
}

namespace {

// A device looked for in a catalogue without the sound server's devices
// because the server does not answer: the server is named, not a device
// that a user would then go looking for.
void name_silent_server(const HostSnapshot& snap) {
  if (const std::string why = silent_sound_server(snap); !why.empty()) {
    throw DeviceError(sound_server_unreachable_text(why));
  }
}

// The device at `index`, or the default device of the direction for none.
// An index the host does not list is the host's refusal, in its own words
// (as opening a stream on it would be): no device name was ever asked for.
DeviceInfo device_at(const HostSnapshot& snap, std::optional<int> index, std::string_view kind) {
  // A negative default means that the direction has no default device. A given index skips that
  // test and fails in the lookup below if it is out of range.
  const int i = index ? *index : is_input(kind) ? snap.default_input : snap.default_output;
  if (!index && i < 0) {
    name_silent_server(snap);
    throw platform::AudioHostError("no default device for this direction");
  }
  const DeviceInfo* info = find_device(snap, i);
  if (!info) throw platform::AudioHostError("invalid device index " + std::to_string(i));
  return *info;
}

}  // namespace

std::string DeviceSpec::to_string() const {
  switch (kind_) {
    case Kind::none: return "None";
    case Kind::index: return std::to_string(index_);
    case Kind::text: return text_;
  }
  return {};
}

// Carries the three states over from the configuration's type to the audio type; what is neither
// index nor name becomes the unset spec.
DeviceSpec from_setting(const config::DeviceSpec& setting) {
  if (setting.is_index()) return DeviceSpec(setting.index());
  if (setting.is_name()) return DeviceSpec(setting.name());
  return DeviceSpec();
}

// --- Resolution -------------------------------------------------------------

std::string hostapi_name(const HostSnapshot& snap, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= snap.apis.size()) return "?";
  return snap.apis[static_cast<std::size_t>(index)].name;
}

std::string hostapi_name(int index) {
  try {
    return hostapi_name(take_snapshot(), index);
  } catch (...) {
    return "?";
  }
}

int hostapi_rank(int index) {
  try {
    return hostapi_rank(take_snapshot(), index);
  } catch (...) {
    // When the sound system cannot be read, the empty snapshot yields the name "?", and that is
    // ranked instead of failing.
    return hostapi_rank(HostSnapshot{}, index);
  }
}

// The rank is the position of the first preference entry of which one alternative occurs in the
// host API's name. With entries "a|b" and "c", a name containing "b" gets 0, one containing "c"
// gets 1, and one containing none of them gets 2, behind every known host API. The name is lowered
// first, so the fragments have to be in lower case.
int hostapi_rank(const HostSnapshot& snap, int index) {
  std::string name = text::lower(hostapi_name(snap, index));
  int rank = 0;
  for (std::string_view alternatives : HOSTAPI_PREFERENCE) {
    std::size_t start = 0;
    while (start <= alternatives.size()) {
      std::size_t bar = alternatives.find('|', start);
      std::string_view fragment =
          alternatives.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
      if (name.find(fragment) != std::string::npos) return rank;
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    ++rank;
  }
  return rank;
}

// An index is returned without reading the sound system and without a check that it exists.
std::optional<int> resolve(const DeviceSpec& spec, std::string_view kind) {
  if (spec.is_index()) return spec.index();
  return resolve(take_snapshot(), spec, kind);
}

std::optional<int> resolve(const HostSnapshot& snap, const DeviceSpec& spec, std::string_view kind) {
  if (spec.is_index()) return spec.index();
  const bool input = is_input(kind);

  std::string text;
  // The unset test must come first, as only a text spec has a text to compare.
  bool as_default = spec.is_none() || text::trim_lower(spec.text()) == "default";
  if (as_default) {
    int def = input ? snap.default_input : snap.default_output;
    if (def < 0) {
      name_silent_server(snap);
      return std::nullopt;
    }
    const DeviceInfo* info = find_device(snap, def);
    if (!info) return std::nullopt;
    // The default is resolved again by its name, so that the same endpoint
    // under a more preferred host API wins.
    text = info->name;
  } else {
    text = spec.text();
  }

  const std::string needle = text::trim_lower(text);
  // Tuples sort by host API rank, then by negated channel count so that more channels win, then by
  // lowest index. Thus (0, -2, 5) beats (0, -1, 3), and both beat (1, -8, 0).
  std::vector<std::tuple<int, int, int>> candidates;
  const auto& all = snap.devices;
  for (std::size_t i = 0; i < all.size(); ++i) {
    int ch = channels_of(all[i], input);
    // A device that exists only in the other direction does not compete, even if its name matches.
    if (ch < 1) continue;
    if (text::lower(all[i].name).find(needle) == std::string::npos) continue;
    candidates.emplace_back(hostapi_rank(snap, all[i].host_api), -ch, static_cast<int>(i));
  }
  if (candidates.empty()) {
    // Throws if the server is silent; only when it is not does the missing name become the error.
    name_silent_server(snap);
    throw DeviceError("'" + text + "' adinda bir " + std::string(kind) + " aygiti bulunamadi. " +
                      devices_hint() + " ile listeye bak.");
  }
  return std::get<2>(*std::min_element(candidates.begin(), candidates.end()));
}

// Tries the wanted device, then the system default, both on one snapshot so that the fallback's
// index still fits when it is described. The warning is set only when the fallback was used; an
// index passes through unchecked.
SoftResolution resolve_soft(const DeviceSpec& spec, std::string_view kind) {
  if (spec.is_index()) return {spec.index(), std::nullopt};
  const HostSnapshot snap = take_snapshot();
  try {
    return {resolve(snap, spec, kind), std::nullopt};
  } catch (const DeviceError& e) {
    // A device the server did not list because it did not answer is not
    // missing: the default would stand in for a device that is there.
    if (names_silent_server(e)) throw;
  }
  std::optional<int> fallback;
  try {
    fallback = resolve(snap, DeviceSpec(), kind);
  } catch (const DeviceError& inner) {
    // The inner error stays attached as the nested exception, and its text is repeated in the new
    // message for callers that print only one level.
    std::throw_with_nested(DeviceError("'" + spec.to_string() + "' yok ve sistem varsayilan " +
                                       std::string(kind) + " aygiti da bulunamadi: " + inner.what()));
  }
  std::string name = fallback ? describe(snap, fallback, kind) : "the default device";
  return {fallback, "'" + spec.to_string() + "' is not connected; using " + name};
}

// The fraction is cut off, as callers work with whole rates. With no index the rate of the
// direction's default device is given; a missing device throws AudioHostError.
int device_rate(std::optional<int> index, std::string_view kind) {
  return static_cast<int>(std::trunc(device_at(take_snapshot(), index, kind).default_sample_rate));
}

std::string describe(std::optional<int> index, std::string_view kind) {
  return describe(take_snapshot(), index, kind);
}

// Builds a text such as "Mic [PulseAudio] @ 48000 Hz". It throws where device_at() throws, so it
// is no harmless formatter for an arbitrary index.
std::string describe(const HostSnapshot& snap, std::optional<int> index, std::string_view kind) {
  DeviceInfo info = device_at(snap, index, kind);
  std::string api = info.host_api >= 0 ? hostapi_name(snap, info.host_api) : "?";
  long long rate = static_cast<long long>(std::trunc(info.default_sample_rate));
  return info.name + " [" + api + "] @ " + std::to_string(rate) + " Hz";
}

// --- Stream lock --------------------------------------------------------------

namespace {

// A re-entrant lock with a bounded wait, built on a plain mutex and a
// condition variable (owner and depth under the mutex).
class ReentrantTimedLock {
 public:
  // A thread that already holds the lock only deepens it and does not wait, which lets a guarded
  // step call another guarded step. Each success must be matched by one unlock(). A wait of zero
  // checks once and gives up if the lock is taken.
  bool try_lock_for(std::chrono::duration<double> wait) {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (depth_ > 0 && owner_ == me) {
      ++depth_;
      return true;
    }
    if (!free_.wait_for(lock, wait, [&] { return depth_ == 0; })) return false;
    owner_ = me;
    depth_ = 1;
    return true;
  }
  void unlock() {
    std::lock_guard lock(mutex_);
    // Only the outermost unlock frees the lock and wakes one waiter. The caller's identity is not
    // checked, so the call must come from the holder.
    if (depth_ > 0 && --depth_ == 0) {
      owner_ = std::thread::id();
      free_.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  int depth_ = 0;
};

// One lock for the whole process; the function-local static is initialised exactly once, even if
// threads race for it.
ReentrantTimedLock& the_stream_lock() {
  static ReentrantTimedLock lock;
  return lock;
}
// Made when the library loads, before any stream can be opened.
[[maybe_unused]] const bool g_stream_lock_ready = (the_stream_lock(), true);
}  // namespace

StreamLockGuard::~StreamLockGuard() {
  if (owns_) the_stream_lock().unlock();
}

// A negative timeout counts as zero, so it makes one attempt. On success the lock is held until
// the guard is destroyed; on a time-out the DeviceError leaves nothing to release.
StreamLockGuard stream_lock(double timeout_s) {
  auto wait = std::chrono::duration<double>(std::max(0.0, timeout_s));
  if (!the_stream_lock().try_lock_for(wait)) {
    // Whole seconds, an exact half going to the even neighbour.
    double shown = std::nearbyint(timeout_s);
    throw DeviceError("ses akisi " + std::to_string(static_cast<long long>(shown)) +
                      " sn icinde acilamadi: baska bir akis acilirken takildi (aygit onceki "
                      "akisini birakmamis olabilir)");
  }
  return StreamLockGuard();
}

// The exit action is stored only after enter() succeeded, so a stream that did not open is not
// closed. The inner scope gives the lock back before that.
SerializedStream::SerializedStream(std::function<void()> enter, std::function<void()> exit) {
  {
    auto guard = stream_lock();
    enter();
  }
  exit_ = std::move(exit);
}

void SerializedStream::close() {
  if (!exit_) return;
  // Taken out before anything can throw, so the action runs at most once: a second close(), or the
  // destructor after a failed one, finds nothing to do.
  auto exit = std::move(exit_);
  exit_ = nullptr;
  auto guard = stream_lock();
  exit();
}

SerializedStream::~SerializedStream() {
  try {
    close();
  } catch (const std::exception& e) {
    get_logger("zorvik.audio.devices")->warn("ses akisi kapatilamadi: {}", e.what());
  }
}

// --- Catalogue ----------------------------------------------------------------

namespace {
// The spaces go after the text, which puts it at the left of its column. Width counts bytes, and
// longer text is kept whole.
std::string pad_left(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}
// The spaces go before the text, so the sample rates line up at their last digit.
std::string pad_right(std::string s, std::size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}
}  // namespace

std::string format_table() { return format_table(take_snapshot()); }

std::string format_table(const HostSnapshot& snap) {
  std::vector<std::string> lines{
      "", "  #    yon   host API          ornekleme   aygit",
      "  ----------------------------------------------------------------------------"};
  int def_in = snap.default_input;
  int def_out = snap.default_output;
  const auto& all = snap.devices;
  // The number in the first column is the index that a DeviceSpec accepts, so rows must follow the
  // snapshot's order without gaps, including devices with no channels, shown as "-".
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& d = all[i];
    std::string dir;
    if (d.max_input_channels > 0) dir = "IN";
    if (d.max_output_channels > 0) dir += dir.empty() ? "OUT" : "/OUT";
    if (dir.empty()) dir = "-";
    std::string api(text::cut(d.host_api >= 0 ? hostapi_name(snap, d.host_api) : "?", 16));
    std::string line = "  " + pad_left(std::to_string(i), 4) + " " + pad_left(dir, 5) + " " +
                       pad_left(api, 16) + "  " +
                       pad_right(std::to_string(static_cast<long long>(std::trunc(d.default_sample_rate))), 6) +
                       " Hz   " + d.name;
    std::vector<std::string> marks;
    if (static_cast<int>(i) == def_in) marks.push_back("varsayilan-giris");
    if (static_cast<int>(i) == def_out) marks.push_back("varsayilan-cikis");
    if (!marks.empty()) {
      line += "   <- " + marks[0];
      for (std::size_t m = 1; m < marks.size(); ++m) line += ", " + marks[m];
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  // Joined without a final line feed; the empty first line makes the table begin on a fresh line.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<DeviceEntry> list_unique(std::string_view kind) {
  return list_unique(take_snapshot(), kind);
}

// Lists only the devices under the best host API that has any for this direction, so one device
// reached through several host APIs appears once. Equal names are merged. The default comes first,
// the rest follow by lower-cased name.
std::vector<DeviceEntry> list_unique(const HostSnapshot& snap, std::string_view kind) {
  const bool input = is_input(kind);
  int def = input ? snap.default_input : snap.default_output;
  std::string default_name;
  if (def >= 0) {
    // A default that the listing does not hold flags nothing.
    if (const DeviceInfo* info = find_device(snap, def)) default_name = info->name;
  }
  std::vector<std::pair<int, std::string>> pairs;
  for (const auto& d : snap.devices) {
    if (channels_of(d, input) < 1) continue;
    pairs.emplace_back(hostapi_rank(snap, d.host_api), d.name);
  }
  if (pairs.empty()) return {};
  // The lowest rank is the most preferred; the list is known to be non-empty here, so the iterator
  // may be dereferenced.
  int best = std::min_element(pairs.begin(), pairs.end(),
                              [](auto& a, auto& b) { return a.first < b.first; })
                 ->first;
  const std::string_view stripped = text::strip_right(default_name);
  std::vector<DeviceEntry> entries;
  for (const auto& [rank, name] : pairs) {
    if (rank != best) continue;
    if (std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e.name == name; })) continue;
    bool is_default = false;
    if (!default_name.empty()) {
      // The default may belong to another host API that gives a shorter form of the name, so a
      // prefix is enough: a default "USB Aud" flags "USB Audio". Several entries can be flagged
      // this way.
      is_default = name == default_name || name.rfind(stripped, 0) == 0;
    }
    entries.push_back({name, is_default});
  }
  std::vector<std::pair<std::string, DeviceEntry>> keyed;
  // The lower-cased key is made before the entry is moved, since braces of emplace_back's pair
  // take both from the same element; it serves sorting only, and the entry keeps its original
  // spelling.
  for (auto& e : entries) keyed.emplace_back(text::lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_default != b.second.is_default) return a.second.is_default;
    return a.first < b.first;  // UTF-8 bytes order as code points do
  });
  std::vector<DeviceEntry> out;
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

// Unlike list_unique(), this covers every host API and keeps the snapshot's order, dropping only
// repeated names.
std::vector<std::string> listed_names(const HostSnapshot& snap, std::string_view kind) {
  const bool input = is_input(kind);
  std::vector<std::string> names;
  for (const auto& d : snap.devices) {
    if (channels_of(d, input) < 1) continue;
    if (std::find(names.begin(), names.end(), d.name) == names.end()) names.push_back(d.name);
  }
  return names;
}

Catalog catalog() {
  try {
    const HostSnapshot snap = take_snapshot();
    Catalog c;
    c.input = list_unique(snap, "input");
    c.output = list_unique(snap, "output");
    return c;
  } catch (const std::exception&) {
    // The panel shows two empty lists; the `devices` command tells why.
    return Catalog{};
  }
}

// --- Cable identity -------------------------------------------------------------

namespace {

std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, parse, status));
  if (U_FAILURE(status)) std::abort();  // a fixed pattern of ours: never at run time
  return p;
}

const std::unique_ptr<icu::RegexPattern> VAC_LINE = compile(R"(\bline\s*(\d+)\b)");
// The letter is optional: "cable-a input" gives "a" and "cable input" gives an empty group.
const std::unique_ptr<icu::RegexPattern> VB_CABLE =
    compile(R"(\bcable(?:[- ]?([a-z]))?\s+(?:input|output)\b)");

// The first group of the leftmost match, "" when the group took no part,
// none without a match.
std::optional<std::string> search(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  // find() reports its own errors through status as well, hence the second check after it.
  if (U_FAILURE(status) || !m->find(status) || U_FAILURE(status)) return std::nullopt;
  if (m->start(1, status) < 0) return std::string();
  icu::UnicodeString g = m->group(1, status);
  std::string out;
  g.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> cable_id(const DeviceSpec& spec) {
  if (!spec.is_text()) return std::nullopt;
  try {
    const auto text = icu::UnicodeString::fromUTF8(text::lower(spec.text()));
    if (text.indexOf(icu::UnicodeString("virtual")) >= 0) {
      if (auto line = search(*VAC_LINE, text)) return "vac:" + *line;
    }
    if (auto letter = search(*VB_CABLE, text)) return "vb:" + *letter;
  } catch (...) {
  }
  return std::nullopt;
}

// An index is taken as an input device without reading the sound system; only texts need the
// lookup.
RoomSource resolve_room(const DeviceSpec& spec) {
  if (spec.is_none()) throw DeviceError("oda aygiti verilmedi");
  if (spec.is_index()) return {"input", spec.index(), {}};
  return resolve_room(take_snapshot(), spec);
}

// Inputs are tried first; a name found only among the outputs becomes a loopback source. That
// result carries the output's full name and no index.
RoomSource resolve_room(const HostSnapshot& snap, const DeviceSpec& spec) {
  if (spec.is_none()) throw DeviceError("oda aygiti verilmedi");
  try {
    return {"input", resolve(snap, spec, "input"), {}};
  } catch (const DeviceError& e) {
    // With a silent server the input may well exist, so falling back to an output would pick the
    // wrong source.
    if (names_silent_server(e)) throw;
  }
  auto out = resolve(snap, spec, "output");
  // Reached without a result only for a "default" spec, because an unmatched name already throws
  // in resolve().
  if (!out) {
    name_silent_server(snap);
    throw DeviceError("sistemde varsayilan output aygiti yok");
  }
  return {"loopback", std::nullopt, device_at(snap, out, "output").name};
}

// Two indices are compared directly; otherwise both sides are resolved on one snapshot, so a name
// and an index can prove to be the same device. An unset side or a DeviceError answers false,
// while other errors reach the caller.
bool same_endpoint(const DeviceSpec& left, const DeviceSpec& right, std::string_view kind) {
  if (left.is_none() || right.is_none()) return false;
  try {
    if (left.is_index() && right.is_index()) return left.index() == right.index();
    const HostSnapshot snap = take_snapshot();
    auto a = resolve(snap, left, kind);
    auto b = resolve(snap, right, kind);
    return a == b;
  } catch (const DeviceError&) {
    return false;
  }
}

std::string unreachable_sound_server() {
  HostSnapshot snap;
  try {
    snap = take_snapshot();
  } catch (...) {
    return current_exception_message();
  }
  return unreachable_sound_server(snap);
}

// Goes further than silent_sound_server(): if the process has no PulseAudio host, it tries a
// connection of its own. An empty result means the server can be reached.
std::string unreachable_sound_server(const HostSnapshot& snap) {
  for (const auto& api : snap.apis) {
    if (api.name == "PulseAudio") return {};
  }
  // The process's own PulseAudio host remembers a connection the server
  // left unanswered, and a server whose last answer did not come; a new
  // host, or a new question, would wait the timeout once more.
  if (auto pulse = platform::process_pulse_host()) {
    if (std::string known = pulse->known_silence(); !known.empty()) return known;
    try {
      pulse->snapshot();
      return {};
    } catch (const platform::AudioHostError& e) {
      return e.what();
    }
  }
  std::string error;
  // The connection is only tested and not kept; a failure without a text still has to give a
  // non-empty answer, as empty means success.
  if (platform::PulseHost::connect(std::nullopt, &error)) return {};
  return error.empty() ? std::string("yanit yok") : error;
}

// Without a PulseAudio host in the process there is nothing to wait for, and the answer is empty
// at once.
std::string await_sound_server(double seconds) {
  auto pulse = platform::process_pulse_host();
  if (!pulse) return {};
  return pulse->await_answer(seconds);
}

std::uint64_t sound_server_silences() {
  auto pulse = platform::process_pulse_host();
  return pulse ? pulse->unanswered() : 0;
}

// names_silent_server() compares against this text with an empty reason, so the reason must stay
// last.
std::string sound_server_unreachable_text(const std::string& why) {
  return "PulseAudio sunucusuna ulasilamadi: " + why;
}

// The first test is needed because two names that are no cables both have no identity and would
// otherwise compare as equal.
bool same_cable(const DeviceSpec& left, const DeviceSpec& right) {
  auto a = cable_id(left);
  return a && a == cable_id(right);
}

}  // namespace zorvik::audio
