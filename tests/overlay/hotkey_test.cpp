// The hotkey grammar, its display form and the hotkey object on a fake
// key grabber.
#include "zorvik/overlay/hotkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes.h"

namespace zorvik::overlay {
namespace {

// Checks the hotkey code in two halves. The text functions run through tables: a spec goes in, and
// the parsed numbers, the refusal message or the shown text is compared. The hotkey object sits on
// a fake grabber and gets its key events by hand through on_key, while its actions run on another
// thread and report to a Counter, so a test waits there before it compares. Events count from
// start() until stop().
struct ParseCase {
  std::string spec;
  std::uint32_t mods;
  std::uint32_t code;
  std::uint32_t keysym;
};

// The modifier bits are ORed: alt 1, ctrl 2, shift 4, win or super 8, so control+win+super gives
// 2|8 = 10. Function keys count up from F1 (112, 0xffbe), which puts f4 at 115 and 0xffc1. A
// letter's code comes from its capital and its keysym from the small form, as with ö: 214 and
// 0xf6.
TEST(ParseHotkey, GivesModifiersKeyCodeAndKeysym) {
  const std::vector<ParseCase> cases = {
      {"ctrl+shift+space", 6, 32, 0x20},
      {"ctrl + shift + space", 6, 32, 0x20},
      {"CTRL+SHIFT+SPACE", 6, 32, 0x20},
      {"ctrl+shift+h", 6, 72, 'h'},
      {"alt+f4", 1, 115, 0xffc1},
      {"f24", 0, 135, 0xffd5},
      {"F01", 0, 112, 0xffbe},
      {"f", 0, 70, 'f'},
      {"control+win+super+x", 10, 88, 'x'},
      {"ctrl+=", 2, 187, '='},
      {"ctrl+/", 2, 191, '/'},
      {"shift+\\", 4, 220, '\\'},
      {"ctrl+\xC3\xB6", 2, 214, 0xf6},   // ö: odiaeresis
      {"ctrl+\xC3\x96", 2, 214, 0xf6},   // Ö lower-cases first
      {"alt+7", 1, 55, '7'},
      {"super+pagedown", 8, 34, 0xff56},
      {"ctrl+\xD0\xB6", 2, 0x416, 0x1000436},  // Cyrillic zhe: a Unicode keysym
      {"esc", 0, 27, 0xff1b},
      {"return", 0, 13, 0xff0d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const Hotkey k = parse_hotkey(c.spec);
    EXPECT_EQ(k.mods, c.mods);
    EXPECT_EQ(k.code, c.code);
    EXPECT_EQ(k.keysym, c.keysym);
  }
}

// Keys are counted before they are looked up, so foo+bar complains of two keys and not of an
// unknown one. Empty pieces between plus signs are dropped, which leaves ctrl++ without a key. The
// message quotes the key lower-cased and without its spaces, but the whole spec as typed.
TEST(ParseHotkey, RefusesWithTheExactMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ctrl+a+b", "Kisayolda birden fazla tus var: 'ctrl+a+b'"},
      {"a+b+c", "Kisayolda birden fazla tus var: 'a+b+c'"},
      {"foo+bar", "Kisayolda birden fazla tus var: 'foo+bar'"},
      {"ctrl+'+a", "Kisayolda birden fazla tus var: \"ctrl+'+a\""},
      {"Ctrl+Foo", "Bilinmeyen tus: 'foo' ('Ctrl+Foo')"},
      {"ctrl+*", "Bilinmeyen tus: '*' ('ctrl+*')"},
      {"f0", "Bilinmeyen tus: 'f0' ('f0')"},
      {"f25", "Bilinmeyen tus: 'f25' ('f25')"},
      {"ctrl+\t space", "Bilinmeyen tus: '\\tspace' ('ctrl+\\t space')"},
      {"", "Kisayolda tus yok: ''"},
      {"shift+ctrl", "Kisayolda tus yok: 'shift+ctrl'"},
      {"+++", "Kisayolda tus yok: '+++'"},
      {"ctrl++", "Kisayolda tus yok: 'ctrl++'"},
      {"\xC3\x9F", "Bilinmeyen tus: '\xC3\x9F' ('\xC3\x9F')"},  // ß has no one-letter capital
  };
  for (const auto& [spec, message] : cases) {
    SCOPED_TRACE(spec);
    try {
      parse_hotkey(spec);
      // Reached when nothing was thrown; without it a spec that parses would pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const HotkeyError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(QuotedForm, EscapesLikeTheLogExpects) {
  // With both kinds of quote in the text, the single quote stays the delimiter and is escaped
  // inside.
  EXPECT_EQ(quoted("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(quoted("back\\slash"), "'back\\\\slash'");
  EXPECT_EQ(quoted("\n\r\x01"), "'\\n\\r\\x01'");
  EXPECT_EQ(quoted("\xC2\xA0"), "'\\xa0'");              // no-break space
  EXPECT_EQ(quoted("\xE2\x80\xA8"), "'\\u2028'");        // line separator
  EXPECT_EQ(quoted("\xF3\xA0\x80\x81"), "'\\U000e0001'");  // a format character
  EXPECT_EQ(quoted("g\xC3\xB6z"), "'g\xC3\xB6z'");
}

// The display form does not validate: the unknown foo, the doubled ctrl and the order of the
// pieces all survive, and only spelling and capitals change.
TEST(PrettyHotkey, DisplayForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ctrl+shift+space", "Ctrl+Shift+Space"}, {"ctrl+shift+h", "Ctrl+Shift+H"},
      {"control+ alt+delete", "Ctrl+Alt+Delete"}, {"super+x", "Super+X"},
      {"ctrl+/", "Ctrl+/"},                      {"win+pageup", "Win+Pageup"},
      {"shift+ctrl+ctrl+foo", "Shift+Ctrl+Ctrl+Foo"}, {"", ""},
      {"ctrl+\xC3\xB6", "Ctrl+\xC3\x96"},
  };
  for (const auto& [spec, shown] : cases) EXPECT_EQ(pretty_hotkey(spec), shown) << spec;
}

// Waits (as a hang guard only) until `n` actions ran.
class Counter {
 public:
  void hit(const std::string& what) {
    std::lock_guard lk(mu_);
    log_.push_back(what);
    cv_.notify_all();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    // The predicate also covers hits made before the wait began. After a timeout the log is
    // returned as it stands, so the caller's comparison fails instead of the run hanging.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return log_.size() >= n; });
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
};

TEST(Hotkeys, FailuresKeepTheirPlaceAndTheOthersWork) {
  testing::FakeGrabber grabber;
  grabber.held_elsewhere.insert({X_CONTROL | X_SHIFT, 65});  // ctrl+shift+space
  // The actions hold this by reference, so it is declared before the Hotkeys object and outlives
  // it.
  Counter counter;
  Hotkeys hk({{"ctrl+bogus", [&] { counter.hit("bogus"); }},
              {"ctrl+shift+space", [&] { counter.hit("space"); }},
              {"ctrl+shift+h", [&] { counter.hit("h"); }},
              {"Shift+Ctrl+H", [&] { counter.hit("H2"); }},      // the same combination again
              {"ctrl+alt+f2", [&] { counter.hit("vt"); }},       // the server eats it
              {"ctrl+f13", [&] { counter.hit("f13"); }}},        // no key types it
             grabber);
  EXPECT_FALSE(hk.ready());
  hk.start();
  EXPECT_TRUE(hk.ready());
  // Failures are listed in binding order and with the text as typed, whatever the reason for each.
  EXPECT_EQ(hk.failed(),
            (std::vector<std::string>{"ctrl+bogus", "ctrl+shift+space", "Shift+Ctrl+H", "ctrl+alt+f2", "ctrl+f13"}));
  ASSERT_EQ(grabber.grabs.size(), 1u);
  // The fake puts the letters at 24 plus their index, so h, index 7, is keycode 31.
  EXPECT_EQ(grabber.grabs[0], (std::pair<std::uint32_t, std::uint32_t>{X_CONTROL | X_SHIFT, 24 + 7}));

  // Lock and NumLock do not matter; a held key fires once; a release ends
  // the hold.
  EXPECT_TRUE(hk.on_key(X_CONTROL | X_SHIFT | X_LOCK | X_MOD2, 31, true));
  EXPECT_TRUE(hk.on_key(X_CONTROL | X_SHIFT, 31, true));
  // A repeat of a held key is still claimed as ours, though it starts no action.
  EXPECT_TRUE(hk.on_key(X_CONTROL | X_SHIFT, 31, true));
  // The release is matched although Shift is already up; otherwise the key would count as held and
  // the next press would be lost.
  EXPECT_TRUE(hk.on_key(X_CONTROL, 31, false));
  EXPECT_TRUE(hk.on_key(X_CONTROL | X_SHIFT, 31, true));
  EXPECT_FALSE(hk.on_key(X_CONTROL, 31, true));  // another combination
  EXPECT_FALSE(hk.on_key(X_CONTROL | X_SHIFT, 65, true));
  EXPECT_EQ(counter.wait_for(2), (std::vector<std::string>{"h", "h"}));

  hk.stop();
  EXPECT_EQ(grabber.ungrabs, grabber.grabs);
  EXPECT_FALSE(hk.on_key(X_CONTROL | X_SHIFT, 31, true));
}

// Equal text merges into one binding and is no failure, unlike Shift+Ctrl+H above, which is the
// same combination in other words.
TEST(Hotkeys, OneTextTwiceIsOneBindingWithTheLastAction) {
  testing::FakeGrabber grabber;
  Counter counter;
  Hotkeys hk({{"ctrl+shift+h", [&] { counter.hit("interactive"); }},
              {"ctrl+shift+h", [&] { counter.hit("hidden"); }}},
             grabber);
  hk.start();
  EXPECT_TRUE(hk.failed().empty());
  EXPECT_EQ(grabber.grabs.size(), 1u);
  hk.on_key(X_CONTROL | X_SHIFT, 31, true);
  EXPECT_EQ(counter.wait_for(1), std::vector<std::string>{"hidden"});
}

TEST(Hotkeys, AThrowingActionRunsAgainOnTheNextPress) {
  testing::FakeGrabber grabber;
  Counter counter;
  Hotkeys hk({{"ctrl+shift+h",
               [&] {
                 counter.hit("h");
                 throw std::runtime_error("boom");
               }}},
             grabber);
  hk.start();
  hk.on_key(X_CONTROL | X_SHIFT, 31, true);
  // Without this release the second press would be taken for a repeat of the first.
  hk.on_key(X_CONTROL | X_SHIFT, 31, false);
  hk.on_key(X_CONTROL | X_SHIFT, 31, true);
  EXPECT_EQ(counter.wait_for(2).size(), 2u);
}

TEST(Hotkeys, ActionsRunInPressOrderOnTheHotkeyThread) {
  testing::FakeGrabber grabber;
  Counter counter;
  std::mutex mu;
  std::vector<std::string> names;
  auto named = [&](const std::string& what) {
    // The name is captured by copy because the parameter refers to a temporary that is gone when
    // the action runs.
    return [&, what] {
      char name[16] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lk(mu);
        names.push_back(name);
      }
      // The hit comes after the thread name is stored, so six hits mean six names.
      counter.hit(what);
    };
  };
  Hotkeys hk({{"ctrl+a", named("a")}, {"ctrl+b", named("b")}}, grabber);
  hk.start();
  for (int i = 0; i < 3; ++i) {
    hk.on_key(X_CONTROL, 24, true);
    hk.on_key(X_CONTROL, 24, false);
    hk.on_key(X_CONTROL, 25, true);
    hk.on_key(X_CONTROL, 25, false);
  }
  EXPECT_EQ(counter.wait_for(6), (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
  std::lock_guard lk(mu);
  for (const auto& n : names) EXPECT_EQ(n, "zorvik-hotkeys");
}

}  // namespace
}  // namespace zorvik::overlay
