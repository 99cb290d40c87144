/*
 * Checks how a relay address becomes a websocket base, how clients are built for the relay and
 * direct routes, and when each route reuses or replaces its client. Clients are handed out by
 * coroutines, so run drives each request to its end on a loop of its own. FakeTokens plays the
 * token source: the tests change its token and readiness between calls, and read back which tokens
 * were reported as refused.
 */
#include "zorvik/gemini/providers.h"

#include <gtest/gtest.h>

#include "zorvik/gemini/live.h"
#include "zorvik/loop/loop.h"

namespace zorvik::gemini {
namespace {

// Each call has its own loop, gone on return, so the caching checks below compare clients obtained
// on different loops.
template <typename T>
T run(loop::Task<T> t) {
  loop::Loop lp;
  return lp.run(std::move(t));
}

struct FakeTokens : state::TokenSource {
  bool is_ready = true;
  std::string token = "tok-1";
  std::vector<std::string> invalidated;
  bool ready() override { return is_ready; }
  loop::Task<std::string> access_token(double) override { co_return token; }
  void invalidate(const std::string& t) override { invalidated.push_back(t); }
};

TEST(WebsocketBase, Table) {
  EXPECT_EQ(websocket_base("  https://relay.example/api//  "), "wss://relay.example/api");
  EXPECT_EQ(websocket_base("http://127.0.0.1:8080"), "ws://127.0.0.1:8080");
  EXPECT_EQ(websocket_base("wss://r.example/"), "wss://r.example");
  // The scheme test is case-sensitive, hence the refusal of HTTPS. The entry " x " shows that the
  // message quotes the input untrimmed, although accepted addresses are trimmed.
  for (const char* bad : {"HTTPS://r.example", "ftp://x", "relay.example", "", " x "}) {
    try {
      websocket_base(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("relay base URL must be http(s)://...: '") + bad + "'");
    }
  }
}

TEST(BuildRelayClient, ErrorsInOrderAndSchemes) {
  // All three arguments are bad here, and the missing token is the one reported.
  try {
    build_relay_client("", "nope", "bad");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no access token for the relay");
  }
  try {
    build_relay_client("t", "https://r.example", "speak");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "relay slot 'speak': expected one of translate, understand");
  }
  auto plain = build_relay_client("t", "http://127.0.0.1:9/", "translate");
  EXPECT_EQ(plain->live_url().rfind("ws://127.0.0.1:9/", 0), 0u) << plain->live_url();
  auto secure = build_relay_client("t", "https://relay.example/base", "understand", "v1alpha");
  EXPECT_EQ(secure->live_url(),
            "wss://relay.example/base/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContent");
  // The slot travels as a header and the access token takes the place of the API key.
  EXPECT_EQ(secure->options().headers,
            (std::vector<std::pair<std::string, std::string>>{{"x-murvane-slot", "understand"}}));
  EXPECT_EQ(secure->options().api_key, "t");
  // Unencrypted relays only on this computer.
  EXPECT_THROW(build_relay_client("t", "http://relay.example", "translate"), std::invalid_argument);
  EXPECT_THROW(build_relay_client("t", "ws://relay.example", "translate"), std::invalid_argument);
}

TEST(DirectClients, MissingKeyAndCaching) {
  DirectClients none(std::nullopt);
  EXPECT_THROW(none.check(), std::runtime_error);
  try {
    run(none.client());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), MISSING_KEY);
  }
  // Must not throw although no client was ever built.
  none.unauthorized();
  DirectClients key("k", "v1alpha");
  auto a = run(key.client());
  EXPECT_EQ(a, run(key.client()));
  EXPECT_NE(a->live_url().find("v1alpha"), std::string::npos);
  EXPECT_THROW(build_client("", std::nullopt), std::runtime_error);
}

TEST(RelayClients, TokenReuseRenewalAndUnauthorized) {
  FakeTokens tokens;
  // A bad scheme is refused in the constructor, a bad slot only when client() builds.
  EXPECT_THROW(RelayClients(tokens, "gopher://x", "translate"), std::invalid_argument);
  RelayClients bad_slot(tokens, "http://127.0.0.1:1", "speak");
  EXPECT_THROW(run(bad_slot.client()), std::invalid_argument);
  // A failed build keeps no half-updated token.
  tokens.token = "tok-2";
  bad_slot.unauthorized();
  EXPECT_TRUE(tokens.invalidated.empty());

  RelayClients relay(tokens, "http://127.0.0.1:1", "translate");
  EXPECT_TRUE(relay.relay());
  EXPECT_EQ(relay.slot(), "translate");
  // No client has been built yet, so there is no token to invalidate.
  relay.unauthorized();
  EXPECT_TRUE(tokens.invalidated.empty());
  auto a = run(relay.client());
  EXPECT_EQ(a, run(relay.client()));
  EXPECT_EQ(a->options().api_key, "tok-2");
  // The cached client holds only for the token it was built with: a new token gives a new client.
  tokens.token = "tok-3";
  auto b = run(relay.client());
  EXPECT_NE(a, b);
  // Invalidates the token of the current client, tok-3, and drops that client too.
  relay.unauthorized();
  EXPECT_EQ(tokens.invalidated, std::vector<std::string>{"tok-3"});
  auto c = run(relay.client());  // same token string, still a fresh client
  EXPECT_NE(b, c);

  tokens.is_ready = false;
  EXPECT_THROW(relay.check(), SignedOut);
  EXPECT_TRUE(is_signed_out(std::make_exception_ptr(SignedOut())));
}

}  // namespace
}  // namespace zorvik::gemini
