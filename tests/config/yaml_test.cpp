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
  for (const auto& [text, value] : cases) EXPECT_EQ(resolve_plain_scalar(text), value) << text;
  EXPECT_TRUE(std::isinf(resolve_plain_scalar(".inf").get<double>()));
  EXPECT_LT(resolve_plain_scalar("-.Inf").get<double>(), 0);
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").get<double>()));
}

TEST(Yaml, QuotedScalarsStayText) {
  const json tree = parse_yaml("a: 'no'\nb: \"1.5\"\nc: '~'\nd: !!str 12\ne: no\nf:\n", "x.yaml");
  EXPECT_EQ(tree, json({{"a", "no"}, {"b", "1.5"}, {"c", "~"}, {"d", "12"}, {"e", false}, {"f", nullptr}}));
}

TEST(Yaml, ParseRefusals) {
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
      ADD_FAILURE() << text;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
    }
  }
}

TEST(Yaml, ReadFileEmptinessAndTopLevel) {
  TempDir dir;
  EXPECT_EQ(read_yaml(dir / "missing.yaml"), json::object());
  for (const std::string empty : {"", "# only a comment\n", "null\n", "false\n", "0\n", "''\n", "[]\n", "{}\n"}) {
    write_text(dir / "e.yaml", empty);
    EXPECT_EQ(read_yaml(dir / "e.yaml"), json::object()) << empty;
  }
  for (const std::string bad : {"- a\n- b\n", "just text\n", "12\n"}) {
    write_text(dir / "config.local.yaml", bad);
    try {
      read_yaml(dir / "config.local.yaml");
      ADD_FAILURE() << bad;
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "config.local.yaml: en ustte bolum sozlugu bekleniyordu");
    }
  }
  write_text(dir / "ok.yaml", "audio:\n  headphones: default\n");
  EXPECT_EQ(read_yaml(dir / "ok.yaml"), json({{"audio", {{"headphones", "default"}}}}));
}

TEST(Yaml, MergeGoesOneLevelBelowSections) {
  const json base = {{"audio", {{"headphones", "a"}, {"output_device", "b"}}},
                     {"ui", {{"favorites", {"en", "ja"}}}},
                     {"vad", {{"threshold", 0.4}}}};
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
  EXPECT_EQ(write_yaml(json::object()), "{}\n");
}

TEST(Yaml, WriterSortsKeysInBlockStyle) {
  const std::string text = write_yaml({{"b", {{"z", 1}, {"a", "x"}}}, {"a", {{"list", {"en", "tr"}}}}});
  EXPECT_EQ(text, "a:\n  list:\n  - en\n  - tr\nb:\n  a: x\n  z: 1\n");
}

}  // namespace
}  // namespace zorvik::config
