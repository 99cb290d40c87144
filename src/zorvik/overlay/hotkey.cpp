/*
 * Turns hotkey texts such as "Ctrl+Shift+K" into X11 key grabs and runs the bound actions on a
 * thread of their own. In start() a text is split, parsed to a key and a modifier mask, translated
 * to X11 modifiers and a keycode, and grabbed. Key events then come in through on_key(), which
 * matches them against the grabs and queues a binding id for run() on the worker thread. The mutex
 * covers the queue, the failed list and the ready and stopping flags; the grab and hold lists have
 * no lock, so start(), on_key() and stop() belong on one thread.
 */
#include "zorvik/overlay/hotkey.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>
#include <exception>

#include "zorvik/overlay/window_log.h"
#include "zorvik/config/quote.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"
#include "zorvik/text/text.h"

namespace zorvik::overlay {
namespace {

struct ModName {
  std::string_view name;
  std::uint32_t flag;
};
// Spellings are matched against parts that normalise() has lowered, so entries here must be lower
// case. Two spellings may share a flag: "win" and "super" both set MOD_WIN.
constexpr std::array<ModName, 6> MOD_NAMES{{{"ctrl", MOD_CONTROL},
                                            {"control", MOD_CONTROL},
                                            {"alt", MOD_ALT},
                                            {"shift", MOD_SHIFT},
                                            {"win", MOD_WIN},
                                            {"super", MOD_WIN}}};

struct KeyName {
  std::string_view name;
  std::uint32_t code;
  std::uint32_t keysym;
};
// Named keys: the grammar's code and the X11 keysym of the same key.
constexpr std::array<KeyName, 31> KEY_NAMES{{
    {"space", 0x20, 0x0020},     {"tab", 0x09, 0xff09},      {"enter", 0x0D, 0xff0d},
    {"return", 0x0D, 0xff0d},    {"esc", 0x1B, 0xff1b},      {"escape", 0x1B, 0xff1b},
    {"backspace", 0x08, 0xff08}, {"insert", 0x2D, 0xff63},   {"delete", 0x2E, 0xffff},
    {"home", 0x24, 0xff50},      {"end", 0x23, 0xff57},      {"pageup", 0x21, 0xff55},
    {"pagedown", 0x22, 0xff56},  {"up", 0x26, 0xff52},       {"down", 0x28, 0xff54},
    {"left", 0x25, 0xff51},      {"right", 0x27, 0xff53},    {"pause", 0x13, 0xff13},
    {"scrolllock", 0x91, 0xff14}, {"printscreen", 0x2C, 0xff61}, {"`", 0xC0, 0x0060},
    {"-", 0xBD, 0x002d},         {"=", 0xBB, 0x003d},        {"[", 0xDB, 0x005b},
    {"]", 0xDD, 0x005d},         {";", 0xBA, 0x003b},        {"'", 0xDE, 0x0027},
    {",", 0xBC, 0x002c},         {".", 0xBE, 0x002e},        {"/", 0xBF, 0x002f},
    {"\\", 0xDC, 0x005c},
}};

const ModName* find_mod(std::string_view part) {
  for (const auto& m : MOD_NAMES)
    if (m.name == part) return &m;
  return nullptr;
}

// Lower case, ordinary spaces removed, split at "+", empty parts dropped.
std::vector<std::string> normalise(std::string_view spec) {
  std::string low = text::lower(spec);
  std::string squeezed;
  for (char c : low)
    if (c != ' ') squeezed += c;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : squeezed) {
    if (c == '+') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// The code points of a valid UTF-8 text.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    // U8_NEXT yields a negative value for an ill-formed sequence; U+FFFD stands in for it, so a
    // non-empty text gives at least one code point, which pretty_hotkey() relies on.
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string utf8(UChar32 c) {
  char buf[4];
  int32_t len = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, c);
  return std::string(buf, static_cast<std::size_t>(len));
}

// Numbers go by numeric type rather than by category, so "5" passes and so does "½"; punctuation
// such as "%" does not.
bool letter_or_digit(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }
}

// The full upper-case form of one code point, when it is one code point.
std::optional<UChar32> single_upper(UChar32 c) {
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToUpper(out, 8, in, in_len, "", &status);
  if (U_FAILURE(status) || len <= 0) return std::nullopt;
  UChar32 first;
  int32_t i = 0;
  U16_NEXT(out, i, len, first);
  // Units left over mean that the upper case is longer than one code point: "ß" becomes "SS", so i
  // is 1 and len is 2, and resolve_key() rejects the key.
  if (i != len) return std::nullopt;
  return first;
}

std::uint32_t keysym_of_char(UChar32 c) {
  // Latin-1 keysyms equal their code points; the rest of Unicode maps into
  // the keysym range 0x01000000 + code point.
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<std::uint32_t>(c);
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

// Takes a lowered part and tries names first, then a single character, then f1 to f24. A lone "f"
// is therefore the letter, not a broken function key. Modifiers are left at 0 for parse_hotkey()
// to fill in.
std::optional<Hotkey> resolve_key(const std::string& key) {
  for (const auto& k : KEY_NAMES)
    if (k.name == key) return Hotkey{0, k.code, k.keysym};
  const auto cps = code_points(key);
  if (cps.size() == 1 && letter_or_digit(cps[0])) {
    const auto upper = single_upper(cps[0]);
    if (!upper) return std::nullopt;
    // The code comes from the upper case but the keysym from the character as given: "k" has code
    // 0x4B and keysym 0x6B.
    return Hotkey{0, static_cast<std::uint32_t>(*upper), keysym_of_char(cps[0])};
  }
  if (key.size() >= 2 && key[0] == 'f' && key.size() <= 12) {
    unsigned value = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(key[i] - '0');
    }
    // F-keys are consecutive in both numberings: "f5" gives code 112 + 5 - 1 = 116 and keysym
    // 0xffbe + 4 = 0xffc2.
    if (value >= 1 && value <= 24) return Hotkey{0, 112 + value - 1, 0xffbe + value - 1};
  }
  return std::nullopt;
}

}  // namespace

std::string quoted(std::string_view raw) {
  const std::string s = text::to_valid_utf8(raw);
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Double quotes are chosen just when they save escaping: it's becomes "it's", while a text with
  // both kinds stays in single quotes with its single quotes escaped.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (UChar32 c : code_points(s)) {
    char buf[16];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == q) {
      out += '\\';
      out += q;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (!config::printable_code_point(c)) {
      // The shortest escape that fits the code point is used; the longest, \U and eight digits,
      // takes 10 characters and the terminator, within the 16 of buf.
      if (c < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else if (c < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += utf8(c);
    }
  }
  out += q;
  return out;
}

// Parts may come in any order and repeated modifiers merge, but exactly one key is required; a
// second one throws even if it equals the first. A key without modifiers is accepted with mask 0.
Hotkey parse_hotkey(std::string_view spec) {
  std::uint32_t mask = 0;
  std::optional<std::string> key;
  for (const auto& part : normalise(spec)) {
    if (const ModName* m = find_mod(part)) {
      mask |= m->flag;
    } else if (key) {
      throw HotkeyError("Kisayolda birden fazla tus var: " + quoted(spec));
    } else {
      key = part;
    }
  }
  if (!key) throw HotkeyError("Kisayolda tus yok: " + quoted(spec));
  auto resolved = resolve_key(*key);
  if (!resolved) throw HotkeyError("Bilinmeyen tus: " + quoted(*key) + " (" + quoted(spec) + ")");
  resolved->mods = mask;
  return *resolved;
}

// Formats without validating, so a text that parse_hotkey() would reject still comes out:
// "ctrl+a+b" gives "Ctrl+A+B". Only "control" changes its word; "super" goes through the general
// branch and becomes "Super".
std::string pretty_hotkey(std::string_view spec) {
  std::string out;
  for (const auto& part : normalise(spec)) {
    std::string word;
    if (part == "ctrl" || part == "control") {
      word = "Ctrl";
    } else if (part == "alt") {
      word = "Alt";
    } else if (part == "shift") {
      word = "Shift";
    } else if (part == "win") {
      word = "Win";
    } else {
      const auto cps = code_points(part);
      // One character: its upper case; longer: the first capitalised.
      UChar in[4];
      int32_t in_len = 0;
      U16_APPEND_UNSAFE(in, in_len, cps[0]);
      UChar buf[8];
      UErrorCode status = U_ZERO_ERROR;
      int32_t len = cps.size() == 1 ? u_strToUpper(buf, 8, in, in_len, "", &status)
                                    : u_strToTitle(buf, 8, in, in_len, nullptr, "", &status);
      if (U_FAILURE(status)) {
        // If the case conversion fails, the first character is kept as it was.
        word = utf8(cps[0]);
      } else {
        int32_t i = 0;
        while (i < len) {
          UChar32 c;
          U16_NEXT(buf, i, len, c);
          word += utf8(c);
        }
      }
      for (std::size_t i = 1; i < cps.size(); ++i) word += utf8(cps[i]);
    }
    if (!out.empty()) out += '+';
    out += word;
  }
  return out;
}

std::uint32_t x11_modifiers(std::uint32_t mods) {
  std::uint32_t x = 0;
  if (mods & MOD_ALT) x |= X_MOD1;
  if (mods & MOD_CONTROL) x |= X_CONTROL;
  if (mods & MOD_SHIFT) x |= X_SHIFT;
  if (mods & MOD_WIN) x |= X_MOD4;
  return x;
}

// Ctrl+Alt with F1 to F12 (codes 112 to 123) is what X servers commonly use to switch virtual
// consoles. Further modifiers do not change the answer, and F13, code 124, is let through.
bool swallowed_by_server(const Hotkey& key) {
  const bool ctrl_alt = (key.mods & MOD_CONTROL) && (key.mods & MOD_ALT);
  return ctrl_alt && key.code >= 112 && key.code <= 123;
}

std::string grab_failed_message(std::string_view spec) {
  return "kisayol alinamadi: " + std::string(spec) + " (baska bir program kullaniyor olabilir)";
}

Hotkeys::Hotkeys(const std::vector<std::pair<std::string, Action>>& bindings, KeyGrabber& grabber)
    : grabber_(grabber) {
  for (const auto& [spec, action] : bindings) {
    bool replaced = false;
    for (auto& b : bindings_) {
      // Texts are compared exactly: a repeated one keeps its first position and takes the last
      // action. "Ctrl+K" and "ctrl+k" remain two bindings, and start() fails the second.
      if (b.first == spec) {
        b.second = action;
        replaced = true;
      }
    }
    if (!replaced) bindings_.emplace_back(spec, action);
  }
}

Hotkeys::~Hotkeys() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Waiting actions are dropped, so the join below lasts no longer than the action now running.
    // Grabs are not released here; that is done in stop().
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Hotkeys::start() {
  // The flag is not reset by stop(), so a stopped object cannot be started again.
  if (started_) return;
  started_ = true;
  int id = 0;
  for (const auto& [spec, action] : bindings_) {
    // Counted before parsing, so failed bindings use up an id too; run() depends on id - 1 being
    // the index in bindings_.
    ++id;
    Hotkey key;
    try {
      key = parse_hotkey(spec);
    } catch (const HotkeyError& e) {
      window_log()->warn("{}", e.what());
      std::lock_guard lk(mu_);
      failed_.push_back(spec);
      continue;
    }
    const std::uint32_t x_mods = x11_modifiers(key.mods);
    const std::uint32_t keycode = grabber_.keycode_for(key.keysym);
    // A keycode of 0 counts as no such key on this keyboard, and the grab is then not attempted.
    bool ok = keycode != 0 && !swallowed_by_server(key);
    // The server lets one client grab a combination twice without a word;
    // the second binding would never fire, so it fails here.
    for (const auto& g : grabbed_)
      if (g.x_mods == x_mods && g.keycode == keycode) ok = false;
    if (ok) ok = grabber_.grab(x_mods, keycode);
    if (!ok) {
      window_log()->warn("{}", grab_failed_message(spec));
      std::lock_guard lk(mu_);
      failed_.push_back(spec);
      continue;
    }
    grabbed_.push_back({x_mods, keycode, id});
  }
  {
    std::lock_guard lk(mu_);
    // Set after the loop, so a reader that sees ready() true gets the complete list from failed().
    // It becomes true even if no grab succeeded.
    ready_ = true;
  }
  thread_ = start_named_thread("zorvik-hotkeys", [this] { run(); });
}

// Does not wait for the worker, so the calling thread is not held up by a running action. Actions
// already queued still run unless the destructor clears them first.
void Hotkeys::stop() {
  for (const auto& g : grabbed_) grabber_.ungrab(g.x_mods, g.keycode);
  grabbed_.clear();
  held_.clear();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool Hotkeys::on_key(std::uint32_t state, std::uint32_t keycode, bool press) {
  // Lock and NumLock never change which combination was meant.
  const std::uint32_t mods = state & (X_SHIFT | X_CONTROL | X_MOD1 | X_MOD4);
  for (const auto& g : grabbed_) {
    if (g.keycode != keycode) continue;
    if (!press) {
      // A release ends the hold whatever modifiers are still down.
      const bool was_held = held_.erase(g.id) > 0;
      if (was_held) return true;
      // Several grabs can share a keycode, such as Ctrl+K and Ctrl+Shift+K, so the search goes on
      // for the one being held.
      continue;
    }
    if (g.x_mods != mods) continue;
    // Once per hold: the keyboard's repeats of a held combination do not
    // run the action again.
    if (!held_.insert(g.id).second) return true;
    {
      std::lock_guard lk(mu_);
      // While stopping, the key still counts as a hotkey but its action is not queued.
      if (stopping_) return true;
      queue_.push_back(g.id);
    }
    cv_.notify_one();
    return true;
  }
  return false;
}

std::vector<std::string> Hotkeys::failed() const {
  std::lock_guard lk(mu_);
  return failed_;
}

bool Hotkeys::ready() const {
  std::lock_guard lk(mu_);
  return ready_;
}

void Hotkeys::run() {
  for (;;) {
    int id = 0;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      // The queue is tested rather than the flag, so the worker empties it before it ends.
      if (queue_.empty()) return;
      id = queue_.front();
      queue_.pop_front();
    }
    // The lock is released by now, so on_key() can queue more keys during a slow action. bindings_
    // needs no lock because it is filled in the constructor and just read afterwards.
    const Action& action = bindings_[static_cast<std::size_t>(id - 1)].second;
    try {
      if (action) action();
    } catch (const std::exception&) {
      // Exceptions stop here, since one leaving the loop would end the handling of later hotkeys.
      log_current_exception(*window_log(), LogLevel::ERROR, "kisayol islenemedi");
    } catch (...) {
      window_log()->error("kisayol islenemedi");
    }
  }
}

}  // namespace zorvik::overlay
