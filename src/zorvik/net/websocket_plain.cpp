// WebSocket connections over plain TCP.
#include "zorvik/net/websocket_stream_of.h"

namespace zorvik::net {

namespace {
using PlainWs = boost::beast::websocket::stream<stream_detail::Gate<boost::beast::tcp_stream>>;
using PlainStream = stream_detail::StreamOf<PlainWs>;
}  // namespace

std::unique_ptr<WebSocket::Impl> plain_stream(Socket socket) {
  return std::make_unique<PlainStream>(nullptr, std::move(socket));
}

}  // namespace zorvik::net
