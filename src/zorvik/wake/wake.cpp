/*
 * Finds which of a list of wake words a text contains, comparing both sides folded and reduced to
 * a-z and 0-9. match turns the entries into keys through keys_of, then a Candidates object walks
 * the text and joins neighbouring words, so a name heard as two words can meet a key written as
 * one. Each candidate is tried against a key exactly, then with one edit, then as a stem. The walk
 * keeps its position and serves one pass.
 */
#include "zorvik/wake/wake.h"

#include <utility>

#include "zorvik/llm/lang.h"

namespace zorvik::wake {
namespace {

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Offsets and lengths of the word runs of an already folded text.
void split_words(std::string_view folded, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < folded.size()) {
    if (!word_char(folded[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < folded.size() && word_char(folded[i])) ++i;
    out.emplace_back(begin, i - begin);
  }
}

// The keys of all entries from one fold of the entries joined by line
// breaks: folding works character by character and a line break is a
// boundary for every step of it, so each line folds as the entry alone
// would. An entry holding a line break of its own is folded alone.
std::vector<std::string> keys_of(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  std::string joined;
  bool plain = true;
  for (const auto& e : entries) {
    if (e.find('\n') != std::string::npos) plain = false;
    // Compares addresses, so the break goes in correctly even when the first entry is an empty
    // string.
    if (&e != &entries.front()) joined += '\n';
    joined += e;
  }
  if (plain && !entries.empty()) {
    const std::string folded = llm::fold(joined);
    std::string k;
    for (char c : folded) {
      if (c == '\n') {
        out.push_back(std::move(k));
        k.clear();
      } else if (word_char(c)) {
        k.push_back(c);
      }
    }
    out.push_back(std::move(k));
    // match pairs keys with entries by index, so on a differing line count each entry is folded
    // alone instead.
    if (out.size() == entries.size()) return out;
    out.clear();
  }
  for (const auto& e : entries) out.push_back(key(e));
  return out;
}

}  // namespace

std::string key(std::string_view text) {
  const std::string folded = llm::fold(text);
  std::string out;
  out.reserve(folded.size());
  for (char c : folded) {
    if (word_char(c)) out.push_back(c);
  }
  return out;
}

bool _within_one(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::size_t la = a.size();
  const std::size_t lb = b.size();
  if ((la > lb ? la - lb : lb - la) > 1) return false;
  if (la > lb) std::swap(a, b);
  const bool same_length = a.size() == b.size();
  std::size_t i = 0;
  std::size_t j = 0;
  bool spent = false;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    if (spent) return false;
    spent = true;
    // With equal lengths a mismatch is a replaced letter and both sides move. Otherwise only the
    // longer b moves: "cat" against "cart" skips "r" and then matches "t".
    if (same_length) ++i;
    ++j;
  }
  // A letter left over at the end of b is the one edit: "cat" against "cats" gets here with
  // nothing spent.
  return true;
}

Candidates::Candidates(std::string_view text) : folded_(llm::fold(text)) { split_words(folded_, words_); }

bool Candidates::next(std::string& out) {
  while (start_ < words_.size()) {
    // For one start the runs grow word by word: "a b c" gives "a", "ab", "abc", then "b", "bc",
    // then "c", as far as MAX_WORDS allows.
    if (length_ > MAX_WORDS || start_ + length_ > words_.size()) {
      ++start_;
      length_ = 1;
      continue;
    }
    out.clear();
    for (std::size_t w = start_; w < start_ + length_; ++w) {
      out.append(folded_, words_[w].first, words_[w].second);
    }
    ++length_;
    return true;
  }
  return false;
}

std::vector<std::string> candidates(std::string_view text) {
  std::vector<std::string> out;
  Candidates walk(text);
  std::string c;
  while (walk.next(c)) out.push_back(c);
  return out;
}

std::optional<std::string> match(std::string_view text, const std::vector<std::string>& wake_words, bool stem) {
  if (text.empty()) return std::nullopt;
  const std::vector<std::string> keys = keys_of(wake_words);
  std::vector<std::pair<std::string, const std::string*>> pairs;
  pairs.reserve(wake_words.size());
  for (std::size_t i = 0; i < wake_words.size(); ++i) {
    std::string k = keys[i];
    // An entry with no a-z or 0-9 after folding has an empty key and is left out.
    if (!k.empty()) pairs.emplace_back(std::move(k), &wake_words[i]);
  }
  if (pairs.empty()) return std::nullopt;
  Candidates walk(text);
  std::string c;
  while (walk.next(c)) {
    // The earliest start in the text wins, then the fewest words, then list order, so a near match
    // early on beats an exact one later.
    for (const auto& [k, entry] : pairs) {
      if (c == k) return *entry;
      const bool long_key = k.size() >= MIN_FUZZY_LEN;
      if (long_key && _within_one(c, k)) return *entry;
      // Accepts a word with an ending, as "robotlar" for the key "robot" if that key is long
      // enough; the key must stand at the start of the candidate.
      if (stem && long_key && c.size() >= k.size() && c.compare(0, k.size(), k) == 0) return *entry;
    }
  }
  return std::nullopt;
}

}  // namespace zorvik::wake
