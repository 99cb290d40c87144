// The state file: the exact bytes written, the order of members, what
// counts as a decline, and the files that count as empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "log_capture.h"
#include "support/deep_json.h"
#include "support/temp_dir.h"
#include "zorvik/prereq/state.h"

namespace {

using zorvik::prereq::cable_declined;
using zorvik::prereq::load_state;
using zorvik::prereq::save_state;
using zorvik::testing::TempDir;

// What each save merges into the file. Its one key either replaces an existing member or is added
// at the end.
const nlohmann::ordered_json DECLINE = {{"cable_declined", true}};

struct SaveCase {
  const char* before;  // nullptr: no file
  const char* after;
};

TEST(PrereqState, SaveWritesTheCompactLayoutKeepingOrderAndMembers) {
  const SaveCase cases[] = {
      {nullptr, R"({"cable_declined": true})"},
      {R"({"a":1})", R"({"a": 1, "cable_declined": true})"},
      // Replaced in its place, not moved to the end.
      {R"({"cable_declined":false,"z":"\u00e9"})", R"({"cable_declined": true, "z": "\u00e9"})"},
      {"{\"z\": \"\xC3\xA9\", \"a\": 2}", R"({"z": "\u00e9", "a": 2, "cable_declined": true})"},
      // Members we do not know survive with their own values, escapes and
      // number forms.
      {R"({"x":[1,2.5,{"y":null}],"e":"\ud83d\ude00","t":"tab\there\u007f\u0001/","f":[1e16,1e15,0.0001,1e-05,1.0,-0.0,123456789012345678,3.14159,1e300,2.5e-10,100.0],"o":{}, "l":[]})",
       R"({"x": [1, 2.5, {"y": null}], "e": "\ud83d\ude00", "t": "tab\there\u007f\u0001/", "f": [1e+16, 1000000000000000.0, 0.0001, 1e-05, 1.0, -0.0, 123456789012345678, 3.14159, 1e+300, 2.5e-10, 100.0], "o": {}, "l": [], "cable_declined": true})"},
      // Not an object, not JSON, not UTF-8, with a byte-order mark: replaced
      // by an object holding the decline alone.
      {"[1, 2]", R"({"cable_declined": true})"},
      {"{\"a\": 1", R"({"cable_declined": true})"},
      {"{\"a\": \"\xFF\"}", R"({"cable_declined": true})"},
      {"\xEF\xBB\xBF{\"a\": 1}", R"({"cable_declined": true})"},
      {"", R"({"cable_declined": true})"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // With no earlier file nothing has made the data folder either, so the first case also shows
    // that save_state creates it.
    const auto file = tmp / "data" / "prereq.json";
    if (c.before) tmp.write("data/prereq.json", c.before);
    EXPECT_TRUE(save_state(file, DECLINE));
    EXPECT_EQ(zorvik::testing::read_file(file), c.after) << (c.before ? c.before : "(no file)");
  }
}

// Unusable means a top level that is not an object, broken or cut-off JSON, invalid UTF-8 (even
// after a complete object), a byte-order mark, or no content. The file with the byte-order mark
// does hold a decline, and it still must not count as one.
TEST(PrereqState, LoadGivesAnEmptyObjectForEveryUnusableFile) {
  const char* unusable[] = {"[1]", "\"text\"", "3", "null", "{", "not json", "{\"a\": \"\xC3\"}",
                            "{\"a\": 1}\xFF", "\xEF\xBB\xBF{\"cable_declined\": true}", ""};
  for (const char* text : unusable) {
    TempDir tmp;
    const auto file = tmp.write("prereq.json", text);
    const auto state = load_state(file);
    EXPECT_TRUE(state.is_object() && state.empty()) << text;
    EXPECT_FALSE(cable_declined(file)) << text;
  }
  // A file that is absent is the normal first start and gives the same empty object.
  TempDir tmp;
  EXPECT_TRUE(load_state(tmp / "absent.json").empty());
}

// The value is judged by whether it is empty or zero, not by its type or meaning. The string
// "false" counts as a decline because it has characters, and [0] because it has an element; 0.0,
// null and {} do not, nor does a missing key.
TEST(PrereqState, DeclineFollowsTheTruthOfTheStoredValue) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"cable_declined": true})", true},    {R"({"cable_declined": "false"})", true},
      {R"({"cable_declined": "no"})", true},    {R"({"cable_declined": 2})", true},
      {R"({"cable_declined": -0.5})", true},    {R"({"cable_declined": [0]})", true},
      {R"({"cable_declined": {"a": 0}})", true}, {R"({"cable_declined": false})", false},
      {R"({"cable_declined": null})", false},   {R"({"cable_declined": 0})", false},
      {R"({"cable_declined": 0.0})", false},    {R"({"cable_declined": ""})", false},
      {R"({"cable_declined": []})", false},     {R"({"cable_declined": {}})", false},
      {R"({"other": true})", false},
  };
  for (const auto& [text, declined] : cases) {
    TempDir tmp;
    EXPECT_EQ(cable_declined(tmp.write("prereq.json", text)), declined) << text;
  }
}

