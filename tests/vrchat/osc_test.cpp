#include "zorvik/vrchat/osc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <lo/lo.h>

namespace zorvik::vrchat {
namespace {

using namespace std::chrono_literals;

// Virtual time for the sender thread: `now` only moves when the test says
// so; waits return after a short real slice so the thread re-checks.
class ManualClock final : public OscClock {
 public:
  explicit ManualClock(double start = 1000.0) : _t(start) {}
  double now() override { return _t.load(); }
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double) override {
    ++_waits;
    cv.wait_for(lock, 1ms);
  }
  // Returns once the sender thread has come back to waiting, i.e. it is done
  // with whatever it was doing (including reading the time after a send).
  void settle() {
    const auto seen = _waits.load();
    while (_waits.load() < seen + 2) std::this_thread::yield();
  }
  void sleep(double seconds) override {
    slept += seconds;
    _t = _t.load() + seconds;
  }
  void advance(double dt) { _t = _t.load() + dt; }
  double slept = 0.0;

 private:
  std::atomic<double> _t;
  std::atomic<long> _waits{0};
};

using Value = std::variant<bool, int, float, std::string>;

struct Msg {
  std::string path;
  std::string types;
  std::vector<Value> args;
};

// A liblo server on an ephemeral loopback port that decodes what arrives.
class Receiver {
 public:
  Receiver() {
    _server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    lo_server_add_method(_server, nullptr, nullptr, &Receiver::handler, this);
  }
  ~Receiver() { lo_server_free(_server); }
  int port() const { return lo_server_get_port(_server); }

  // Receives one message, waiting at most `timeout` of real time. The
  // default only guards against a hang: a message the case waits for comes
  // however busy the machine; a case that expects none names its own wait.
  std::optional<Msg> next(std::chrono::milliseconds timeout = 30000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (_got.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      lo_server_recv_noblock(_server, static_cast<int>(left.count()));
    }
    Msg m = std::move(_got.front());
    _got.erase(_got.begin());
    return m;
  }

