// What the engine says as it starts, and how it ends, as a process on the
// private PulseAudio server: with the user's own key and the relay off, and
// no panel page in this build, a start that leaves both slots off says how
// to start one; a slot the consumer edition refuses says why, on the
// console and in the log; a translation refused for a missing sign-in says
// how to sign in and does not send the user back to the same command. Each
// run ends with Ctrl+C, and a clean run leaves no crash log. A closed
// terminal (SIGHUP, its console's pipe gone) ends the engine as Ctrl+C
// does: a change a panel page made just before is in the settings file and
// the log has its end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_account/fake_account_server.h"
#include "support/engine_process.h"
#include "support/pulse.h"
#include "support/relay_account.h"
#include "support/temp_dir.h"
#include "zorvik/loop/loop.h"
#include "zorvik/net/websocket.h"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The private cables and the settings of one start with the user's own key.
struct OwnKeyStart {
  const std::string pid = std::to_string(::getpid());
  testing::TempCable mic{"start_e2e_mic" + pid, "Start E2E Mic " + pid};
  testing::TempCable game{"start_e2e_game" + pid, "Start E2E Game " + pid};
  // The control server's port, kept until the engine has gone.
  const testing::ReservedPort control_port;
  testing::TempDir tmp;

  OwnKeyStart() {
    tmp.write("data/config.local.yaml",
              "audio:\n"
              "  input_device: \"Start E2E Mic " + pid + " Out\"\n"
              "  output_device: \"Start E2E Game " + pid + "\"\n"
              "  monitor_enabled: false\n"
              "  room_volume: 0.0\n"
              "vrchat:\n"
              "  osc_enabled: false\n"
              "overlay:\n"
              "  port: " + std::to_string(control_port.port()) + "\n");
    // The README's recipe: the key and the relay switch in the data folder's .env.
    tmp.write("data/.env", "GEMINI_API_KEY=key-of-the-user\nZORVIK_RELAY=0\n");
  }

  // Starts the program, waits for `line` on its console, ends it with
  // Ctrl+C and returns its console; the exit code in `code`.
  std::string run_until(const std::vector<std::string>& args, const std::string& line, int* code) {
    testing::EngineProcess engine(tmp, {.args = args});
    const bool seen = testing::eventually([&] { return engine.out().find(line) != std::string::npos; }, 20s);
    EXPECT_TRUE(seen) << engine.output();
    engine.signal(SIGINT);
    *code = engine.wait(15s);
    return engine.out();
  }

  std::string log() const { return testing::read_file(tmp / "data" / "logs" / "app.log"); }

  std::vector<std::string> crash_logs() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "data" / "logs", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= 10 && name.compare(name.size() - 10, 10, "-crash.log") == 0) found.push_back(name);
    }
    return found;
  }
};

const std::string SLOTS_OFF =
    "  Konusma ve dinleme kapali; panel olmadan acilamaz. Ceviri icin: murvane run --speak translate\n";

TEST(StartTexts, AStartWithBothSlotsOffAndNoPanelSaysHowToStartOne) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  OwnKeyStart s;
  ASSERT_TRUE(s.mic.ok() && s.game.ok());
  int code = -1;
  const std::string out = s.run_until({"run", "--no-overlay"}, SLOTS_OFF, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(count(out, SLOTS_OFF), 1u) << out;
  // The panel page is missing: that line comes first, then this one.
  const auto page = out.find("The panel page is missing");
  EXPECT_NE(page, std::string::npos) << out;
  EXPECT_LT(page, out.find(SLOTS_OFF)) << out;
  // A clean run that Ctrl+C ended leaves no crash log, empty or not.
  EXPECT_EQ(s.crash_logs(), std::vector<std::string>{});
}

