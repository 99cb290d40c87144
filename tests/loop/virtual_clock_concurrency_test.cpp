#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zorvik/loop/asio.h"
#include "zorvik/loop/loop.h"
#include "zorvik/loop/peer.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

// The virtual clock against peers on threads of their own: it waits for a
// peer that is at work or has bytes in flight, however slow the peer is in
// real time, and moves on past one that is silent on purpose.

namespace zorvik::loop {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

// The loop's warnings, for the cases that must see (or must not see) the
// clock jump over what held it.
class LoopWarnings {
 public:
  LoopWarnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    set_root_sinks({sink_});
  }
  ~LoopWarnings() { set_root_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}); }
  std::string all() const {
    std::string out;
    for (const auto& l : sink_->last_formatted()) out += l;
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

enum class PeerKind {
  MARKED,    // registers its sockets and holds a busy mark while it answers
  UNMARKED,  // tells the loop nothing: only the bytes in its socket show
  MUTED,     // takes the connection and never reads, on purpose
};

const char* kind_name(PeerKind k) {
  switch (k) {
    case PeerKind::MARKED: return "marked";
    case PeerKind::UNMARKED: return "unmarked";
    case PeerKind::MUTED: return "muted";
  }
  return "?";
}

// A blocking peer on a thread: accepts one connection, reads one line and
// answers "answer to <line>" after `delay` of real time.
class SlowPeer {
 public:
  SlowPeer(PeerKind kind, milliseconds delay) : kind_(kind), delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (kind_ != PeerKind::UNMARKED) listen_reg_ = PeerSocket(listen_fd_, "the slow peer's listener");
    thread_ = start_named_thread("zorvik-slowpeer", [this] { serve(); });
  }
  ~SlowPeer() {
    stop_.set();
    if (conn_fd_.load() >= 0) ::shutdown(conn_fd_.load(), SHUT_RDWR);
    thread_.join();
    conn_reg_.reset();
    listen_reg_.reset();
    if (conn_fd_.load() >= 0) ::close(conn_fd_.load());
    ::close(listen_fd_);
  }
  unsigned short port() const { return port_; }

 private:
  void serve() {
    std::optional<PeerBusy> mark;
    if (kind_ != PeerKind::UNMARKED) mark = wait_readable(listen_fd_, -1.0, "the slow peer's accept");
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    if (kind_ != PeerKind::UNMARKED) {
      conn_reg_ = PeerSocket(fd, "the slow peer's connection");
      if (kind_ == PeerKind::MUTED) conn_reg_.mute();
    }
    conn_fd_ = fd;
    mark.reset();
    if (kind_ == PeerKind::MUTED) {
      stop_.wait_for(60.0);
      return;
    }
    if (kind_ == PeerKind::MARKED) {
      mark = wait_readable(fd, -1.0, "the slow peer");
      std::this_thread::sleep_for(delay_);
      answer(fd, 0);
      conn_reg_.reset();  // it reads no more: the client's end of the stream is nobody's work
      return;
    }
    // Unmarked: the request stays unread while the peer dawdles, and it is
    // taken out of the socket only once the answer is on its way.
    std::this_thread::sleep_for(delay_);
    answer(fd, MSG_PEEK);
  }

  void answer(int fd, int peek) {
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, peek);
      if (n <= 0) return;
      line.assign(buf, static_cast<std::size_t>(n));
      if (peek == 0) break;
    }
    const std::string reply = "answer to " + line;
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (peek != 0) (void)::recv(fd, buf, line.size(), 0);
  }

  PeerKind kind_;
  milliseconds delay_;
  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  unsigned short port_ = 0;
  PeerSocket listen_reg_;
  PeerSocket conn_reg_;
  platform::Event stop_;
  std::thread thread_;
};

// Connects, sends a line and reads the answer, all within `deadline_s` of
// the loop's (virtual) time.
Task<std::string> ask(unsigned short port, std::string question, double deadline_s) {
  auto exchange = [](unsigned short port, std::string question) -> Task<std::string> {
    tcp::socket s(executor(*Loop::current()));
    co_await s.async_connect({net::ip::make_address("127.0.0.1"), port}, use_task);
    question += "\n";
    co_await net::async_write(s, net::buffer(question), use_task);
    net::streambuf in;
    co_await net::async_read_until(s, in, '\n', use_task);
    std::string line(net::buffers_begin(in.data()), net::buffers_end(in.data()));
    co_return line;
  };
  co_return co_await timeout(deadline_s, exchange(port, std::move(question)));
}

struct SlowCase {
  PeerKind kind;
  int delay_ms;
  bool run_for;  // driven by run_for instead of run
};

