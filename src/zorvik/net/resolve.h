#pragma once
// zorvik::net name look-ups that a loop can see.
//
// Asio looks names up on a thread of its own, which the loop knows nothing
// of: a loop in virtual time would take the look-up for idle and let its
// clock jump over it. Here a name is looked up on a `to_thread` worker,
// which every loop waits for like any worker, and a numeric address needs
// no look-up at all: it resolves at once, on the loop. Socket users only.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zorvik/loop/loop.h"

namespace zorvik::net {

struct Resolved {
  boost::system::error_code ec;
  boost::asio::ip::tcp::resolver::results_type endpoints;
};

inline loop::Task<Resolved> resolve_host(std::string host, std::string port) {
  using tcp = boost::asio::ip::tcp;
  auto found = std::make_shared<Resolved>();
  boost::system::error_code not_numeric;
  (void)boost::asio::ip::make_address(host, not_numeric);
  if (!not_numeric) {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    found->endpoints = resolver.resolve(host, port, tcp::resolver::numeric_host, found->ec);
    co_return std::move(*found);
  }
  // The worker owns what it fills: a cancelled caller leaves it behind.
  auto look_up = [found, host, port] {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    found->endpoints = resolver.resolve(host, port, found->ec);
  };
  loop::Task<void> looking = loop::to_thread("zorvik-resolve", std::move(look_up));
  co_await std::move(looking);
  co_return std::move(*found);
}

}  // namespace zorvik::net
