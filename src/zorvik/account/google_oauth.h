#pragma once
// Google sign-in through the system browser and a loopback redirect: the
// OAuth 2.0 authorization-code flow for installed applications, with PKCE
// (S256) and a random state. A listener on 127.0.0.1 (port chosen by the
// system) receives the browser's redirect and shows a small result page;
// the code is then exchanged for Google's ID token, which `sign_in` returns.
// Nothing is stored. Loop thread only (the opener runs on a worker thread).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/account/errors.h"
#include "zorvik/account/transport.h"
#include "zorvik/loop/loop.h"

namespace zorvik::account {

inline const std::string AUTH_URL = "https://accounts.google.com/o/oauth2/v2/auth";
inline const std::string TOKEN_URL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view SCOPE = "openid email profile";
inline constexpr double TIMEOUT_S = 300.0;
// Each line of a redirect request must arrive within this time.
inline constexpr double LINE_TIMEOUT_S = 10.0;
inline constexpr double TOKEN_TIMEOUT_S = 20.0;
// Bounds on one redirect request; a longer one is dropped like a broken one.
inline constexpr std::size_t MAX_HEADER_LINES = 100;
// A browser sends the cookies it holds for this computer's other servers
// with the redirect: a long Cookie line is normal.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// Opens a URL in a browser; runs on a worker thread; its errors end the
// sign-in.
using BrowserOpener = std::function<void(const std::string& url)>;

// Runs `xdg-open URL` (no shell: the URL is one argument) and returns once
// it has started; the child is reaped by a thread of its own.
void open_in_browser(const std::string& url);

struct GoogleOptions {
  std::string lang = "en";
  BrowserOpener open_browser;  // empty: open_in_browser
  std::shared_ptr<HttpTransport> transport;
  std::optional<std::filesystem::path> ca_file;  // for the network transport
  double timeout_s = TIMEOUT_S;
  std::string auth_url = AUTH_URL;
  std::string token_url = TOKEN_URL;
};

using CallbackQuery = std::map<std::string, std::string>;

class GoogleLoopback {
 public:
  // AccountError "google_unavailable" for an empty client id.
  GoogleLoopback(std::string client_id, std::string client_secret, GoogleOptions options = {});

  loop::Task<std::string> sign_in();

  // (verifier, challenge): 43 characters each.
  static std::pair<std::string, std::string> pkce_pair();
  // The result page, UTF-8.
  static std::string page(bool ok, std::string_view lang);

 private:
  friend class GoogleLoopbackPeer;
  loop::Task<std::string> exchange(std::string code, std::string verifier, std::string redirect_uri);

  std::string client_id_;
  std::string secret_;
  std::string lang_;
  BrowserOpener open_;
  std::shared_ptr<HttpTransport> transport_;
  double timeout_;
  std::string auth_url_;
  std::string token_url_;
};

// Form encoding: space as "+", all but ASCII letters, digits and "_.-~" as
// %XX; pairs joined by "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Form fields of a query: the first value per key, empty values dropped,
// invalid UTF-8 replaced.
CallbackQuery parse_query(std::string_view query);

}  // namespace zorvik::account
