/*
 * Wraps a listening descriptor in an Asio acceptor bound to the loop current in adopt, and hands
 * out accepted connections as bare descriptors.
 */
#include "zorvik/net/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zorvik/loop/asio.h"

namespace zorvik::net {

using tcp = boost::asio::ip::tcp;

struct Listener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { close(); }

std::unique_ptr<Listener> Listener::adopt(int fd, bool v6) {
  tcp::acceptor acceptor(loop::executor(*loop::Loop::current()), v6 ? tcp::v6() : tcp::v4(), fd);
  return std::unique_ptr<Listener>(new Listener(std::make_unique<Impl>(std::move(acceptor))));
}

loop::Task<int> Listener::accept() {
  auto [ec, socket] = co_await impl_->acceptor.async_accept(boost::asio::as_tuple(loop::use_task));
  if (ec) co_return -1;
  // Releasing detaches the descriptor from the Asio socket, whose destructor would otherwise close
  // it before the caller could use it.
  co_return socket.release();
}

void Listener::close() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace zorvik::net
