/*
 * Turns what a person types or says about a language into one of the codes in a fixed table, and
 * turns codes back into names and regional tags. Free-form names and codes go through fold and
 * then a hash map built from the table, while functions that already hold a code search the table
 * itself. Spoken commands take a longer path: the whole text is folded, its last sentence cut out,
 * patterns propose a word, the same map judges it, and the leftover words must be filler. The map
 * and the compiled patterns are function-local statics, built on first use and only read
 * afterwards.
 */
#include "zorvik/llm/lang.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "zorvik/config/errors.h"
#include "zorvik/config/quote.h"
#include "zorvik/text/text.h"

namespace zorvik::llm {

// Columns: code, English name, the language's own name in Latin letters, region for bcp47, up to
// four aliases padded with "", Turkish name, own name in its own script. Rows must stay sorted by
// code, because find_language searches by halves, and a new row needs LANGUAGE_COUNT raised with
// it. The last two columns are for output only: lookup does not index them, so a Turkish name is
// understood as input only if an alias or another indexed column folds to the same key.
constexpr std::array<Language, LANGUAGE_COUNT> LANGUAGES = {{
    {"af", "Afrikaans", "Afrikaans", "ZA", {"afrikanca", "", "", ""}, "Afrikanca", "Afrikaans"},
    {"am", "Amharic", "Amarinya", "ET", {"amharca", "", "", ""}, "Amharca", "አማርኛ"},
    {"ar", "Arabic", "Arabiy", "SA", {"arapca", "", "", ""}, "Arapça", "العربية"},
    {"az", "Azerbaijani", "Azerbaycanca", "AZ", {"azerice", "azeri", "", ""}, "Azerice", "Azərbaycanca"},
    {"be", "Belarusian", "Belaruskaya", "BY", {"belarusca", "beyaz rusca", "", ""}, "Belarusça", "Беларуская"},
    {"bg", "Bulgarian", "Balgarski", "BG", {"bulgarca", "", "", ""}, "Bulgarca", "Български"},
    {"bn", "Bengali", "Bangla", "BD", {"bengalce", "bangla", "", ""}, "Bengalce", "বাংলা"},
    {"bs", "Bosnian", "Bosanski", "BA", {"bosnakca", "", "", ""}, "Boşnakça", "Bosanski"},
    {"ca", "Catalan", "Catala", "ES", {"katalanca", "", "", ""}, "Katalanca", "Català"},
    {"cs", "Czech", "Cestina", "CZ", {"cekce", "", "", ""}, "Çekçe", "Čeština"},
    {"cy", "Welsh", "Cymraeg", "GB", {"galce", "", "", ""}, "Galce", "Cymraeg"},
    {"da", "Danish", "Dansk", "DK", {"danca", "", "", ""}, "Danca", "Dansk"},
    {"de", "German", "Deutsch", "DE", {"almanca", "", "", ""}, "Almanca", "Deutsch"},
    {"el", "Greek", "Ellinika", "GR", {"yunanca", "", "", ""}, "Yunanca", "Ελληνικά"},
    {"en", "English", "English", "US", {"ingilizce", "inglizce", "", ""}, "İngilizce", "English"},
    {"es", "Spanish", "Espanol", "ES", {"ispanyolca", "espanol", "", ""}, "İspanyolca", "Español"},
    {"et", "Estonian", "Eesti", "EE", {"estonca", "", "", ""}, "Estonca", "Eesti"},
    {"eu", "Basque", "Euskara", "ES", {"baskca", "", "", ""}, "Baskça", "Euskara"},
    {"fa", "Persian", "Farsi", "IR", {"farsca", "farsi", "iranca", ""}, "Farsça", "فارسی"},
    {"fi", "Finnish", "Suomi", "FI", {"fince", "", "", ""}, "Fince", "Suomi"},
    {"fr", "French", "Francais", "FR", {"fransizca", "", "", ""}, "Fransızca", "Français"},
    {"ga", "Irish", "Gaeilge", "IE", {"irlandaca", "", "", ""}, "İrlandaca", "Gaeilge"},
    {"gl", "Galician", "Galego", "ES", {"galicyaca", "", "", ""}, "Galiçyaca", "Galego"},
    {"gu", "Gujarati", "Gujarati", "IN", {"gucaratca", "", "", ""}, "Güceratça", "ગુજરાતી"},
    {"he", "Hebrew", "Ivrit", "IL", {"ibranice", "", "", ""}, "İbranice", "עברית"},
    {"hi", "Hindi", "Hindi", "IN", {"hintce", "", "", ""}, "Hintçe", "हिन्दी"},
    {"hr", "Croatian", "Hrvatski", "HR", {"hirvatca", "", "", ""}, "Hırvatça", "Hrvatski"},
    {"hu", "Hungarian", "Magyar", "HU", {"macarca", "", "", ""}, "Macarca", "Magyar"},
    {"hy", "Armenian", "Hayeren", "AM", {"ermenice", "", "", ""}, "Ermenice", "Հայերեն"},
    {"id", "Indonesian", "Bahasa Indonesia", "ID", {"endonezce", "bahasa", "", ""}, "Endonezce", "Bahasa Indonesia"},
    {"is", "Icelandic", "Islenska", "IS", {"izlandaca", "", "", ""}, "İzlandaca", "Íslenska"},
    {"it", "Italian", "Italiano", "IT", {"italyanca", "", "", ""}, "İtalyanca", "Italiano"},
    {"ja", "Japanese", "Nihongo", "JP", {"japonca", "japon", "nihongo", ""}, "Japonca", "日本語"},
    {"ka", "Georgian", "Kartuli", "GE", {"gurcuce", "", "", ""}, "Gürcüce", "ქართული"},
    {"kk", "Kazakh", "Qazaqsha", "KZ", {"kazakca", "", "", ""}, "Kazakça", "Қазақша"},
    {"km", "Khmer", "Khmer", "KH", {"khmerce", "kambocyaca", "", ""}, "Khmerce", "ខ្មែរ"},
    {"kn", "Kannada", "Kannada", "IN", {"kannadaca", "", "", ""}, "Kannadaca", "ಕನ್ನಡ"},
    {"ko", "Korean", "Hangugeo", "KR", {"korece", "kore", "hangugeo", ""}, "Korece", "한국어"},
    {"lo", "Lao", "Lao", "LA", {"laoca", "", "", ""}, "Laoca", "ລາວ"},
    {"lt", "Lithuanian", "Lietuviu", "LT", {"litvanca", "", "", ""}, "Litvanca", "Lietuvių"},
    {"lv", "Latvian", "Latviesu", "LV", {"letonca", "", "", ""}, "Letonca", "Latviešu"},
    {"mk", "Macedonian", "Makedonski", "MK", {"makedonca", "", "", ""}, "Makedonca", "Македонски"},
    {"ml", "Malayalam", "Malayalam", "IN", {"malayalamca", "", "", ""}, "Malayalamca", "മലയാളം"},
    {"mn", "Mongolian", "Mongol", "MN", {"mogolca", "", "", ""}, "Moğolca", "Монгол"},
    {"mr", "Marathi", "Marathi", "IN", {"marathice", "", "", ""}, "Marathice", "मराठी"},
    {"ms", "Malay", "Bahasa Melayu", "MY", {"malayca", "", "", ""}, "Malayca", "Bahasa Melayu"},
    {"mt", "Maltese", "Malti", "MT", {"maltaca", "", "", ""}, "Maltaca", "Malti"},
    {"my", "Burmese", "Myanmasa", "MM", {"birmanca", "myanmarca", "", ""}, "Birmanca", "မြန်မာ"},
    {"ne", "Nepali", "Nepali", "NP", {"nepalce", "", "", ""}, "Nepalce", "नेपाली"},
    {"nl", "Dutch", "Nederlands", "NL", {"flemenkce", "hollandaca", "", ""}, "Felemenkçe", "Nederlands"},
    {"no", "Norwegian", "Norsk", "NO", {"norvecce", "", "", ""}, "Norveççe", "Norsk"},
    {"pa", "Punjabi", "Panjabi", "IN", {"pencapca", "", "", ""}, "Pencapça", "ਪੰਜਾਬੀ"},
    {"pl", "Polish", "Polski", "PL", {"lehce", "polonyaca", "", ""}, "Lehçe", "Polski"},
    {"pt", "Portuguese", "Portugues", "BR", {"portekizce", "brazilian", "", ""}, "Portekizce", "Português"},
    {"ro", "Romanian", "Romana", "RO", {"romence", "", "", ""}, "Romence", "Română"},
    {"ru", "Russian", "Russkiy", "RU", {"rusca", "", "", ""}, "Rusça", "Русский"},
    {"si", "Sinhala", "Sinhala", "LK", {"seylanca", "sinhalca", "", ""}, "Sinhalaca", "සිංහල"},
    {"sk", "Slovak", "Slovencina", "SK", {"slovakca", "", "", ""}, "Slovakça", "Slovenčina"},
    {"sl", "Slovenian", "Slovenscina", "SI", {"slovence", "", "", ""}, "Slovence", "Slovenščina"},
    {"sq", "Albanian", "Shqip", "AL", {"arnavutca", "", "", ""}, "Arnavutça", "Shqip"},
    {"sr", "Serbian", "Srpski", "RS", {"sirpca", "", "", ""}, "Sırpça", "Српски"},
    {"sv", "Swedish", "Svenska", "SE", {"isvecce", "", "", ""}, "İsveççe", "Svenska"},
    {"sw", "Swahili", "Kiswahili", "KE", {"svahili", "svahilice", "", ""}, "Svahili", "Kiswahili"},
    {"ta", "Tamil", "Tamil", "IN", {"tamilce", "", "", ""}, "Tamilce", "தமிழ்"},
    {"te", "Telugu", "Telugu", "IN", {"teluguca", "", "", ""}, "Teluguca", "తెలుగు"},
    {"th", "Thai", "Thai", "TH", {"tayca", "tayland", "", ""}, "Tayca", "ไทย"},
    {"tl", "Filipino", "Tagalog", "PH", {"filipince", "tagalog", "", ""}, "Filipince", "Tagalog"},
    {"tr", "Turkish", "Turkce", "TR", {"turkce", "", "", ""}, "Türkçe", "Türkçe"},
    {"uk", "Ukrainian", "Ukrainska", "UA", {"ukraynaca", "", "", ""}, "Ukraynaca", "Українська"},
    {"ur", "Urdu", "Urdu", "PK", {"urduca", "pakistanca", "", ""}, "Urduca", "اردو"},
    {"uz", "Uzbek", "Ozbekcha", "UZ", {"ozbekce", "", "", ""}, "Özbekçe", "Oʻzbekcha"},
    {"vi", "Vietnamese", "Tieng Viet", "VN", {"vietnamca", "", "", ""}, "Vietnamca", "Tiếng Việt"},
    {"zh", "Chinese", "Zhongwen", "CN", {"cince", "cin", "mandarin", "zhongwen"}, "Çince", "中文"},
    {"zu", "Zulu", "isiZulu", "ZA", {"zuluca", "", "", ""}, "Zuluca", "isiZulu"},
}};

namespace {



// Maps every folded code, English name, own name and alias to its row's code. The values are views
// of the table's own strings, so they stay valid for the whole run. Adding an alias to a row is
// enough to have it recognised.
const std::unordered_map<std::string, std::string_view>& lookup() {
  static const auto table = [] {
    std::unordered_map<std::string, std::string_view> m;
    for (const auto& row : LANGUAGES) {
      // Assignment overwrites, so if two rows ever share a folded name, the later row gets it.
      // Check a new alias against the existing names first.
      m.insert_or_assign(fold(row.code), row.code);
      m.insert_or_assign(fold(row.english), row.code);
      m.insert_or_assign(fold(row.native), row.code);
      for (auto alias : row.aliases()) m.insert_or_assign(fold(alias), row.code);
    }
    return m;
  }();
  return table;
}

// The key must already be folded; a raw "Deutsch" would miss where "deutsch" finds "de".
std::optional<std::string_view> lookup_key(const std::string& key) {
  const auto& m = lookup();
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Codes in table order, "af, am, ar, ...", for the error text of normalize.
std::string codes_list() {
  std::string out;
  for (const auto& row : LANGUAGES) {
    if (!out.empty()) out += ", ";
    out += row.code;
  }
  return out;
}

// --- Spoken switch commands. ----------------------------------------------

// White space as the patterns mean it (ICU's \s plus the rest of the
// Unicode white space).
#define WS "[\\s\\x{0b}\\x{1c}-\\x{1f}\\x{85}]"

// Patterns run on folded text, so they are written in plain a-z: "konus" stands for "konuş". Group
// 1 must be the language word in each of them, since detect_switch_command reads only that group.
// The first three are English, the rest Turkish. In the fifth, the greedy group gives back the
// suffix: "turkceye gec" captures "turkce". Order matters, as the first pattern that yields an
// accepted command decides.
constexpr const char* SWITCH_PATTERNS[] = {
    "\\b(?:speak|talk|say" WS "+it|reply|answer|respond)" WS "+(?:in" WS "+)?([a-z]+)\\b",
    "\\bswitch" WS "+to" WS "+([a-z]+)\\b",
    "\\b(?:in|to)" WS "+([a-z]+)" WS "*,?" WS "*please\\b",
    "\\b([a-z]+)" WS "+(?:konus|konusalim|konusur" WS "*musun|olsun|lutfen)\\b",
    "\\b([a-z]+)(?:ya|ye)" WS "+(?:gec|cevir|donelim)\\b",
    "\\b(?:cevir|ceviri)" WS "+([a-z]+)(?:ya|ye)\\b",
};

#undef WS

// Words allowed around a command without making it ordinary speech. They are compared with folded
// text, so an entry must be in folded form, "simdi" and not "şimdi". Their order has no effect.
constexpr std::string_view SWITCH_FILLER[] = {"artik", "bana", "biraz", "can",   "could", "hadi", "hey",
                                              "hi",    "just", "lutfen", "now",   "ok",    "okay", "peki",
                                              "please", "simdi", "so",   "tamam", "would", "you"};

struct SwitchPatterns {
  std::vector<std::unique_ptr<icu::RegexPattern>> patterns;
  SwitchPatterns() {
    for (const char* source : SWITCH_PATTERNS) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parse{};
      std::unique_ptr<icu::RegexPattern> p(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, parse, status));
      // The sources are constants, so a failure here is a programming error and is thrown at the
      // first detection instead of silently dropping a pattern.
      if (U_FAILURE(status) || !p) throw std::logic_error("switch pattern does not compile");
      patterns.push_back(std::move(p));
    }
  }
};

// Compiled once and shared; each detection makes its own matchers from these patterns.
const SwitchPatterns& switch_patterns() {
  static const SwitchPatterns p;
  return p;
}

// Besides the ASCII marks and the line break, this takes the ideographic full stop (0x3002) and
// the fullwidth "!" and "?". A dot counts wherever it stands, even inside a number.
bool is_sentence_end(UChar32 c) {
  return c == '.' || c == '!' || c == '?' || c == '\n' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

bool is_filler(std::string_view word) {
  for (auto f : SWITCH_FILLER)
    if (f == word) return true;
  return false;
}

// Nothing but filler words (runs of [a-z0-9]) outside the match.
bool bare_command(const icu::UnicodeString& sentence, int32_t start, int32_t end) {
  // `start` and `end` are UTF-16 offsets from the matcher, so the cut is made on the ICU string
  // before it is converted to UTF-8.
  icu::UnicodeString rest(sentence, 0, start);
  // The space keeps the last word before the match apart from the first word after it.
  rest.append(u' ');
  rest.append(sentence, end, sentence.length() - end);
  std::string text;
  rest.toUTF8String(text);
  size_t i = 0;
  while (i < text.size()) {
    const auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && word_char(text[j])) ++j;
    // One word outside the list is enough to reject: "can you speak german" passes, "i speak
    // german at home" fails at "i".
    if (!is_filler(std::string_view(text).substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

// Tries the captured word as it stands, then without a Turkish "-ya" or "-ye" ending, then without
// its last letter. "almancaya" becomes "almanca" and gives "de"; "germans" fails twice and then
// matches as "german". The whole word goes first so that a name is never shortened when it is
// already known.
std::optional<std::string_view> probe(const std::string& candidate) {
  if (auto code = lookup_key(candidate)) return code;
  std::string stem = candidate;
  if (stem.size() >= 2 && stem.compare(stem.size() - 2, 2, "ya") == 0) stem.resize(stem.size() - 2);
  if (stem.size() >= 2 && stem.compare(stem.size() - 2, 2, "ye") == 0) stem.resize(stem.size() - 2);
  if (auto code = lookup_key(stem)) return code;
  if (!candidate.empty()) {
    if (auto code = lookup_key(candidate.substr(0, candidate.size() - 1))) return code;
  }
  return std::nullopt;
}

// The last piece between sentence ends that holds more than white space.
std::optional<std::string_view> last_sentence(std::string_view text) {
  // The result is a view into `text`, so the caller must keep that string alive.
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  std::optional<std::string_view> last;
  int32_t piece_start = 0;
  bool piece_has_content = false;
  int32_t i = 0;
  // The loop runs one step past the last byte, so that a final piece without an end mark is still
  // recorded.
  while (i <= n) {
    UChar32 c = 0;
    int32_t next = i;
    const bool at_end = i == n;
    // Decodes one code point and moves `next` past it, while `i` stays on its first byte. That
    // lets the piece end just before the mark.
    if (!at_end) U8_NEXT(p, next, n, c);
    if (at_end || is_sentence_end(c)) {
      // Blank pieces do not replace an earlier one: "hi. speak german. " yields " speak german",
      // with its leading space and without the dot. Text with no content at all yields none.
      if (piece_has_content) {
        last = text.substr(static_cast<size_t>(piece_start), static_cast<size_t>(i - piece_start));
      }
      if (at_end) break;
      piece_start = next;
      piece_has_content = false;
    } else if (!text::is_space(static_cast<char32_t>(c))) {
      piece_has_content = true;
    }
    i = next;
  }
  return last;
}

}  // namespace

// Takes the exact code only, without folding: "de" is found, "DE" and "german" give null. The
// pointer refers to the static table and is not the caller's to free.
const Language* find_language(std::string_view code) {
  // 74 rows in code order: a binary search.
  auto it = std::lower_bound(LANGUAGES.begin(), LANGUAGES.end(), code,
                             [](const Language& row, std::string_view c) { return row.code < c; });
  if (it == LANGUAGES.end() || it->code != code) return nullptr;
  return &*it;
}

// Reduces text to the form used for keys and patterns: lower case, compatibility forms decomposed,
// combining marks dropped. "Hırvatça" becomes "hirvatca". Both sides of a comparison must go
// through it, so a change here affects the map, the patterns and the filler list together.
std::string fold(std::string_view s) {
  // Root-locale lower case: "I" is "i" and "İ" is "i" with a combining dot,
  // which goes with the other marks below.
  std::string lowered = text::lower(s);
  bool ascii = true;
  for (char c : lowered) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Plain ASCII has nothing to decompose, so it skips the ICU work.
  if (ascii) return lowered;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(lowered);
  // The dotless "ı" has no Unicode decomposition, so normalising would leave it in place; it is
  // replaced by hand.
  u.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x0131)), icu::UnicodeString(u'i'));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  // If the normalizer is unavailable or fails, the lowered text is used undecomposed, so accented
  // letters then keep their marks.
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(u, status) : u;
  if (U_FAILURE(status)) decomposed = u;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // NFKD splits "ç" into "c" and a cedilla whose combining class is not zero, so only the "c" is
    // kept. Marks of class zero, such as many Indic vowel signs, stay.
    if (u_getCombiningClass(c) == 0) kept.append(c);
    // Characters outside the basic plane take two UTF-16 units, so the step depends on the
    // character.
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// Ignores surrounding white space, case and accents: " TÜRKÇE " gives "tr". A regional tag such as
// "pt-BR" is not a key and gives none.
std::optional<std::string> try_normalize(std::string_view spec) {
  if (auto code = lookup_key(fold(text::strip(spec)))) return std::string(*code);
  return std::nullopt;
}

// The throwing form of try_normalize; the message quotes the input and lists the valid codes.
std::string normalize(std::string_view spec) {
  if (auto code = try_normalize(spec)) return *code;
  throw config::InvalidValue("Bilinmeyen dil: " + config::quoted(spec) + ". Gecerli kodlar: " + codes_list());
}

// Expects a table code; anything else comes back unchanged, so the result can always be shown.
std::string display(std::string_view code) {
  if (const auto* row = find_language(code)) return std::string(row->english);
  return std::string(code);
}

// Falls back to the English name when the row has no Turkish one, and to the input itself for an
// unknown code.
std::string turkish_name(std::string_view code) {
  if (const auto* row = find_language(code); row && !row->turkish.empty()) return std::string(row->turkish);
  return display(code);
}

std::string autonym(std::string_view code) {
  if (const auto* row = find_language(code)) {
    return std::string(row->autonym.empty() ? row->native : row->autonym);
  }
  return std::string(code);
}

// "turkish" gives "tr-TR" and "pt" gives "pt-BR". Input that contains a hyphen is returned as it
// is, without a check against the table; other unknown input throws from normalize.
std::string bcp47(std::string_view spec) {
  if (spec.find('-') != std::string_view::npos) return std::string(spec);
  const std::string code = normalize(spec);
  // No null check is needed: normalize returns only codes taken from the table.
  return code + "-" + std::string(find_language(code)->region);
}

// Returns a code only when the last sentence is a bare command. "Tamam. Şimdi İngilizce konuş!"
// folds and is cut to " simdi ingilizce konus"; the fourth pattern captures "ingilizce", the
// leftover "simdi" is filler, and the result is "en".
std::optional<std::string> detect_switch_command(std::string_view text) {
  // Must outlive `piece`, which is a view into it.
  const std::string folded = fold(text);
  const auto piece = last_sentence(folded);
  if (!piece) return std::nullopt;
  // The matchers refer to this string without copying it, so it has to stay unchanged while they
  // run.
  const icu::UnicodeString sentence =
      icu::UnicodeString::fromUTF8(icu::StringPiece(piece->data(), static_cast<int32_t>(piece->size())));
  for (const auto& pattern : switch_patterns().patterns) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(sentence, status));
    if (U_FAILURE(status)) continue;
    // An unknown word or a sentence with extra words does not end the search: the next match is
    // tried, then the next pattern.
    while (m->find(status) && U_SUCCESS(status)) {
      std::string candidate;
      m->group(1, status).toUTF8String(candidate);
      const auto code = probe(candidate);
      if (!code) continue;
      const int32_t start = m->start(status);
      const int32_t end = m->end(status);
      if (U_FAILURE(status)) break;
      if (bare_command(sentence, start, end)) return std::string(*code);
    }
  }
  return std::nullopt;
}

}  // namespace zorvik::llm
