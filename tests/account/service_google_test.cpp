// The account service's Google sign-in against the fake Google and the fake
// account service: a headless browser (the injected opener) follows the
// authorization page's redirect to the loopback listener. A second flow
// closes the first one's listener; consent refused and page errors end as
// their codes; the page language is read when the flow starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "account/log_capture.h"
#include "account/service_rig.h"
#include "zorvik/loop/peer.h"

namespace zorvik::account {
namespace {

using testing::Peer;
using testing::Rig;

// The free functions make blocking HTTP requests on the loopback address and cut ports and
// parameters out of URLs. ConsentBrowser uses them to play the user, and factory_for hands it to
// each GoogleLoopback as its opener. A sign-in thus runs from the service through the factory to
// the opened page, then back over the listener that the redirect names. The tests run the Rig's
// loop until the flow ends and check the account state and what the fake received.
struct Address {
  int port = 0;
  std::string target;
};

Address parse_url(const std::string& url) {
  Address u;
  const auto host = url.find("127.0.0.1:");
  if (host == std::string::npos) return u;
  const auto colon = host + 10;
  const auto slash = url.find('/', colon);
  // Without a slash the count wraps to a huge number, which substr clips to the end of the string.
  u.port = std::stoi(url.substr(colon, slash - colon));
  u.target = slash == std::string::npos ? "/" : url.substr(slash);
  return u;
}

// A blocking GET on 127.0.0.1; the whole answer, or "" when it failed.
std::string http_get(const Address& u) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(u.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The receive loop ends when the peer closes, so the request asks for that.
    const std::string req = "GET " + u.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(u.port) +
                            "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that has already gone into a failed send; a SIGPIPE would end the
    // whole test program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Connects and hangs up without sending a byte. The kernel completes the connection for a
// listening socket, so the loop need not be running.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Returns the value still percent-encoded, or "" when the key is absent.
std::string param_of(const std::string& url, const std::string& key) {
  const auto at = url.find(key + "=");
  if (at == std::string::npos) return {};
  const auto end = url.find('&', at);
  // For "k=ab&z" and key "k", at is 0 and end is 4: the value starts at 2 and has 4 - 0 - 1 - 1 =
  // 2 characters.
  return url.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// "%3A" becomes ":"; a "%" with fewer than two characters after it is copied as it stands, and so
// is "+".
std::string unpercent(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The browser: records every page it is sent to; follows the sign-in to its
// end only from the call numbers listed in `complete`.
struct ConsentBrowser {
  std::mutex m;
  std::vector<std::string> urls;
  std::vector<std::string> langs;
  // Counted from 1: {2} leaves the first page unanswered and follows the second. It is read
  // without the lock, so set it before a flow starts.
  std::set<std::size_t> complete;

  std::size_t opened() {
    std::lock_guard l(m);
    return urls.size();
  }
  std::string url(std::size_t i) {
    std::lock_guard l(m);
    return urls.at(i);
  }
  void open(const std::string& url) {
    std::size_t n;
    {
      std::lock_guard l(m);
      urls.push_back(url);
      n = urls.size();
    }
    // Following blocks on the network, so the lock is released first; a test can go on polling
    // opened() meanwhile.
    if (complete.count(n)) follow(url);
  }
  // The authorization page's redirect, followed to the loopback listener.
  static void follow(const std::string& url) {
    const std::string page = http_get(parse_url(url));
    const auto loc = page.find("Location: ");
    if (loc == std::string::npos) return;
    const std::string target = page.substr(loc + 10, page.find("\r\n", loc) - loc - 10);
    // The request itself carries the result to the listener, so the answer is dropped.
    http_get(parse_url(target));
  }
};

// The factory and the opener hold references to both arguments, which must outlive their last use.
GoogleFactory factory_for(Rig& r, ConsentBrowser& b) {
  return [&r, &b](const std::string& id, const std::string& secret, const std::string& lang) {
    {
      std::lock_guard l(b.m);
      b.langs.push_back(lang);
    }
    GoogleOptions o;
    o.lang = lang;
    o.open_browser = [&b](const std::string& url) { b.open(url); };
    o.auth_url = r.fake.google_auth_url();
    o.token_url = r.fake.google_token_url();
    return std::make_unique<GoogleLoopback>(id, secret, std::move(o));
  };
}

TEST(AccountGoogle, ASecondFlowClosesTheFirstListenerAndDecides) {
  Rig r;
  ConsentBrowser browser;
  browser.complete = {2};
  // The Rig's own service has no Google factory, so it is replaced before the start; the empty
  // address leaves out the developer sign-in.
  r.service = r.make_service("", factory_for(r, browser), std::string("client-1"));
  r.start();
  EXPECT_TRUE(r.state().google);
  loop::AnyTask first = r.svc().sign_in_google();
  ASSERT_TRUE(r.until([&] { return browser.opened() == 1; }));
  // parse_url needs the colon in plain form, hence the decoding first.
  const int first_port = parse_url(unpercent(param_of(browser.url(0), "redirect_uri"))).port;
  ASSERT_GT(first_port, 0);
  // Proves the port was open, so that the refusal further down means closed and not never opened.
  EXPECT_TRUE(accepts(first_port));
  loop::AnyTask second = r.svc().sign_in_google();
  EXPECT_EQ(r.state().status, "signing_in");
  // Rig::wait swallows the cancellation, which leaves it to be checked on the task itself.
  r.run(Rig::wait(first));
  EXPECT_TRUE(first.cancelled());
  EXPECT_FALSE(accepts(first_port)) << "the first flow's listener is closed";
  r.run(Rig::wait(second));
  EXPECT_EQ(r.state().status, "signed_in");
  EXPECT_EQ(r.state().email, "google.user@example.com");
  EXPECT_EQ(r.state().error, "");
  // Only the second flow got as far as the account service.
  EXPECT_EQ(r.fake.requests_to("/v1/auth/google").size(), 1u);
}

TEST(AccountGoogle, PageOutcomes) {
  // `error` is what the redirect carries, `code` what the state shows afterwards; a refusal by the
  // user shows no error.
  struct Case {
    const char* name;
    std::string error;
    std::string code;
  };
  const Case cases[] = {
      {"consent refused", "access_denied", ""},
      {"page error", "server_error", "google_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Rig r;
    ConsentBrowser browser;
    browser.complete = {1};
    r.service = r.make_service("", factory_for(r, browser), std::string("client-1"));
    r.start();
    fake_account::GoogleRedirect redirect;
    redirect.error = c.error;
    // Queued before the sign-in, because the browser follows the page as soon as it is opened.
    r.fake.push_google_redirect(redirect);
    r.run(Rig::wait(r.svc().sign_in_google()));
    EXPECT_EQ(r.state().status, "signed_out");
    EXPECT_EQ(r.state().error, c.code);
    EXPECT_EQ(logs.all().find("sign-in failed"), std::string::npos) << "account errors are not logged as faults";
  }
}

TEST(AccountGoogle, ThePageLanguageIsReadWhenTheFlowStarts) {
  Rig r;
  ConsentBrowser browser;
  std::string language = "tr";
  // Filled in by hand because make_service takes no language; this service therefore counts no
  // announcements and does not move the Rig's clock mirror.
  ServiceOptions o;
  o.google_client_id = "client-1";
  o.google_factory = factory_for(r, browser);
  o.api = std::make_shared<AccountApi>(r.fake.base_url());
  o.store = r.store;
  o.language = [&language] { return language; };
  r.service = std::make_unique<AccountService>(r.fake.base_url(), std::move(o));
  r.start();
  loop::AnyTask flow = r.svc().sign_in_google();
  ASSERT_TRUE(r.until([&] { return browser.opened() == 1; }));
  // The callback sees this change, so a read after the page opened would give "en".
  language = "en";
  // The user is at work from before the thread starts until the page has
  // come back: the flow's time-out waits for it.
  std::thread user([&, busy = loop::PeerBusy("the user's browser")]() mutable {
    // `complete` is empty here, so the page waits until this thread follows it while the main
    // thread runs the loop.
    ConsentBrowser::follow(browser.url(0));
    busy.release();
  });
  r.run(Rig::wait(flow));
  // Joined before the locals it refers to go away; destroying a joinable std::thread would
  // terminate the program.
  user.join();
  ASSERT_EQ(browser.langs.size(), 1u);
  EXPECT_EQ(browser.langs[0], "tr");
  EXPECT_EQ(r.state().status, "signed_in");
}

}  // namespace
}  // namespace zorvik::account
