// The settings files' YAML: scalar resolution, reading, merging, writing.
#include "zorvik/config/yaml.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_files.h"
#include "zorvik/config/errors.h"

namespace zorvik::config {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::write_text;

// The table pins the plain scalar rules by value. A leading 0 means octal, so 012 is 1*8+2 = 10,
// while 08 stays text because 8 is no octal digit. Colons count in base 60, so 1:30 is 60+30 = 90.
// 1e3 has no dot and stays text, unlike 1.0e+3, and yEs mixes case in a way that is not taken for
// a boolean.
TEST(Yaml, PlainScalarResolution) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"yes", true},      {"No", false},      {"ON", true},        {"off", false},     {"True", true},
      {"FALSE", false},   {"~", nullptr},     {"null", nullptr},   {"NULL", nullptr},  {"", nullptr},
      {"12", 12},         {"-7", -7},         {"+3", 3},           {"012", 10},        {"0x1f", 31},
      {"0b101", 5},       {"1_000", 1000},    {"1:30", 90},        {"0", 0},           {"1.5", 1.5},
      {"-2.", -2.0},      {".5", 0.5},        {"1.0e+3", 1000.0},  {"1e3", "1e3"},     {"08", "08"},
      {"yEs", "yEs"},     {"none", "none"},   {"127.0.0.1", "127.0.0.1"},              {"1.2.3", "1.2.3"},
      {"y", "y"},         {"CABLE Input", "CABLE Input"},
  };
  // The json type compares numbers by value across integer and floating point, so a match here
  // says nothing about which of the two is stored.
  for (const auto& [text, value] : cases) EXPECT_EQ(resolve_plain_scalar(text), value) << text;
  EXPECT_TRUE(std::isinf(resolve_plain_scalar(".inf").get<double>()));
  EXPECT_LT(resolve_plain_scalar("-.Inf").get<double>(), 0);
  // NaN compares unequal even to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").get<double>()));
}

TEST(Yaml, QuotedScalarsStayText) {
  // Quotes and the !!str tag both switch scalar resolution off, while the plain no and the empty
  // value of f still go through it and become false and null.
  const json tree = parse_yaml("a: 'no'\nb: \"1.5\"\nc: '~'\nd: !!str 12\ne: no\nf:\n", "x.yaml");
  EXPECT_EQ(tree, json({{"a", "no"}, {"b", "1.5"}, {"c", "~"}, {"d", "12"}, {"e", false}, {"f", nullptr}}));
}

TEST(Yaml, ParseRefusals) {
  // The second string is the start of the message. In the case of the key no, the key is resolved
  // like any plain scalar first, becomes a boolean and is then refused for not being text, which
  // is why the message shows False and not the written word.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: [1, 2\n", "x.yaml: "},
      {"a: 1\n---\nb: 2\n", "x.yaml: tek bir YAML belgesi bekleniyordu"},
      {"no: 1\n", "x.yaml: anahtar metin olmali: False"},
      {"a: !!python/object foo\n", "x.yaml: desteklenmeyen etiket: "},
      {"a: \xff\n", "x.yaml: gecerli UTF-8 degil"},
  };
  for (const auto& [text, prefix] : cases) {
    try {
      parse_yaml(text, "x.yaml");
      // A non-fatal failure, so the remaining cases still run when one input is wrongly accepted.
      ADD_FAILURE() << text;
    } catch (const InvalidValue& e) {
      // Cutting the message to the length of the prefix leaves the detail after it unchecked, such
      // as the tag's name.
      EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
    }
  }
}