 private:
  static int handler(const char* path, const char* types, lo_arg** argv, int argc, lo_message,
                     void* self) {
    Msg m{path, types, {}};
    for (int i = 0; i < argc; ++i) {
      switch (types[i]) {
        case 's': m.args.emplace_back(std::string(&argv[i]->s)); break;
        case 'i': m.args.emplace_back(static_cast<int>(argv[i]->i)); break;
        case 'f': m.args.emplace_back(argv[i]->f); break;
        case 'T': m.args.emplace_back(true); break;
        case 'F': m.args.emplace_back(false); break;
        default: break;
      }
    }
    static_cast<Receiver*>(self)->_got.push_back(std::move(m));
    return 0;
  }
  lo_server _server;
  std::vector<Msg> _got;
};

// A plain UDP socket, for the bytes on the wire.
class RawReceiver {
 public:
  RawReceiver() {
    _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    _port = ntohs(a.sin_port);
  }
  ~RawReceiver() { ::close(_fd); }
  int port() const { return _port; }
  // The default only guards against a hang.
  std::optional<std::string> next(int timeout_ms = 30000) {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[2048];
    const auto n = ::recv(_fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int _fd;
  int _port;
};

std::string bytes(std::initializer_list<unsigned char> b) { return {b.begin(), b.end()}; }

int count_threads_named(const std::string& name) {
  int found = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string s;
    std::getline(comm, s);
    if (s == name) ++found;
  }
  ::closedir(d);
  return found;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// --- Text preparation --------------------------------------------------------

TEST(ChatboxText, TrimsAndCutsByCodePoints) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {repeat(e, 144), repeat(e, 144)},
      {repeat(e, 145), repeat(e, 143) + "\xE2\x80\xA6"},
      {"  \n\t hello \r\n", "hello"},
      {"\xE3\x80\x80hi\xE3\x80\x80", "hi"},  // ideographic spaces
      {" \n\t ", ""},
      {"", ""},
      // The first 143 code points end in blanks: they go before the ellipsis.
      {repeat("a", 140) + "    " + repeat("b", 10), repeat("a", 140) + "\xE2\x80\xA6"},
      {"ok\xFFok", "ok\xEF\xBF\xBDok"},  // a stray byte is replaced, never split
      // A NUL would end the text on the wire: it is dropped, and counts for
      // neither the limit nor the white space around the text.
      {std::string("Mer\0haba", 8), "Merhaba"},
      {std::string("\0 hi \0", 6), "hi"},
      {std::string(1, '\0'), ""},
      {repeat(std::string("a\0", 2), 144), repeat("a", 144)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare_chatbox_text(c.in), c.out) << c.in;
    EXPECT_LE(code_points(prepare_chatbox_text(c.in)), CHATBOX_LIMIT);
  }
  // Leading/trailing white space does not count toward the limit.
  EXPECT_EQ(prepare_chatbox_text("   " + repeat("x", 144) + "\n"), repeat("x", 144));
}

TEST(ChatboxText, ClampTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> cases[] = {{0.25, 0.25}, {-0.5, -0.5}, {1.0, 1.0}, {2.5, 1.0},
                                             {-3.0, -1.0}, {-1.0, -1.0}, {nan, 1.0}, {inf, 1.0},
                                             {-inf, -1.0}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_axis(in), out) << in;
}

// --- Messages on the wire ----------------------------------------------------

TEST(OscMessages, GoldenBytes) {
  RawReceiver rx;
  auto clock = std::make_shared<ManualClock>();
  VrchatOsc osc("127.0.0.1", rx.port(), {.clock = clock});
  osc.enter();

  osc.set_chatbox("hi");
  EXPECT_EQ(rx.next(), bytes({'/', 'c', 'h', 'a', 't', 'b', 'o', 'x', '/', 'i', 'n', 'p', 'u', 't',
                              0, 0, ',', 's', 'T', 'F', 0, 0, 0, 0, 'h', 'i', 0, 0}));
  osc.set_typing(true);
  EXPECT_EQ(rx.next(), bytes({'/', 'c', 'h', 'a', 't', 'b', 'o', 'x', '/', 't', 'y', 'p', 'i', 'n',
                              'g', 0, ',', 'T', 0, 0}));
  osc.set_voice(true);
  EXPECT_EQ(rx.next(), bytes({'/', 'i', 'n', 'p', 'u', 't', '/', 'V', 'o', 'i', 'c', 'e', 0, 0, 0,
                              0, ',', 'i', 0, 0, 0, 0, 0, 1}));
  osc.move(2.5, -0.5);
  EXPECT_EQ(rx.next(), bytes({'/', 'i', 'n', 'p', 'u', 't', '/', 'V', 'e', 'r', 't', 'i', 'c', 'a',
                              'l', 0, ',', 'f', 0, 0, 0x3F, 0x80, 0, 0}));
  EXPECT_EQ(rx.next(), bytes({'/', 'i', 'n', 'p', 'u', 't', '/', 'H', 'o', 'r', 'i', 'z', 'o', 'n',
                              't', 'a', 'l', 0, 0, 0, ',', 'f', 0, 0, 0xBF, 0, 0, 0}));
  osc.exit();
}

TEST(OscMessages, EveryKindDecodes) {
  Receiver rx;
  auto clock = std::make_shared<ManualClock>();
  VrchatOsc osc("127.0.0.1", rx.port(), {.notify_sound = true, .clock = clock});
  osc.enter();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Step {
    std::function<void()> act;
    std::vector<Msg> expect;
  } steps[] = {
      {[&] { osc.set_chatbox("  Merhaba\n"); }, {{"/chatbox/input", "sTT", {"Merhaba", true, true}}}},
      {[&] { osc.set_typing(false); }, {{"/chatbox/typing", "F", {false}}}},
      {[&] { osc.set_voice(false); }, {{"/input/Voice", "i", {0}}}},
      {[&] { osc.move(2.5, -3.0); },
       {{"/input/Vertical", "f", {1.0f}}, {"/input/Horizontal", "f", {-1.0f}}}},
      {[&] { osc.move(nan); }, {{"/input/Vertical", "f", {1.0f}}, {"/input/Horizontal", "f", {0.0f}}}},
      {[&] { osc.look(-0.25); }, {{"/input/LookHorizontal", "f", {-0.25f}}}},
      {[&] { osc.jump(); }, {{"/input/Jump", "i", {1}}, {"/input/Jump", "i", {0}}}},
      {[&] { osc.stop_moving(); },
       {{"/input/Vertical", "f", {0.0f}},
        {"/input/Horizontal", "f", {0.0f}},
        {"/input/LookHorizontal", "f", {0.0f}}}},
      {[&] { osc.avatar_parameter("Smile", true); }, {{"/avatar/parameters/Smile", "T", {true}}}},
      {[&] { osc.avatar_parameter("Hand", 3); }, {{"/avatar/parameters/Hand", "i", {3}}}},
      {[&] { osc.avatar_parameter("Blush", 0.5); }, {{"/avatar/parameters/Blush", "f", {0.5f}}}},
  };
  for (auto& step : steps) {
    step.act();
    for (const auto& want : step.expect) {
      auto got = rx.next();
      ASSERT_TRUE(got) << want.path;
      EXPECT_EQ(got->path, want.path);
      EXPECT_EQ(got->types, want.types) << want.path;
      EXPECT_EQ(got->args, want.args) << want.path;
    }
  }
  EXPECT_DOUBLE_EQ(clock->slept, 0.05);  // the jump pulse
  osc.exit();
}

// OSC strings end at a NUL: one inside the text would cut it off in the
// game, so the text arrives without it.
TEST(OscMessages, ANulInsideAChatboxTextIsDropped) {
  Receiver rx;
  VrchatOsc osc("127.0.0.1", rx.port(), {.clock = std::make_shared<ManualClock>()});
  osc.enter();
  osc.set_chatbox(std::string("Merhaba\0 d\xC3\xBCnya", 15));
  auto got = rx.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/chatbox/input");
  EXPECT_EQ(got->args, (std::vector<Value>{std::string("Merhaba d\xC3\xBCnya"), true, false}));
  osc.exit();
}

TEST(OscMessages, OscdumpDecodesChatbox) {
  // Find a free port, then let liblo's own dump tool listen on it.
  int port;
  {
    RawReceiver probe;
    port = probe.port();
  }
  // The shell says its process id, which `timeout` keeps, so that the dump
  // ends as soon as the case has its line; its own limit only guards
  // against a hang.
  const std::string cmd = "echo $$; exec timeout 60 oscdump -L " + std::to_string(port) + " 2>&1";
  FILE* dump = ::popen(cmd.c_str(), "r");
  ASSERT_NE(dump, nullptr);
  char buf[512];
  ASSERT_NE(::fgets(buf, sizeof buf, dump), nullptr);
  const pid_t dump_pid = static_cast<pid_t>(std::stol(buf));
  VrchatOsc osc("127.0.0.1", port, {.clock = std::make_shared<ManualClock>()});
  osc.enter();
  // oscdump needs a moment to bind; re-offer distinct texts until it prints.
  // The bound only guards against a hang.
  std::string line;
  for (int i = 0; i < 500 && line.find("/chatbox/input") == std::string::npos; ++i) {
    osc.set_typing(true);
    pollfd p{::fileno(dump), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::fgets(buf, sizeof buf, dump)) {
      if (std::string(buf).find("/chatbox/typing") != std::string::npos) {
        EXPECT_NE(std::string(buf).find("/chatbox/typing T #T"), std::string::npos) << buf;
        osc.set_chatbox("Hello there");
        if (::poll(&p, 1, 30000) > 0) {
          while (::fgets(buf, sizeof buf, dump)) {
            line = buf;
            if (line.find("/chatbox/input") != std::string::npos) break;
          }
        }
      }
    }
  }
  osc.exit();
  ::kill(dump_pid, SIGTERM);
  ::pclose(dump);
  EXPECT_NE(line.find("/chatbox/input sTF \"Hello there\" #T #F"), std::string::npos) << line;
}

// --- Rate limit and lifecycle ------------------------------------------------

TEST(OscChatbox, BurstYieldsNewestAtTheInterval) {
  Receiver rx;
  auto clock = std::make_shared<ManualClock>();
  VrchatOsc osc("127.0.0.1", rx.port(), {.min_interval = 1.25, .clock = clock});
  osc.enter();

  osc.set_chatbox("one");  // the first text goes out at once
  auto m = rx.next();
  ASSERT_TRUE(m);
  clock->settle();
  EXPECT_EQ(std::get<std::string>(m->args[0]), "one");

  clock->advance(0.125);
  osc.set_chatbox("two");
  osc.set_chatbox("three");
  osc.set_chatbox("four");
  clock->advance(1.0);  // 1.125 s since "one": still inside the interval
  EXPECT_FALSE(rx.next(150ms));
  clock->advance(0.125);  // 1.25 s: the newest text goes, alone
  m = rx.next();
  ASSERT_TRUE(m);
  clock->settle();
  EXPECT_EQ(std::get<std::string>(m->args[0]), "four");
  EXPECT_FALSE(rx.next(100ms));

  // A repeat of the last text is not sent and does not restart the interval.
  clock->advance(1.25);
  osc.set_chatbox("four");
  EXPECT_FALSE(rx.next(150ms));
  osc.set_chatbox("five");
  m = rx.next();
  ASSERT_TRUE(m);
  clock->settle();
  EXPECT_EQ(std::get<std::string>(m->args[0]), "five");

  // White space only clears the chatbox; a second clear is a repeat.
  clock->advance(1.25);
  osc.set_chatbox(" \n ");
  m = rx.next();
  ASSERT_TRUE(m);
  clock->settle();
  EXPECT_EQ(std::get<std::string>(m->args[0]), "");
  clock->advance(1.25);
  osc.clear_chatbox();
  EXPECT_FALSE(rx.next(150ms));
  osc.exit();
}

TEST(OscChatbox, ExitDropsWaitingTextClearsAndJoins) {
  Receiver rx;
  auto clock = std::make_shared<ManualClock>();
  auto osc = std::make_unique<VrchatOsc>("127.0.0.1", rx.port(), OscOptions{.clock = clock});
  osc->enter();
  // The bound only guards against a hang.
  for (int i = 0; i < 6000 && count_threads_named("zorvik-osc") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count_threads_named("zorvik-osc"), 1);
  osc->set_chatbox("shown");
  ASSERT_TRUE(rx.next());
  clock->advance(0.5);
  osc->set_chatbox("waiting");  // inside the interval: still pending at exit

  // The clock stands still: an exit that waited for the interval to pass
  // would never end. The bound only guards against that hang.
  auto exited = std::async(std::launch::async, [&] { osc->exit(); });
  ASSERT_EQ(exited.wait_for(30s), std::future_status::ready) << "the exit waits for the chatbox's interval";
  EXPECT_EQ(count_threads_named("zorvik-osc"), 0);

  // Typing off first, then the chatbox really cleared; the waiting text
  // never reaches the game.
  auto m = rx.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, "/chatbox/typing");
  EXPECT_EQ(m->types, "F");
  m = rx.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, "/chatbox/input");
  EXPECT_EQ(m->args, (std::vector<Value>{std::string(), true, false}));
  EXPECT_FALSE(rx.next(150ms));
  osc.reset();  // a second exit (from the destructor) sends nothing more
  EXPECT_FALSE(rx.next(100ms));
}

