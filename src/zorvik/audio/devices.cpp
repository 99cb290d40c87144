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

namespace zorvik::audio {

using platform::audio_host;
using platform::DeviceInfo;

namespace {

bool is_input(std::string_view kind) { return kind == "input"; }

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string rtrim(std::string_view s) {
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  if (e == std::string_view::npos) return {};
  return std::string(s.substr(0, e + 1));
}

// Unicode lower case of a UTF-8 text.
std::string lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

int channels_of(const DeviceInfo& d, bool input) {
  return input ? d.max_input_channels : d.max_output_channels;
}

std::string devices_hint() { return "`" + std::string(app::SLUG) + " devices`"; }

// The device at `index`, or the default device of the direction for none.
DeviceInfo device_at(std::optional<int> index, std::string_view kind) {
  auto host = audio_host();
  int i;
  if (index) {
    i = *index;
  } else {
    i = is_input(kind) ? host->default_input_device() : host->default_output_device();
    if (i < 0) {
      throw DeviceError("sistemde varsayilan " + std::string(kind) + " aygiti yok. " +
                        devices_hint() + " ile listeye bak.");
    }
  }
  auto info = host->device(i);
  if (!info) {
    throw DeviceError(std::to_string(i) + " numarali bir " + std::string(kind) +
                      " aygiti yok. " + devices_hint() + " ile listeye bak.");
  }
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

DeviceSpec from_setting(const config::DeviceSpec& setting) {
  if (setting.is_index()) return DeviceSpec(setting.index());
  if (setting.is_name()) return DeviceSpec(setting.name());
  return DeviceSpec();
}

// --- Resolution -------------------------------------------------------------

std::string hostapi_name(int index) {
  try {
    auto api = audio_host()->host_api(index);
    if (!api) return "?";
    return api->name;
  } catch (...) {
    return "?";
  }
}

int hostapi_rank(int index) {
  std::string name = lower(hostapi_name(index));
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

std::optional<int> resolve(const DeviceSpec& spec, std::string_view kind) {
  if (spec.is_index()) return spec.index();
  const bool input = is_input(kind);
  auto host = audio_host();

  std::string text;
  bool as_default = spec.is_none() || lower(trim(spec.text())) == "default";
  if (as_default) {
    int def = input ? host->default_input_device() : host->default_output_device();
    if (def < 0) return std::nullopt;
    auto info = host->device(def);
    if (!info) return std::nullopt;
    // The default is resolved again by its name, so that the same endpoint
    // under a more preferred host API wins.
    text = info->name;
  } else {
    text = spec.text();
  }

  const std::string needle = lower(trim(text));
  std::vector<std::tuple<int, int, int>> candidates;
  auto all = host->devices();
  for (std::size_t i = 0; i < all.size(); ++i) {
    int ch = channels_of(all[i], input);
    if (ch < 1) continue;
    if (lower(all[i].name).find(needle) == std::string::npos) continue;
    candidates.emplace_back(hostapi_rank(all[i].host_api), -ch, static_cast<int>(i));
  }
  if (candidates.empty()) {
    throw DeviceError("'" + text + "' adinda bir " + std::string(kind) + " aygiti bulunamadi. " +
                      devices_hint() + " ile listeye bak.");
  }
  return std::get<2>(*std::min_element(candidates.begin(), candidates.end()));
}

SoftResolution resolve_soft(const DeviceSpec& spec, std::string_view kind) {
  try {
    return {resolve(spec, kind), std::nullopt};
  } catch (const DeviceError&) {
  }
  std::optional<int> fallback;
  try {
    fallback = resolve(DeviceSpec(), kind);
  } catch (const DeviceError& inner) {
    std::throw_with_nested(DeviceError("'" + spec.to_string() + "' yok ve sistem varsayilan " +
                                       std::string(kind) + " aygiti da bulunamadi: " + inner.what()));
  }
  std::string name = fallback ? describe(fallback, kind) : "the default device";
  return {fallback, "'" + spec.to_string() + "' is not connected; using " + name};
}

int device_rate(std::optional<int> index, std::string_view kind) {
  return static_cast<int>(std::trunc(device_at(index, kind).default_sample_rate));
}

std::string describe(std::optional<int> index, std::string_view kind) {
  DeviceInfo info = device_at(index, kind);
  std::string api = info.host_api >= 0 ? hostapi_name(info.host_api) : "?";
  long long rate = static_cast<long long>(std::trunc(info.default_sample_rate));
  return info.name + " [" + api + "] @ " + std::to_string(rate) + " Hz";
}

// --- Stream lock --------------------------------------------------------------

namespace {

// A re-entrant lock with a bounded wait, built on a plain mutex and a
// condition variable (owner and depth under the mutex).
class ReentrantTimedLock {
 public:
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

SerializedStream::SerializedStream(std::function<void()> enter, std::function<void()> exit) {
  {
    auto guard = stream_lock();
    enter();
  }
  exit_ = std::move(exit);
}

void SerializedStream::close() {
  if (!exit_) return;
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
std::string pad_left(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}
std::string pad_right(std::string s, std::size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}
// The first `n` characters of a UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}
}  // namespace

std::string format_table() {
  auto host = audio_host();
  std::vector<std::string> lines{
      "", "  #    yon   host API          ornekleme   aygit",
      "  ----------------------------------------------------------------------------"};
  int def_in = host->default_input_device();
  int def_out = host->default_output_device();
  auto all = host->devices();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& d = all[i];
    std::string dir;
    if (d.max_input_channels > 0) dir = "IN";
    if (d.max_output_channels > 0) dir += dir.empty() ? "OUT" : "/OUT";
    if (dir.empty()) dir = "-";
    std::string api = cut_chars(d.host_api >= 0 ? hostapi_name(d.host_api) : "?", 16);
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
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<DeviceEntry> list_unique(std::string_view kind) {
  const bool input = is_input(kind);
  auto host = audio_host();
  int def = input ? host->default_input_device() : host->default_output_device();
  std::string default_name;
  if (def >= 0) {
    try {
      auto info = host->device(def);
      if (info) default_name = info->name;
    } catch (...) {
      default_name.clear();
    }
  }
  std::vector<std::pair<int, std::string>> pairs;
  for (const auto& d : host->devices()) {
    if (channels_of(d, input) < 1) continue;
    pairs.emplace_back(hostapi_rank(d.host_api), d.name);
  }
  if (pairs.empty()) return {};
  int best = std::min_element(pairs.begin(), pairs.end(),
                              [](auto& a, auto& b) { return a.first < b.first; })
                 ->first;
  const std::string stripped = rtrim(default_name);
  std::vector<DeviceEntry> entries;
  for (const auto& [rank, name] : pairs) {
    if (rank != best) continue;
    if (std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e.name == name; })) continue;
    bool is_default = false;
    if (!default_name.empty()) {
      is_default = name == default_name || name.rfind(stripped, 0) == 0;
    }
    entries.push_back({name, is_default});
  }
  std::vector<std::pair<std::string, DeviceEntry>> keyed;
  for (auto& e : entries) keyed.emplace_back(lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_default != b.second.is_default) return a.second.is_default;
    return a.first < b.first;  // UTF-8 bytes order as code points do
  });
  std::vector<DeviceEntry> out;
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

Catalog catalog() {
  try {
    Catalog c;
    c.input = list_unique("input");
    c.output = list_unique("output");
    return c;
  } catch (const std::exception& e) {
    get_logger("zorvik.audio.devices")->warn("aygit listesi okunamadi: {}", e.what());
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
const std::unique_ptr<icu::RegexPattern> VB_CABLE =
    compile(R"(\bcable(?:[- ]?([a-z]))?\s+(?:input|output)\b)");

// The first group of the leftmost match, "" when the group took no part,
// none without a match.
std::optional<std::string> search(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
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
    auto text = icu::UnicodeString::fromUTF8(spec.text());
    text.toLower();
    if (text.indexOf(icu::UnicodeString("virtual")) >= 0) {
      if (auto line = search(*VAC_LINE, text)) return "vac:" + *line;
    }
    if (auto letter = search(*VB_CABLE, text)) return "vb:" + *letter;
  } catch (...) {
  }
  return std::nullopt;
}

RoomSource resolve_room(const DeviceSpec& spec) {
  if (spec.is_none()) throw DeviceError("oda aygiti verilmedi");
  try {
    return {"input", resolve(spec, "input"), {}};
  } catch (const DeviceError&) {
  }
  auto out = resolve(spec, "output");
  if (!out) throw DeviceError("sistemde varsayilan output aygiti yok");
  return {"loopback", std::nullopt, device_at(out, "output").name};
}

bool same_endpoint(const DeviceSpec& left, const DeviceSpec& right, std::string_view kind) {
  if (left.is_none() || right.is_none()) return false;
  try {
    auto a = resolve(left, kind);
    auto b = resolve(right, kind);
    return a == b;
  } catch (const DeviceError&) {
    return false;
  }
}

bool same_cable(const DeviceSpec& left, const DeviceSpec& right) {
  auto a = cable_id(left);
  return a && a == cable_id(right);
}

}  // namespace zorvik::audio
