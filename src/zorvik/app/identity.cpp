/*
 * Builds the pairing link and the identity list from the constants in the header.
 */
#include "zorvik/app/identity.h"

namespace zorvik::app {

std::string pair_url(std::string_view code) {
  std::string url = PAIR_URL;
  static constexpr std::string_view kPlaceholder = "{code}";
  auto at = url.find(kPlaceholder);
  if (at != std::string::npos) url.replace(at, kPlaceholder.size(), code);
  return url;
}

std::vector<std::pair<std::string, std::string>> info() {
  return {
      {"name", std::string(NAME)},
      {"slug", std::string(SLUG)},
      {"tagline", std::string(TAGLINE)},
      {"scheme", SCHEME},
      {"playUrl", PLAY_URL},
      {"websiteUrl", WEBSITE_URL},
      {"termsUrl", TERMS_URL},
      {"privacyUrl", PRIVACY_URL},
      {"supportEmail", SUPPORT_EMAIL},
  };
}

}  // namespace zorvik::app
