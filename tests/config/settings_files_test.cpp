// The settings files as the program reads and writes them: what a reader
// takes is UTF-8 text, and what a writer writes reads back as written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_files.h"
#include "zorvik/config/config.h"
#include "zorvik/config/env.h"
#include "zorvik/config/quote.h"
#include "zorvik/config/yaml.h"
#include "zorvik/text/text.h"

namespace zorvik::config {
namespace {

using nlohmann::json;
using testing::CleanEnv;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// `ascii` in UTF-16 or UTF-32 (`width` 2 or 4), either byte order.
std::string wide(const std::string& ascii, int width, bool big_endian) {
  std::string out;
  for (const char c : ascii) {
    std::string unit(static_cast<std::size_t>(width), '\0');
    unit[big_endian ? unit.size() - 1 : 0] = c;
    out += unit;
  }
  return out;
}

class SettingsFiles : public ::testing::Test {
 protected:
  std::filesystem::path local() const { return dir_ / "config.local.yaml"; }
  std::filesystem::path keys() const { return dir_ / ".env"; }
  std::string load_error() {
    try {
      loaded_ = load_config(dir_ / "none.yaml", local(), keys());
    } catch (const InvalidValue& e) {
      return e.what();
    }
    return "(loaded)";
  }

  CleanEnv env_;
  TempDir dir_;
  Config loaded_;
};

// The override file and the key file are read as UTF-8 text only. A file
// saved in UTF-16 or UTF-32 is named for it, with a byte order mark or
// without (the parser would guess those from the zero bytes and read them),
// and a stray NUL byte is no text; a save over such a file refuses it too
// and leaves it as it was.
TEST_F(SettingsFiles, OnlyUtf8TextIsReadAndTheOtherEncodingsAreNamed) {
  const std::string yaml = "ui:\n  theme: light\n";
  const std::string env = "GEMINI_API_KEY=k1\n";
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> encode;
    std::string local_says;  // after the file's path; "(loaded)": read
    std::string keys_say;
  };
  const std::string utf16 = " olarak kaydedilmis";
  const std::vector<Case> cases = {
      {"UTF-8", [](const std::string& t) { return t; }, "(loaded)", "(loaded)"},
      {"UTF-8, marked", [](const std::string& t) { return "\xEF\xBB\xBF" + t; }, "(loaded)", "(loaded)"},
      {"UTF-16LE", [](const std::string& t) { return wide(t, 2, false); },
       ": UTF-16 olarak kaydedilmis; ayarlar okunamiyor, dosyayi UTF-8 olarak kaydet",
       ": UTF-16 olarak kaydedilmis; anahtarlar okunamiyor, dosyayi UTF-8 olarak kaydet"},
      {"UTF-16BE", [](const std::string& t) { return wide(t, 2, true); }, ": UTF-16" + utf16, ": UTF-16" + utf16},
      {"UTF-16LE, marked", [](const std::string& t) { return "\xFF\xFE" + wide(t, 2, false); }, ": UTF-16" + utf16,
       ": UTF-16" + utf16},
      {"UTF-16BE, marked", [](const std::string& t) { return "\xFE\xFF" + wide(t, 2, true); }, ": UTF-16" + utf16,
       ": UTF-16" + utf16},
      {"UTF-32LE", [](const std::string& t) { return wide(t, 4, false); },
       ": UTF-32 olarak kaydedilmis; ayarlar okunamiyor, dosyayi UTF-8 olarak kaydet",
       ": UTF-32 olarak kaydedilmis; anahtarlar okunamiyor, dosyayi UTF-8 olarak kaydet"},
      {"UTF-32BE", [](const std::string& t) { return wide(t, 4, true); }, ": UTF-32" + utf16, ": UTF-32" + utf16},
      {"UTF-32LE, marked", [](const std::string& t) { return std::string("\xFF\xFE\0\0", 4) + wide(t, 4, false); },
       ": UTF-32" + utf16, ": UTF-32" + utf16},
      {"UTF-32BE, marked", [](const std::string& t) { return std::string("\0\0\xFE\xFF", 4) + wide(t, 4, true); },
       ": UTF-32" + utf16, ": UTF-32" + utf16},
      // A NUL byte the parser would take for the start of UTF-16 text.
      {"a NUL byte first", [](const std::string& t) { return std::string(1, '\0') + t; },
       ": 1. satir, 1. sutun: NUL bayti; dosya UTF-8 metin degil",
       ": 1. satir, 1. sutun: NUL bayti; dosya UTF-8 metin degil; anahtarlar okunamiyor, dosyayi UTF-8 metin olarak "
       "kaydet"},
      {"a NUL byte further on", [](const std::string& t) { return t + std::string("#\0\n", 3); },
       ": 3. satir, 2. sutun: NUL bayti; dosya UTF-8 metin degil",
       ": 2. satir, 2. sutun: NUL bayti; dosya UTF-8 metin degil"},
      {"bytes that are not UTF-8", [](const std::string& t) { return t + "#\xC3\n"; }, ": gecerli UTF-8 degil",
       ": UTF-8 metin degil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file alone, the other one missing.
    for (const bool key_file : {false, true}) {
      const auto path = key_file ? keys() : local();
      const std::string bytes = c.encode(key_file ? env : yaml);
      write_text(path, bytes);
      unset_env("GEMINI_API_KEY");
      const std::string says = key_file ? c.keys_say : c.local_says;
      const std::string error = load_error();
      if (says == "(loaded)") {
        EXPECT_EQ(error, says);
        if (key_file) {
          EXPECT_EQ(loaded_.gemini_api_key, "k1");
        } else {
          EXPECT_EQ(loaded_.ui.theme, "light");
        }
      } else {
        EXPECT_EQ(error.rfind(path.string() + says, 0), 0u) << error;
        EXPECT_TRUE(text::is_valid_utf8(error));
        // The saves read the file first, and write nothing over one they
        // cannot read.
        if (key_file) {
          EXPECT_THROW(save_env("ANTHROPIC_API_KEY", "k2", path), InvalidValue);
        } else {
          EXPECT_THROW(save_local({{"ui", {{"theme", "dark"}}}}, path), InvalidValue);
        }
        EXPECT_EQ(read_text(path), bytes);
      }
      std::filesystem::remove(path);
    }
  }
}

// A NUL byte is placed by its line and column in both files, whatever line
// ends the file has among those its reader takes, and a byte order mark
// before it takes no column.
TEST_F(SettingsFiles, ANulByteIsPlacedByTheLineEndsItsReaderTakes) {
  struct Case {
    std::string name;
    std::string mark;        // before the first line
    std::string end;         // each line's end
    std::string nul_line;    // the line that holds the NUL, "@" standing for it
    std::size_t before;      // how many lines come before it
    std::string place;       // "N. satir, M. sutun"
    bool settings;           // also for the settings file (the YAML parser takes LF, CR and CR LF only)
  };
  const std::vector<Case> cases = {
      {"LF", "", "\n", "#x@", 2, "3. satir, 3. sutun", true},
      {"CR LF", "", "\r\n", "#x@", 2, "3. satir, 3. sutun", true},
      {"CR", "", "\r", "#x@", 2, "3. satir, 3. sutun", true},
      {"CR, a wide character first", "", "\r", "#\xC3\xA9\xE2\x82\xAC@", 2, "3. satir, 4. sutun", true},
      {"a mark, the NUL on the first line", "\xEF\xBB\xBF", "\n", "#ab@", 0, "1. satir, 4. sutun", true},
      {"a mark, CR LF", "\xEF\xBB\xBF", "\r\n", "@", 1, "2. satir, 1. sutun", true},
      {"NEL", "", "\xC2\x85", "#x@", 2, "3. satir, 3. sutun", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool key_file : {false, true}) {
      if (!key_file && !c.settings) continue;
      const std::vector<std::string> lines =
          key_file ? std::vector<std::string>{"GEMINI_API_KEY=k1", "# note"} : std::vector<std::string>{"ui:", "  theme: light"};
      std::string bytes = c.mark;
      for (std::size_t i = 0; i < c.before; ++i) bytes += lines[i] + c.end;
      std::string nul_line = c.nul_line;
      nul_line[nul_line.find('@')] = '\0';
      bytes += nul_line + c.end + "# after" + c.end;
      const auto path = key_file ? keys() : local();
      write_text(path, bytes);
      unset_env("GEMINI_API_KEY");
      const std::string error = load_error();
      EXPECT_EQ(error.rfind(path.string() + ": " + c.place + ": NUL bayti; dosya UTF-8 metin degil", 0), 0u)
          << (key_file ? "key file: " : "settings: ") << error;
      std::filesystem::remove(path);
    }
  }
}

// The parser quotes a character it refuses by its first byte; the message
// gives the whole character and stays UTF-8 text.
TEST_F(SettingsFiles, TheParsersMessagesStayUtf8Text) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ui:\n  theme: \"\\\xC3\xA9\"\n", "unknown escape character: \xC3\xA9"},
      {"ui:\n  theme: \"x\\\xE2\x82\xAC\"\n", "unknown escape character: \xE2\x82\xAC"},
      {"\xEF\xBB\xBFui:\n  theme: \"\\\xF0\x9F\x98\x80\"\n", "unknown escape character: \xF0\x9F\x98\x80"},
      {"ui:\n  theme: \"\\q\"\n", "unknown escape character: q"},
  };
  for (const auto& [text, ends] : cases) {
    write_text(local(), text);
    const std::string error = load_error();
    EXPECT_TRUE(text::is_valid_utf8(error)) << error;
    EXPECT_EQ(error.rfind(local().string() + ": yaml-cpp: error at line 2", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(ends)) << error;
  }
}

