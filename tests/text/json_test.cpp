// JSON from outside, read with a bound on its nesting.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/deep_json.h"
#include "zorvik/text/json.h"

namespace zorvik::text {
namespace {

using zorvik::testing::nested_arrays;
using zorvik::testing::nested_objects;

// Sends every row through both readers, which must agree on what is accepted. Only read_json is
// given a fault to fill, so the reason for a refusal is checked on that side alone.
TEST(BoundedJson, RefusesNestingPastTheBoundAndNothingBelowIt) {
  struct Row {
    std::string what;
    std::string text;
    bool read;
    bool too_deep;
  };
  const int bound = JSON_MAX_DEPTH;
  // Each kind of nesting is tried at the bound and one level past it, so an off-by-one in the
  // depth count fails a row. The never-closed row is both too deep and malformed: it must be
  // reported as too deep, so the depth has to be noticed before the end of the text.
  const std::vector<Row> rows = {
      {"arrays at the bound", nested_arrays(bound, "1"), true, false},
      {"arrays one past it", nested_arrays(bound + 1), false, true},
      {"objects at the bound", nested_objects(bound), true, false},
      {"objects one past it", nested_objects(bound + 1), false, true},
      {"arrays a hundred thousand deep", nested_arrays(), false, true},
      {"objects a hundred thousand deep", nested_objects(), false, true},
      {"a deep member", "{\"error\": " + nested_arrays() + "}", false, true},
      {"deep and never closed", std::string(100000, '['), false, true},
      {"brackets inside a string do not count", "[\"" + std::string(100000, '[') + "\"]", true, false},
      {"not JSON", "not json", false, false},
      {"a value and more", "{} {}", false, false},
      {"empty", "", false, false},
  };
  for (const Row& row : rows) {
    // A fresh fault for each row, so that too_deep cannot carry over from the row before.
    JsonFault fault;
    const auto value = read_json(row.text, &fault);
    EXPECT_EQ(value.has_value(), row.read) << row.what << ": " << fault.message;
    const auto ordered = read_ordered_json(row.text);
    EXPECT_EQ(ordered.has_value(), row.read) << row.what;
    if (row.read) {
      // What is read can be walked: dumped and copied without a fault.
      EXPECT_EQ(nlohmann::json::parse(value->dump()), *value) << row.what;
      continue;
    }
    EXPECT_EQ(fault.too_deep, row.too_deep) << row.what;
    if (row.too_deep) {
      // The number is spelled out here while the rows follow JSON_MAX_DEPTH, so a change to that
      // constant must be made here too.
      EXPECT_EQ(fault.message, "nested deeper than 256 levels") << row.what;
    } else {
      EXPECT_NE(fault.message.find("parse error"), std::string::npos) << row.what << ": " << fault.message;
    }
  }
}

// With a bound of 3, three nested arrays are read and four are refused, and the message names the
// caller's bound instead of the default. The first call also shows that the fault pointer may be
// null.
TEST(BoundedJson, ACallerMayAskForALowerBound) {
  EXPECT_TRUE(read_json(nested_arrays(3), nullptr, 3).has_value());
  JsonFault fault;
  EXPECT_FALSE(read_json(nested_arrays(4), &fault, 3).has_value());
  EXPECT_TRUE(fault.too_deep);
  EXPECT_EQ(fault.message, "nested deeper than 3 levels");
}

// Compared as text because the dump shows the order: a plain nlohmann::json sorts its keys and
// would put "a" before "z".
TEST(BoundedJson, OrderedObjectsKeepTheirMembersInOrder) {
  const auto value = read_ordered_json(R"({"z": 1, "a": {"y": 2, "b": 3}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonMembers, AMembersTextIsEmptyWhenItIsAbsentOrHasNoTruth) {
  const nlohmann::json data = nlohmann::json::parse(R"({
    "text": "abc", "number": 12, "fraction": 1.5, "yes": true, "list": ["x"], "object": {"a": 1},
    "null": null, "no": false, "zero": 0, "zero_fraction": 0.0, "empty": "", "none": [], "nothing": {}
  })");
  // Strings come out without quotes, lists and objects as compact JSON. False, zero, null and
  // empty values give the same empty text as a missing key.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"text", "abc"},   {"number", "12"},  {"fraction", "1.5"},    {"yes", "true"}, {"list", R"(["x"])"},
      {"object", R"({"a":1})"}, {"null", ""}, {"no", ""},         {"zero", ""},    {"zero_fraction", ""},
      {"empty", ""},     {"none", ""},      {"nothing", ""},        {"absent", ""},
  };
  // Same data in the ordered type, so member_text is held to one table for both.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(data.dump());
  for (const auto& [key, want] : rows) {
    EXPECT_EQ(member_text(data, key), want) << key;
    EXPECT_EQ(member_text(ordered, key), want) << key;
  }
  // A value's own text keeps what has no truth, null aside.
  EXPECT_EQ(text_of(data["zero"]), "0");
  // The same member gives "" through member_text above, but "false" here.
  EXPECT_EQ(text_of(data["no"]), "false");
  EXPECT_EQ(text_of(data["none"]), "[]");
  EXPECT_EQ(text_of(data["null"]), "");
}

TEST(JsonMembers, OnlyObjectsHaveMembers) {
  const nlohmann::json object = nlohmann::json::parse(R"({"a": null})");
  // A member holding null is still found; only a missing one gives nullptr. The assertion stops
  // the test before the next line dereferences the pointer.
  ASSERT_NE(member_of(object, "a"), nullptr);
  EXPECT_TRUE(member_of(object, "a")->is_null());
  EXPECT_EQ(member_of(object, "b"), nullptr);
  // The array and the string both contain "a", yet neither has it as a member.
  for (const char* other : {R"(["a"])", R"("a")", "null", "1"})
    EXPECT_EQ(member_of(nlohmann::json::parse(other), "a"), nullptr) << other;
}

}  // namespace
}  // namespace zorvik::text
