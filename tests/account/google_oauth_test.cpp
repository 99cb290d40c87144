// Google loopback sign-in over real sockets: an injected opener plays a
// headless browser against the fake Google (authorization URL, the 302, the
// redirect to our listener, the page), and the token exchange reaches the
// fake's token endpoint.
#include "zorvik/account/google_oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "account/log_capture.h"
#include "account/scripted_transport.h"
#include "fake_account/fake_account_server.h"
#include "support/deep_json.h"
#include "support/temp_dir.h"
#include "zorvik/account/identity.h"
#include "zorvik/loop/peer.h"
#include "zorvik/text/text.h"

namespace zorvik::account {
namespace {

using fake_account::FakeAccountServer;
using fake_account::GoogleRedirect;
using fake_account::TokenAnswer;

// --- a tiny blocking HTTP client for the headless browser ---

int connect_to(int port) {
  // Returns a connected descriptor that the caller must close, or -1 when nothing accepts on the
  // port. The tests use that -1 as proof that a listener is gone.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or an error occurs, and treats both alike. It blocks for as long as
// the other side keeps the connection open, which is why get() asks for "Connection: close".
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// "refused" means nobody was listening, while an empty string means the connection was accepted
// and closed without an answer; the tests rely on the difference. MSG_NOSIGNAL stops a send to a
// closed peer from ending the test process with SIGPIPE.
std::string raw_exchange(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "refused";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

struct Url {
  int port;
  std::string target;
};
Url split(const std::string& url) {
  auto host = url.find("127.0.0.1:");
  auto slash = url.find('/', host);
  return {std::stoi(url.substr(host + 10, slash - host - 10)), url.substr(slash)};
}

struct Page {
  int status = 0;
  std::string head;
  std::string body;
  // The name must match in case, and a missing header gives an empty string. The 4 covers the
  // leading CRLF and the ": " after the name. The last header has no CRLF after it in head; find
  // then returns npos and substr runs to the end.
  std::string header(const std::string& name) const {
    auto p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return {};
    auto start = p + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

Page get(const std::string& url, const std::string& cookie = {}) {
  Url u = split(url);
  const std::string cookie_line = cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n";
  std::string raw = raw_exchange(
      u.port, "GET " + u.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_line + "Connection: close\r\n\r\n");
  Page p;
  auto end = raw.find("\r\n\r\n");
  // Twelve characters are just enough for "HTTP/1.1 200", whose status starts at index 9. A
  // shorter answer, or one without the blank line, leaves the status at 0.
  if (raw.size() < 12 || end == std::string::npos) return p;
  p.status = std::stoi(raw.substr(9, 3));
  p.head = raw.substr(0, end);
  p.body = raw.substr(end + 4);
  return p;
}

// Returns the decoded value. parse_query drops empty values, so an empty parameter and an absent
// one both come back as "".
std::string query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  CallbackQuery m = parse_query(url.substr(q + 1));
  return m.count(key) ? m[key] : "";
}

// The listener's port is known to the tests only through the redirect_uri inside the authorization
// URL, so that value is decoded and split as a URL of its own.
int redirect_port(const std::string& auth_url) { return split(query_value(auth_url, "redirect_uri")).port; }

// What the browser saw, filled on the opener's thread, read after sign_in.
struct Browser {
  std::mutex mu;
  std::vector<Page> pages;
  std::string auth_url;
  int port = 0;
  std::string cookie;  // sent with the redirect to this computer
  // Plays one whole browser visit: asks the fake for the authorization URL, follows its 302 to the
  // listener and keeps the page it got. Any status but 302 records no page.
  void visit(const std::string& auth_url_) {
    Page redirect = get(auth_url_);
    std::lock_guard lock(mu);
    auth_url = auth_url_;
    port = redirect_port(auth_url_);
    if (redirect.status == 302) {
      std::string location = redirect.header("Location");
      // The mutex is released while the listener is being asked, so no network wait happens under
      // it. It must be locked again before the scope ends, because the guard unlocks it there.
      mu.unlock();
      Page page = get(location, cookie);
      mu.lock();
      pages.push_back(page);
    }
  }
};

struct GoogleRig {
  FakeAccountServer fake;
  Browser browser;
  // Sends both the browser and the token exchange to the fake server; options not set here keep
  // their defaults.
  GoogleOptions options(BrowserOpener opener, std::string lang = "en") {
    GoogleOptions o;
    o.lang = std::move(lang);
    o.open_browser = std::move(opener);
    o.auth_url = fake.google_auth_url();
    o.token_url = fake.google_token_url();
    return o;
  }
  // The opener holds a pointer to this rig, so the rig has to outlive the GoogleLoopback using it.
  // With times above 1 the same authorization URL is visited again, one visit after the other.
  BrowserOpener visits(int times = 1) {
    return [this, times](const std::string& url) {
      for (int i = 0; i < times; ++i) browser.visit(url);
    };
  }
  // The sign-in's outcome: the token, or "<code>|<text>".
  std::string sign_in(loop::Loop& lp, GoogleLoopback& g) {
    // The lambda captures nothing and takes g as a parameter: the coroutine frame keeps its
    // parameters, whereas captures would live in the lambda object. Only AccountError becomes
    // text; other exceptions leave run() and fail the test.
    return lp.run([](GoogleLoopback& g) -> loop::Task<std::string> {
      try {
        loop::Task<std::string> flow = g.sign_in();
        co_return co_await std::move(flow);
      } catch (const AccountError& e) {
        co_return e.code() + "|" + e.what();
      }
    }(g));
  }
};

// A connection that does succeed is closed at once, so the check leaves no descriptor open.
bool refuses(int port) {
  int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

TEST(GoogleLoopback, SignsInThroughTheBrowser) {
  GoogleRig f;
  loop::Loop lp;
  GoogleLoopback g("client-1", "", f.options(f.visits()));
  const std::string token = f.sign_in(lp, g);
  // rfind with position 0 tests for a prefix only, here and in the checks below; it does not
  // search the rest of the string.
  EXPECT_EQ(token.rfind("gid-", 0), 0u) << token;
  EXPECT_EQ(f.fake.good_token_requests(), 1);
  ASSERT_EQ(f.browser.pages.size(), 1u);
  EXPECT_EQ(f.browser.pages[0].status, 200);
  // The apostrophe is expected in its escaped form, since the page text is HTML-escaped.
  EXPECT_NE(f.browser.pages[0].body.find("You&#x27;re signed in"), std::string::npos);
  EXPECT_EQ(f.browser.pages[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(f.browser.pages[0].header("Content-Type"), "text/html; charset=utf-8");
  // The authorization URL: parameters in order, S256, our redirect.
  const std::string& url = f.browser.auth_url;
  EXPECT_EQ(url.rfind(f.fake.google_auth_url() + "?client_id=client-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0), 0u)
      << url;
  EXPECT_NE(url.find("%2Fcallback&response_type=code&scope=openid+email+profile&code_challenge="), std::string::npos);
  EXPECT_NE(url.find("&code_challenge_method=S256&state="), std::string::npos);
  EXPECT_NE(url.find("&prompt=select_account"), std::string::npos);
  // Unpadded base64url takes 22 characters for 16 bytes and 43 for 32 bytes, the length of a
  // SHA-256 digest.
  EXPECT_EQ(query_value(url, "state").size(), 22u);
  EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);
  // Five form fields in order, no client_secret.
  auto token_reqs = f.fake.requests_to("/token");
  ASSERT_EQ(token_reqs.size(), 1u);
  EXPECT_EQ(token_reqs[0].body.find("client_secret"), std::string::npos);
  EXPECT_EQ(token_reqs[0].body.rfind("code=", 0), 0u);
  EXPECT_EQ(token_reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The listener must be gone once sign_in has returned, on success as well as on failure.
  EXPECT_TRUE(refuses(f.browser.port));
}

TEST(GoogleLoopback, SecretMakesSixFields) {
  GoogleRig f;
  loop::Loop lp;
  GoogleLoopback g("client-1", "s3cr3t", f.options(f.visits()));
  EXPECT_EQ(f.sign_in(lp, g).rfind("gid-", 0), 0u);
  auto body = f.fake.requests_to("/token").at(0).body;
  EXPECT_NE(body.find("&code_verifier="), std::string::npos);
  // The expected ending is exactly 21 characters long, so this also shows that the secret is the
  // last field of the form.
  EXPECT_EQ(body.substr(body.size() - 21), "&client_secret=s3cr3t");
  EXPECT_EQ(f.fake.good_token_requests(), 1);
}

// A redirect with a foreign state must not end the sign-in, or any local page could break it. The
// scripted redirect spoils the first visit only; the second visit carries the right state and
// finishes the same sign_in call.
TEST(GoogleLoopback, WrongStateShowsTheErrorPageAndKeepsWaiting) {
  GoogleRig f;
  GoogleRedirect wrong;
  wrong.state = "not-the-state";
  f.fake.push_google_redirect(wrong);
  loop::Loop lp;
  GoogleLoopback g("client-1", "", f.options(f.visits(2)));
  EXPECT_EQ(f.sign_in(lp, g).rfind("gid-", 0), 0u);
  ASSERT_EQ(f.browser.pages.size(), 2u);
  // The error page is served with status 200 too, so only its text tells the two pages apart.
  EXPECT_EQ(f.browser.pages[0].status, 200);
  EXPECT_NE(f.browser.pages[0].body.find("Sign-in didn&#x27;t finish"), std::string::npos);
  EXPECT_NE(f.browser.pages[1].body.find("You&#x27;re signed in"), std::string::npos);
}

TEST(GoogleLoopback, RedirectErrorsTable) {
  struct Row {
    GoogleRedirect redirect;
    std::string outcome;
    bool ok_page;
  };
  GoogleRedirect denied, server_error, empty_code;
  denied.error = "access_denied";
  server_error.error = "server_error";
  empty_code.code = "";
  std::vector<Row> rows{{denied, "cancelled|Google sign-in was cancelled", false},
                        {server_error, "google_failed|Google: server_error", false},
                        {empty_code, "google_failed|no authorization code", false}};
  // Each row gets its own rig, so the counts of pages and token requests start from zero.
  for (const auto& row : rows) {
    GoogleRig f;
    f.fake.push_google_redirect(row.redirect);
    loop::Loop lp;
    GoogleLoopback g("client-1", "", f.options(f.visits()));
    EXPECT_EQ(f.sign_in(lp, g), row.outcome);
    ASSERT_EQ(f.browser.pages.size(), 1u);
    EXPECT_NE(f.browser.pages[0].body.find("Sign-in didn"), std::string::npos);
    // With no usable code there is nothing to exchange, so the token endpoint must not be
    // contacted at all.
    EXPECT_EQ(f.fake.requests_to("/token").size(), 0u);
  }
}

TEST(GoogleLoopback, TokenAnswersTable) {
  struct Row {
    TokenAnswer answer;
    std::string outcome;
  };
  // The text ends with the error named in the answer if there is one, and otherwise with the HTTP
  // status. A 200 without an id_token therefore fails with "200". No answer at all has the code
  // "network" and not "google_failed", so a caller can tell a lost connection from a refusal.
  std::vector<Row> rows{{TokenAnswer::InvalidGrant, "google_failed|Google token exchange failed: invalid_grant"},
                        {TokenAnswer::BadGatewayHtml, "google_failed|Google token exchange failed: 502"},
                        {TokenAnswer::NoIdToken, "google_failed|Google token exchange failed: 200"},
                        {TokenAnswer::Nothing,
                         "network|Google token endpoint unreachable: RemoteProtocolError: server closed the "
                         "connection without an answer"}};
  for (const auto& row : rows) {
    GoogleRig f;
    f.fake.set_token_answer(row.answer);
    loop::Loop lp;
    GoogleLoopback g("client-1", "", f.options(f.visits()));
    EXPECT_EQ(f.sign_in(lp, g), row.outcome);
    EXPECT_EQ(f.fake.requests_to("/token").size(), 1u);  // never retried
  }
}

TEST(GoogleLoopback, TokenAnswersNestedWithoutBoundFailTheExchange) {
  struct Row {
    int status;
    std::string body;
    std::string outcome;
  };
  // The deep nesting sits in the very field the exchange would read: "error" for a failed answer,
  // "id_token" for a good one. Both must end as an ordinary failure naming the status.
  const std::vector<Row> rows{
      {400, R"({"error": )" + zorvik::testing::nested_arrays() + "}",
       "google_failed|Google token exchange failed: 400"},
      {200, R"({"id_token": )" + zorvik::testing::nested_objects() + "}",
       "google_failed|Google token exchange failed: 200"},
  };
  for (const auto& row : rows) {
    GoogleRig f;
    auto token = std::make_shared<testing::ScriptedTransport>();
    token->answer(row.status, row.body);
    GoogleOptions o = f.options(f.visits());
    // Only the token request goes through the scripted transport; the browser's part still uses
    // real sockets and the fake.
    o.transport = token;
    loop::Loop lp;
    GoogleLoopback g("client-1", "", o);
    EXPECT_EQ(f.sign_in(lp, g), row.outcome);
    ASSERT_EQ(token->sent().size(), 1u);
    EXPECT_EQ(token->sent()[0].request.url, f.fake.google_token_url());
  }
}

TEST(GoogleLoopback, NotFoundAnswersAndBoundedRequests) {
  GoogleRig f;
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::vector<std::string> answers;
  // This request has 101 header lines, each of them short, so it is their number and not their
  // length that gets it dropped.
  std::string too_many = "GET /callback?state=x HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) too_many += "X-Trickle: " + std::to_string(i) + "\r\n";
  too_many += "\r\n";
  // Here a single request line goes past MAX_LINE_BYTES, so the limit on one line is tested apart
  // from the limit on the number of lines.
  const std::string too_long = "GET /callback?" + std::string(MAX_LINE_BYTES + 1000, 'a') + " HTTP/1.1\r\n\r\n";
  BrowserOpener opener = [&](const std::string& url) {
    const int port = redirect_port(url);
    // The odd requests run one after another before the real visit. That the sign-in still
    // succeeds shows that none of them ended the wait or blocked the listener.
    for (std::string req : {std::string("GET /favicon.ico HTTP/1.1\r\n\r\n"), std::string("GET / HTTP/1.1\r\n\r\n"),
                            std::string("GET\r\n\r\n"), std::string("GET http://127.0.0.1/other?x=1 HTTP/1.1\r\n\r\n"),
                            too_many, too_long})
      answers.push_back(raw_exchange(port, req));
    f.browser.visit(url);
  };
  loop::Loop lp;
  GoogleLoopback g("client-1", "", f.options(opener));
  EXPECT_EQ(f.sign_in(lp, g).rfind("gid-", 0), 0u);
  ASSERT_EQ(answers.size(), 6u);
  // The first four are answered with 404: two other paths, a request line without a target, and a
  // full URL whose path is not the callback.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i], not_found) << i;
  EXPECT_EQ(answers[4], "");  // dropped without an answer
  EXPECT_EQ(answers[5], "");
}

// A browser sends the cookies of this computer's other servers along: a
// long Cookie line is read like any other.
TEST(GoogleLoopback, ARedirectWithALongCookieLineSignsIn) {
  GoogleRig f;
  // Each turn adds 84 bytes plus the digits of i. Over 600 turns that is 50400 + 1690 = 52090
  // bytes, above the 49152 asserted below.
  for (int i = 0; i < 600; ++i) {
    f.browser.cookie += 'c';
    f.browser.cookie += std::to_string(i);
    f.browser.cookie += '=';
    f.browser.cookie.append(80, 'v');
    f.browser.cookie += "; ";
  }
  ASSERT_GT(f.browser.cookie.size(), 48u * 1024);
  loop::Loop lp;
  GoogleLoopback g("client-1", "", f.options(f.visits()));
  EXPECT_EQ(f.sign_in(lp, g).rfind("gid-", 0), 0u);
}

TEST(GoogleLoopback, SilentConnectionIsClosedAfterTenSeconds) {
  GoogleRig f;
  std::string silent_got = "unset";
  BrowserOpener opener = [&](const std::string& url) {
    int fd = connect_to(redirect_port(url));
    {
      // Silent on purpose: the loop's clock runs to the listener's
      // time-out meanwhile.
      loop::QuietWait silent;
      // Blocks the opener's thread, not the loop, so the listener's time-out can fire and close
      // the connection. Only then does the real visit start.
      silent_got = read_all(fd);  // returns when the listener closes it
    }
    ::close(fd);
    f.browser.visit(url);
  };
  // With virtual time the ten seconds pass on the loop's clock and the test need not wait for
  // them.
  loop::Loop lp({.virtual_time = true});
  GoogleLoopback g("client-1", "", f.options(opener));
  const double t0 = lp.time();
  EXPECT_EQ(f.sign_in(lp, g).rfind("gid-", 0), 0u);
  EXPECT_EQ(silent_got, "");
  // The lower bound shows that the silent connection was held for the full line time-out. The 5
  // seconds above it leave room for the real visit, and they show that the sign-in did not run on
  // to its own, overall time-out.
  EXPECT_GE(lp.time() - t0, LINE_TIMEOUT_S);
  EXPECT_LT(lp.time() - t0, LINE_TIMEOUT_S + 5);
}

TEST(GoogleLoopback, TimesOutThenThePortRefuses) {
  GoogleRig f;
  int port = 0;
  loop::Loop lp({.virtual_time = true});
  // The opener only notes the port and never visits it, so nothing but the overall time-out can
  // end this sign-in.
  GoogleLoopback g("client-1", "", f.options([&](const std::string& url) { port = redirect_port(url); }));
  const double t0 = lp.time();
  EXPECT_EQ(f.sign_in(lp, g), "google_timeout|Google sign-in timed out");
  EXPECT_NEAR(lp.time() - t0, TIMEOUT_S, 1.0);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(refuses(port));
}

TEST(GoogleLoopback, CancellationClosesTheListener) {
  GoogleRig f;
  // Atomic because the opener writes it on its own thread while the test reads it here.
  std::atomic<int> port{0};
  loop::Loop lp({.virtual_time = true});
  GoogleLoopback g("client-1", "", f.options([&](const std::string& url) { port = redirect_port(url); }));
  int silent = -1;
  auto t = lp.spawn("zorvik-test-google", g.sign_in());
  // Gives the sign-in time to open its listener and call the opener; the port is not known before
  // that.
  lp.run_for(1.0);
  ASSERT_NE(port.load(), 0);
  silent = connect_to(port);  // a connection being served is cancelled too
  // Nobody reads it until the end: the close that reaches it holds no clock.
  loop::PeerSocket unread(silent, "the silent browser connection");
  unread.mute();
  // Lets the listener accept the silent connection, so that the cancel below arrives while it is
  // being served and not before.
  lp.run_for(1.0);
  t.cancel();
  // cancel() is followed by more loop time because the cancelled task still has to unwind, closing
  // its sockets, before done() is checked.
  lp.run_for(1.0);
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(t.cancelled());
  EXPECT_TRUE(refuses(port));
  // An empty read means the listener closed this connection without sending a page.
  EXPECT_EQ(read_all(silent), "");
  unread.reset();
  ::close(silent);
}

// An empty client id is refused by the constructor, even with a secret given, so it fails before
// any sign_in call could open a listener or a browser.
TEST(GoogleLoopback, NotConfigured) {
  bool raised = false;
  try {
    GoogleLoopback g("", "x");
  } catch (const AccountError& e) {
    raised = e.code() == "google_unavailable" && std::string(e.what()) == "Google sign-in is not configured";
  }
  EXPECT_TRUE(raised);
}

TEST(GoogleLoopback, PagesByLanguage) {
  const std::string tr = GoogleLoopback::page(true, "tr");
  EXPECT_NE(tr.find("Giriş yapıldı"), std::string::npos);
  EXPECT_NE(tr.find("Bu sekmeyi kapatıp Murvane uygulamasına dönebilirsin."), std::string::npos);
  // More bytes than code points proves that the Turkish letters are in the page as raw multibyte
  // UTF-8.
  EXPECT_GT(tr.size(), text::length(tr));
  EXPECT_NE(GoogleLoopback::page(false, "tr").find("Murvane uygulamasına dönüp tekrar dene."), std::string::npos);
  // A language without its own texts gets the English ones, yet the lang attribute still carries
  // the requested code.
  const std::string de = GoogleLoopback::page(false, "de");
  EXPECT_EQ(de.rfind("<!doctype html><html lang=\"de\"><meta charset=\"utf-8\">\n", 0), 0u);
  EXPECT_NE(de.find("<div class=\"mark\">!</div>\n<h1>Sign-in didn&#x27;t finish</h1><p>Go back to Murvane and try again.</p></div></html>"),
            std::string::npos);
  EXPECT_EQ(de.substr(de.size() - 13), "</div></html>");
  EXPECT_NE(GoogleLoopback::page(true, "en").find("&#10003;"), std::string::npos);
  EXPECT_EQ(GoogleLoopback::page(true, "en").find("<head>"), std::string::npos);
}

TEST(GoogleLoopback, TurkishPageContentLengthCountsBytes) {
  GoogleRig f;
  loop::Loop lp;
  GoogleLoopback g("client-1", "", f.options(f.visits(), "tr"));
  EXPECT_EQ(f.sign_in(lp, g).rfind("gid-", 0), 0u);
  const Page& p = f.browser.pages.at(0);
  // The Turkish page has more bytes than characters, so a length counted in characters would make
  // the browser cut off its end.
  EXPECT_EQ(p.header("Content-Length"), std::to_string(p.body.size()));
  EXPECT_EQ(p.body, GoogleLoopback::page(true, "tr"));
  EXPECT_GT(p.body.size(), text::length(p.body));
}

TEST(GoogleLoopback, PkceAndQueryParsing) {
  auto [verifier, challenge] = GoogleLoopback::pkce_pair();
  EXPECT_EQ(verifier.size(), 43u);
  // The challenge is computed again here from the verifier's text, not from the bytes it encodes,
  // since that is what S256 hashes.
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  EXPECT_EQ(challenge, b64url(std::string_view(reinterpret_cast<const char*>(d), sizeof d)));
  EXPECT_NE(GoogleLoopback::pkce_pair().first, verifier);
  // The first of two equal keys wins, and keys with an empty or missing value are dropped. Keys
  // are decoded as well, so st%61te becomes state; + turns into a space, and the invalid byte %FF
  // into U+FFFD.
  CallbackQuery q = parse_query("code=a&code=b&empty=&flag&x=%C3%A9+%FF&st%61te=s");
  EXPECT_EQ(q, (CallbackQuery{{"code", "a"}, {"x", "é \xef\xbf\xbd"}, {"state", "s"}}));
  EXPECT_EQ(form_encode({{"a b", "x;$(y)&z~"}}), "a+b=x%3B%24%28y%29%26z~");
}

TEST(GoogleLoopback, TheDefaultOpenerGivesXdgOpenTheUrlAsOneArgument) {
  zorvik::testing::TempDir bin;
  const auto record = bin / "record.txt";
  bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record.string() + ".part'\nmv '" +
                            record.string() + ".part' '" + record.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);
  GoogleRig f;
  loop::Loop lp({.virtual_time = true});
  GoogleOptions o = f.options({});
  o.open_browser = {};  // the default: xdg-open
  // The script never visits the URL, so the sign-in can only time out; one second of virtual time
  // is enough for that.
  o.timeout_s = 1.0;
  // The client id is full of shell syntax. If the URL went through a shell, one of the touch
  // commands could create a file, which the last two checks would notice.
  const std::string id = "id;touch " + (bin / "pwned").string() + "&$(touch " + (bin / "pwned2").string() + ")";
  GoogleLoopback g(id, "", o);
  EXPECT_EQ(f.sign_in(lp, g), "google_timeout|Google sign-in timed out");
  ::setenv("PATH", saved.c_str(), 1);
  // The script is a separate process that does not follow the virtual clock, so this waits in real
  // time, for at most 500 x 10 ms = 5 seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::string count, url;
  std::getline(in, count);
  std::getline(in, url);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(url.rfind(f.fake.google_auth_url() + "?client_id=id%3Btouch", 0), 0u) << url;
  // Decoding the parameter gives back the whole id, so the special characters were encoded and
  // neither cut nor dropped.
  EXPECT_EQ(query_value(url, "client_id"), id);
  EXPECT_FALSE(std::filesystem::exists(bin / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(bin / "pwned2"));
}

TEST(GoogleLoopback, NoCodeOrTokenInTheLogs) {
  testing::LogCapture logs;
  GoogleRig f;
  GoogleRedirect scripted;
  scripted.code = "CODE-SECRET-42";
  f.fake.push_google_redirect(scripted);
  f.fake.set_token_answer(TokenAnswer::InvalidGrant);
  BrowserOpener opener = [&](const std::string& url) {
    // A broken request first, so the debug line is written.
    raw_exchange(redirect_port(url), "GET /callback?" + std::string(9000, 'z') + "\r\n");
    f.browser.visit(url);
  };
  loop::Loop lp;
  GoogleLoopback g("client-1", "s3cr3t", f.options(opener));
  // The outcome is searched too, since the error text reaches the caller by another way than the
  // logs.
  const std::string outcome = f.sign_in(lp, g);
  EXPECT_EQ(outcome.find("CODE-SECRET"), std::string::npos);
  const std::string all = logs.all();
  // This has to be found first: it proves that the capture works, without which the three absences
  // below would show nothing.
  EXPECT_NE(all.find("loopback request failed"), std::string::npos);
  EXPECT_EQ(all.find("CODE-SECRET"), std::string::npos);
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(all.find("zzzz"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::account
