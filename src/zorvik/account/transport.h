#pragma once
// The HTTP seam of the account client: the account API and the Google
// token exchange send through net's client, and tests put a scripted
// transport in its place.
#include "zorvik/net/http_client.h"

namespace zorvik::account {

using Headers = net::HttpFields;
using net::failure_name;
using net::HttpRequest;
using net::HttpResponse;
using net::HttpTransport;
using net::make_network_transport;
using net::NetworkTransportOptions;
using net::never_sent;
using net::TransportError;
using net::TransportFailure;

}  // namespace zorvik::account