// `levels` lists nested one in the other, each anchored and holding
// `values` values and the next list; no alias anywhere.
std::string nested_anchors(int levels, int values, bool alias_the_outer) {
  std::string list = "0";
  for (int level = levels; level >= 1; --level) {
    std::string outer = "&a" + std::to_string(level) + " [";
    for (int v = 0; v < values; ++v) outer += std::to_string(v) + ", ";
    list = outer + list + "]";
  }
  std::string text = "spare: " + list + "\n";
  if (alias_the_outer) text += "copy: *a1\n";
  return text;
}

// The tree nested_anchors writes.
json nested_tree(int levels, int values) {
  json tree = 0;
  for (int level = levels; level >= 1; --level) {
    json outer = json::array();
    for (int v = 0; v < values; ++v) outer.push_back(v);
    outer.push_back(std::move(tree));
    tree = std::move(outer);
  }
  return tree;
}

// Anchors without aliases cost nothing but the tree they name: each node
// counts once, however many anchors hold it. Aliases are paid for by the
// copies they make.
TEST_F(SettingsFiles, NestedAnchorsCountEachNodeOnce) {
  const std::string plain = nested_anchors(58, 58, false);
  ASSERT_GT(plain.size(), 10'000u);
  struct Case {
    std::string name;
    std::string text;
    json spare;        // what the file holds under "spare"
    std::string says;  // "(loaded)" or the message after the file's path
  };
  const std::vector<Case> cases = {
      {"58 nested anchored lists of 58 values", plain, nested_tree(58, 58), "(loaded)"},
      {"nested anchored lists and a copy of the outer one", nested_anchors(10, 10, true), nested_tree(10, 10),
       "(loaded)"},
      {"an anchor named twice: an alias copies the newer", "spare:\n  a: &x [1, [2]]\n  b: &x [3]\n  c: *x\n",
       json({{"a", {1, {2}}}, {"b", {3}}, {"c", {3}}}), "(loaded)"},
      {"past the bound once copied", nested_anchors(40, 1200, true) + "more: [*a1, *a1]\n", nullptr,
       ": takma adlar acilinca cok buyuk (en cok 100000 deger)"},
      {"a copied list as a key", "spare:\n  a: &x [1]\n  ? *x\n  : 2\n", nullptr, ": anahtar metin olmali: [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(local(), c.text);
    const std::string error = load_error();
    if (c.says != "(loaded)") {
      EXPECT_EQ(error, local().string() + c.says);
      continue;
    }
    ASSERT_EQ(error, "(loaded)");
    // The tree is the one written, every anchored list where it stands.
    const json tree = read_yaml(local());
    EXPECT_EQ(tree["spare"], c.spare);
    if (tree.contains("copy")) {
      EXPECT_EQ(tree["copy"], c.spare);
    }
    // The save writes it out as the same tree.
    save_local({{"ui", {{"theme", "light"}}}}, local());
    EXPECT_EQ(read_yaml(local())["spare"], c.spare);
  }
}

// A refusal quotes at most MAX_SHOWN characters of what it refuses: a key
// that an alias made a large list, a long text where a choice belongs, a
// long unknown key. The line says where the value is cut.
TEST_F(SettingsFiles, ARefusalQuotesABoundedPartOfTheValue) {
  const std::string ten = "[1111111111, 1111111111, 1111111111, 1111111111, 1111111111, 1111111111, 1111111111, "
                          "1111111111, 1111111111, 1111111111]";
  ASSERT_EQ(ten.size(), MAX_SHOWN);
  const std::string lists = "spare:\n  a: &a " + ten + "\n  b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                            "  c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n  ? *c\n  : 2\n";
  const std::string long_text(5000, 'x');
  struct Case {
    std::string name;
    std::string text;
    std::string shows;  // the part of the message that quotes the value
  };
  const std::vector<Case> cases = {
      {"a key that an alias made a list of a thousand values", lists,
       ": anahtar metin olmali: " + ("[[" + ten + ", " + ten).substr(0, MAX_SHOWN) + "..."},
      {"a long text for a choice", "ui:\n  theme: " + long_text + "\n",
       "ui.theme '" + long_text.substr(0, MAX_SHOWN) + "'...: expected auto, dark or light"},
      {"a long unknown key", "ui:\n  ? " + long_text + "\n  : 1\n", "'" + long_text.substr(0, MAX_SHOWN) + "'..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.text.size(), 6000u);
    write_text(local(), c.text);
    const std::string error = load_error();
    EXPECT_NE(error.find(c.shows), std::string::npos) << error;
    // The file's path, the place and the sentence around the quote.
    EXPECT_LT(error.size(), local().string().size() + c.shows.size() + 200) << error;
  }
}

// What the key file's save writes, the reader reads back as the value
// given: white space at either end (the reader strips it) and matching
// quotes (the reader drops them) are kept by quoting.
TEST_F(SettingsFiles, AKeySavedReadsBackAsGiven) {
  const std::vector<std::string> values = {
      " lead",       "trail ",          "\ttab",        "tab\t",  "\u00A0nbsp",  "nbsp\u00A0", "unit\x1f",
      "\x1f" "unit", "\u3000ideo\u3000", "   ",          "\"q\"",  "'q'",         "\" x",       "x '",
      " \"q\" ",     "in side",         "plain",        "",       "a=b",         "#hash",      "'",
  };
  write_text(keys(), "A=1\n");
  for (const auto& value : values) {
    SCOPED_TRACE("'" + value + "'");
    ASSERT_NO_THROW(save_env("ZORVIK_TEST_VAR", value, keys()));
    EXPECT_EQ(read_env_file(keys()),
              (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"ZORVIK_TEST_VAR", value}}));
    EXPECT_EQ(get_env("ZORVIK_TEST_VAR"), value);
    // The next start's load sets what the save set.
    reset_env_overlay();
    EXPECT_EQ(load_env_file(keys()), 2);
    EXPECT_EQ(get_env("ZORVIK_TEST_VAR"), value);
  }
  // Values that need no quotes are written as they are.
  save_env("ZORVIK_TEST_VAR", "in side", keys());
  EXPECT_EQ(read_text(keys()), "A=1\nZORVIK_TEST_VAR=in side\n");
  save_env("ZORVIK_TEST_VAR", " lead", keys());
  EXPECT_EQ(read_text(keys()), "A=1\nZORVIK_TEST_VAR=\" lead\"\n");
}

// The save refuses a key file that its reader would refuse as too large,
// and writes nothing; up to the bound the file is written and read.
TEST_F(SettingsFiles, AKeyFileIsNeverSavedPastTheReadersBound) {
  const std::string head = "FILLER=";
  const std::string line_end = "\n";
  // A file of one line; the save adds "K=v\n" (4 bytes) and more per value byte.
  auto filler = [&](std::size_t file_size) {
    return head + std::string(file_size - head.size() - line_end.size(), 'f') + line_end;
  };
  struct Case {
    std::string name;
    std::size_t before;  // the file's size before the save
    std::string value;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"up to the bound", MAX_ENV_BYTES - 4, "v", true},
      {"one byte past it", MAX_ENV_BYTES - 3, "v", false},
      {"a value that alone passes it", 10, std::string(MAX_ENV_BYTES, 'v'), false},
      {"quoting takes it past", MAX_ENV_BYTES - 5, " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanEnv env;
    const std::string before = filler(c.before);
    write_text(keys(), before);
    if (c.saved) {
      ASSERT_NO_THROW(save_env("K", c.value, keys()));
      EXPECT_EQ(read_text(keys()).size(), MAX_ENV_BYTES);
      EXPECT_EQ(read_env_file(keys()).back(), std::make_pair(std::string("K"), c.value));
      continue;
    }
    try {
      save_env("K", c.value, keys());
      ADD_FAILURE() << "saved " << read_text(keys()).size() << " bytes";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "yazilamayan anahtar dosyasi: cok buyuk (en cok 1048576 bayt)");
    }
    EXPECT_EQ(read_text(keys()), before);
    EXPECT_FALSE(has_env("K"));
    EXPECT_EQ(load_error(), "(loaded)");
  }
}

}  // namespace
}  // namespace zorvik::config
