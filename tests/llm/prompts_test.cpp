// The instruction texts and the translator instructions built from them.
#include "zorvik/llm/prompts.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::llm {
namespace {

// Counts matches that do not overlap: each search resumes past the previous match, so three
// newlines in a row hold "\n\n" once. `what` must not be empty, since an empty match would never
// move `pos` forward.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

TEST(Prompts, Placeholders) {
  EXPECT_EQ(count(TRANSLATOR_SYSTEM, "{target_name}"), 2u);
  EXPECT_EQ(count(ASSISTANT_EXTRA, "{names}"), 1u);
  EXPECT_NE(ASSISTANT_EXTRA.find("People call you by these names: {names}."), std::string_view::npos);
  for (auto text : {COMPANION_SYSTEM, AUTONOMOUS_EXTRA, LIVE_TRANSLATE_STYLE}) {
    EXPECT_EQ(text.find_first_of("{}"), std::string_view::npos);
  }
  // The bare brace count equals the count of the named placeholder, so no other opening brace,
  // such as a misspelt placeholder, can hide in the text.
  EXPECT_EQ(count(TRANSLATOR_SYSTEM, "{"), 2u);
  EXPECT_EQ(count(ASSISTANT_EXTRA, "{"), 1u);
}

TEST(Prompts, Layout) {
  EXPECT_NE(TRANSLATOR_SYSTEM.find("\n\nCiktinin kurallari:\n"), std::string_view::npos);
  EXPECT_NE(TRANSLATOR_SYSTEM.find("\"Ceviri:\""), std::string_view::npos);
  EXPECT_EQ(count(TRANSLATOR_SYSTEM, "\n- "), 8u);
  // `unsigned char` matters: where plain char is signed, a UTF-8 byte above 0x7F would be negative
  // and pass the comparison.
  for (unsigned char c : TRANSLATOR_SYSTEM) EXPECT_LT(c, 0x80) << "plain ASCII letters";
  EXPECT_NE(COMPANION_SYSTEM.find("\nLANGUAGE"), std::string_view::npos);
  EXPECT_NE(COMPANION_SYSTEM.find("How to speak:\n"), std::string_view::npos);
  // Cut at the heading so that only the bullets after it count. Without the heading, `find` gives
  // npos and `substr` throws.
  EXPECT_EQ(count(COMPANION_SYSTEM.substr(COMPANION_SYSTEM.find("How to speak:")), "\n- "), 5u);
  EXPECT_NE(COMPANION_SYSTEM.back(), '\n');
  for (auto extra : {AUTONOMOUS_EXTRA, ASSISTANT_EXTRA}) {
    // Fatal, because the checks below index the first two characters.
    ASSERT_GE(extra.size(), 2u);
    EXPECT_EQ(extra[0], '\n');
    EXPECT_NE(extra[1], '\n');
    EXPECT_NE(extra.back(), '\n');
  }
  EXPECT_EQ(count(AUTONOMOUS_EXTRA, "\n\n"), 4u);  // five paragraphs
  EXPECT_EQ(count(ASSISTANT_EXTRA, "\n\n"), 1u);   // two paragraphs
  EXPECT_EQ(LIVE_TRANSLATE_STYLE.find('\n'), std::string_view::npos);
}

TEST(Prompts, TranslatorSystem) {
  const std::string en = translator_system("en");
  EXPECT_EQ(en.find("{target_name}"), std::string::npos);
  EXPECT_EQ(count(en, "English"), 2u);
  const std::string unknown = translator_system("xx");
  // An unknown code stands in for the name. The spaces in the pattern keep an "xx" inside a longer
  // word from counting.
  EXPECT_EQ(count(unknown, " xx "), 2u);
}

TEST(Prompts, LiveTranslateStyle) {
  // The switch wins over a custom style: off gives nullopt even when one is passed.
  EXPECT_EQ(live_translate_style(false, "my own style"), std::nullopt);
  EXPECT_EQ(live_translate_style(false), std::nullopt);
  for (std::optional<std::string_view> custom :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(" \t\n ")}) {
    EXPECT_EQ(live_translate_style(true, custom), std::string(LIVE_TRANSLATE_STYLE));
  }
  // Only the ends are trimmed; the double space and the newline inside stay.
  EXPECT_EQ(live_translate_style(true, "  calm,  slow\nvoice  "), "calm,  slow\nvoice");
}

}  // namespace
}  // namespace zorvik::llm
