// The cloned-voice operations against a scripted voice-service client: one
// client per operation, its scope left on every ending, the service's
// failures as answers, everything else thrown, and the component's absence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.h"
#include "support/controller_peer.h"
#include "zorvik/control/controller.h"

namespace zorvik::control {
namespace {

using ::testing::ElementsAre;
using ::zorvik::testing::peer;
using testing::Ending;
using testing::FakeMode;
using testing::Rig;

// A rig whose voice service is the component, or `voices_api` beside it.
struct VoicesRig : Rig {
  // The component flag has to be set before build(), which creates the controller. The factory
  // goes in afterwards because peer() needs that controller. Its "api" tag appears in the journal
  // as "make.api", which tells its clients from the component's "make.component".
  explicit VoicesRig(bool component = true, bool api = false) {
    with_voices = component;
    build();
    if (api) peer(*ctl).voices_api = testing::fake_voices_factory(&voices, "api");
  }
  // Returns the voice entries in call order with the seven-character prefix cut off, so
  // "voices.enter" becomes "enter". The journal is shared with other fakes, such as the speaking
  // mode's "speak.voice:" entries, and filtering lets a test compare the exact sequence.
  std::vector<std::string> voice_journal() const {
    std::vector<std::string> out;
    for (const auto& e : journal) {
      if (e.rfind("voices.", 0) == 0) out.push_back(e.substr(7));
    }
    return out;
  }
};

TEST(Voices, ListTakesPlanAndVoicesInOneScope) {
  VoicesRig rig(true, true);
  // Set after the controller is built, so the id and name expected in the shown state below have
  // to be picked up later than construction.
  rig.cfg.voice.voice_id = "v1";
  rig.cfg.voice.voice_name = "Nova";
  rig.cfg.elevenlabs_api_key = "el-key";
  auto answer = rig.run(rig.ctl->list_voices());
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(answer.dump(),
            R"({"voices":[{"voice_id":"a","name":"A"},{"voice_id":"b","name":"B"}],)"
            R"("plan":{"tier":"creator","minutes_left":12.36},"error":""})");
  // voices_api makes the client; the component is not asked on success.
  EXPECT_THAT(rig.voice_journal(), ElementsAre("make.api:key", "enter", "plan", "list", "leave:ok"));
  ASSERT_EQ(rig.pushes.size(), 1u);
  const state::VoiceState& shown = rig.ctl->state.voice;
  EXPECT_EQ(shown.plan, "creator");
  // The answer keeps the service's 12.36 minutes, while the shown state carries it rounded to one
  // decimal, 12.4.
  EXPECT_DOUBLE_EQ(shown.minutes_left, 12.4);
  EXPECT_EQ(shown.voice_id, "v1");
  EXPECT_EQ(shown.voice_name, "Nova");
  EXPECT_EQ(shown.chars_limit, 100);
}

// One scripted failure and what must come of it. The journal is the full expected sequence, so an
// extra or missing call fails the case too.
struct FailCase {
  const char* name;
  std::string op;    // "list", "search", "add"
  std::string step;  // the failing step
  std::string kind;  // "service", "invalid", "other"
  std::string error;  // the answer's error; "" when the failure is thrown
  std::vector<std::string> journal;
};

// Every row ends in "kind": the failure is classified after the scope is left, and that decides
// between an answer and a throw. "service" and "invalid" become answers, "other" is thrown. When
// entering fails there is no "leave", and when leaving fails the journal says "leave:ok" because
// the body succeeded, yet the fetched voices are dropped.
TEST(Voices, FailuresAreAnswersOnlyOfTheServiceKindOrARefusedValue) {
  const std::vector<FailCase> cases = {
      {"plan refused by the service", "list", "plan", "service", "quota exceeded",
       {"make.component:-", "enter", "plan", "leave:failed", "kind"}},
      {"list given a bad value", "list", "list", "invalid", "bad voice",
       {"make.component:-", "enter", "plan", "list", "leave:failed", "kind"}},
      {"list loses its socket", "list", "list", "other", "",
       {"make.component:-", "enter", "plan", "list", "leave:failed", "kind"}},
      {"leaving fails", "list", "leave", "service", "quota exceeded",
       {"make.component:-", "enter", "plan", "list", "leave:ok", "kind"}},
      {"no client", "search", "make.component", "service", "quota exceeded", {"make.component:-", "kind"}},
      {"entering fails", "search", "enter", "other", "", {"make.component:-", "enter", "kind"}},
      {"search refused", "search", "search", "service", "quota exceeded",
       {"make.component:-", "enter", "search:hi", "leave:failed", "kind"}},
      {"add refused", "add", "add", "service", "quota exceeded",
       {"make.component:-", "enter", "add:o1/v1/Nice", "leave:failed", "kind"}},
  };
  for (const auto& c : cases) {
    // A fresh rig per case keeps one scripted failure and its journal out of the next.
    VoicesRig rig;
    rig.voices.fail[c.step] = c.kind;
    // A copy, not a reference, so that it still holds the old values when compared after the call.
    const state::VoiceState before = rig.ctl->state.voice;
    std::optional<nlohmann::ordered_json> answer;
    bool thrown = false;
    try {
      if (c.op == "list") answer = rig.run(rig.ctl->list_voices());
      // The padding is deliberate: the journal expects "search:hi" and "add:o1/v1/Nice", so the
      // text and the voice id must be trimmed before they reach the client.
      if (c.op == "search") answer = rig.run(rig.ctl->search_voices(" hi "));
      if (c.op == "add") answer = rig.run(rig.ctl->add_voice("o1", " v1 ", "Nice"));
    } catch (const testing::FakeError&) {
      thrown = true;
    }
    // Checked before the thrown cases branch off, so leaving the scope is verified for both kinds
    // of ending.
    EXPECT_THAT(rig.voice_journal(), ::testing::ContainerEq(c.journal)) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(thrown) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ((*answer)["error"], c.error) << c.name;
    EXPECT_EQ((*answer)["voices"], nlohmann::ordered_json::array()) << c.name;
    // A search answer echoes its query. List and add share the listing's shape with a null plan,
    // and a refused add must not report an added voice.
    if (c.op == "search") {
      EXPECT_EQ((*answer)["q"], "hi") << c.name;
    } else {
      EXPECT_TRUE((*answer)["plan"].is_null()) << c.name;
      EXPECT_FALSE(answer->contains("added")) << c.name;
    }
    // A failed operation leaves the shown voice state as it was and pushes nothing.
    EXPECT_TRUE(rig.pushes.empty()) << c.name;
    EXPECT_EQ(to_dict(rig.ctl->state.voice), to_dict(before)) << c.name;
  }
}

TEST(Voices, WithoutTheComponentEveryCallRaisesItsLoadError) {
  VoicesRig rig(false);
  EXPECT_THROW(rig.run(rig.ctl->list_voices()), app::ModuleUnavailable);
  // Even an empty query raises, since a client is made before the query is found to be blank.
  EXPECT_THROW(rig.run(rig.ctl->search_voices("")), app::ModuleUnavailable);
  EXPECT_THROW(rig.run(rig.ctl->search_voices("q")), app::ModuleUnavailable);
  EXPECT_THROW(rig.run(rig.ctl->add_voice("o", "v", "n")), app::ModuleUnavailable);
  // Nothing needs the service here.
  auto answer = rig.run(rig.ctl->add_voice(nullptr, "v", "n"));
  // A null owner is refused before a client is made, so the missing component is never noticed.
  EXPECT_EQ(answer.dump(), R"({"voices":[],"plan":null,"error":"eklenecek ses belirsiz"})");
  rig.run(rig.ctl->handle({{"type", "set"}, {"voice_id", "v7"}}));
  EXPECT_EQ(rig.cfg.voice.voice_id, "v7");
  // A factory in place of the component makes clients, but telling a
  // failure's kind still needs the component.
  peer(*rig.ctl).voices_api = testing::fake_voices_factory(&rig.voices, "api");
  EXPECT_EQ(rig.run(rig.ctl->list_voices())["error"], "");
  rig.voices.fail["list"] = "service";
  EXPECT_THROW(rig.run(rig.ctl->list_voices()), app::ModuleUnavailable);
  // The scope was left before the kind was asked for. The earlier successful listing left with
  // "ok", so this entry comes from the failing one.
  EXPECT_THAT(rig.voice_journal(), ::testing::Contains("leave:failed"));
}

TEST(Voices, BlankSearchMakesAndLeavesAClientWithoutSearching) {
  VoicesRig rig;
  auto answer = rig.run(rig.ctl->search_voices("   "));
  EXPECT_EQ(answer.dump(), R"({"q":"","voices":[],"error":""})");
  EXPECT_THAT(rig.voice_journal(), ElementsAre("make.component:-", "enter", "leave:ok"));
  rig.journal.clear();
  // A number is accepted and searched as its text, "42".
  answer = rig.run(rig.ctl->search_voices(42));
  EXPECT_EQ(answer.dump(), R"({"q":"42","voices":[{"voice_id":"lib1","q":"42"}],"error":""})");
  EXPECT_TRUE(rig.pushes.empty());
}

TEST(Voices, AddChoosesTheVoiceAndListsAgain) {
  VoicesRig rig;
  // The owner is trimmed, and a null name falls back to the library voice's id, hence
  // "add:o1/lib9/lib9".
  auto answer = rig.run(rig.ctl->add_voice(" o1 ", "lib9", nullptr));
  // Named after the library voice; a second client lists.
  EXPECT_THAT(rig.voice_journal(),
              ElementsAre("make.component:-", "enter", "add:o1/lib9/lib9", "leave:ok", "make.component:-", "enter",
                          "plan", "list", "leave:ok"));
  EXPECT_EQ(answer["added"], "new1");
  EXPECT_EQ(answer["error"], "");
  EXPECT_EQ(answer["voices"].size(), 2u);
  EXPECT_THAT(rig.lines, ElementsAre("[cyan]  kutuphaneden eklendi: lib9[/cyan]", "[cyan]  ses: lib9[/cyan]"));
  // The chosen id is the one the service returned for the added copy, not the library id "lib9".
  EXPECT_EQ(rig.cfg.voice.voice_id, "new1");
  EXPECT_EQ(rig.cfg.voice.voice_name, "lib9");
  EXPECT_THAT(rig.saved, ElementsAre(R"({"voice":{"voice_id":"new1","voice_name":"lib9"}})"));

  // The listing after the add fails: the answer still names the added voice.
  VoicesRig failing;
  // Only the listing asks for the plan, so the add and the choice go through before this failure.
  failing.voices.fail["plan"] = "service";
  answer = failing.run(failing.ctl->add_voice("o", "v", "Name"));
  EXPECT_EQ(answer.dump(), R"({"voices":[],"plan":null,"error":"quota exceeded","added":"new1"})");

  // An added voice without an id: the choice fails after the line.
  VoicesRig empty;
  empty.voices.added_id = " ";
  EXPECT_THROW(
      {
        try {
          // The message is checked inside and the exception rethrown, so that the outer macro
          // still sees its type.
          empty.run(empty.ctl->add_voice("o", "v", "Name"));
        } catch (const config::InvalidValue& err) {
          EXPECT_STREQ(err.what(), "ses kimligi bos olamaz");
          throw;
        }
      },
      config::InvalidValue);
  EXPECT_THAT(empty.lines, ElementsAre("[cyan]  kutuphaneden eklendi: Name[/cyan]"));
}

// Choosing a voice while speaking acts on the mode's condition: a voice slot in error is started
// anew, a live mode is told through its hook, and with speaking off neither happens.
TEST(Voices, ChoiceRestartsAFailedVoiceSlotOrCallsTheHook) {
  struct Case {
    const char* name;
    std::string speak;
    Ending ending;
    size_t restarts;
    bool hook;
  };
  const std::vector<Case> cases = {
      {"voice slot in error", "voice", Ending::plain_error, 1, false},
      {"voice slot live", "voice", Ending::wait_then_return, 0, true},
      {"translating", "translate", Ending::wait_then_return, 0, true},
      {"off", "off", Ending::wait_then_return, 0, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.with_optional_modes = true;
    rig.speak.ending = c.ending;
    rig.speak.hooks = [](FakeMode& m) { m.voice_answer = false; };
    auto& ctl = rig.build();
    rig.run(peer(ctl).set_speak(c.speak));
    // Lets the first mode reach its scripted ending, so the error case has already failed when the
    // voice is chosen.
    rig.settle();
    // Applies to a mode made from here on, so a restarted one stays up instead of failing again.
    rig.speak.ending = Ending::wait_then_return;
    // The baseline leaves out the mode started by set_speak, so the difference below counts only
    // restarts caused by the choice.
    size_t made = rig.speak.made.size();
    rig.journal.clear();
    rig.pushes.clear();
    rig.run(ctl.handle({{"type", "set"}, {"voice_id", "v2"}, {"voice_name", "Ada"}}));
    rig.settle();
    EXPECT_EQ(rig.speak.made.size() - made, c.restarts) << c.name;
    bool hooked = std::find(rig.journal.begin(), rig.journal.end(), "speak.voice:v2/Ada") != rig.journal.end();
    EXPECT_EQ(hooked, c.hook) << c.name;
    EXPECT_FALSE(rig.pushes.empty()) << c.name;
    EXPECT_EQ(ctl.state.voice.voice_id, "v2") << c.name;
    EXPECT_EQ(ctl.state.voice.voice_name, "Ada") << c.name;
  }
}

}  // namespace
}  // namespace zorvik::control
