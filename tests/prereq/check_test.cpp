// The prerequisite command and the start-up check against fakes of
// everything they reach: the two probes, the installers, the child that sets
// up the cable, the message boxes and the page opener.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "support/temp_dir.h"
#include "zorvik/entry/entry.h"
#include "zorvik/cli/cli.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/fake_audio_host.h"
#include "zorvik/prereq/prereq.h"
#include "zorvik/prereq/state.h"

namespace zorvik::prereq {
namespace {

using zorvik::testing::TempDir;
using Events = std::vector<std::string>;

// The machine as the fakes show it, and what was done to it, in order.
struct World {
  bool webview = true;
  bool webview_after_install = true;
  bool cable = true;
  bool server = true;  // a sound server answers the cable's search
  int cable_code = CABLE_OK;
  // The exit code the pretended child gives back; nullopt stands for a child that could not be
  // started at all.
  std::optional<int> child_code = CABLE_OK;
  std::vector<int> answers;  // the boxes' answers in turn; IDOK once they run out
  bool page_fails = false;
  std::filesystem::path state;
  Events events;

  // Builds hooks that note each call in events. The lambdas hold this and read the settings when
  // they are called, so the World must outlive its hooks and stay at its address. The state path
  // is the exception: it is copied here, so a test has to set it before calling hooks().
  Hooks hooks() {
    Hooks h;
    h.has_webview2 = [this] {
      events.push_back("has_webview2");
      return webview;
    };
    h.has_cable = [this] {
      events.push_back("has_cable");
      return cable;
    };
    // Unlike has_cable, this can say that nobody could look: with server false it returns nullopt
    // whatever cable holds, and puts the reason in why unless that is null.
    h.find_cable = [this](std::string* why) -> std::optional<bool> {
      events.push_back("find_cable");
      if (server) return cable;
      if (why) *why = "no PulseAudio server answers (Connection refused)";
      return std::nullopt;
    };
    h.install_webview2 = [this] {
      events.push_back("install_webview2");
      webview = webview_after_install;
      return webview;
    };
    h.install_cable = [this] {
      events.push_back("install_cable");
      CableResult r;
      r.code = cable_code;
      if (cable_code == CABLE_OK) {
        r.action = CableResult::Action::CREATED;
      } else {
        r.error = "Could not create the virtual cable: no sound server: Connection refused";
      }
      return r;
    };
    // Joins the words with single spaces after "run", so {"prereq", "cable"} becomes "run prereq
    // cable", the text of RUN_CABLE.
    h.run_self = [this](const std::vector<std::string>& args) {
      std::string line = "run";
      for (const auto& a : args) line += " " + a;
      events.push_back(line);
      return child_code;
    };
    // Takes one answer from the front for each box. With {IDYES}, the cable question gets IDYES
    // and the box that follows gets IDOK, because the list is empty by then.
    h.message_box = [this](const std::string& text, int flags) {
      events.push_back("box " + std::to_string(flags) + ": " + text);
      if (answers.empty()) return IDOK;
      const int a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    // The event is stored before the throw, so a test can see that the page was tried even when
    // page_fails is set.
    h.open_page = [this](const std::string& url) {
      events.push_back("page " + url);
      if (page_fails) throw std::runtime_error("no browser");
    };
    // Puts the tone into the text, so one comparison checks both. All three prefixes begin with
    // "print", by which the command tests separate printed lines from other events.
    h.print = [this](const std::string& line, Tone tone) {
      const char* kind = tone == Tone::ERROR ? "print red: " : tone == Tone::WARNING ? "print yellow: " : "print: ";
      events.push_back(kind + line);
    };
    h.state_file = state;
    return h;
  }
};

// Has to stand above the texts that use it: namespace-scope objects in one file are initialised in
// the order of their definitions, and a text built from a string not yet constructed would be
// undefined behaviour.
const std::string QUESTION_FLAGS = std::to_string(MB_YESNO | MB_ICONQUESTION);

const std::string RUNTIME_QUESTION =
    "box " + QUESTION_FLAGS +
    ": Murvane shows its window with WebKitGTK, which is not installed on this PC.\n\n"
    "Download and install it now? (No restart needed.)";
const std::string RUNTIME_ERROR =
    "box 16: WebKitGTK could not be installed. Get it from "
    "https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0 and start Murvane again.";
const std::string CABLE_ASK =
    "box " + QUESTION_FLAGS +
    ": Murvane needs a virtual audio cable so the game can hear your translation.\n\n"
    "Create it now? It is added to your sound server; no administrator permission and no restart are "
    "needed.\n\n"
    "Choose No if you set up the audio some other way; the panel's Settings explain the options.";
const std::string NOT_STARTED =
    "box 48: The cable was not installed (its installer could not be started). Murvane asks again at the "
    "next start.";
const std::string DONE =
    "box 64: The virtual cable is installed.\n\n"
    "1. It comes back by itself whenever the sound server starts.\n"
    "2. In the game (VRChat): Settings > Audio > Microphone -> \"CABLE Output\".\n"
    "Murvane sets up the rest itself.";
const std::string MANUAL =
    "box 48: The virtual cable could not be set up automatically. The page that opens now explains the "
    "sound server's null sink: create \"CABLE Input\" and its \"CABLE Output\" source there yourself.";
const std::string PAGE = "page https://www.freedesktop.org/wiki/Software/PulseAudio/Documentation/User/Modules/";
const std::string RUN_CABLE = "run prereq cable";
const std::string WEBVIEW_NOTICE =
    "print: Murvane shows its window with WebKitGTK, which is not installed on this PC, and no dialog could be "
    "shown to ask.\nTo install it, run:  murvane prereq webview2\n(Or start without the panel:  murvane run "
    "--no-overlay)";
const std::string OFFER =
    "print: Murvane needs a virtual audio cable so the game can hear your translation, and no dialog could be "
    "shown to ask.\nTo create it, run:  murvane prereq cable\n(Murvane asks again at the next start.)";

struct CliCase {
  std::vector<std::string> args;
  bool webview, cable;
  int expected;
  Events events;
};

// Asking for help returns the same code as an unknown action, but stderr holds the usage alone,
// without an error line. The empty event list shows that neither a probe nor the print hook is
// reached.
TEST(PrereqCli, HelpPrintsTheUsageAndKeepsTheUnknownActionCode) {
  for (const std::string flag : {"-h", "--help"}) {
    World w;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cli({flag}, w.hooks()), UNKNOWN_ACTION) << flag;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(PREREQ_USAGE)) << flag;
    EXPECT_TRUE(w.events.empty()) << flag;
  }
}

// A check combines what is missing as bits, so with both gone the code is MISSING_WEBVIEW2 |
// MISSING_CABLE. No arguments act as "check", a further word after "cable" is ignored, and the
// spelling of an action counts: "CHECK", "Cable" and an empty word are unknown and run no probe or
// installer.
TEST(PrereqCli, ActionsAndTheirExitCodes) {
  const CliCase cases[] = {
      {{}, true, true, 0, {"has_webview2", "find_cable"}},
      {{}, false, false, MISSING_WEBVIEW2 | MISSING_CABLE, {"has_webview2", "find_cable"}},
      {{"check"}, true, false, MISSING_CABLE, {"has_webview2", "find_cable"}},
      {{"check"}, false, true, MISSING_WEBVIEW2, {"has_webview2", "find_cable"}},
      {{"cable", "extra"}, true, false, CABLE_FAILED, {"install_cable"}},
      {{"CHECK"}, false, false, 64, {}},
      {{"missing"}, false, false, 64, {}},
      {{"Cable"}, false, false, 64, {}},
      {{""}, false, false, 64, {}},
      {{"webview2"}, true, true, 0, {"has_webview2"}},
      {{"webview2"}, false, true, 0, {"has_webview2", "install_webview2"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    World w;
    w.webview = c.webview;
    w.cable = c.cable;
    w.cable_code = CABLE_FAILED;
    w.state = tmp / "prereq.json";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cli(c.args, w.hooks()), c.expected) << (c.args.empty() ? "(none)" : c.args.front());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only an unknown action writes to stderr: the usage and the error naming it.
    EXPECT_EQ(err, c.expected == UNKNOWN_ACTION ? std::string(PREREQ_USAGE) + "murvane prereq: error: unknown action '" +
                                                      c.args.front() + "'\n"
                                                : std::string());
    // What each action prints is the next tests' matter.
    Events done;
    for (const auto& e : w.events) {
      if (e.rfind("print", 0) != 0) done.push_back(e);
    }
    EXPECT_EQ(done, c.events) << (c.args.empty() ? "(none)" : c.args.front());
    EXPECT_FALSE(std::filesystem::exists(w.state));
  }
}

// Every action says what it found or did; one that fails says why in one
// red line, and a cable nobody could look for is missing, not present.
TEST(PrereqCli, EachActionSaysWhatItFoundOrDid) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool webview, cable, server;
    int cable_code;
    int expected;
    Events prints;
  };
  // The "no sound server" row sets cable to true and still expects MISSING_CABLE: find_cable
  // returns nullopt, so the check gives the reason in yellow and counts the cable as missing. A
  // missing piece is a warning, while a failed set-up is an error in red.
  const Case cases[] = {
      {"all there", {"check"}, true, true, true, CABLE_OK, 0,
       {"print: The panel's web view (WebKitGTK): installed.", "print: The virtual audio cable: installed."}},
      {"cable missing", {"check"}, true, false, true, CABLE_OK, MISSING_CABLE,
       {"print: The panel's web view (WebKitGTK): installed.",
        "print yellow: The virtual audio cable: missing. To create it, run:  murvane prereq cable"}},
      {"no sound server", {"check"}, true, true, false, CABLE_OK, MISSING_CABLE,
       {"print: The panel's web view (WebKitGTK): installed.",
        "print yellow: The virtual audio cable: could not be looked for: no PulseAudio server answers "
        "(Connection refused); counted as missing."}},
      {"web view missing", {}, false, true, true, CABLE_OK, MISSING_WEBVIEW2,
       {"print yellow: The panel's web view (WebKitGTK): missing. To install it, run:  murvane prereq webview2",
        "print: The virtual audio cable: installed."}},
      {"cable created", {"cable"}, true, false, true, CABLE_OK, CABLE_OK,
       {"print: Created the virtual cable: \"CABLE Input\" and its \"CABLE Output\" are in the sound server.",
        "print: Next: In the game (VRChat): Settings > Audio > Microphone -> \"CABLE Output\".\nMurvane sets up "
        "the rest itself."}},
      {"cable fails", {"cable"}, true, false, false, CABLE_FAILED, CABLE_FAILED,
       {"print red: Could not create the virtual cable: no sound server: Connection refused"}},
      {"web view there", {"webview2"}, true, true, true, CABLE_OK, 0,
       {"print: The panel's web view (WebKitGTK) is already installed."}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    World w;
    w.webview = c.webview;
    w.cable = c.cable;
    w.server = c.server;
    w.cable_code = c.cable_code;
    w.state = tmp / "prereq.json";
    EXPECT_EQ(cli(c.args, w.hooks()), c.expected) << c.name;
    Events prints;
    for (const auto& e : w.events) {
      if (e.rfind("print", 0) == 0) prints.push_back(e);
    }
    EXPECT_EQ(prints, c.prints) << c.name;
  }
}

// The report of each outcome of the set-up: what was done, where it is kept,
// and the next step; a failure ends with its reason and no next step.
TEST(PrereqCli, TheCableReportTellsWhatWasDoneAndWhatComesNext) {
  using Lines = std::vector<std::pair<std::string, Tone>>;
  const std::string next =
      "Next: In the game (VRChat): Settings > Audio > Microphone -> \"CABLE Output\".\nMurvane sets up the rest "
      "itself.";
  CableResult created;
  created.code = CABLE_OK;
  created.action = CableResult::Action::CREATED;
  created.permanent_file = "/home/u/.config/pulse/default.pa";
  created.written = true;
  EXPECT_EQ(cable_report(created),
            (Lines{{"Created the virtual cable: \"CABLE Input\" and its \"CABLE Output\" are in the sound server.",
                    Tone::PLAIN},
                   {"It comes back by itself whenever the sound server starts (written to "
                    "/home/u/.config/pulse/default.pa).",
                    Tone::PLAIN},
                   {next, Tone::PLAIN}}));
  // With written false but permanent_file still set from the copy, the report says that the file
  // already loads the cable, not that it was written now.
  CableResult half = created;
  half.action = CableResult::Action::COMPLETED;
  half.written = false;
  EXPECT_EQ(cable_report(half),
            (Lines{{"Completed the virtual cable: \"CABLE Input\" was there, its \"CABLE Output\" is added.",
                    Tone::PLAIN},
                   {"It is already permanent: /home/u/.config/pulse/default.pa loads it whenever the sound server "
                    "starts.",
                    Tone::PLAIN},
                   {next, Tone::PLAIN}}));
  // No permanent_file is set here, so the report has no line about permanence; it names the cable
  // it found and goes straight on to the next step.
  CableResult other;
  other.code = CABLE_OK;
  other.action = CableResult::Action::OTHER;
  other.other = "CABLE-B Input (VB-Audio Cable B)";
  EXPECT_EQ(cable_report(other),
            (Lines{{"A virtual cable is already there (\"CABLE-B Input (VB-Audio Cable B)\"); nothing was changed.",
                    Tone::PLAIN},
                   {next, Tone::PLAIN}}));
  // A part success: the action stays CREATED, so the first line still tells of the new cable, but
  // CABLE_FAILED makes the error the last line. Although written is still true from the copy, no
  // line about permanence may appear once permanent_file is empty.
  CableResult unkept = created;
  unkept.code = CABLE_FAILED;
  unkept.permanent_file.clear();
  unkept.error = "The cable works until the sound server stops, but could not be made permanent: denied";
  EXPECT_EQ(cable_report(unkept),
            (Lines{{"Created the virtual cable: \"CABLE Input\" and its \"CABLE Output\" are in the sound server.",
                    Tone::PLAIN},
                   {unkept.error, Tone::ERROR}}));
}

// The installer runs but the library stays absent, and the exit code follows that absence: the
// hook returns webview_after_install, here false, so cli gives 1.
TEST(PrereqCli, WebviewThatStaysMissingAfterTheInstallGivesOne) {
  World w;
  w.webview = false;
  w.webview_after_install = false;
  EXPECT_EQ(cli({"webview2"}, w.hooks()), 1);
}

TEST(PrereqCli, DeclineCableStoresTheDeclineAndSucceedsEvenWhenTheSaveFails) {
  TempDir tmp;
  World w;
  w.state = tmp / "data" / "prereq.json";
  EXPECT_EQ(cli({"decline-cable"}, w.hooks()), 0);
  EXPECT_EQ(tmp.read("data/prereq.json"), R"({"cable_declined": true})");

  EXPECT_EQ(w.events, (Events{"print: Murvane will not offer the virtual cable again (remembered in " +
                                (tmp / "data" / "prereq.json").string() + ")."}));

  // A plain file in the folder's place makes the save fail for every user, root included, which a
  // folder without write permission would not do.
  tmp.write("blocked", "a file, not a folder");
  World blocked;
  blocked.state = tmp / "blocked" / "prereq.json";
  {
    zorvik::prereq::testing::LogCapture log;
    EXPECT_EQ(cli({"decline-cable"}, blocked.hooks()), 0);
    EXPECT_NE(log.all().find("could not save prereq.json"), std::string::npos);
  }
  EXPECT_EQ(blocked.events, (Events{"print yellow: The decline could not be remembered in " +
                                    (tmp / "blocked" / "prereq.json").string() +
                                    "; Murvane offers the cable again at the next start."}));
}

// One engine start: the situation, the answers given, and what follows.
struct StartCase {
  const char* name;
  bool panel;
  bool webview, webview_after_install, cable;
  bool declined_before;
  std::vector<int> answers;
  std::optional<int> child_code;
  // What check_at_start returns: true lets the engine start. In these rows false comes up only
  // when the panel is wanted and the web view is still missing at the end.
  bool result;
  Events events;
  bool declined_after;
};

// The exact event lists show where each start ends. With the panel, the web view is probed first,
// and a No, a failed box or a failed install stops there. Next, a stored decline skips the cable
// altogether, even its probe. Otherwise a missing cable leads to the question and IDYES to the
// child, whose outcome picks the closing box: not started, CABLE_OK, or any other code.
TEST(PrereqStart, EachSituationShowsItsBoxesAndStoresOnlyADecline) {
  // Two rows show how answers are used up. In "runtime installed, cable follows" the first IDYES
  // goes to the web view question, the second to the cable question, and the DONE box finds the
  // list empty and gets IDOK. In "runtime box fails" the 0 is neither yes nor no, so the console
  // notice follows and the result is still false.
  const StartCase cases[] = {
      {"both present", true, true, true, true, false, {}, 0, true, {"has_webview2", "has_cable"}, false},
      {"decline stored", true, true, true, false, true, {}, 0, true, {"has_webview2"}, true},
      {"runtime No", true, false, true, false, false, {IDNO}, 0, false, {"has_webview2", RUNTIME_QUESTION}, false},
      {"runtime box fails", true, false, true, false, false, {0}, 0, false,
       {"has_webview2", RUNTIME_QUESTION, WEBVIEW_NOTICE}, false},
      {"runtime install fails", true, false, false, true, false, {IDYES}, 0, false,
       {"has_webview2", RUNTIME_QUESTION, "install_webview2", RUNTIME_ERROR}, false},
      {"runtime installed, cable follows", true, false, true, false, false, {IDYES, IDYES}, CABLE_OK, true,
       {"has_webview2", RUNTIME_QUESTION, "install_webview2", "has_cable", CABLE_ASK, RUN_CABLE, DONE}, false},
      {"cable No", true, true, true, false, false, {IDNO}, 0, true, {"has_webview2", "has_cable", CABLE_ASK}, true},
      // No dialog could ask: the offer goes to the console, nothing is stored.
      {"cable not asked", true, true, true, false, false, {ID_NOT_ASKED}, 0, true,
       {"has_webview2", "has_cable", CABLE_ASK, OFFER}, false},
      {"no panel, cable not asked", false, false, false, false, false, {ID_NOT_ASKED}, 0, true,
       {"has_cable", CABLE_ASK, OFFER}, false},
      {"cable child not started", true, true, true, false, false, {IDYES}, std::nullopt, true,
       {"has_webview2", "has_cable", CABLE_ASK, RUN_CABLE, NOT_STARTED}, false},
      {"cable ok", true, true, true, false, false, {IDYES}, CABLE_OK, true,
       {"has_webview2", "has_cable", CABLE_ASK, RUN_CABLE, DONE}, false},
      {"cable failed", true, true, true, false, false, {IDYES}, CABLE_FAILED, true,
       {"has_webview2", "has_cable", CABLE_ASK, RUN_CABLE, MANUAL, PAGE}, false},
      {"cable child exit 3", true, true, true, false, false, {IDYES}, 3, true,
       {"has_webview2", "has_cable", CABLE_ASK, RUN_CABLE, MANUAL, PAGE}, false},
      {"cable child killed", true, true, true, false, false, {IDYES}, 137, true,
       {"has_webview2", "has_cable", CABLE_ASK, RUN_CABLE, MANUAL, PAGE}, false},
      // Without the panel the web view is not asked about; the cable is.
      {"no panel, runtime missing", false, false, false, true, false, {}, 0, true, {"has_cable"}, false},
      {"no panel, cable No", false, false, false, false, false, {IDNO}, 0, true, {"has_cable", CABLE_ASK}, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    World w;
    w.webview = c.webview;
    w.webview_after_install = c.webview_after_install;
    w.cable = c.cable;
    w.answers = c.answers;
    w.child_code = c.child_code;
    w.state = tmp / "prereq.json";
    if (c.declined_before) tmp.write("prereq.json", R"({"cable_declined": true})");
    EXPECT_EQ(check_at_start(c.panel, w.hooks()), c.result) << c.name;
    EXPECT_EQ(w.events, c.events) << c.name;
    EXPECT_EQ(cable_declined(w.state), c.declined_after) << c.name;
    // cable_declined could be false with a file present, so where no decline is involved the file
    // itself must be absent: a start may not write one as a side effect.
    if (!c.declined_after && !c.declined_before) {
      EXPECT_FALSE(std::filesystem::exists(w.state)) << c.name;
    }
  }
}

// The first start uses up the single IDNO. The later ones record just the web view probe, so the
// cable is not even looked for, although it is still missing.
TEST(PrereqStart, ADeclineSparesTheNextStartsTheQuestion) {
  TempDir tmp;
  World w;
  w.cable = false;
  w.state = tmp / "prereq.json";
  w.answers = {IDNO};
  ASSERT_TRUE(check_at_start(true, w.hooks()));
  for (int start = 0; start < 2; ++start) {
    w.events.clear();
    EXPECT_TRUE(check_at_start(true, w.hooks()));
    EXPECT_EQ(w.events, (Events{"has_webview2"}));
  }
}

// ID_NOT_ASKED must not count as a No. The first start leaves no state file, so the second asks
// again, and its IDNO is the one that gets stored.
TEST(PrereqStart, AQuestionNobodySawIsAskedAgainAtTheNextStart) {
  TempDir tmp;
  World w;
  w.cable = false;
  w.state = tmp / "prereq.json";
  w.answers = {ID_NOT_ASKED, IDNO};
  ASSERT_TRUE(check_at_start(false, w.hooks()));
  EXPECT_FALSE(std::filesystem::exists(w.state));
  w.events.clear();
  ASSERT_TRUE(check_at_start(false, w.hooks()));
  EXPECT_EQ(w.events, (Events{"has_cable", CABLE_ASK}));
  EXPECT_TRUE(cable_declined(w.state)) << "the real No of the second start";
}

// The engine starts although the No cannot be stored, and the second start asks again because
// nothing remembers the first. Two answers are needed, as each start shows the question once.
TEST(PrereqStart, AFailedSaveOfTheDeclineStillStartsAndAsksAgain) {
  TempDir tmp;
  tmp.write("data", "a file where the data folder should be");
  World w;
  w.cable = false;
  w.state = tmp / "data" / "prereq.json";
  w.answers = {IDNO, IDNO};
  zorvik::prereq::testing::LogCapture log;
  EXPECT_TRUE(check_at_start(true, w.hooks()));
  EXPECT_NE(log.all().find("could not save prereq.json"), std::string::npos);
  w.events.clear();
  EXPECT_TRUE(check_at_start(true, w.hooks()));
  EXPECT_EQ(w.events, (Events{"has_webview2", "has_cable", CABLE_ASK}));
}

// The page is the fallback after a failed set-up, so its own failure must not stop the engine: the
// exception from open_page may not leave check_at_start, and its text, "no browser", has to reach
// the log.
TEST(PrereqStart, APageThatCannotOpenIsLoggedAndTheEngineStarts) {
  TempDir tmp;
  World w;
  w.cable = false;
  w.answers = {IDYES};
  w.child_code = CABLE_FAILED;
  w.page_fails = true;
  w.state = tmp / "prereq.json";
  zorvik::prereq::testing::LogCapture log;
  EXPECT_TRUE(check_at_start(true, w.hooks()));
  EXPECT_EQ(w.events.back(), PAGE);
  EXPECT_NE(log.all().find("WARNING zorvik.prereq: could not open"), std::string::npos) << log.all();
  EXPECT_NE(log.all().find("no browser"), std::string::npos);
}

TEST(PrereqDetect, IsCableJudgesEndpointNames) {
  const std::pair<const char*, bool> cases[] = {
      {"CABLE Input", true},
      {"CABLE Output", true},
      {"CABLE Input (VB-Audio Virtual Cable)", true},
      {"CABLE-A Output (VB-Audio Cable A)", true},
      {"Monitor of CABLE Input (VB-Audio Virtual Cable)", true},
      {"VoiceMeeter Input", true},
      {"vOiCeMeEtEr AUX", true},
      {"Line 1 (Virtual Audio Cable)", true},
      {"Line 1", false},
      {"Speakers", false},
      {"Built-in Audio Analog Stereo", false},
      {"Microphone (USB)", false},
      {"murvane_cable", false},
      {"cable_input", false},
      {"", false},
  };
  for (const auto& [name, cable] : cases) EXPECT_EQ(is_cable(name), cable) << name;
}

platform::DeviceInfo device(const std::string& name) {
  platform::DeviceInfo d;
  d.name = name;
  d.host_api = 0;
  d.max_input_channels = 2;
  return d;
}

// The device list changes between calls under the same host, and each answer follows it: false,
// true, then false for an empty list. A result kept from an earlier call would fail the second or
// third step.
TEST(PrereqDetect, HasCableReadsTheCatalogueAfresh) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->apis = {{"PulseAudio", 1, -1, -1}};
  host->device_list = {device("Speakers")};
  // Puts the fake in place for has_cable, which takes no host argument. The test keeps its own
  // shared_ptr and can so edit the catalogue while the fake is in use.
  platform::ScopedAudioHost scope(host);
  EXPECT_FALSE(has_cable());
  host->device_list.push_back(device("CABLE Output (VB-Audio Virtual Cable)"));
  EXPECT_TRUE(has_cable());
  host->device_list = {};
  EXPECT_FALSE(has_cable());
}

// When the devices cannot be judged, has_cable says true, which keeps the start-up check from
// offering a cable; find_cable returns nullopt with the reason, which the command counts as
// missing. Two ways lead there: a catalogue without a PulseAudio entry, and one that fails to
// load.
TEST(PrereqDetect, NoCatalogueOrNoPulseServerCountsAsACable) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope(host);
  zorvik::prereq::testing::LogCapture log;
  // A device is listed, yet without PulseAudio among the apis that says nothing about the cable.
  // In the test above, PulseAudio with an empty list gives a plain false instead.
  host->apis = {{"ALSA", 1, -1, -1}};
  host->device_list = {device("default")};
  EXPECT_TRUE(has_cable());
  EXPECT_NE(log.all().find("DEBUG zorvik.prereq: audio devices unavailable"), std::string::npos) << log.all();

