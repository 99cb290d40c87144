// fake_live [--tls]: runs the fake live server until stdin closes, printing
// its base URL (and certificate file with --tls). Every connection gets
// setupComplete and then a short translated turn.
#include <iostream>
#include <string>

#include "fake_live/fake_live_server.h"

int main(int argc, char** argv) {
  using namespace zorvik::fake_live;
  bool tls = argc > 1 && std::string(argv[1]) == "--tls";
  FakeLiveServer server({.tls = tls});
  Script script;
  script.steps = {
      {Step::AwaitAudio, "", 0, "", 0.0, 1},
      {Step::Send, FakeLiveServer::input_transcription("merhaba"), 0, "", 0.0, 0},
      {Step::Send, FakeLiveServer::output_transcription("hello"), 0, "", 0.0, 0},
      {Step::Send, FakeLiveServer::audio(std::string(4800, '\x10')), 0, "", 0.0, 0},
      {Step::Send, FakeLiveServer::turn_complete(), 0, "", 0.0, 0},
  };
  server.set_default_script(script);
  std::cout << server.base_url() << std::endl;
  if (tls) std::cout << server.cert_file().string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
