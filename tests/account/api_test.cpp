// The account API client on a scripted transport, in virtual time: retry
// schedule and replay rules, answer handling, clock offset, retry hints,
// and the wire shape of every endpoint.
#include "zorvik/account/api.h"

#include <cmath>

#include <gtest/gtest.h>

#include "account/log_capture.h"
#include "account/scripted_transport.h"
#include "support/deep_json.h"
#include "zorvik/app/identity.h"

namespace zorvik::account {
namespace {

using testing::LogCapture;
using testing::ScriptedTransport;
using F = TransportFailure;

// A loop in virtual time, a scripted transport and a client wired to both. Members are destroyed
// in reverse order, so the client goes first and the loop it ran on goes last.
struct ApiRig {
  loop::Loop lp{loop::Loop::Options{.virtual_time = true}};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::unique_ptr<AccountApi> api;
  // The delays set the number of sends: one more than there are entries. An empty list means a
  // single send, which tests use when the first failure should be final.
  explicit ApiRig(std::vector<double> delays = RETRY_DELAYS_S, std::string base = "https://api.example.test") {
    ApiOptions o;
    // The client and the rig share this one transport, so a test can script answers and read the
    // sent requests while the client is using it.
    o.transport = transport;
    o.retry_delays = std::move(delays);
    api = std::make_unique<AccountApi>(std::move(base), std::move(o));
  }
  // Runs a request; gives the error text ("" on success).
  std::string run(std::string method, std::string path, RequestOptions options = {}) {
    // Method, path and options are moved into the coroutine's own parameters, so they last as long
    // as the call does. The client is passed by reference and belongs to the rig.
    return lp.run([](AccountApi& api, std::string m, std::string p, RequestOptions o) -> loop::Task<std::string> {
      try {
        co_await api.request(std::move(m), std::move(p), std::move(o));
      } catch (const NetworkError& e) {
        // The prefix records which error type was caught, so a comparison of the text also checks
        // the type.
        co_return std::string("NetworkError ") + e.what();
      } catch (const ApiError& e) {
        co_return std::string("ApiError ") + e.what();
      }
      co_return std::string();
    }(*api, std::move(method), std::move(path), std::move(options)));
  }
  // Pauses between neighbouring sends, rounded to tenths so that they can be compared exactly:
  // sends at 0.0, 0.51 and 2.02 give 0.5 and 1.5. With no send or just one, the result is empty.
  std::vector<double> gaps() const {
    std::vector<double> out;
    const auto& s = transport->sent();
    for (std::size_t i = 1; i < s.size(); ++i) out.push_back(std::round((s[i].at - s[i - 1].at) * 10) / 10);
    return out;
  }
  // For calls expected to succeed: an error is not turned into text here but thrown out of lp.run,
  // which fails the test.
  ApiReply reply(std::string method, std::string path, RequestOptions options = {}) {
    return lp.run(api->request(std::move(method), std::move(path), std::move(options)));
  }
};

// One table for the failure kinds and the schedule: what the transport does,
// how the call is marked, and what the client does about it.
TEST(AccountApiRequest, FailureKindsAndScheduleTable) {
  struct Row {
    const char* name;
    std::vector<F> failures;  // then an answer 200, if the script gets there
    bool repeatable;
    // Bounds how often an interrupted request is sent again. Unset leaves the schedule as the one
    // limit; 0 forbids such replays but still lets failed connects be retried.
    std::optional<int> max_replays;
    std::vector<double> schedule;
    std::size_t sends;
    std::vector<double> gaps;
    std::string outcome;  // "" = success
    // One line is expected for each pause taken, so this is always one less than the sends.
    int debug_lines;
  };
  const std::vector<double> D = RETRY_DELAYS_S;
  // A failed connect is retried whatever the marks say; an interrupted exchange only if repeatable
  // and within max_replays. Both use up the same schedule. In the row with ReadError,
  // ConnectError, ConnectError and one replay allowed, the replay follows after 0.5 s, the connect
  // is retried after 1.5 s, and the third failure finds no delay left, so it is the one reported.
  std::vector<Row> rows{
      {"unreachable every time", {F::ConnectError, F::ConnectError, F::ConnectError}, true, {}, D, 3,
       {0.5, 1.5}, "NetworkError GET /v1/config: ConnectError: scripted", 2},
      {"connect time-out, not repeatable, retried", {F::ConnectTimeout}, false, {}, D, 2, {0.5}, "", 1},
      {"read time-out, not repeatable: at once", {F::ReadTimeout}, false, {}, D, 1, {},
       "NetworkError GET /v1/config: ReadTimeout: scripted", 0},
      {"max_replays 1, two interrupted", {F::ReadError, F::RemoteProtocolError}, true, 1, D, 2, {0.5},
       "NetworkError GET /v1/config: RemoteProtocolError: scripted", 1},
      {"repeatable, no bound: three sends", {F::ReadError, F::WriteError, F::ReadTimeout}, true, {}, D, 3,
       {0.5, 1.5}, "NetworkError GET /v1/config: ReadTimeout: scripted", 2},
      {"repeatable, no bound, then an answer", {F::ReadError, F::WriteTimeout}, true, {}, D, 3, {0.5, 1.5}, "", 2},
      {"max_replays 0: interrupted at once", {F::ReadError}, true, 0, D, 1, {},
       "NetworkError GET /v1/config: ReadError: scripted", 0},
      {"max_replays 0 still retries connects", {F::ConnectError, F::ConnectTimeout}, true, 0, D, 3, {0.5, 1.5},
       "", 2},
      {"empty schedule, connect failure", {F::ConnectError}, true, {}, {}, 1, {},
       "NetworkError GET /v1/config: ConnectError: scripted", 0},
      {"empty schedule, interrupted", {F::ReadError}, true, {}, {}, 1, {}, "NetworkError GET /v1/config: ReadError: scripted",
       0},
      {"replay then a connect failure names it", {F::ReadError, F::ConnectError, F::ConnectError}, true, 1, D, 3,
       {0.5, 1.5}, "NetworkError GET /v1/config: ConnectError: scripted", 2},
      {"connect failures do not count as replays", {F::ConnectError, F::ReadError}, true, 1, D, 3, {0.5, 1.5}, "",
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so that the count below starts from nothing.
    LogCapture logs;
    ApiRig f(row.schedule);
    for (F k : row.failures) f.transport->fail(k);
    // Queued behind the failures. Rows that expect an error end before they reach it.
    f.transport->answer(200, "{}");
    RequestOptions o;
    o.repeatable = row.repeatable;
    o.max_replays = row.max_replays;
    EXPECT_EQ(f.run("GET", "/v1/config", o), row.outcome);
    EXPECT_EQ(f.transport->sent().size(), row.sends);
    EXPECT_EQ(f.gaps(), row.gaps);
    int debug = 0;
    // Both fragments have to be in the same line, so other log output doesn't disturb the count.
    for (const auto& l : logs.lines())
      if (l.find("failed (") != std::string::npos && l.find("retry in") != std::string::npos) ++debug;
    EXPECT_EQ(debug, row.debug_lines);
  }
}

TEST(AccountApiRequest, DebugLineNamesMethodPathKindAndDelay) {
  LogCapture logs;
  ApiRig f;
  f.transport->fail(F::ConnectError);
  // Lets the second send succeed. The result of the run is not looked at, since the log line was
  // written before the pause.
  f.transport->answer(204);
  f.run("GET", "/v1/me");
  EXPECT_NE(logs.all().find("GET /v1/me failed (ConnectError: scripted), retry in 0.5s"), std::string::npos);
}

TEST(AccountApiRequest, NoTokenOrBodyInErrorsOrLogs) {
  LogCapture logs;
  ApiRig f;
  f.transport->fail(F::ConnectError);
  f.transport->fail(F::ReadError);
  RequestOptions o;
  o.token = "at-SECRET";
  o.body = Json{{"refreshToken", "rt-SECRET"}};
  o.repeatable = true;
  // With no replay allowed, the second failure ends the call although it is marked repeatable. One
  // run thus gives both texts to search: a logged retry for the failed connect and a final error
  // for the interrupted read.
  o.max_replays = 0;
  const std::string err = f.run("POST", "/v1/auth/refresh", o);
  EXPECT_EQ(err, "NetworkError POST /v1/auth/refresh: ReadError: scripted");
  EXPECT_EQ(logs.all().find("SECRET"), std::string::npos);
  // Guards the check above: an empty log would contain no secret either, so the retry line must
  // really have been captured.
  EXPECT_NE(logs.all().find("retry in"), std::string::npos);
}

TEST(AccountApiRequest, NetworkErrorKeepsTheTransportFailureAsCause) {
  // With no delays the first failure is final, so the cause can only be the one scripted failure.
  ApiRig f(std::vector<double>{});
  f.transport->fail(F::ConnectTimeout);
  std::exception_ptr cause = f.lp.run([](AccountApi& api) -> loop::Task<std::exception_ptr> {
    try {
      loop::Task<ApiReply> call = api.request("GET", "/v1/me");
      co_await std::move(call);
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.code(), "network");
      // The exception pointer keeps the transport's error alive after this handler and the
      // NetworkError are gone.
      co_return e.cause();
    }
    co_return nullptr;
  }(*f.api));
  // Has to stop the test on failure, because rethrowing a null exception pointer is undefined
  // behaviour.
  ASSERT_TRUE(cause);
  try {
    std::rethrow_exception(cause);
  } catch (const TransportError& t) {
    EXPECT_EQ(t.kind(), F::ConnectTimeout);
  }
}

TEST(AccountApiRequest, AnswerBodies) {
  struct Row {
    int status;
    std::string body;
    std::string data;
  };
  // Callers can rely on data being an object. An object passes unchanged, any other JSON value is
  // put under "items", and a body that is empty, unreadable or nested too deeply gives {}. The
  // last is no error: the status still reports success.
  std::vector<Row> rows{
      {204, "", "{}"},
      {200, "[1,2]", R"({"items":[1,2]})"},
      {200, "\"text\"", R"({"items":"text"})"},
      {200, "42", R"({"items":42})"},
      {200, "null", R"({"items":null})"},
      {200, "not json", "{}"},
      {201, R"({"a":1,"b":[true]})", R"({"a":1,"b":[true]})"},
      {200, std::string(100000, '['), "{}"},  // too deep
      {200, zorvik::testing::nested_arrays(), "{}"},
      {200, R"({"code":"busy","message":)" + zorvik::testing::nested_objects() + "}", "{}"},
  };
  for (const auto& row : rows) {
    ApiRig f;
    f.transport->answer(row.status, row.body);
    ApiReply r = f.reply("GET", "/v1/config");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.data.dump(), row.data);
  }
}

TEST(AccountApiRequest, ErrorAnswersBecomeApiErrors) {
  struct Row {
    int status;
    std::string reason;
    std::string body;
    Headers headers;
    // An empty message in a row means that neither the body nor the reason gave one; the error's
    // message is then expected to equal its code.
    std::string code, message;
    bool retryable;
    std::optional<double> retry_after;
  };
  // Fields of the body win over the status line and headers, but only when usable. A code of 0
  // falls back to http_400, while 17 becomes "17". In the row with "5" and " 3.5 ", the string in
  // the body is no number, so the trimmed header gives 3.5; true counts as 1.0, and a Retry-After
  // written as a date gives no value.
  std::vector<Row> rows{
      {302, "Found", "", {{"Location", "https://elsewhere"}}, "http_302", "Found", false, {}},
      {429, "Too Many Requests", "", {{"Retry-After", "7"}}, "http_429", "Too Many Requests", false, 7.0},
      {503, "Service Unavailable", R"({"code":"busy","message":"try later","retryable":true,"retryAfterSeconds":2})",
       {{"Retry-After", "9"}}, "busy", "try later", true, 2.0},
      {503, "", R"({"retryAfterSeconds":"5"})", {{"retry-after", " 3.5 "}}, "http_503", "", false, 3.5},
      {503, "", R"({"retryAfterSeconds":true})", {}, "http_503", "", false, 1.0},
      {503, "", "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "http_503", "", false, {}},
      {500, "Internal Server Error", "<html>oops</html>", {}, "http_500", "Internal Server Error", false, {}},
      {400, "Bad Request", R"({"code":0,"message":"","retryable":0})", {}, "http_400", "Bad Request", false, {}},
      {400, "Bad Request", R"({"code":17,"message":12.5})", {}, "17", "12.5", false, {}},
      {401, "", R"({"code":"bad_token","retryAfterSeconds":-1})", {}, "bad_token", "bad_token", false, -1.0},
  };
  // Server texts of any length are cut to a bound, on code points.
  std::string long_message;
  // 460,800 two-byte characters, about 900 KB, so the text is far over the bound.
  for (int i = 0; i < 450 * 1024; ++i) long_message += "\u00e9";
  std::string cut_message;
  // The bound counts characters, so this text has twice SERVER_TEXT_MAX_CHARS bytes. A cut by
  // bytes would keep half as many letters and fail the comparison.
  for (std::size_t i = 0; i < SERVER_TEXT_MAX_CHARS; ++i) cut_message += "\xc3\xa9";
  rows.push_back({403, "", R"({"code":"denied","message":")" + long_message + R"("})", {}, "denied", cut_message,
                  false, {}});
  // With no message and no reason, the overlong code serves as the message too, so both must come
  // out cut.
  rows.push_back({403, "", R"({"code":")" + long_message + R"("})", {}, cut_message, cut_message, false, {}});
  rows.push_back({500, std::string(5000, 'r'), "", {}, "http_500", std::string(SERVER_TEXT_MAX_CHARS, 'r'), false, {}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    ApiRig f;
    f.transport->answer(row.status, row.body, row.headers, row.reason);
    f.lp.run([](AccountApi& api, const Row& row) -> loop::Task<void> {
      // The checks sit in the handler, so a call that threw nothing would skip them all and pass;
      // the flag rules that out.
      bool raised = false;
      try {
        loop::Task<ApiReply> call = api.request("GET", "/v1/me");
        co_await std::move(call);
      } catch (const ApiError& e) {
        raised = true;
        EXPECT_EQ(e.status(), row.status);
        EXPECT_EQ(e.code(), row.code);
        EXPECT_EQ(e.message(), row.message.empty() ? row.code : row.message);
        EXPECT_EQ(e.retryable(), row.retryable);
        EXPECT_EQ(e.retry_after(), row.retry_after);
      }
      EXPECT_TRUE(raised);
    }(*f.api, row));
    EXPECT_EQ(f.transport->sent().size(), 1u);  // error answers are never retried
  }
}

TEST(AccountApiRequest, ClockSkewFollowsTheDateHeader) {
  ApiRig f;
  // Builds a Date header that lies offset seconds from the loop's wall clock at the moment of the
  // call, so it is called right before the answer is used.
  auto date_at = [&](double offset) {
    // The cast drops the fraction of a second, as the header carries whole seconds. This can shift
    // the measured offset by up to a second, hence the tolerance of 1.5 in the checks.
    std::time_t t = static_cast<std::time_t>(f.lp.wall_time() + offset);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return Headers{{"Date", buf}};
  };
  f.transport->answer(200, "{}", date_at(45));
  f.reply("GET", "/v1/config");
  EXPECT_NEAR(f.api->clock_skew(), 45.0, 1.5);
  f.transport->answer(200, "{}");  // no Date: unchanged
  f.reply("GET", "/v1/config");
  EXPECT_NEAR(f.api->clock_skew(), 45.0, 1.5);
  // An unreadable date is treated like a missing one: the 45 s measured earlier stay.
  f.transport->answer(200, "{}", {{"Date", "garbage"}});
  f.reply("GET", "/v1/config");
  EXPECT_NEAR(f.api->clock_skew(), 45.0, 1.5);
  f.transport->answer(200, "{}", date_at(10));
  f.reply("GET", "/v1/config");
  // An offset as small as 10 s counts as none. The result is exactly 0.0, so the earlier 45 s are
  // replaced, not kept.
  EXPECT_EQ(f.api->clock_skew(), 0.0);
  // An error answer is noted before its error is raised.
  f.transport->answer(401, "", date_at(-120));
  EXPECT_NE(f.run("GET", "/v1/me").find("401 http_401"), std::string::npos);
  EXPECT_NEAR(f.api->clock_skew(), -120.0, 1.5);
}

TEST(AccountApiRequest, HeadersBodyAndBaseUrl) {
  // Three trailing slashes, to show that all of them are removed and not just the last.
  ApiRig f(std::vector<double>{}, "https://api.example.test///");
  EXPECT_EQ(f.api->base_url(), "https://api.example.test");
  f.transport->answer(200);
  RequestOptions o;
  // The keys are deliberately not in alphabetical order: the body must keep the order of insertion
  // and carry the letter as plain UTF-8, not as an escape.
  o.body = Json{{"z", 1}, {"a", "\xc3\xa9"}};
  o.token = "tok-123";
  f.reply("POST", "/v1/x", o);
  f.transport->answer(200);
  RequestOptions empty_token;
  // An empty token has to behave like an absent one; otherwise a bare "Bearer " would be sent. The
  // count of two headers below, User-Agent and Accept, checks this.
  empty_token.token = "";
  f.reply("GET", "/v1/y", empty_token);
  const auto& s = f.transport->sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].request.url, "https://api.example.test/v1/x");
  EXPECT_EQ(s[0].request.headers,
            (Headers{{"User-Agent", std::string(app::NAME) + "/" + std::string(app::VERSION) + " (windows)"},
                     {"Accept", "application/json"},
                     {"Authorization", "Bearer tok-123"},
                     {"Content-Type", "application/json"}}));
  EXPECT_EQ(s[0].request.body, std::optional<std::string>(R"({"z":1,"a":"é"})"));
  EXPECT_EQ(s[0].request.connect_timeout_s, CONNECT_TIMEOUT_S);
  EXPECT_EQ(s[0].request.read_timeout_s, READ_TIMEOUT_S);
  EXPECT_EQ(s[1].request.headers.size(), 2u);
  // The body must be absent, which is not the same as an empty string.
  EXPECT_FALSE(s[1].request.body.has_value());
}

// The address tests merely construct clients, and with a scripted transport that needs no network.
ApiOptions scripted() {
  ApiOptions o;
  o.transport = std::make_shared<ScriptedTransport>();
  return o;
}

TEST(AccountApiRequest, PlainHttpOnlyToThisComputer) {
  // Plain http is accepted for the loopback addresses and localhost, with or without a port; https
  // is accepted for another host too.
  for (std::string ok : {"http://127.0.0.1:8080", "http://[::1]:1", "http://localhost", "https://a.example"})
    EXPECT_NO_THROW(AccountApi(ok, scripted()));
  // The constructor itself refuses these, before a request could be made. The ftp row shows that a
  // loopback address doesn't excuse another scheme.
  for (std::string bad : {"http://10.0.0.1", "http://example.com", "ftp://127.0.0.1", "nonsense"})
    EXPECT_THROW(AccountApi(bad, scripted()), std::invalid_argument);
}

TEST(AccountApiRequest, CancellingAbandonsThePause) {
  ApiRig f;
  // Three failures cover the whole schedule, so a retry that survived the cancel would find a
  // scripted result and be recorded as a send.
  f.transport->fail(F::ConnectError, 3);
  auto t = f.lp.spawn("zorvik-test-request", f.api->request("GET", "/v1/config", {}));
  // The first send fails at once and the first pause lasts 0.5 s, so at 0.2 s the call is in the
  // middle of that pause.
  f.lp.run_for(0.2);
  t.cancel();
  // Longer than both pauses together (2.0 s), so a retry still pending would have to show up by
  // now.
  f.lp.run_for(5.0);
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(t.cancelled());
  EXPECT_EQ(f.transport->sent().size(), 1u);
}

// The wire shape of the nine operations.
TEST(AccountApiEndpoints, MethodsPathsBodiesAndTokens) {
  ApiRig f(std::vector<double>{});
  Json device = Json{{"platform", "windows"}, {"publicKey", "pk"}};
  // One answer for each call below. The schedule is empty, so a call can't take the answer meant
  // for the next one by retrying.
  for (int i = 0; i < 9; ++i) f.transport->answer(200, R"({"ok":1})");
  f.lp.run([](AccountApi& api, Json device) -> loop::Task<void> {
    loop::Task<Json> config = api.config();
    Json c = co_await std::move(config);
    EXPECT_EQ(c["ok"], 1);
    loop::Task<Json> start = api.pair_start(device);
    co_await std::move(start);
    // Polling hands back the whole reply, because its caller needs the status as well as the data.
    loop::Task<ApiReply> polling = api.pair_poll("p1", "s1");
    ApiReply poll = co_await std::move(polling);
    EXPECT_EQ(poll.status, 200);
    loop::Task<Json> google = api.auth_google("idt", device);
    co_await std::move(google);
    loop::Task<Json> dev = api.auth_dev("a@b.c", device);
    co_await std::move(dev);
    loop::Task<Json> refresh = api.auth_refresh("d1", "r1", 1700000000, "sig");
    co_await std::move(refresh);
    loop::Task<void> logout = api.logout("at1");
    co_await std::move(logout);
    loop::Task<Json> me = api.me("at2");
    co_await std::move(me);
    // The id mixes characters that need encoding with one that doesn't: slash and space become %2F
    // and %20, while the tilde stays. An unencoded slash would split the id into two path
    // segments.
    loop::Task<void> removal = api.delete_device("at3", "a/b c~x");
    co_await std::move(removal);
  }(*f.api, device));
  const auto& s = f.transport->sent();
  ASSERT_EQ(s.size(), 9u);
  struct Want {
    std::string method, path;
    std::optional<std::string> body;
    std::string bearer;
  };
  const std::string dev = device.dump();
  // In the same order as the calls above, since the two are matched by index. The device text is
  // pasted in as dumped, so the bodies also check the order of the keys.
  std::vector<Want> want{
      {"GET", "/v1/config", {}, ""},
      {"POST", "/v1/pair/start", R"({"device":)" + dev + "}", ""},
      {"POST", "/v1/pair/poll", R"({"pairingId":"p1","pollSecret":"s1"})", ""},
      {"POST", "/v1/auth/google", R"({"idToken":"idt","device":)" + dev + "}", ""},
      {"POST", "/v1/auth/dev", R"({"email":"a@b.c","device":)" + dev + "}", ""},
      {"POST", "/v1/auth/refresh", R"({"deviceId":"d1","refreshToken":"r1","ts":1700000000,"sig":"sig"})", ""},
      {"POST", "/v1/auth/logout", {}, "Bearer at1"},
      {"GET", "/v1/me", {}, "Bearer at2"},
      {"DELETE", "/v1/devices/a%2Fb%20c~x", {}, "Bearer at3"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(s[i].request.method, want[i].method);
    EXPECT_EQ(s[i].request.url, "https://api.example.test" + want[i].path);
    EXPECT_EQ(s[i].request.body, want[i].body);
    // Stays empty when no Authorization header was sent, which is what rows without a bearer
    // expect.
    std::string bearer;
    for (const auto& [n, v] : s[i].request.headers)
      if (n == "Authorization") bearer = v;
    EXPECT_EQ(bearer, want[i].bearer);
  }
}

TEST(AccountApiEndpoints, RetryClasses) {
  // pair_start and the sign-ins are never replayed; refresh once at most.
  struct Row {
    std::function<loop::Task<void>(AccountApi&)> call;
    std::size_t sends;
  };
  // The sends follow from the replay limit: one where replay is forbidden, two where it is allowed
  // once (refresh), three where the two delays of the schedule are the limit.
  std::vector<Row> rows{
      {[](AccountApi& a) -> loop::Task<void> { auto call = a.pair_start(Json::object()); co_await std::move(call); }, 1},
      {[](AccountApi& a) -> loop::Task<void> { auto call = a.auth_google("t", Json::object()); co_await std::move(call); }, 1},
      {[](AccountApi& a) -> loop::Task<void> { auto call = a.auth_dev("e", Json::object()); co_await std::move(call); }, 1},
      {[](AccountApi& a) -> loop::Task<void> { auto call = a.auth_refresh("d", "r", 1, "s"); co_await std::move(call); }, 2},
      {[](AccountApi& a) -> loop::Task<void> { auto call = a.me("t"); co_await std::move(call); }, 3},
      {[](AccountApi& a) -> loop::Task<void> { auto call = a.pair_poll("p", "s"); co_await std::move(call); }, 3},
  };
  for (const auto& row : rows) {
    ApiRig f;
    // A read error leaves open whether the server acted on the request, so the replay rules apply;
    // a connect error would be retried in every row. Three failures are enough for the longest
    // one.
    f.transport->fail(F::ReadError, 3);
    f.lp.run([](AccountApi& api, const Row& row) -> loop::Task<void> {
      bool failed = false;
      try {
        loop::Task<void> call = row.call(api);
        co_await std::move(call);
      } catch (const NetworkError&) {
        failed = true;
      }
      EXPECT_TRUE(failed);
    }(*f.api, row));
    EXPECT_EQ(f.transport->sent().size(), row.sends);
  }
}

TEST(AccountApiEndpoints, PollReturnsOtherSuccessStatusesAndPathsEncode) {
  ApiRig f;
  // A 202 is a success like 200, so a pairing still pending comes back as a reply and not as an
  // ApiError.
  f.transport->answer(202, R"({"status":"pending"})");
  f.transport->answer(204);
  ApiReply r = f.lp.run(f.api->pair_poll("p", "s"));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.data["status"], "pending");
  // An empty id adds nothing after the slash, so the address ends in "/v1/devices/".
  f.lp.run(f.api->delete_device("t", ""));
  EXPECT_EQ(f.transport->sent().back().request.url, "https://api.example.test/v1/devices/");
  EXPECT_EQ(encode_path_segment("Az09-._~"), "Az09-._~");
  // Encoding works byte by byte: the letter is two bytes in UTF-8, C3 and BC, and each becomes its
  // own escape with capital hex digits.
  EXPECT_EQ(encode_path_segment("ü/"), "%C3%BC%2F");
}

}  // namespace
}  // namespace zorvik::account