TEST(VirtualClock, ASlowPeerAnswersBeforeTheDeadline) {
  const SlowCase cases[] = {
      {PeerKind::MARKED, 50, false},   {PeerKind::MARKED, 250, false},   {PeerKind::MARKED, 250, true},
      {PeerKind::UNMARKED, 50, false}, {PeerKind::UNMARKED, 250, false}, {PeerKind::UNMARKED, 250, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.kind)) + " peer, " + std::to_string(c.delay_ms) + " ms" +
                 (c.run_for ? ", run_for" : ", run"));
    LoopWarnings warnings;
    Loop loop({.virtual_time = true});
    SlowPeer peer(c.kind, milliseconds(c.delay_ms));
    // A ticker keeps timers due all along: each is a chance to jump.
    int ticks = 0;
    auto ticker = [](int& ticks) -> Task<> {
      for (;;) {
        co_await sleep(0.5);
        ++ticks;
      }
    };
    auto t = loop.spawn("zorvik-ticker", ticker(ticks));
    std::string answer;
    double took = -1;
    auto main = [&]() -> Task<> {
      const double t0 = monotonic();
      try {
        answer = co_await ask(peer.port(), "soru", 1.0);
      } catch (const TimeoutError&) {
        answer = "timed out";
      }
      took = monotonic() - t0;
      t.cancel();
    };
    if (c.run_for) {
      auto m = loop.spawn("zorvik-ask", main());
      loop.run_for(10.0);
      EXPECT_TRUE(m.done());
    } else {
      loop.run(main());
    }
    EXPECT_EQ(answer, "answer to soru\n");
    EXPECT_GE(took, 0.0);
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(warnings.all().find("jumps regardless"), std::string::npos) << warnings.all();
  }
}

TEST(VirtualClock, AMutedPeerLetsTheDeadlineFire) {
  LoopWarnings warnings;
  // A short limit: a clock held by the muted bytes would show as a warning.
  Loop loop({.virtual_time = true, .hold_limit_s = 2.0});
  SlowPeer peer(PeerKind::MUTED, milliseconds(0));
  auto main = [&]() -> Task<std::string> {
    const double t0 = monotonic();
    std::string answer;
    try {
      answer = co_await ask(peer.port(), "soru", 10.0);
    } catch (const TimeoutError&) {
      answer = "timed out after " + std::to_string(static_cast<int>(monotonic() - t0 + 0.5));
    }
    co_return answer;
  };
  EXPECT_EQ(loop.run(main()), "timed out after 10");
  EXPECT_EQ(warnings.all().find("jumps regardless"), std::string::npos) << warnings.all();
}

TEST(VirtualClock, AWorkerHoldsTheClockUnlessItWaitsQuietly) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet worker" : "working worker");
    LoopWarnings warnings;
    Loop loop({.virtual_time = true, .hold_limit_s = 2.0});
    platform::Event release;
    std::vector<std::string> events;
    auto main = [&]() -> Task<> {
      auto worker = to_thread("zorvik-vcworker", [&release, quiet] {
        if (quiet) {
          QuietWait w;
          release.wait_for(30.0);  // the test keeps it waiting until the timer fired
        } else {
          std::this_thread::sleep_for(milliseconds(250));
        }
      });
      auto w = spawn("zorvik-vcwait", std::move(worker));
      auto note_done = [](Task<>& w, std::vector<std::string>& events) -> Task<> {
        co_await w;
        events.push_back("worker ended");
      };
      auto n = spawn("zorvik-vcnote", note_done(w, events));
      co_await sleep(1.0);
      events.push_back("timer fired");
      release.set();
      co_await n;
    };
    loop.run(main());
    const std::vector<std::string> working = {"worker ended", "timer fired"};
    const std::vector<std::string> waiting = {"timer fired", "worker ended"};
    EXPECT_EQ(events, quiet ? waiting : working);
    EXPECT_EQ(warnings.all().find("jumps regardless"), std::string::npos) << warnings.all();
  }
}

TEST(VirtualClock, AMarkNeverReleasedIsReportedAndTheClockJumps) {
  LoopWarnings warnings;
  Loop loop({.virtual_time = true, .hold_limit_s = 0.2});
  PeerBusy stuck("a stuck fake");
  auto main = []() -> Task<double> {
    const double t0 = monotonic();
    co_await sleep(5.0);
    co_return monotonic() - t0;
  };
  EXPECT_DOUBLE_EQ(loop.run(main()), 5.0);
  const std::string log = warnings.all();
  EXPECT_NE(log.find("a stuck fake is at work"), std::string::npos) << log;
  EXPECT_NE(log.find("jumps regardless"), std::string::npos) << log;
}

}  // namespace
}  // namespace zorvik::loop