// Hostile or careless files end in the settings error, fast, by the
// reader's own bounds.
TEST(Yaml, HostileInputsAreRefusedByName) {
  // Nine nested lists of ten aliases each: 10^9 values once expanded.
  std::string billion = "l0: &l0 [x,x,x,x,x,x,x,x,x,x]\n";
  // Each line names its own list and fills it with ten aliases of the list before, so the size
  // grows tenfold per line while the file grows by a fixed amount.
  for (int i = 1; i <= 8; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    billion += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) billion += (k ? "," : "") + prev;
    billion += "]\n";
  }
  // The first line is 30 bytes and the eight after it are 50 each: 30 + 8*50 = 430. A file this
  // small passes the byte limit, so the refusal has to come from counting the expanded values.
  ASSERT_EQ(billion.size(), 430u);
  // Few values, but each alias nests ten levels deeper.
  std::string deep_aliases = "d0: &d0 x\n";
  // No line is written more than ten brackets deep. Expanded, d6 is 60 lists deep and d7 is 70,
  // past the bound of 64, with very few values in total, so depth has to be counted through
  // aliases as well.
  for (int i = 1; i <= 7; ++i) {
    deep_aliases += "d" + std::to_string(i) + ": &d" + std::to_string(i) + " " + std::string(10, '[') + "*d" +
                    std::to_string(i - 1) + std::string(10, ']') + "\n";
  }
  // A long text copied through aliases: 100 KB, then 1 MB, then 10 MB.
  const std::string wide = "w0: &w0 " + std::string(100'000, 'w') + "\nw1: &w1 [*w0,*w0,*w0,*w0,*w0,*w0,*w0,*w0,*w0,*w0]\n"
                           "w2: [*w1,*w1,*w1,*w1,*w1,*w1,*w1,*w1,*w1,*w1]\n";
  // These messages are compared whole, positions included; lines and columns count from 1, so in
  // the first self-reference the alias is the eighth character. The text with the NUL byte is
  // built with its length, 29, because a string made from the bare literal would end at that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {",", "x.yaml: 1. satir, 1. sutun: belgeden sonra beklenmeyen icerik: ','"},
      {"- x\n,", "x.yaml: 2. satir, 1. sutun: belgeden sonra beklenmeyen icerik: ','"},
      {"a: 1\n...\nb: 2\n", "x.yaml: 3. satir, 1. sutun: belgeden sonra beklenmeyen icerik: 'b: 2'"},
      {"a: &x [*x]", "x.yaml: 1. satir, 8. sutun: kendini iceren takma ad: *x"},
      {"a: &x {b: *x}", "x.yaml: 1. satir, 11. sutun: kendini iceren takma ad: *x"},
      {billion, "x.yaml: takma adlar acilinca cok buyuk (en cok 100000 deger)"},
      {wide, "x.yaml: takma adlar acilinca cok buyuk (en cok 8388608 bayt metin)"},
      {deep_aliases, "x.yaml: ic ice gecme cok derin (en cok 64 duzey)"},
      {std::string(100, '[') + std::string(100, ']'), "x.yaml: ic ice gecme cok derin (en cok 64 duzey)"},
      {std::string(MAX_YAML_BYTES + 1, '#'), "x.yaml: dosya cok buyuk (en cok 1048576 bayt)"},
      // The parser would take a NUL byte in a plain scalar for an escape
      // ("\0_" decoding to a lone 0xA0 byte): the file is no UTF-8 text.
      {std::string("gemini:\n  voice_name: Puck\0_\n", 29),
       "x.yaml: 2. satir, 19. sutun: NUL bayti; dosya UTF-8 metin degil"},
      {"ui:\n  favorites: [en, \"\\N\"]\n", "x.yaml: ui.favorites[1]: gecerli UTF-8 degil: '\\x85'"},
      {"a: !foo [1]\n", "x.yaml: 1. satir, 4. sutun: desteklenmeyen etiket: !foo"},
      {"a:\n  b: 99999999999999999999\n", "x.yaml: a.b: tamsayi cok buyuk: 99999999999999999999"},
  };
  for (const auto& [text, message] : cases) {
    try {
      const json tree = parse_yaml(text, "x.yaml");
      // Both texts are cut to 80 characters, since some of these inputs run to a megabyte.
      ADD_FAILURE() << "read " << tree.dump().substr(0, 80) << " from " << text.substr(0, 80);
    } catch (const InvalidValue& e) {
      EXPECT_EQ(e.what(), message) << text.substr(0, 80);
    }
  }
  // Anchors within the bounds are plain copies.
  EXPECT_EQ(parse_yaml("a: &v [1, {b: x}]\nc: *v\nd: &s t\ne: [*s, *s]\n", "x.yaml"),
            json({{"a", {1, {{"b", "x"}}}}, {"c", {1, {{"b", "x"}}}}, {"d", "t"}, {"e", {"t", "t"}}}));
}