  std::string why;
  EXPECT_EQ(find_cable(&why), std::nullopt);
  EXPECT_NE(why.find("no PulseAudio server answers"), std::string::npos) << why;

  host->apis = {{"PulseAudio", 1, -1, -1}};
  host->catalogue_error = "Connection refused";
  EXPECT_TRUE(has_cable());
  EXPECT_NE(log.all().find("Connection refused"), std::string::npos) << log.all();
  // The command's check tells the two apart: the cable was not looked for.
  EXPECT_EQ(find_cable(&why), std::nullopt);
  EXPECT_NE(why.find("Connection refused"), std::string::npos) << why;
}

// The flag --no-overlay turns the panel off for run and listen alike. Without it the config's
// overlay.enabled decides, and a config file that does not exist leaves the panel on.
TEST(PrereqStartPanel, OnlyAStartWithThePanelNeedsTheWebView) {
  TempDir tmp;
  const auto off = tmp.write("off.yaml", "overlay:\n  enabled: false\n");
  const auto on = tmp.write("on.yaml", "overlay:\n  enabled: true\n");
  EXPECT_FALSE(entry::panel_starts({"run", "--no-overlay"}));
  EXPECT_FALSE(entry::panel_starts({"listen", "--no-overlay"}));
  EXPECT_FALSE(entry::panel_starts({"--config", off.string(), "run"}));
  EXPECT_TRUE(entry::panel_starts({"--config", on.string(), "run"}));
  EXPECT_TRUE(entry::panel_starts({"--config", (tmp / "absent.yaml").string(), "run"}));
  // A command line that does not parse is the engine command's to report.
  EXPECT_THROW(entry::panel_starts({"run", "--no-such-option"}), cli::ExitRequest);
}

}  // namespace
}  // namespace zorvik::prereq
