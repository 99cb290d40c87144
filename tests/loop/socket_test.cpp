/*
 * Runs TCP reads and writes as awaits in loop tasks, over a real loopback connection whose two
 * ends live in one process. Each test builds a loop and a Pair on its executor, and the main
 * coroutine joins the sockets through connect_pair before it uses them. From there the tests cover
 * a transfer, a cancelled read, a timed-out read and the two ways an error comes back.
 */
#include "zorvik/loop/asio.h"

#include <array>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace zorvik::loop {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Pair {
  // Port 0 lets the system pick a free port, which connect_pair reads back through
  // local_endpoint().
  explicit Pair(Loop& loop) : acceptor(executor(loop), {net::ip::make_address("127.0.0.1"), 0}), a(executor(loop)),
                              b(executor(loop)) {}
  tcp::acceptor acceptor;
  tcp::socket a;
  tcp::socket b;
};

Task<> connect_pair(Pair& p) {
  auto accepting = [](Pair& p) -> Task<> { co_await p.acceptor.async_accept(p.b, use_task); };
  auto t = spawn("zorvik-accept", accepting(p));
  co_await p.a.async_connect(p.acceptor.local_endpoint(), use_task);
  // Waiting for the accept task ensures that p.b is connected too on return; the finished connect
  // alone vouches only for p.a.
  co_await t;
}

TEST(LoopSocket, EchoOverLoopback) {
  for (bool virtual_time : {false, true}) {
    Loop::Options o;
    o.virtual_time = virtual_time;
    Loop loop(o);
    Pair p(loop);
    auto main = [](Pair& p) -> Task<std::string> {
      co_await connect_pair(p);
      const std::string msg = "merhaba";
      std::size_t n = co_await net::async_write(p.a, net::buffer(msg), use_task);
      EXPECT_EQ(n, msg.size());
      // The array is exactly as long as "merhaba", 7 bytes: async_read ends when the buffer is
      // full, so with p.a still open a longer one would keep waiting.
      std::array<char, 7> buf{};
      n = co_await net::async_read(p.b, net::buffer(buf), use_task);
      co_return std::string(buf.data(), n);
    };
    EXPECT_EQ(loop.run(main(p)), "merhaba");
  }
}

TEST(LoopSocket, CancellingAPendingReadEndsItWithCancelled) {
  Loop loop({.virtual_time = true});
  Pair p(loop);
  auto reader = [](Pair& p) -> Task<std::string> {
    std::array<char, 16> buf{};
    try {
      co_await p.b.async_read_some(net::buffer(buf), use_task);
    } catch (const Cancelled&) {
      co_return "cancelled";
    }
    co_return "read";
  };
  auto main = [&]() -> Task<std::string> {
    co_await connect_pair(p);
    auto t = loop.spawn("zorvik-reader", reader(p));
    co_await sleep(30);  // the peer stays silent; virtual time moves on
    t.cancel();
    co_return co_await t;
  };
  EXPECT_EQ(loop.run(main()), "cancelled");
}

TEST(LoopSocket, TimeoutEndsASilentRead) {
  Loop loop({.virtual_time = true});
  Pair p(loop);
  auto main = [&]() -> Task<bool> {
    co_await connect_pair(p);
    std::array<char, 16> buf{};
    auto read = [](tcp::socket& s, std::array<char, 16>& buf) -> Task<std::size_t> {
      co_return co_await s.async_read_some(net::buffer(buf), use_task);
    };
    try {
      // The read borrows buf from this coroutine's frame, which outlives the wait.
      co_await timeout(10, read(p.b, buf));
    } catch (const TimeoutError&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(loop.run(main()));
}

TEST(LoopSocket, ErrorsAsExceptionOrAsTuple) {
  Loop loop;
  Pair p(loop);
  auto main = [](Pair& p) -> Task<> {
    co_await connect_pair(p);
    p.a.close();
    std::array<char, 4> buf{};
    auto [ec, n] = co_await p.b.async_read_some(net::buffer(buf), net::as_tuple(use_task));
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_EQ(n, 0u);
    // End of stream persists, so a second read meets the same error; without as_tuple it arrives
    // as an exception.
    EXPECT_THROW(co_await p.b.async_read_some(net::buffer(buf), use_task), boost::system::system_error);
  };
  loop.run(main(p));
}

}  // namespace
}  // namespace zorvik::loop
