// The model download against a local HTTPS server with a certificate of its
// own, trusted through the CA file option.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "test_tls/test_tls.h"
#include "zorvik/cli/setup.h"
#include "zorvik/net/http_get.h"
#include "zorvik/platform/thread.h"

namespace zorvik::cli {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Declares more bytes than it sends, then closes.
  std::optional<std::size_t> declared_length;
  // Reads the request and never answers.
  bool stall = false;
};

// Answers each request on 127.0.0.1 by its target through `script`.
class HttpsPeer {
 public:
  explicit HttpsPeer(std::function<Reply(const std::string& target)> script) : script_(std::move(script)) {
    auto [cert, key] = test_tls::make_certificate("setup-peer");
    ca_file_ = dir_.write("ca.pem", cert);
    tls_.use_certificate_chain(asio::buffer(cert));
    tls_.use_private_key(asio::buffer(key), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accept();
    thread_ = start_named_thread("https-peer", [this] { ioc_.run(); });
  }
  ~HttpsPeer() {
    ioc_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& target) const { return "https://127.0.0.1:" + std::to_string(port()) + target; }
  net::HttpGetOptions options() const {
    net::HttpGetOptions o;
    o.ca_file = ca_file_;
    return o;
  }
  int requests() const { return requests_.load(); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  struct Conn {
    Conn(tcp::socket s, ssl::context& c) : stream(std::move(s), c) {}
    ssl::stream<tcp::socket> stream;
    std::string in;
    std::string out;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s), tls_);
      c->stream.async_handshake(ssl::stream_base::server, [this, c](boost::system::error_code hec) {
        if (!hec) read(c);
      });
      accept();
    });
  }

  void read(const std::shared_ptr<Conn>& c) {
    asio::async_read_until(c->stream, asio::dynamic_buffer(c->in), "\r\n\r\n",
                           [this, c](boost::system::error_code ec, std::size_t) {
                             if (ec) return;
                             const auto sp1 = c->in.find(' ');
                             const auto sp2 = c->in.find(' ', sp1 + 1);
                             const std::string target = c->in.substr(sp1 + 1, sp2 - sp1 - 1);
                             ++requests_;
                             {
                               std::lock_guard lock(mu_);
                               targets_.push_back(target);
                             }
                             answer(c, script_(target));
                           });
  }

  void answer(const std::shared_ptr<Conn>& c, const Reply& r) {
    if (r.stall) {
      stalled_.push_back(c);
      return;
    }
    c->out = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\n";
    for (const auto& [k, v] : r.headers) c->out += k + ": " + v + "\r\n";
    c->out += "Content-Length: " + std::to_string(r.declared_length.value_or(r.body.size())) + "\r\n";
    c->out += "Connection: close\r\n\r\n" + r.body;
    asio::async_write(c->stream, asio::buffer(c->out), [c](boost::system::error_code, std::size_t) {
      c->stream.async_shutdown([c](boost::system::error_code) {});
    });
  }

  testing::TempDir dir_;
  fs::path ca_file_;
  std::function<Reply(const std::string&)> script_;
  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::vector<std::shared_ptr<Conn>> stalled_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

Reply ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}
Reply status(int code) {
  Reply r;
  r.status = code;
  return r;
}
Reply redirect(int code, std::string location) {
  Reply r = status(code);
  r.headers = {{"Location", std::move(location)}};
  return r;
}
Reply short_body() {
  Reply r = ok("half");
  r.declared_length = 1000;
  return r;
}
Reply stall() {
  Reply r;
  r.stall = true;
  return r;
}

struct Fetched {
  int code = -1;
  std::string out;
};