// The consumer edition refuses these modes; the refusal's own sentence
// follows its code, and the log holds both. A listen mode that its settings
// refuse keeps its mode on the stopped slot. Either way both slots are off,
// so the line that says how to start one follows, once.
TEST(StartTexts, ARefusedSlotSaysWhyOnTheConsoleAndInTheLog) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // the line the design documents give
    std::string reason;   // the line that follows it
    std::string logged;
    std::string settings = {};  // added to config.local.yaml
  };
  const std::vector<Case> cases = {
      {{"run", "--speak", "voice", "--no-overlay"}, "  not starting voice: not_available\n",
       "    speak 'voice' is not available in this edition\n",
       "speak slot not started at start-up: not_available: speak 'voice' is not available in this edition"},
      {{"listen", "assistant", "--no-overlay"}, "  not starting assistant: not_available\n",
       "    listen 'assistant' is not available in this edition\n",
       "listen slot not started at start-up: not_available: listen 'assistant' is not available in this edition"},
      {{"listen", "understand", "--no-overlay"}, "  not starting understand: std::invalid_argument: ",
       "listener.wake_gate 'bogus' olmaz; secenekler: whisper, gemini\n", "slot not started at start-up",
       "listener:\n  wake_gate: bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    OwnKeyStart s;
    ASSERT_TRUE(s.mic.ok() && s.game.ok());
    s.tmp.write("data/config.local.yaml", s.tmp.read("data/config.local.yaml") + c.settings);
    int code = -1;
    const std::string out = s.run_until(c.args, SLOTS_OFF, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find(c.refused + c.reason), std::string::npos) << out;
    EXPECT_EQ(count(out, SLOTS_OFF), 1u) << out;
    EXPECT_LT(out.find(c.reason), out.find(SLOTS_OFF)) << out;
    const std::string log = s.log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

// The relay on and nobody signed in: the refusal, its reason and the way to
// sign in or use one's own key, then the slots-off line without the command
// that was just refused.
TEST(StartTexts, ATranslationRefusedForSignInSaysHowToSignInNotToRunItAgain) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  OwnKeyStart s;
  ASSERT_TRUE(s.mic.ok() && s.game.ok());
  // No key of the user's own: the relay (on for this run) is the only way.
  std::filesystem::remove(s.tmp / "data" / ".env");
  fake_account::FakeAccountServer accounts;
  testing::EngineProcess engine(
      s.tmp, {.args = {"run", "--no-overlay", "--speak", "translate"}, .api_base = accounts.base_url()});
  const std::string off = "  Konusma ve dinleme kapali; panel olmadan acilamaz.\n";
  const bool seen = testing::eventually([&] { return engine.out().find(off) != std::string::npos; }, 20s);
  EXPECT_TRUE(seen) << engine.output();
  engine.signal(SIGINT);
  EXPECT_EQ(engine.wait(15s), 0) << engine.output();
  const std::string out = engine.out();
  const std::string data = (s.tmp / "data").string();
  EXPECT_NE(out.find("  not starting translate: sign_in_required\n    sign in first\n"
                     "    signing in is a command of the panel's page, which this build lacks; or use your own key: "
                     "GEMINI_API_KEY in " + data + "/.env and relay.enabled: false in " + data +
                     "/config.local.yaml\n" + off),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("murvane run --speak translate"), std::string::npos) << out;
  EXPECT_EQ(count(out, "Konusma ve dinleme kapali"), 1u) << out;
}

// The relay on and nobody signed in: whatever the start that leaves both
// slots off, the command that starts a translation is never offered (the
// relay refuses it for the same sign-in), and the sign-in's hint is given
// once: by the refusal that needed it, else after the slots-off line.
TEST(StartTexts, WithoutASignInNoStartOffersTheTranslationItWouldRefuse) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // the refusal's lines, empty for none
    bool hint_after_off;  // the hint follows the slots-off line
  };
  const std::vector<Case> cases = {
      {{"listen", "understand"}, "  not starting understand: sign_in_required\n    sign in first\n", false},
      {{"listen", "assistant"}, "  not starting assistant: not_available\n", true},
      {{"run", "--listen", "understand"}, "  not starting understand: sign_in_required\n    sign in first\n", false},
      {{"run", "--listen", "assistant"}, "  not starting assistant: not_available\n", true},
      {{"run", "--listen", "autonomous"}, "  not starting autonomous: not_available\n", true},
      {{"run", "--speak", "voice"}, "  not starting voice: not_available\n", true},
      {{"run", "--speak", "off", "--listen", "off"}, "", true},
  };
  const std::string pid = std::to_string(::getpid());
  testing::TempCable mic{"start_signin_mic" + pid, "Start Signin Mic " + pid};
  testing::TempCable game{"start_signin_game" + pid, "Start Signin Game " + pid};
  ASSERT_TRUE(mic.ok() && game.ok());
  fake_account::FakeAccountServer accounts;
  // All starts at once, each with its own folders and control port.
  struct Start {
    testing::ReservedPort port;
    testing::TempDir tmp;
    std::unique_ptr<testing::EngineProcess> engine;
  };
  std::vector<std::unique_ptr<Start>> starts;
  for (const Case& c : cases) {
    auto start = std::make_unique<Start>();
    start->tmp.write("data/config.local.yaml",
                     "audio:\n"
                     "  input_device: \"Start Signin Mic " + pid + " Out\"\n"
                     "  output_device: \"Start Signin Game " + pid + "\"\n"
                     "  monitor_enabled: false\n"
                     "  room_volume: 0.0\n"
                     "vrchat:\n"
                     "  osc_enabled: false\n"
                     "overlay:\n"
                     "  port: " + std::to_string(start->port.port()) + "\n");
    std::vector<std::string> args = c.args;
    args.push_back("--no-overlay");
    start->engine = std::make_unique<testing::EngineProcess>(
        start->tmp, testing::EngineOptions{.args = args, .api_base = accounts.base_url()});
    starts.push_back(std::move(start));
  }
  const std::string off = "  Konusma ve dinleme kapali; panel olmadan acilamaz.\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    testing::EngineProcess& engine = *starts[i]->engine;
    const bool seen = testing::eventually([&] { return engine.out().find(off) != std::string::npos; }, 30s);
    EXPECT_TRUE(seen) << engine.output();
    engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(15s), 0) << engine.output();
    const std::string out = engine.out();
    const std::string data = (starts[i]->tmp / "data").string();
    const std::string hint =
        "    signing in is a command of the panel's page, which this build lacks; or use your own key: "
        "GEMINI_API_KEY in " + data + "/.env and relay.enabled: false in " + data + "/config.local.yaml\n";
    EXPECT_EQ(out.find("murvane run --speak translate"), std::string::npos) << out;
    EXPECT_EQ(count(out, "Konusma ve dinleme kapali"), 1u) << out;
    EXPECT_EQ(count(out, hint), 1u) << out;
    if (c.hint_after_off) {
      EXPECT_NE(out.find(off + hint), std::string::npos) << out;
    } else {
      EXPECT_LT(out.find(hint), out.find(off)) << out;
    }
    if (!c.refused.empty()) {
      EXPECT_NE(out.find(c.refused), std::string::npos) << out;
      EXPECT_LT(out.find(c.refused), out.find(off)) << out;
    }
  }
}