TEST(PrereqState, AFailedSaveLogsAWarningAndLeavesTheOldFile) {
  TempDir tmp;
  // The data folder is a file: nothing can be created below it.
  tmp.write("data", "in the way");
  zorvik::prereq::testing::LogCapture log;
  // The failure comes back as false and a log record, not as an exception, so a caller that
  // ignores the result carries on without the decline being stored.
  EXPECT_FALSE(save_state(tmp / "data" / "prereq.json", DECLINE));
  EXPECT_NE(log.all().find("WARNING zorvik.prereq: could not save prereq.json"), std::string::npos) << log.all();
  EXPECT_EQ(tmp.read("data"), "in the way");
}

TEST(PrereqState, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const auto file = tmp.write("prereq.json", R"({"keep": "me"})");
  ASSERT_TRUE(save_state(file, DECLINE));
  std::size_t entries = 0;
  // Counts what lies beside the state file. One entry means that nothing used while writing was
  // left in the folder.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(tmp.read("prereq.json"), R"({"keep": "me", "cable_declined": true})");
}

TEST(PrereqState, AFileNestedWithoutBoundReadsAsEmptyAndTheDeclineReplacesIt) {
  // 20,000 levels (40 KB) overflowed the stack; far more are refused alike.
  for (const std::string& text : {zorvik::testing::nested_arrays(20000),
                                  "{\"cable_declined\": true, \"x\": " + zorvik::testing::nested_arrays() + "}",
                                  "{\"x\": " + zorvik::testing::nested_objects() + "}"}) {
    TempDir tmp;
    const auto file = tmp.write("prereq.json", text);
    // Only the first 40 characters are shown on failure, as the whole text would flood the output.
    EXPECT_TRUE(load_state(file).empty()) << text.substr(0, 40);
    EXPECT_FALSE(cable_declined(file)) << text.substr(0, 40);
    EXPECT_TRUE(save_state(file, DECLINE));
    EXPECT_EQ(zorvik::testing::read_file(file), R"({"cable_declined": true})");
    // The replacement is an ordinary state file again: the decline just written reads back.
    EXPECT_TRUE(cable_declined(file));
  }
}

TEST(PrereqState, TheLayoutWritesWhatTheReaderTakesAndRefusesDeeper) {
  // Built by moves, since copying a value this deep would itself recurse.
  auto nested = [](int levels) {
    nlohmann::ordered_json v = 1;
    for (int i = 0; i < levels; ++i) {
      nlohmann::ordered_json outer = nlohmann::ordered_json::array();
      // The value moves into its new outer array, which then takes its place in v; each round
      // costs the same however deep the value already is.
      outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  // 256 arrays are the deepest value that is written, and one more is refused, so the limit counts
  // the arrays and not the number inside them.
  EXPECT_EQ(zorvik::prereq::dump_state(nested(256)), std::string(256, '[') + "1" + std::string(256, ']'));
  EXPECT_THROW(zorvik::prereq::dump_state(nested(257)), std::invalid_argument);
  // Far past the limit the answer must still be an exception. A writer that went all the way down
  // before checking could run out of stack here.
  EXPECT_THROW(zorvik::prereq::dump_state(nested(100000)), std::invalid_argument);
}

}  // namespace
