// The fake account service as a program, for trying the client by hand:
// prints its base URL and serves until its standard input closes.
#include <iostream>
#include <string>

#include "fake_account/fake_account_server.h"

int main(int argc, char** argv) {
  zorvik::fake_account::FakeAccountServer::Options options;
  options.tls = argc > 1 && std::string(argv[1]) == "--tls";
  zorvik::fake_account::FakeAccountServer server(options);
  std::cout << server.base_url() << std::endl;
  if (options.tls) std::cout << "certificate: " << server.cert_file() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
