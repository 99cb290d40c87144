/*
 * Implements the shared UTF-8 text rules on top of ICU. Functions that work by code point walk the
 * bytes with U8_NEXT or U8_PREV, which always move on and give a negative code point for an
 * invalid sequence; each caller decides what that means. Stripping and cutting return views into
 * the caller's text, which must outlive them, while the case functions build new strings. Offsets
 * are int32_t, as in ICU, so a text must stay below 2 GiB.
 */
#include "zorvik/text/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "zorvik/text/ascii.h"

namespace zorvik::text {

namespace {

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Offset of the first byte that is no white space (or of an invalid one).
std::size_t space_prefix(std::string_view s) {
  const auto* p = bytes(s);
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    // `next` is a trial position: `i` moves only once the character has proved to be white space,
    // so it stops in front of the first one that is not.
    int32_t next = i;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

// Offset just past the last byte that is no white space.
std::size_t space_suffix_start(std::string_view s) {
  const auto* p = bytes(s);
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    // The same trial step backwards, by whole characters: for "a" followed by the two-byte U+00A0,
    // `end` goes from 3 to 1.
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return static_cast<std::size_t>(end);
}

}  // namespace

bool is_space(char32_t c) {
  // U+001C to U+001F lack Unicode's White_Space property, so they are added by hand.
  return (c >= 0x1c && c <= 0x1f) || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// The mask has one bit for the general category of `c`, tested against the bits of all letter
// categories together.
bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

std::string_view strip_left(std::string_view s) { return s.substr(space_prefix(s)); }

std::string_view strip_right(std::string_view s) { return s.substr(0, space_suffix_start(s)); }

std::string_view strip(std::string_view s) { return strip_right(strip_left(s)); }

std::string lower(std::string_view s) {
  // ASCII text has the same result either way, so it skips the two conversions through UTF-16.
  if (ascii(s)) return ascii_lower(s);
  auto u = from_utf8(s);
  // Without an argument, toLower would follow ICU's default locale.
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string fold_case(std::string_view s) {
  if (ascii(s)) return lower(s);
  auto u = from_utf8(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(u);
}

std::string trim_lower(std::string_view s) { return lower(strip(s)); }

std::string to_valid_utf8(std::string_view s) {
  const auto* p = bytes(s);
  const auto n = static_cast<int32_t>(s.size());
  std::string out;
  // Only a first guess: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Valid sequences are copied byte for byte, so a valid text comes back unchanged.
    if (c >= 0) {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out += "\xef\xbf\xbd";
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = bytes(s);
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

Encoding file_encoding(std::string_view b) {
  using namespace std::string_view_literals;
  // UTF-32 goes first because its little-endian mark FF FE 00 00 begins with the UTF-16 mark FF
  // FE. The sv literals keep the zero bytes, at which a plain C string would end.
  if (b.starts_with("\x00\x00\xFE\xFF"sv) || b.starts_with("\xFF\xFE\x00\x00"sv)) return Encoding::utf32;
  if (b.starts_with("\xFE\xFF"sv) || b.starts_with("\xFF\xFE"sv)) return Encoding::utf16;
  // Without a mark: a first character from ASCII (as a settings file's is)
  // in units of `width` bytes, and a second one that fits the encoding.
  const auto unit = [&](std::size_t index, std::size_t width, bool big_endian) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      v = (v << 8) | static_cast<std::uint8_t>(b[index * width + (big_endian ? k : width - 1 - k)]);
    }
    return v;
  };
  const auto ascii = [](std::uint32_t c) { return c > 0 && c < 0x80; };
  for (const bool big_endian : {false, true}) {
    // The bytes 61 00 62 00 read as one four-byte unit give 0x00620061, which is not ASCII; as
    // two-byte units they give 0x61 and 0x62, so the text is UTF-16. The size tests keep unit()
    // from reading a second unit that is not there.
    if (b.size() >= 4 && b.size() % 4 == 0 && ascii(unit(0, 4, big_endian)) &&
        (b.size() < 8 || unit(1, 4, big_endian) <= 0x10FFFF)) {
      return Encoding::utf32;
    }
    if (b.size() >= 2 && b.size() % 2 == 0 && ascii(unit(0, 2, big_endian)) &&
        (b.size() < 4 || ascii(unit(1, 2, big_endian)))) {
      return Encoding::utf16;
    }
  }
  // NUL is valid UTF-8, so it needs its own test. An empty file passes both and counts as UTF-8.
  if (b.find('\0') != std::string_view::npos || !is_valid_utf8(b)) return Encoding::none;
  return Encoding::utf8;
}

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::utf8:
      return "UTF-8";
    case Encoding::utf16:
      return "UTF-16";
    case Encoding::utf32:
      return "UTF-32";
    case Encoding::none:
      break;
  }
  return "";
}

std::size_t length(std::string_view s) {
  const auto* p = bytes(s);
  const auto n = static_cast<int32_t>(s.size());
  std::size_t count = 0;
  for (int32_t i = 0; i < n; ++count) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
  }
  return count;
}

std::string_view cut(std::string_view s, std::size_t count) {
  const auto* p = bytes(s);
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // Stops at the end of the text, so a `count` beyond its length returns all of it. Cutting "aéb"
  // to 2 returns three bytes, as "é" takes two.
  for (std::size_t taken = 0; taken < count && i < n; ++taken) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
  }
  return s.substr(0, static_cast<std::size_t>(i));
}

std::string fixed(double value, int decimals) {
  // As printf in the "C" locale, whatever the process's numeric locale.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  // The largest double has 309 digits before the point, so with a sign and the point up to 89
  // decimals fit the buffer; a result too long for it gives "".
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// Takes a signed value, so the negative code point of an invalid sequence can be passed in and
// matches nothing.
bool is_line_break(int32_t c) {
  return c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

bool has_line_break(std::string_view text) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (is_line_break(c)) return true;
  }
  return false;
}

TextPlace place_of(std::string_view text, std::size_t offset, bool every_break) {
  TextPlace place;
  // An offset past the end is taken as the end.
  const auto n = static_cast<int32_t>(std::min(offset, text.size()));
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = text.starts_with("\xEF\xBB\xBF") && n >= 3 ? 3 : 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool ends = c == '\n' || c == '\r' || (every_break && c >= 0 && is_line_break(c));
    if (!ends) {
      ++place.column;
      continue;
    }
    // CR LF is one line end.
    if (c == '\r' && i < n && s[i] == '\n') ++i;
    ++place.line;
    place.column = 1;
  }
  return place;
}

// A break at the very end adds no empty line, but one between two breaks is kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (is_line_break(c)) {
      if (c == '\r' && i < n && s[i] == '\n') ++i;
      lines.push_back(std::move(current));
      // A moved-from string has no certain content, so it is emptied before the next line is
      // gathered.
      current.clear();
    } else {
      // Copies the original bytes, so invalid sequences survive unchanged.
      current.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

}  // namespace zorvik::text