TEST(Yaml, ReadFileEmptinessAndTopLevel) {
  TempDir dir;
  // A file that does not exist reads as an empty mapping and is no error.
  EXPECT_EQ(read_yaml(dir / "missing.yaml"), json::object());
  // Null, false, zero, empty text and an empty list at the top level all count as no settings,
  // just like an empty file.
  for (const std::string empty : {"", "# only a comment\n", "null\n", "false\n", "0\n", "''\n", "[]\n", "{}\n"}) {
    // Opening the file for writing truncates it, so each case replaces the one before.
    write_text(dir / "e.yaml", empty);
    EXPECT_EQ(read_yaml(dir / "e.yaml"), json::object()) << empty;
  }
  // A top-level value that is neither empty nor a mapping is refused: 12 fails here where 0 passed
  // above.
  for (const std::string bad : {"- a\n- b\n", "just text\n", "12\n"}) {
    write_text(dir / "config.local.yaml", bad);
    try {
      read_yaml(dir / "config.local.yaml");
      ADD_FAILURE() << bad;
    } catch (const InvalidValue& e) {
      // The message starts with the full path as given to the reader, not with the bare file name.
      EXPECT_EQ(std::string(e.what()), (dir / "config.local.yaml").string() + ": en ustte bolum sozlugu bekleniyordu");
    }
  }
  write_text(dir / "ok.yaml", "audio:\n  headphones: default\n");
  EXPECT_EQ(read_yaml(dir / "ok.yaml"), json({{"audio", {{"headphones", "default"}}}}));
}

TEST(Yaml, MergeGoesOneLevelBelowSections) {
  const json base = {{"audio", {{"headphones", "a"}, {"output_device", "b"}}},
                     {"ui", {{"favorites", {"en", "ja"}}}},
                     {"vad", {{"threshold", 0.4}}}};
  // Each section takes another path through the merge: one key replaced beside a kept one, a list,
  // a null over a mapping, and a section the base does not have.
  const json over = {{"audio", {{"headphones", "c"}}},
                     {"ui", {{"favorites", {"tr"}}}},
                     {"vad", nullptr},
                     {"new", {{"k", 1}}}};
  const json merged = merge(base, over);
  EXPECT_EQ(merged["audio"], json({{"headphones", "c"}, {"output_device", "b"}}));
  EXPECT_EQ(merged["ui"]["favorites"], json({"tr"}));  // lists are replaced, never joined
  EXPECT_TRUE(merged["vad"].is_null());                // a non-mapping replaces the section whole
  EXPECT_EQ(merged["new"], json({{"k", 1}}));
  EXPECT_EQ(base["audio"]["headphones"], "a");  // inputs unchanged
}

// Whatever the writer puts down reads back as the same tree.
TEST(Yaml, RoundTrip) {
  // Many of these texts would change type if written plain: no would read as false, 012 as 10 and
  // ~ as null. The number 1e-05 has the opposite trouble: without a dot it would read back as
  // text, so the writer has to give it a form the reader takes for a number.
  const json tree = {
      {"texts",
       {{"no", "no"}, {"on", "on"}, {"real", "1.5"}, {"octal", "012"}, {"tilde", "~"}, {"empty", ""},
        {"lead", " lead"}, {"colon", "a: b"}, {"hash", "#x"}, {"dash", "- x"}, {"quote", "it's \"q\""},
        {"native", "日本語 Türkçe"}, {"tab", "a\tb"}, {"newline", "a\nb"}, {"bell", "a\x07z"},
        {"backslash", "c:\\dir"}, {"url", "http://127.0.0.1:3010"}, {"nbsp", "a\u00a0b"}, {"ls", "a\u2028b"},
        {"null_word", "Null"}, {"date", "2024-01-02"}, {"brace", "{x}"}, {"star", "*ref"}, {"pct", "%x"},
        {"trail", "x "}, {"double_space", "a  b"}}},
      {"numbers", {{"int", 9000}, {"neg", -3}, {"real", 0.3}, {"whole", 1.0}, {"tiny", 1e-05}, {"big", 1.5e+20}}},
      {"flags", {{"t", true}, {"f", false}}},
      {"nulls", {{"n", nullptr}}},
      {"lists", {{"empty", json::array()}, {"words", {"sonlandır", "that's all", "no"}}, {"nested", {{"a", 1}}}}},
      {"maps", {{"empty", json::object()}, {"inner", {{"x", {1, 2}}}}}},
  };
  const std::string text = write_yaml(tree);
  EXPECT_EQ(parse_yaml(text, "t.yaml"), tree) << text;
  EXPECT_NE(text.find("日本語 Türkçe"), std::string::npos) << "characters beyond ASCII are written as themselves";
  // An empty mapping has no block form, so the writer needs the braces to keep it apart from an
  // empty document.
  EXPECT_EQ(write_yaml(json::object()), "{}\n");
}

