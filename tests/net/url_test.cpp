// How an address appears on the wire. Reading addresses and the rule of
// what a client may open are the text module's (tests/text/url_test.cpp).
#include "zorvik/net/url.h"

#include <gtest/gtest.h>

namespace zorvik::net {
namespace {

TEST(HostAndPort, LeaveOutTheSchemesOwnPort) {
  EXPECT_EQ(host_and_port(parse_url("https://h:443/")), "h");
  EXPECT_EQ(host_and_port(parse_url("http://h:443/")), "h:443");
  EXPECT_EQ(host_and_port(parse_url("http://[::1]:80/")), "[::1]");
  EXPECT_EQ(origin(parse_url("https://[::1]:8443/x")), "https://[::1]:8443");
}

}  // namespace
}  // namespace zorvik::net
