// Beast's WebSocket stream awaited with the loop's completion token: the way
// the live client and the control server use it.
#include "zorvik/loop/asio.h"

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace zorvik::loop {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

Task<> serve_one(tcp::acceptor& acceptor) {
  tcp::socket sock = co_await acceptor.async_accept(use_task);
  websocket::stream<beast::tcp_stream> ws(std::move(sock));
  co_await ws.async_accept(use_task);
  beast::flat_buffer buf;
  co_await ws.async_read(buf, use_task);
  ws.text(true);
  co_await ws.async_write(buf.data(), use_task);
  // Waits for the client's close; a cancellation ends the read at once.
  buf.clear();
  try {
    co_await ws.async_read(buf, use_task);
  } catch (const boost::system::system_error&) {
  }
}

TEST(LoopWebSocket, RoundTripAndCancelledRead) {
  Loop loop({.virtual_time = true, .io_grace_s = 0.05});
  tcp::acceptor acceptor(executor(loop), {net::ip::make_address("127.0.0.1"), 0});
  auto main = [&]() -> Task<std::string> {
    auto server = loop.spawn("zorvik-ws-server", serve_one(acceptor));
    websocket::stream<beast::tcp_stream> ws(executor(loop));
    co_await beast::get_lowest_layer(ws).async_connect(acceptor.local_endpoint(), use_task);
    co_await ws.async_handshake("127.0.0.1", "/", use_task);
    co_await ws.async_write(net::buffer(std::string("{\"type\":\"hello\"}")), use_task);
    beast::flat_buffer buf;
    co_await ws.async_read(buf, use_task);
    std::string got = beast::buffers_to_string(buf.data());

    // A read that would wait forever ends with Cancelled when its task is cancelled.
    auto reader = [](websocket::stream<beast::tcp_stream>& ws) -> Task<bool> {
      beast::flat_buffer b;
      bool cancelled = false;
      try {
        co_await ws.async_read(b, use_task);
      } catch (const Cancelled&) {
        cancelled = true;
      }
      co_return cancelled;
    };
    auto r = loop.spawn("zorvik-ws-reader", reader(ws));
    co_await sleep(60);
    r.cancel();
    EXPECT_TRUE(co_await r);
    server.cancel();
    try {
      co_await server;
    } catch (const Cancelled&) {
    }
    co_return got;
  };
  EXPECT_EQ(loop.run(main()), "{\"type\":\"hello\"}");
}

}  // namespace
}  // namespace zorvik::loop