// Keys and texts of every kind the writer may meet, each as a key over a
// scalar, over a mapping and over a list, and as a list item: the reader
// gives back the same tree.
TEST(Yaml, WhatTheWriterWritesReadsBack) {
  std::vector<std::string> texts = {
      "", " ", "?", "-", ":", "---", "...", "&a", "*a", "!t", "%", "@", "`", "#", "[", "{", "'", "\"", "- x", "? x",
      "a: b", "a #b", "yes", "~", "1e3", "0x1f", "\u0085", "\u00a0", "\u2028", "\ufeff", "\ue000", "\u0378",
      "\U0010ffff", "sonlandır", std::string(260, '\x01'), std::string(10'000, 'v'),
  };
  // Every ASCII character on its own. The count-and-character constructor keeps the NUL as a text
  // of length one.
  for (int c = 0; c < 0x80; ++c) texts.emplace_back(1, static_cast<char>(c));
  // Keys whose written form is about the reader's 1,024-byte limit for the
  // short form: plain, and quoted with escapes.
  for (std::size_t n : {999u, 1000u, 1001u, 1024u, 1025u, 1030u}) {
    texts.push_back(std::string(n, 'k'));
    // A control character takes four bytes once escaped, as in \x02, so a quarter of the count
    // gives about the same written length: 1024 / 4 = 256 characters, or 1,024 bytes before the
    // quotes.
    texts.push_back(std::string(n / 4, '\x02'));
  }
  json keys = json::object();
  json items = json::array();
  for (const auto& t : texts) {
    // Some texts occur twice in the list; as keys they overwrite themselves with the same value,
    // as items both stay.
    keys[t] = t;
    // The prefix keeps the entries made from one text apart, and the bare text is the single key
    // of the mapping inside.
    keys["map " + t] = {{t, {{"x", 1}}}};
    keys["list " + t] = {{t, {t, json::array(), {1, {"in"}}}}};
    items.push_back(t);
  }
  const json tree = {{"keys", keys}, {"items", items}, {"empty", {{std::string(1100, 'e'), json::object()}}}};
  const std::string text = write_yaml(tree);
  // 260 characters at four bytes each make 1,040 bytes, past the limit for the short form. The
  // search asks for two escapes in a row so that the one-character key cannot satisfy it.
  EXPECT_NE(text.find("? \"\\x01\\x01"), std::string::npos) << "a long key takes the explicit form";
  EXPECT_EQ(parse_yaml(text, "t.yaml"), tree);
  // The 260 control characters as a settings key: written, then read as the
  // same one key.
  const json control = {{"audio", {{std::string(260, '\x1f'), "x"}}}};
  EXPECT_EQ(parse_yaml(write_yaml(control), "config.local.yaml"), control);
}

// Texts that look like integers past 64 bits: the reader refuses them
// plain, so the writer quotes them, as values and as keys.
TEST(Yaml, IntegerLookingTextsPast64BitsAreWrittenQuoted) {
  // The decimal cases sit right at the edges: one above the largest signed 64-bit value, one below
  // the smallest, and 2^64. The others reach past 64 bits in hexadecimal, binary, octal, with
  // underscores and in base 60.
  std::vector<std::string> texts = {"0x10000000000000000", "-0x10000000000000000", "0b" + std::string(65, '1'),
                                    "0" + std::string(23, '7'), "1_000_000_000_000_000_000_000", "+9223372036854775808",
                                    "-9223372036854775809", "18446744073709551616", "1:" + std::string(20, '9')};
  // Nineteen nines already pass the signed maximum of 9223372036854775807 but still fit an
  // unsigned 64-bit integer; from twenty on they fit neither.
  for (std::size_t digits = 19; digits <= 118; ++digits) texts.push_back(std::string(digits, '9'));
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // The same text stands once as a value and once as a key, since both go through the reader's
    // scalar rules.
    const json tree = {{"gemini", {{"voice_name", t}, {t, "x"}}}};
    const std::string text = write_yaml(tree);
    EXPECT_EQ(parse_yaml(text, "config.local.yaml"), tree) << text;
  }
  // The file that once broke every later save: read, then written again.
  const json read = parse_yaml("gemini:\n  voice_name: \"99999999999999999999\"\n  !!str 1" + std::string(117, '0') +
                                   ": y\n",
                               "config.local.yaml");
  EXPECT_EQ(read["gemini"]["voice_name"], "99999999999999999999");
  // The !!str tag is what lets this 118-digit key be read as text.
  EXPECT_EQ(read["gemini"]["1" + std::string(117, '0')], "y");
  // The tree keeps neither the quotes nor the tag, so the writer has to see from the text alone
  // that it needs quoting.
  EXPECT_EQ(parse_yaml(write_yaml(read), "config.local.yaml"), read);
}

