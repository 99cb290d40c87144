#pragma once
// The certificate the test peers serve TLS with.
#include <string>
#include <utility>

namespace zorvik::test_tls {

// A fresh self-signed P-256 certificate for 127.0.0.1 and localhost with
// `common_name` as its subject: {certificate PEM, private key PEM}.
std::pair<std::string, std::string> make_certificate(const std::string& common_name);

}  // namespace zorvik::test_tls
