// Panel files over raw TCP from a temporary UI folder: status, body and the
// exact header block of every answer.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "server_fixture.h"
#include "support/temp_dir.h"

namespace zorvik::control::testing {
namespace {

namespace fs = std::filesystem;

// The second "<head>" sits in the body on purpose: a server that marked every head tag, or the
// last one, would produce a different page and fail the exact comparison.
const std::string PAGE = "<!doctype html><html><head><title>p</title></head><body><head></body></html>";

class PagesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ui = tmp.path() / "ui";
    tmp.write("ui/index.html", PAGE);
    tmp.write("ui/app.js", "let a = 1;\n");
    tmp.write("ui/STYLE.CSS", "body{}");
    tmp.write("ui/data.json", "{}");
    // The svg, woff2 and qqq files cover a type without a charset, a font and an extension with no
    // known type.
    tmp.write("ui/logo.svg", "<svg/>");
    tmp.write("ui/font.woff2", "wf2");
    tmp.write("ui/blob.qqq", "??");
    tmp.write("ui/upper/index.html", "<HEAD>caps</HEAD>");
    tmp.write("ui/nested/index.html", "<head>nested");
    // The name is the six literal characters, not "..". It can only be fetched if the server
    // leaves percent escapes undecoded.
    tmp.write("ui/%2e%2e", "literal");
    tmp.write("ui2/secret.txt", "sibling");
    tmp.write("outside.txt", "outside");
    // The link itself lies inside the page folder while its target lies outside, so a check on the
    // requested path alone would let it through.
    fs::create_symlink(tmp.path() / "outside.txt", ui / "link.txt");
    fs::create_symlink(ui / "app.js", ui / "inner-link.js");
    // Into the sibling folder whose name starts with the page folder's:
    // only a comparison by path components keeps it out.
    fs::create_symlink(tmp.path() / "ui2" / "secret.txt", ui / "sibling.txt");
    fs::create_directory_symlink(tmp.path() / "ui2", ui / "sibling-dir");
    ::mkfifo((ui / "fifo").c_str(), 0600);
    // Binding a Unix socket creates a socket entry in the folder. Together with the FIFO it gives
    // names that exist but are not regular files; a plain blocking open of a FIFO for reading
    // would wait for a writer.
    sock_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (ui / "sock").string();
    // sun_path is a fixed array, so snprintf bounds the copy and ends it with a NUL.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ::bind(sock_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ControlServerOptions options;
    options.ui_dir = ui;
    start(options);
  }
  void TearDown() override {
    ServerTest::TearDown();
    // Closing the descriptor does not remove the bound name from the folder. tmp is a member and
    // is destroyed only after TearDown, so the folder is still there at this point.
    if (sock_fd >= 0) ::close(sock_fd);
  }

  std::string get(const std::string& target) { return http(get_request(target, {host_header()})); }

  // Stands in for the opening tag itself, so it starts with "<head>". It reads the token from the
  // running server and therefore needs start() to have been called.
  std::string meta() const { return "<head>\n<meta name=\"control-token\" content=\"" + server->token() + "\">"; }

  zorvik::testing::TempDir tmp;
  fs::path ui;
  int sock_fd = -1;
};

// The page contains the token, and no-store tells caches to keep no copy of it. The last two
// policy headers forbid showing the page in a frame.
std::string page_head(size_t length) {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " + std::to_string(length) + "\r\n"
         "Cache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: DENY\r\n"
         "Content-Security-Policy: frame-ancestors 'none'\r\n"
         "Connection: close\r\n\r\n";
}

// Plain files get no-cache, which allows a stored copy but demands a check with the server before
// reuse. The framing headers of the index page are absent here.
std::string file_head(const std::string& type, size_t length) {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: " + type + "\r\n"
         "Content-Length: " + std::to_string(length) + "\r\n"
         "Cache-Control: no-cache\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Connection: close\r\n\r\n";
}

// The length 10 is the nine characters of "not found" plus the newline. Every refused path must
// give these same bytes, so an answer does not tell a forbidden file from a missing one.
const std::string NOT_FOUND =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 10\r\n"
    "Connection: close\r\n\r\n"
    "not found\n";

TEST_F(PagesTest, TheIndexPageCarriesTheTokenAfterItsFirstHeadTag) {
  std::string expected = PAGE;
  // find() returns the first match, so the "<head>" in the body stays as it was.
  expected.replace(expected.find("<head>"), 6, meta());
  // The six characters of "<head>" give way to that tag, a newline and the meta element. The fixed
  // text adds 39 characters and the token 32, which makes 71.
  ASSERT_EQ(expected.size(), PAGE.size() + 71);
  // The query is cut off before the file is looked up, and repeated leading slashes count as one.
  for (const char* target : {"/", "/?token=x&y=1", "///index.html", "/index.html"}) {
    EXPECT_EQ(get(target), page_head(expected.size()) + expected) << target;
  }
  // A nested index page is a page too; capital HEAD tags are left alone.
  const std::string nested = "<head>nested";
  EXPECT_EQ(get("/nested/index.html"),
            page_head(nested.size() + 71) + meta() + "nested");
  EXPECT_EQ(get("/upper/index.html"), page_head(17) + "<HEAD>caps</HEAD>");
}

