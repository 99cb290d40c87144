#pragma once
// The certificate the test peers serve TLS with.
#include <string>
#include <utility>

namespace zorvik::test_tls {

// A fresh self-signed P-256 certificate for `names` (subject alternative
// names) with `common_name` as its subject: {certificate PEM, private key
// PEM}.
std::pair<std::string, std::string> make_certificate(const std::string& common_name,
                                                     const std::string& names = "IP:127.0.0.1,DNS:localhost");

}  // namespace zorvik::test_tls
