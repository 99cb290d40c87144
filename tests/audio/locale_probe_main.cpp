// A process that takes its locale from the environment, as a user's session
// gives it, and reports how it names and identifies the test server's cable.
// The locale test runs it under Turkish.
#include <clocale>
#include <cstdio>
#include <string>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "zorvik/audio/devices.h"
#include "zorvik/platform/audio_host.h"

int main() {
  const char* c_locale = std::setlocale(LC_ALL, "");
  std::string icu_lower;
  icu::UnicodeString(u"I").toLower().toUTF8String(icu_lower);
  std::printf("locale %s\n", c_locale ? c_locale : "(none)");
  std::printf("icu %s\n", icu::Locale::getDefault().getName());
  // What a lower case that follows the default locale would make of "I".
  std::printf("icu-default-lower %s\n", icu_lower.c_str());
  using zorvik::audio::DeviceSpec;
  std::printf("cable %s\n", zorvik::audio::cable_id(DeviceSpec("CABLE Input")).value_or("none").c_str());
  std::printf("same %d\n", zorvik::audio::same_cable(DeviceSpec("CABLE INPUT"), DeviceSpec("cable output")) ? 1 : 0);
  try {
    // Each side by a name in another case than the device's own.
    for (const auto& [kind, name] : {std::pair{"output", "cable input"}, std::pair{"input", "CABLE OUTPUT"}}) {
      const auto index = zorvik::audio::resolve(DeviceSpec(name), kind);
      const auto info = index ? zorvik::platform::audio_host()->device(*index) : std::nullopt;
      std::printf("%s %s\n", kind, info ? info->name.c_str() : "none");
    }
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
  }
  return 0;
}