TEST(OscChatbox, ExitWithNothingShownSendsOnlyTypingOff) {
  Receiver rx;
  VrchatOsc osc("127.0.0.1", rx.port(), {.clock = std::make_shared<ManualClock>()});
  osc.enter();
  osc.exit();
  auto m = rx.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, "/chatbox/typing");
  EXPECT_FALSE(rx.next(150ms));
}

// A port past 16 bits is refused, never cut: the receiver's own port plus
// 65536 would otherwise reach the receiver.
TEST(OscChatbox, APortOutsideSixteenBitsIsRefusedNotCut) {
  Receiver rx;
  for (const int port : {rx.port() + 65536, 0, -1, 70000}) {
    EXPECT_THROW(VrchatOsc("127.0.0.1", port, {.clock = std::make_shared<ManualClock>()}), std::runtime_error)
        << port;
  }
  EXPECT_FALSE(rx.next(150ms));
  // A switched-off client opens nothing, so it has nothing to refuse.
  EXPECT_NO_THROW(VrchatOsc("127.0.0.1", 70000, {.enabled = false, .clock = nullptr}));
}

TEST(OscChatbox, DisabledSendsNothingAndRunsNoThread) {
  Receiver rx;
  VrchatOsc osc("127.0.0.1", rx.port(), {.enabled = false, .clock = nullptr});
  osc.enter();
  EXPECT_EQ(count_threads_named("zorvik-osc"), 0);
  osc.set_chatbox("hello");
  osc.set_typing(true);
  osc.set_voice(true);
  osc.move(1.0, 1.0);
  osc.look(1.0);
  osc.stop_moving();
  osc.avatar_parameter("x", 1);
  // Nothing to stop: exit joins no thread and sends nothing.
  osc.exit();
  EXPECT_EQ(count_threads_named("zorvik-osc"), 0);
  EXPECT_FALSE(rx.next(150ms));
}

}  // namespace
}  // namespace zorvik::vrchat
