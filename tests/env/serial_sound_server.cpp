// Linked into the sound and display tests' executables (cmake/zorvik.cmake).
// Those tests run one at a time, beside the plain ones, on a sound server of
// their own that scripts/test-env.sh starts and that no plain test reaches:
// they change its default devices, record its shared sinks and judge what it
// plays, so no other test's streams, cables or defaults may be there. The
// server's address is taken over before main, so the test and every child it
// starts (the program under test, pactl, pacat) reach that server.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool serial_sound_server_taken = [] {
  const char* server = std::getenv("ZORVIK_TEST_SERIAL_PULSE");
  if (server != nullptr && *server != '\0') ::setenv("PULSE_SERVER", server, 1);
  return true;
}();

}  // namespace