TEST_F(PagesTest, EmptyDotAndDotDotStepsAreResolvedFirst) {
  std::string page = PAGE;
  page.replace(page.find("<head>"), 6, meta());
  EXPECT_EQ(get("/./index.html"), page_head(page.size()) + page);
  EXPECT_EQ(get("/nested//./index.html"), page_head(12 + 71) + meta() + "nested");
  // A ".." that stays inside, also after a step that does not exist.
  for (const char* target : {"/nested/../app.js", "/missing/../app.js", "/upper/.//../app.js"}) {
    // For "/upper/.//../app.js" the "." and the empty step change nothing, ".." goes back from
    // upper to the page folder, and app.js is found there. "/missing/../app.js" must work although
    // no folder of that name exists.
    EXPECT_EQ(get(target), file_head("application/javascript; charset=utf-8", 11) + "let a = 1;\n") << target;
  }
}

// The type follows the extension without regard to case, as STYLE.CSS shows. A link whose target
// stays inside the folder is served like a file, and a name without a known extension falls back
// to application/octet-stream.
TEST_F(PagesTest, OtherFilesByMediaType) {
  struct Case {
    std::string target, type, body;
  };
  const Case cases[] = {
      {"/app.js", "application/javascript; charset=utf-8", "let a = 1;\n"},
      {"/STYLE.CSS", "text/css; charset=utf-8", "body{}"},
      {"/data.json", "application/json; charset=utf-8", "{}"},
      {"/logo.svg", "image/svg+xml", "<svg/>"},
      {"/font.woff2", "font/woff2", "wf2"},
      {"/blob.qqq", "application/octet-stream", "??"},
      {"/inner-link.js", "application/javascript; charset=utf-8", "let a = 1;\n"},
      {"/%2e%2e", "application/octet-stream", "literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target), file_head(c.type, c.body.size()) + c.body) << c.target;
}

TEST_F(PagesTest, EverythingOutsideOrNotAFileIsNotFound) {
  const std::string ui_abs = ui.string();
  // The entry built from ui_abs is the real absolute path of app.js behind an extra slash. It must
  // be read as relative to the page folder; joined as an absolute path it would replace the folder
  // and find the file.
  const std::vector<std::string> targets = {"/../outside.txt", "/../ui2/secret.txt", "/nested/../../outside.txt", "/a//b", "/./..", "/nested/.",
        "//" + ui_abs.substr(1) + "/app.js", "/link.txt", "/nested", "/nested/", "/fifo", "/sock", "/missing",
        "/index.html%00", "/%2e%2e/outside.txt", "/sibling.txt", "/sibling-dir/secret.txt",
        // Resolved through the link, ".." leaves the folder (by the text alone it would not).
        "/sibling-dir/../outside.txt", "/..%2foutside.txt", "/..\\outside.txt", "/nested/%2e%2e/%2e%2e/outside.txt"};
  for (const auto& target : targets) {
    EXPECT_EQ(get(target), NOT_FOUND) << target;
  }
  // A NUL byte in the target: no file is served, and the server goes on.
  const std::string nul_request = std::string("GET /app.js\0x HTTP/1.1\r\n", 24) + host_header() + "\r\n\r\n";
  EXPECT_EQ(http(nul_request).find("200 OK"), std::string::npos);
  EXPECT_EQ(status_line(get("/app.js")), "HTTP/1.1 200 OK");
}

TEST_F(PagesTest, AChangedFileIsServedAtOnce) {
  EXPECT_EQ(body_of(get("/app.js")), "let a = 1;\n");
  // Old and new content are both 11 bytes long, so comparing sizes would not reveal the change.
  tmp.write("ui/app.js", "let b = 2;\n");
  EXPECT_EQ(body_of(get("/app.js")), "let b = 2;\n");
}

TEST_F(ServerTest, AFileThatCannotBeReadIs500AndTheServerGoesOn) {
  // /proc/self/mem is a regular file whose first page cannot be read.
  ControlServerOptions options;
  // The server runs on the test's own process folder, so the read error comes from a file that
  // passes the checks for existence and type.
  options.ui_dir = "/proc/self";
  start(options);
  const std::string res = http(get_request("/mem", {host_header()}));
  EXPECT_EQ(status_line(res), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(body_of(res), "internal server error\n");
  // A second request must still be answered, so the failed read may end only its own connection.
  EXPECT_EQ(status_line(http(get_request("/status", {host_header()}))), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace zorvik::control::testing
