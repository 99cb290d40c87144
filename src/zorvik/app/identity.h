#pragma once
// The product's identity: its name, slug, links and version. Every text,
// folder name, kernel-object name and link that names the product takes the
// name from here, so the name, the slug and the web domain are written once.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::app {

// The program version: three decimal numbers separated by dots.
inline constexpr std::string_view VERSION = "1.0.0";

inline constexpr std::string_view NAME = "Murvane";
inline constexpr std::string_view SLUG = "murvane";
inline constexpr std::string_view TAGLINE = "Real-time voice translator for VR & games";

// Derived values are built from the ones above when the program loads.
// (Inline variables of one header are initialised in declaration order.)
inline const std::string REFRESH_SIG_CONTEXT = std::string(SLUG) + "-rfsh-v1";
inline const std::string SCHEME = std::string(SLUG);
inline const std::string PAIR_URL = SCHEME + "://pair?code={code}";
inline const std::string PLAY_APP_ID = "app." + std::string(SLUG) + ".companion";
inline const std::string PLAY_URL =
    "https://play.google.com/store/apps/details?id=" + PLAY_APP_ID;
inline const std::string WEBSITE_URL = "https://" + std::string(SLUG) + ".app";
inline const std::string TERMS_URL = WEBSITE_URL + "/terms";
inline const std::string PRIVACY_URL = WEBSITE_URL + "/privacy";
inline const std::string SUPPORT_EMAIL =
    "support@" + WEBSITE_URL.substr(WEBSITE_URL.find("://") + 3);

// Fills the "{code}" placeholder of PAIR_URL with `code`, unchanged.
std::string pair_url(std::string_view code);

// The identity record the panel page receives: nine text entries in a fixed
// order (name, slug, tagline, scheme, playUrl, websiteUrl, termsUrl,
// privacyUrl, supportEmail). A fresh list on every call.
std::vector<std::pair<std::string, std::string>> info();

}  // namespace zorvik::app
