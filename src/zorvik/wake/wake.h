#pragma once
// zorvik::wake: whether a transcribed text holds one of a list of spoken
// words or short phrases, and which one.
//
// Heard text comes from a speech model: it carries punctuation, capitals and
// Turkish letters, splits or joins words differently from the configured
// entries, and misspells names by a letter. So both sides are reduced to
// folded keys (ASCII letters and digits only), the text is tried over
// windows of up to three consecutive words, keys of five or more characters
// may differ by one edit, and on request a window may merely begin with the
// key (inflected forms: "sonlandirin" for "sonlandır").
//
// Stateless; callable from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::wake {

// Most consecutive words of the text joined into one candidate.
inline constexpr std::size_t MAX_WORDS = 3;
// Shortest key that may match with one edit or as a prefix.
inline constexpr std::size_t MIN_FUZZY_LEN = 5;

// The folded words of `text` (maximal runs of a-z and 0-9 after folding)
// joined without separator: "Hoşça kal!" -> "hoscakal".
std::string key(std::string_view text);

// Whether `a` and `b` differ by at most one substitution, insertion or
// deletion (a swap of two neighbours is two edits).
bool _within_one(std::string_view a, std::string_view b);

// The folded text split into words, walked as windows of one to MAX_WORDS
// consecutive words: by start word, then by growing length. The text is
// folded once; windows are built one at a time as `next` is asked.
class Candidates {
 public:
  explicit Candidates(std::string_view text);
  // The next window, or false when there is none. `out` is overwritten.
  bool next(std::string& out);

 private:
  std::string folded_;
  std::vector<std::pair<std::size_t, std::size_t>> words_;  // (offset, length)
  std::size_t start_ = 0;
  std::size_t length_ = 1;
};

// Every window of `text`, in order.
std::vector<std::string> candidates(std::string_view text);

// The first configured entry heard in `text`, exactly as configured, or
// none. For each window in order, each entry in configured order is tried:
// equal key; one edit (keys of MIN_FUZZY_LEN or more); with `stem`, a window
// that begins with the key (same length limit). Entries with an empty key
// never match.
std::optional<std::string> match(std::string_view text, const std::vector<std::string>& wake_words,
                                 bool stem = false);

}  // namespace zorvik::wake
