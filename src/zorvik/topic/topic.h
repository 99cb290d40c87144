#pragma once
// zorvik::topic: one heard turn at a time, whether the conversation that the
// autonomous assistant follows has moved on, so that its model context is
// best dropped (a topic cut). Three signs count: a long silence between two
// turns, a change of writing system (the spoken language changed), and a
// conversation that has run for many turns. Accepted cuts are kept apart by
// a least interval.
//
// Pure logic: the caller passes the time (monotonic seconds); no clock, no
// output, no threads. One owner, one thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::topic {

// Fewer letters than this: no writing system.
inline constexpr int _SCRIPT_MIN_LETTERS = 6;
// The share of the letters that the most frequent system must reach.
inline constexpr double _SCRIPT_SHARE = 0.6;

// One topic cut: `reason` for the console (Turkish, plain ASCII), `label`
// for the panel (Turkish with its own letters).
struct Cut {
  std::string reason;
  std::string label;
  bool operator==(const Cut&) const = default;
};

// The writing system of one letter by code-point range ("cjk", "hangul",
// "cyrillic", "greek", "hebrew", "arabic", "devanagari", "thai"), else
// "latin".
std::string_view _script_char(char32_t c);

// The writing system of a text, or none when it has fewer than six letters
// (general category L*) or no system holds 60 % of them.
std::optional<std::string> script_of(std::string_view text);

struct TrackerOptions {
  double gap_s = 12.0;
  int language_turns = 2;
  int max_turns = 10;
  double min_interval_s = 20.0;
};

class TopicTracker {
 public:
  explicit TopicTracker(TrackerOptions options = {});

  // Records one finished turn (`heard` its heard text, `now` monotonic
  // seconds); a cut when the conversation should start afresh with it.
  std::optional<Cut> note_turn(std::string_view heard, double now);
  // Forgets the conversation; no cut is accepted within `min_interval_s`.
  void reset(double now);

  int turns() const { return _turns; }
  int cuts = 0;

  // Settings (stored as given; `language_turns` raised to at least 1).
  double gap_s;
  int language_turns;
  int max_turns;
  double min_interval_s;

 private:
  std::optional<Cut> _decide(const std::optional<std::string>& script, double gap);
  int _note_script(const std::optional<std::string>& script);
  bool _too_soon(double now) const;
  void _start(double now);

  std::optional<std::string> _script;
  std::optional<std::string> _foreign;
  int _foreign_turns = 0;
  int _turns = 0;
  std::optional<double> _last_turn_at;
  std::optional<double> _last_cut_at;
};

}  // namespace zorvik::topic