Fetched fetch(const std::string& url, const fs::path& path, const net::HttpGetOptions& o) {
  Fetched r;
  ::testing::internal::CaptureStdout();
  r.code = fetch_model(url, path, o);
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

std::string model_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

TEST(SetupTool, FetchesTheModelIntoAFreshFolder) {
  const std::string body = model_body(70000);
  HttpsPeer peer([&](const std::string&) { return ok(body); });
  testing::TempDir dir;
  const fs::path target = dir / "app/models/silero_vad.onnx";
  const Fetched r = fetch(peer.url("/m.onnx"), target, peer.options());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Indiriliyor: " + peer.url("/m.onnx") + "\nTamam: " + target.string() + " (68 KB)\n");
  EXPECT_EQ(testing::read_file(target), body);
  // Nothing but the model is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(SetupTool, FollowsARelativeRedirect) {
  HttpsPeer peer([](const std::string& target) {
    if (target == "/a/b/start") return redirect(302, "./c/../../../final?x=1");
    if (target == "/final?x=1") return ok("model");
    return status(404);
  });
  testing::TempDir dir;
  const Fetched r = fetch(peer.url("/a/b/start"), dir / "m/v.onnx", peer.options());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(testing::read_file(dir / "m/v.onnx"), "model");
  EXPECT_EQ(peer.targets(), (std::vector<std::string>{"/a/b/start", "/final?x=1"}));
}

TEST(SetupTool, FollowsFiveRedirectsAndNoMore) {
  for (const int hops : {5, 6}) {
    HttpsPeer peer([hops](const std::string& target) {
      const int n = std::stoi(target.substr(1));
      if (n < hops) return redirect(301, "/" + std::to_string(n + 1));
      return ok("end");
    });
    testing::TempDir dir;
    const Fetched r = fetch(peer.url("/0"), dir / "m/v.onnx", peer.options());
    if (hops == 5) {
      EXPECT_EQ(r.code, 0) << r.out;
      EXPECT_EQ(testing::read_file(dir / "m/v.onnx"), "end");
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.out.find("Indirilemedi: too many redirects"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(dir / "m/v.onnx"));
      EXPECT_EQ(peer.requests(), 6);
    }
  }
}

// Each failure: exit 1, the failure line with the error's text, no file,
// and the folder made. Only the peer that stalls on purpose meets the bound
// it tests (every step of the fetch has it: a busy machine's handshake fits
// ten times over); every other answer comes however busy the machine, and
// its bound only guards against a hang.
TEST(SetupTool, AFailedFetchLeavesNothing) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
  };
  const std::vector<Case> cases = {
      {"404", status(404), "HTTP 404 Scripted for "},
      {"500", status(500), "HTTP 500 Scripted for "},
      {"to http", redirect(302, "http://127.0.0.1:1/m"),
       "refused a redirect from https to http: http://127.0.0.1:1/m"},
      {"short body", short_body(),
       "closed before the whole response arrived"},
      {"stall", stall(), "timed out reading the response from https://127.0.0.1:",
       std::chrono::seconds(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsPeer peer([&](const std::string&) { return c.reply; });
    testing::TempDir dir;
    const fs::path target = dir / "models/silero_vad.onnx";
    net::HttpGetOptions o = peer.options();
    o.timeout = c.timeout;
    const Fetched r = fetch(peer.url("/m"), target, o);
    EXPECT_EQ(r.code, 1);
    const std::string head = "Indiriliyor: " + peer.url("/m") + "\nIndirilemedi: ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_directory(target.parent_path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 0);
  }
}

TEST(SetupTool, ARefusedPortIsAFailure) {
  int port = 0;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  testing::TempDir dir;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/m";
  const Fetched r = fetch(url, dir / "models/v.onnx", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Indirilemedi: cannot connect to https://127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir / "models/v.onnx"));
}

TEST(SetupTool, ACertificateNotTrustedIsAFailure) {
  HttpsPeer peer([](const std::string&) { return ok("x"); });
  testing::TempDir dir;
  HttpsPeer other([](const std::string&) { return ok("x"); });
  // The other peer's certificate does not vouch for this one.
  const Fetched r = fetch(peer.url("/m"), dir / "models/v.onnx", other.options());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Indirilemedi: TLS handshake with"), std::string::npos) << r.out;
  EXPECT_EQ(peer.requests(), 0);
  EXPECT_FALSE(fs::exists(dir / "models/v.onnx"));
}

TEST(SetupTool, AnyFilePresentCountsAsTheModel) {
  HttpsPeer peer([](const std::string&) { return ok("new"); });
  testing::TempDir dir;
  const fs::path target = dir.write("models/silero_vad.onnx", "");
  const Fetched r = fetch(peer.url("/m"), target, peer.options());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "VAD modeli zaten var: " + target.string() + "\n");
  EXPECT_EQ(peer.requests(), 0);
  EXPECT_EQ(testing::read_file(target), "");
}

TEST(SetupTool, TheSizeIsTheNearestKilobyteTiesToEven) {
  const std::vector<std::pair<std::size_t, std::string>> sizes = {
      {1535, "1"}, {1536, "2"}, {1537, "2"}, {2560, "2"}, {3584, "4"}};
  for (const auto& [bytes, kb] : sizes) {
    SCOPED_TRACE(bytes);
    HttpsPeer peer([n = bytes](const std::string&) { return ok(model_body(n)); });
    testing::TempDir dir;
    const Fetched r = fetch(peer.url("/m"), dir / "v.onnx", peer.options());
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Tamam: " + (dir / "v.onnx").string() + " (" + kb + " KB)\n"), std::string::npos) << r.out;
  }
}

TEST(SetupTool, AFolderThatCannotBeMadeReachesTheCaller) {
  HttpsPeer peer([](const std::string&) { return ok("x"); });
  testing::TempDir dir;
  dir.write("blocker", "a file where the folder should go");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(fetch_model(peer.url("/m"), dir / "blocker/models/v.onnx", peer.options()), fs::filesystem_error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(peer.requests(), 0);
}

TEST(SetupTool, OnlyHttpsIsFetched) {
  testing::TempDir dir;
  const Fetched r = fetch("http://127.0.0.1:1/m", dir / "v.onnx", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Indirilemedi: only https addresses are fetched"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zorvik::cli
