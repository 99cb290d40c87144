#pragma once
// Web addresses as the program's clients open them. Reading an address and
// the rule of what a client may open are text rules (zorvik/text/url.h),
// shared with the settings that hold addresses; the clients name them here.
// What is net's own is how an address appears on the wire.
#include <string>

#include "zorvik/text/url.h"

namespace zorvik::net {

using text::check_url_allowed;
using text::default_port;
using text::is_loopback_host;
using text::is_loopback_name;
using text::LOOPBACK_NAMES;
using text::parse_url;
using text::Url;

// The host and port as a Host field and a message name them: an IPv6
// address in brackets, the port left out when it is the scheme's own.
std::string host_and_port(const Url& url);
// "scheme://host[:port]".
std::string origin(const Url& url);

}  // namespace zorvik::net
