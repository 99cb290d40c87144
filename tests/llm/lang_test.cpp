// The language table, names and normalisation.
#include "zorvik/llm/lang.h"

#include <gtest/gtest.h>

#include <set>

#include "support/icu_locale.h"
#include "zorvik/config/errors.h"

namespace zorvik::llm {
namespace {

// Checked against the table and again inside the error message, so both must list the codes in
// this order. A new language has to be added here too.
const char* const ALL_CODES =
    "af, am, ar, az, be, bg, bn, bs, ca, cs, cy, da, de, el, en, es, et, eu, fa, fi, fr, ga, gl, gu, he, hi, hr, hu, "
    "hy, id, is, it, ja, ka, kk, km, kn, ko, lo, lt, lv, mk, ml, mn, mr, ms, mt, my, ne, nl, no, pa, pl, pt, ro, ru, "
    "si, sk, sl, sq, sr, sv, sw, ta, te, th, tl, tr, uk, ur, uz, vi, zh, zu";

TEST(Lang, TableShape) {
  // A set, so names of one row that fold to the same text count once.
  std::set<std::string> keys;
  std::string codes;
  for (size_t i = 0; i < LANGUAGES.size(); ++i) {
    const auto& row = LANGUAGES[i];
    if (i) {
      // Strictly rising codes: the table is sorted and no code comes twice.
      EXPECT_LT(LANGUAGES[i - 1].code, row.code);
      codes += ", ";
    }
    codes += row.code;
    EXPECT_EQ(row.region.size(), 2u);
    EXPECT_FALSE(row.aliases().empty());
    for (auto k : {row.code, row.english, row.native}) keys.insert(fold(k));
    for (auto a : row.aliases()) keys.insert(fold(a));
  }
  EXPECT_EQ(codes, ALL_CODES);
  // Distinct folded keys over all rows. It changes with any name or alias that adds a new
  // spelling.
  EXPECT_EQ(keys.size(), 298u);
  // Every key names exactly one language.
  for (const auto& k : keys) EXPECT_NO_THROW(normalize(k)) << k;
}

// Plain functions and not test bodies, so the same checks can run again under each default locale.
void check_fold() {
  EXPECT_EQ(fold("İSPANYOLCA"), "ispanyolca");
  EXPECT_EQ(fold("Français"), "francais");
  EXPECT_EQ(fold("Türkçe"), "turkce");
  // Dotless ı and dotted İ both end as a plain i, so Turkish spellings match with or without their
  // dots.
  EXPECT_EQ(fold("ıngılızce"), "ingilizce");
  // Stays as it is instead of becoming ss, while the ellipsis below is spelled out as three dots.
  // Blanks are kept too: trimming is left to normalize.
  EXPECT_EQ(fold("ß"), "ß");
  EXPECT_EQ(fold("…"), "...");
  EXPECT_EQ(fold(" A b "), " a b ");
  EXPECT_EQ(fold("日本語"), "日本語");
}

void check_normalize() {
  // The whole text is matched, so "bahasa" and "bahasa melayu" are different languages. Trimming
  // covers the no-break space as well as the tab.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" TR ", "tr"},          {"Turkish", "tr"},    {"Türkçe", "tr"},   {"TÜRKÇE", "tr"},
      {"turkce", "tr"},        {"Turkce", "tr"},     {"İngilizce", "en"}, {"ıngılızce", "en"},
      {"INGILIZCE", "en"},     {"inglizce", "en"},   {"Español", "es"},  {"Íslenska", "is"},
      {"EN", "en"},            {"bahasa melayu", "ms"}, {"bahasa", "id"}, {"Beyaz Rusça", "be"},
      {"Tieng Viet", "vi"},    {"japon", "ja"},      {"mandarin", "zh"}, {"\u00a0de\t", "de"},
  };
  for (const auto& [spec, code] : cases) EXPECT_EQ(normalize(spec), code) << spec;
  // 日本語 is what autonym shows for ja, yet it is not accepted as input. Two blanks inside a name
  // are not merged into one.
  for (const std::string bad : {"日本語", "Русский", "Güceratça", "Felemenkçe", "Sinhalaca", "bahasa  melayu", "",
                                "   ", "klingon", "e n"}) {
    EXPECT_THROW(normalize(bad), config::InvalidValue) << bad;
    // Reports the same failures as an empty result instead of an exception.
    EXPECT_FALSE(try_normalize(bad)) << bad;
  }
}

TEST(Lang, Fold) { check_fold(); }

TEST(Lang, Normalize) { check_normalize(); }

// The language keys are the same under any ICU default locale (Turkish would
// make a careless lower case of "I" dotless).
TEST(Lang, TablesUnderEveryDefaultLocale) {
  for (const char* name : testing::TABLE_LOCALES) {
    SCOPED_TRACE(name);
    testing::ScopedIcuDefaultLocale locale(name);
    check_fold();
    check_normalize();
  }
}

TEST(Lang, UnknownLanguageMessage) {
  // The input is shown untrimmed in single quotes. One that holds a single quote gets double
  // quotes, unless it holds both kinds: then single quotes stay and the inner one is escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"klingon", "'klingon'"},
      {"  ", "'  '"},
      {"it's", "\"it's\""},
      {"a'\"b", "'a\\'\"b'"},
      {"x\ny", "'x\\ny'"},
      {"back\\slash", "'back\\\\slash'"},
  };
  for (const auto& [spec, shown] : cases) {
    try {
      normalize(spec);
      ADD_FAILURE() << spec;
    } catch (const config::InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "Bilinmeyen dil: " + shown + ". Gecerli kodlar: " + ALL_CODES);
    }
  }
}

TEST(Lang, Names) {
  EXPECT_EQ(display("en"), "English");
  // The name lookups want the exact code, without folding or trimming, and return anything else
  // unchanged.
  EXPECT_EQ(display("EN"), "EN");
  EXPECT_EQ(display("English"), "English");
  EXPECT_EQ(turkish_name("tr"), "Türkçe");
  EXPECT_EQ(turkish_name("nl"), "Felemenkçe");
  EXPECT_EQ(turkish_name("xx"), "xx");
  EXPECT_EQ(autonym("ja"), "日本語");
  EXPECT_EQ(autonym("uz"), "Oʻzbekcha");
  EXPECT_EQ(autonym("xx"), "xx");
  EXPECT_EQ(autonym(" ja"), " ja");
}

TEST(Lang, Bcp47) {
  EXPECT_EQ(bcp47("tr"), "tr-TR");
  EXPECT_EQ(bcp47("en"), "en-US");
  EXPECT_EQ(bcp47("pt"), "pt-BR");
  // Without a hyphen the text goes through the language lookup, so names work and unknown words
  // throw.
  EXPECT_EQ(bcp47("Japanese"), "ja-JP");
  EXPECT_EQ(bcp47("  Japonca  "), "ja-JP");
  // A text with a hyphen is passed on as it stands, even when its language is unknown, as in
  // xx-nothing.
  EXPECT_EQ(bcp47("en-GB"), "en-GB");
  EXPECT_EQ(bcp47("zh-Hant-TW"), "zh-Hant-TW");
  EXPECT_EQ(bcp47("xx-nothing"), "xx-nothing");
  EXPECT_THROW(bcp47("klingon"), config::InvalidValue);
}

}  // namespace
}  // namespace zorvik::llm
