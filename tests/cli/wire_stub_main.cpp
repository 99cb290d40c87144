// A stand-in for the wire test's worker processes, started in place of the
// program itself. It appends its arguments and the device hand-over to the
// file ZT_STUB_LOG and then behaves as its environment says, per role:
//   ZT_<ROLE>_ERR   text for standard error
//   ZT_<ROLE>_TONE  seconds of the test tone at 48 kHz for standard output
//   ZT_<ROLE>_SILENCE seconds of silence at 48 kHz for standard output
//   ZT_<ROLE>_BYTES extra bytes after the tone (a partial sample)
//   ZT_<ROLE>_HANG  "1": never end (after writing)
//   ZT_<ROLE>_EXIT  exit code
// ROLE is RECORD or SEND.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zorvik/audio/wiretest.h"

namespace {
std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}
}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  const std::string log = env("ZT_STUB_LOG");
  if (!log.empty()) {
    std::ofstream(log, std::ios::app) << line << "|" << env("ZORVIK_WIRE_DEVICES") << "\n";
  }
  const std::string role = argc > 2 && std::string(argv[2]) == "record" ? "RECORD" : "SEND";
  const std::string err = env("ZT_" + role + "_ERR");
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  if (const std::string tone = env("ZT_" + role + "_TONE"); !tone.empty()) {
    std::vector<float> x(static_cast<std::size_t>(std::stod(tone) * 48000));
    zorvik::audio::make_tone(x, 0, 48000);
    std::fwrite(x.data(), sizeof(float), x.size(), stdout);
  }
  if (const std::string quiet = env("ZT_" + role + "_SILENCE"); !quiet.empty()) {
    const std::vector<float> x(static_cast<std::size_t>(std::stod(quiet) * 48000), 0.0f);
    std::fwrite(x.data(), sizeof(float), x.size(), stdout);
  }
  const std::string extra = env("ZT_" + role + "_BYTES");
  std::fwrite(extra.data(), 1, extra.size(), stdout);
  std::fflush(stdout);
  if (env("ZT_" + role + "_HANG") == "1") {
    for (;;) ::pause();
  }
  const std::string code = env("ZT_" + role + "_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