// Many starts at once, each with its own folders and control port, on the
// two private cables; `settings` is added to each one's override file.
struct ParallelStarts {
  const std::string pid = std::to_string(::getpid());
  testing::TempCable mic{"start_par_mic" + pid, "Start Par Mic " + pid};
  testing::TempCable game{"start_par_game" + pid, "Start Par Game " + pid};
  struct Start {
    testing::ReservedPort port;
    testing::TempDir tmp;
    std::unique_ptr<testing::EngineProcess> engine;
  };
  std::vector<std::unique_ptr<Start>> starts;

  Start& add(const std::string& env_file) {
    auto start = std::make_unique<Start>();
    start->tmp.write("data/config.local.yaml",
                     "audio:\n"
                     "  input_device: \"Start Par Mic " + pid + " Out\"\n"
                     "  output_device: \"Start Par Game " + pid + "\"\n"
                     "  monitor_enabled: false\n"
                     "  room_volume: 0.0\n"
                     "vrchat:\n"
                     "  osc_enabled: false\n"
                     "overlay:\n"
                     "  port: " + std::to_string(start->port.port()) + "\n");
    if (!env_file.empty()) start->tmp.write("data/.env", env_file);
    starts.push_back(std::move(start));
    return *starts.back();
  }
  // Waits for `line`, ends the start with Ctrl+C and returns its console.
  static std::string until(Start& start, const std::string& line) {
    testing::EngineProcess& engine = *start.engine;
    const bool seen = testing::eventually([&] { return engine.out().find(line) != std::string::npos; }, 30s);
    EXPECT_TRUE(seen) << engine.output();
    engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(15s), 0) << engine.output();
    return engine.out();
  }
};