TEST(Yaml, WriterRefusesWhatCouldNotReadBack) {
  json deep = "x";
  // The explicit array call wraps the value in a new list each time; bare braces around a single
  // json value may be taken as a copy.
  for (std::size_t i = 0; i < MAX_YAML_DEPTH; ++i) deep = json::array({deep});
  json wide = json::array();
  for (std::size_t i = 0; i < MAX_YAML_NODES; ++i) wide.push_back(1);
  // The writer holds to the reader's limits. Each oversized tree goes just past one of them: 64
  // lists under a mapping, 100000 items plus their containers, and a text that fills the byte
  // limit before its key is added. The bad texts are a byte UTF-8 does not use and a two-byte
  // sequence cut short, the latter in a key.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"a", {{"b", "x\xff"}}}}, "yazilamayan metin (gecerli UTF-8 degil): 'x\\xff'"},
      {{{"a\xc3", 1}}, "yazilamayan metin (gecerli UTF-8 degil): 'a\\xc3'"},
      {{{"a", deep}}, "yazilamayan ayarlar: ic ice gecme cok derin (en cok 64 duzey)"},
      {{{"a", wide}}, "yazilamayan ayarlar: cok buyuk (en cok 100000 deger)"},
      {{{"a", std::string(MAX_YAML_BYTES, 'x')}}, "yazilamayan ayarlar: cok buyuk (en cok 1048576 bayt)"},
  };
  for (const auto& [tree, message] : cases) {
    try {
      write_yaml(tree);
      ADD_FAILURE() << message;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // The deepest tree within the bound is written and read back.
  const json fits = {{"a", deep[0][0]}};
  EXPECT_EQ(parse_yaml(write_yaml(fits), "t.yaml"), fits);
}

TEST(Yaml, WriterSortsKeysInBlockStyle) {
  // The keys are given out of order at both levels. The exact text also fixes the layout: two
  // spaces per mapping level, list dashes level with their key, and no quotes where plain text
  // reads back unchanged.
  const std::string text = write_yaml({{"b", {{"z", 1}, {"a", "x"}}}, {"a", {{"list", {"en", "tr"}}}}});
  EXPECT_EQ(text, "a:\n  list:\n  - en\n  - tr\nb:\n  a: x\n  z: 1\n");
}

}  // namespace
}  // namespace zorvik::config
