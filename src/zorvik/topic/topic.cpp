/*
 * Names the dominant writing system of each heard turn and decides from it, the silence before the
 * turn and the turn count whether to cut the conversation. note_turn measures the gap, calls
 * script_of, passes both to _decide, and calls _start only if _too_soon lets the cut through.
 * _decide tests silence first, then language, then length, and its counts stay updated even when
 * the cut is refused.
 */
#include "zorvik/topic/topic.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "zorvik/text/text.h"

namespace zorvik::topic {
namespace {

struct ScriptRange {
  std::string_view name;
  char32_t from;
  char32_t to;
};

// Tried in this order; plain code-point ranges, so kana, bopomofo and the
// Hangul compatibility jamo all fall in "cjk".
constexpr std::array<ScriptRange, 8> SCRIPTS = {{
    {"cjk", 0x3040, 0x9FFF},
    {"hangul", 0xAC00, 0xD7AF},
    {"cyrillic", 0x0400, 0x04FF},
    {"greek", 0x0370, 0x03FF},
    {"hebrew", 0x0590, 0x05FF},
    {"arabic", 0x0600, 0x06FF},
    {"devanagari", 0x0900, 0x097F},
    {"thai", 0x0E00, 0x0E7F},
}};

}  // namespace

std::string_view _script_char(char32_t c) {
  for (const auto& row : SCRIPTS) {
    if (row.from <= c && c <= row.to) return row.name;
  }
  return "latin";
}

std::optional<std::string> script_of(std::string_view text) {
  // Counts per system in order of first appearance (at most nine systems).
  std::vector<std::pair<std::string_view, int>> counts;
  int letters = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Malformed UTF-8 yields a negative code point, while U8_NEXT still moves i on, so the loop
    // ends.
    if (c < 0 || !zorvik::text::is_letter(static_cast<char32_t>(c))) continue;
    ++letters;
    const std::string_view name = _script_char(static_cast<char32_t>(c));
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == name; });
    if (it == counts.end()) {
      counts.emplace_back(name, 1);
    } else {
      ++it->second;
    }
  }
  if (letters < _SCRIPT_MIN_LETTERS) return std::nullopt;
  const auto* best = &counts.front();
  for (const auto& p : counts) {
    if (p.second > best->second) best = &p;
  }
  // The share is of letters only: 6 of 10 gives 0.6 and passes, 5 of 10 gives none.
  if (static_cast<double>(best->second) / static_cast<double>(letters) >= _SCRIPT_SHARE) {
    return std::string(best->first);
  }
  return std::nullopt;
}

TopicTracker::TopicTracker(TrackerOptions o)
    : gap_s(o.gap_s),
      language_turns(std::max(1, o.language_turns)),
      max_turns(o.max_turns),
      min_interval_s(o.min_interval_s) {}

std::optional<Cut> TopicTracker::note_turn(std::string_view heard, double now) {
  const double gap = _last_turn_at ? now - *_last_turn_at : 0.0;
  _last_turn_at = now;
  const std::optional<std::string> script = script_of(heard);
  std::optional<Cut> cut = _decide(script, gap);
  if (!cut || _too_soon(now)) return std::nullopt;
  _start(now);
  return cut;
}

std::optional<Cut> TopicTracker::_decide(const std::optional<std::string>& script, double gap) {
  const bool first = _turns == 0;
  ++_turns;
  if (first) {
    _note_script(script);
    return std::nullopt;
  }
  // Returns before _note_script, so the script of a turn that follows a long silence is not
  // recorded.
  if (gap_s > 0 && gap >= gap_s) {
    std::string line = text::fixed(gap, 0) + " sn yeni tur gelmedi";
    return Cut{line, line};
  }
  if (_note_script(script) >= language_turns) return Cut{"konusulan dil degisti", "konuşulan dil değişti"};
  if (max_turns > 0 && _turns >= max_turns) return Cut{"sohbet uzadi", "sohbet uzadı"};
  return std::nullopt;
}

int TopicTracker::_note_script(const std::optional<std::string>& script) {
  // A turn without a clear script neither extends nor breaks a foreign run, so a language cut
  // refused as too soon can still pass on such a turn.
  if (!script) return _foreign_turns;
  if (!_script) {
    _script = script;
    return 0;
  }
  if (*script == *_script) {
    _foreign.reset();
    _foreign_turns = 0;
    return 0;
  }
  // A run must stay in one script: with "latin" current, "greek" then "cyrillic" counts 1 and 1,
  // not 2.
  if (!_foreign || *script != *_foreign) {
    _foreign = script;
    _foreign_turns = 1;
  } else {
    ++_foreign_turns;
  }
  return _foreign_turns;
}

bool TopicTracker::_too_soon(double now) const {
  if (!_last_cut_at || min_interval_s <= 0) return false;
  return now - *_last_cut_at < min_interval_s;
}

void TopicTracker::_start(double now) {
  // After a language cut the foreign script becomes the current one; with no foreign run this is
  // empty and the next recognised script fills it. A moved-from optional still holds a value,
  // hence the reset.
  _script = std::move(_foreign);
  _foreign.reset();
  _foreign_turns = 0;
  // The turn that caused the cut opens the new conversation, so with max_turns 10 the next length
  // cut is due nine turns later.
  _turns = 1;
  _last_cut_at = now;
  ++cuts;
}

void TopicTracker::reset(double now) {
  _script.reset();
  _foreign.reset();
  _foreign_turns = 0;
  _turns = 0;
  _last_turn_at.reset();
  // Starts the least interval as a cut would, without adding to cuts.
  _last_cut_at = now;
}

}  // namespace zorvik::topic