// The relay off and no key of the user's own, or one that is no key: no
// start offers the translation, which would stop on the missing key; the
// line says what the key lacks, as the check says it.
TEST(StartTexts, WithoutAKeyNoStartOffersTheTranslation) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  const std::string real = "GEMINI_API_KEY=AIzaSyD-0123456789abcdefghijklmnopqrstu\n";
  const std::string hidden =
      "ortamdaki bos GEMINI_API_KEY degiskeni .env icindeki anahtari gizliyor (ortam .env'den once gelir): degiskeni "
      "kaldir (unset GEMINI_API_KEY)";
  struct Case {
    std::vector<std::string> args;
    std::string key;  // the .env's key line
    std::vector<std::pair<std::string, std::string>> env;
    std::string refused;  // the refusal's line, empty for none
    std::string trouble;  // what the line says the key lacks
  };
  const std::vector<Case> cases = {
      {{"run"}, "", {}, "", ".env icine ekle"},
      {{"run", "--listen", "assistant"}, "", {}, "  not starting assistant: not_available\n", ".env icine ekle"},
      {{"run", "--listen", "autonomous"}, "", {}, "  not starting autonomous: not_available\n", ".env icine ekle"},
      {{"run", "--speak", "voice"}, "", {}, "  not starting voice: not_available\n", ".env icine ekle"},
      {{"run"}, "GEMINI_API_KEY=\"   \"\n", {}, "", ".env icine ekle"},
      {{"run"}, "GEMINI_API_KEY=...\n", {}, "",
       "doldurulmamis: .env icindeki ornek deger yerine kendi anahtarini yaz"},
      {{"run"}, real, {{"GEMINI_API_KEY", ""}}, "", hidden},
  };
  ParallelStarts all;
  ASSERT_TRUE(all.mic.ok() && all.game.ok());
  for (const Case& c : cases) {
    ParallelStarts::Start& start = all.add(c.key + "ZORVIK_RELAY=0\n");
    std::vector<std::string> args = c.args;
    args.push_back("--no-overlay");
    start.engine = std::make_unique<testing::EngineProcess>(start.tmp, testing::EngineOptions{.args = args, .env = c.env});
  }
  const std::string off = "  Konusma ve dinleme kapali; panel olmadan acilamaz.\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string shown = c.key;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const std::string out = ParallelStarts::until(*all.starts[i], off);
    EXPECT_EQ(out.find("murvane run --speak translate"), std::string::npos) << out;
    EXPECT_EQ(count(out, "Konusma ve dinleme kapali"), 1u) << out;
    EXPECT_NE(out.find(off + "    ceviri icin GEMINI_API_KEY: " + c.trouble + "\n"), std::string::npos) << out;
    if (!c.refused.empty()) {
      EXPECT_LT(out.find(c.refused), out.find(off)) << out;
    }
  }
}

// Signed in at the fake account service: the translation is offered once
// the account's minutes are known, and only while some are left.
TEST(StartTexts, TheTranslationIsOfferedOnlyWithMinutesLeft) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  fake_account::FakeAccountServer accounts;
  accounts.set_dev_emails({"player@example.com", "spent@example.com"});
  accounts.set_balance("player@example.com", 600'000);
  accounts.set_balance("spent@example.com", 0);
  ParallelStarts all;
  ASSERT_TRUE(all.mic.ok() && all.game.ok());
  for (const char* email : {"player@example.com", "spent@example.com"}) {
    ParallelStarts::Start& start = all.add("");
    testing::sign_in_beforehand(start.tmp, accounts.base_url(), email);
    start.engine = std::make_unique<testing::EngineProcess>(
        start.tmp, testing::EngineOptions{.args = {"run", "--no-overlay"}, .api_base = accounts.base_url()});
  }
  const std::string with_minutes = ParallelStarts::until(*all.starts[0], SLOTS_OFF);
  EXPECT_EQ(count(with_minutes, "Konusma ve dinleme kapali"), 1u) << with_minutes;
  const std::string off = "  Konusma ve dinleme kapali; panel olmadan acilamaz.\n";
  const std::string spent = ParallelStarts::until(*all.starts[1], off);
  EXPECT_EQ(spent.find("murvane run --speak translate"), std::string::npos) << spent;
  EXPECT_EQ(count(spent, "Konusma ve dinleme kapali"), 1u) << spent;
}

// One HTTP GET on the loopback, answered and closed; empty on failure.
std::string http_get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval guard{10, 0};  // against a hang only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// A panel page's link: sends `set` and waits for the state that carries it:
// one message holding every part of `shown`. A state pushed for something
// else (the greeting, a route that came up on its own) may come before the
// set was handled, and must not pass for the change.
loop::Task<bool> set_over_the_panel_link(int port, std::string token, std::string set,
                                         std::vector<std::string> shown) {
  net::WebSocket::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port);
  o.target = "/?token=" + token;
  std::unique_ptr<net::WebSocket> ws = co_await net::WebSocket::connect(std::move(o));
  ws->set_read_message_max(0);
  const net::ErrorCode sent = co_await ws->write(set);
  if (sent) co_return false;
  for (;;) {
    std::string_view message;
    const net::ErrorCode ec = co_await ws->read(message);
    if (ec) co_return false;
    const bool all = std::all_of(shown.begin(), shown.end(),
                                 [&](const std::string& part) { return message.find(part) != std::string_view::npos; });
    if (all) co_return true;
  }
}

// The console through a pipe, as `murvane run | tee` in a terminal window
// has it: the test holds the reading end at `at` (where the engine's
// standard output is opened) and closes it as the closed window does.
class ConsolePipe {
 public:
  explicit ConsolePipe(const std::filesystem::path& at) {
    if (::mkfifo(at.c_str(), 0600) == 0) fd_ = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ConsolePipe() { close(); }
  ConsolePipe(const ConsolePipe&) = delete;
  ConsolePipe& operator=(const ConsolePipe&) = delete;
  bool ok() const { return fd_ >= 0; }
  // What the engine has printed so far.
  const std::string& text() {
    char buf[4096];
    for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    return text_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string text_;
};

// The window closed: the reading end of the console goes first, then the
// hangup comes; the console lines printed meanwhile find nobody to read them.
TEST(EngineEnd, AClosedTerminalKeepsTheLastPanelChangeAndEndsTheLog) {
  ASSERT_TRUE(testing::pulse_available()) << "the private PulseAudio server is not running (use scripts/test)";
  OwnKeyStart s;
  ASSERT_TRUE(s.mic.ok() && s.game.ok());
  // A page folder of its own, so that a page gets the control token.
  s.tmp.write("ui/index.html", "<html><head></head><body></body></html>");
  // Both streams into the one pipe, as into a terminal. Read from the pipe
  // only: the file readers of EngineProcess would wait on it.
  ConsolePipe console(s.tmp / "out.txt");
  ASSERT_TRUE(console.ok());
  std::filesystem::create_symlink(s.tmp / "out.txt", s.tmp / "err.txt");
  testing::EngineProcess engine(s.tmp, {.args = {"run", "--no-overlay"},
                                        .program = "murvane_test_panel",
                                        .env = {{"ZORVIK_TEST_UI_DIR", (s.tmp / "ui").string()}}});
  const int port = s.control_port.port();
  const std::string url = "kontrol paneli: http://127.0.0.1:" + std::to_string(port) + "/";
  const bool up = testing::eventually([&] { return console.text().find(url) != std::string::npos; }, 20s);
  ASSERT_TRUE(up) << console.text();

  const std::string page = http_get(port, "/");
  const std::string meta = "name=\"control-token\" content=\"";
  const auto at = page.find(meta);
  ASSERT_NE(at, std::string::npos) << page;
  const std::string token = page.substr(at + meta.size(), page.find('"', at + meta.size()) - at - meta.size());
  // The window closes, and the change comes just before the hangup: with
  // the speak slot off the microphone route comes up, which the console
  // announces into the closed pipe before the state shows the route live.
  // The hangup waits for the state that shows the new theme too: that one
  // comes after the change went to the settings writer.
  console.close();
  bool applied = false;
  {
    loop::Loop loop;
    applied = loop.run(loop::timeout(10.0, set_over_the_panel_link(port, token,
                                                                   R"({"type":"set","ui_theme":"light","speak":"off"})",
                                                                   {R"("mic_route":"live")", R"("theme":"light")"})));
    loop.close();
  }
  ASSERT_TRUE(applied) << s.log();
  engine.signal(SIGHUP);
  EXPECT_EQ(engine.wait(15s), 0) << s.log();
  EXPECT_NE(s.tmp.read("data/config.local.yaml").find("theme: light"), std::string::npos)
      << s.tmp.read("data/config.local.yaml");
  const std::string log = s.log();
  EXPECT_NE(log.find("exit 0"), std::string::npos) << log;
  EXPECT_EQ(s.crash_logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvik
