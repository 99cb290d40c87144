#include "zorvik/control/server_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "zorvik/control/server.h"
#include "zorvik/text/ascii.h"
#include "zorvik/text/values.h"

namespace zorvik::control {
namespace {

namespace fs = std::filesystem;

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// The page's own kinds come first; the second table stands in for a system
// registry, which a loopback panel server has no business depending on.
constexpr std::array<TypeRow, 6> _TYPES = {{
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".svg", "image/svg+xml"},
    {".js", "application/javascript"},
    {".css", "text/css"},
}};

constexpr std::array<TypeRow, 22> GENERAL_TYPES = {{
    {".html", "text/html"},        {".htm", "text/html"},          {".json", "application/json"},
    {".map", "application/json"},  {".mjs", "application/javascript"}, {".txt", "text/plain"},
    {".csv", "text/csv"},          {".xml", "text/xml"},           {".md", "text/markdown"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},         {".webp", "image/webp"},        {".ico", "image/vnd.microsoft.icon"},
    {".otf", "font/otf"},          {".wasm", "application/wasm"},  {".mp3", "audio/mpeg"},
    {".wav", "audio/x-wav"},       {".ogg", "audio/ogg"},          {".webm", "video/webm"},
    {".pdf", "application/pdf"},
}};

std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return text::ascii_lower(name.substr(dot));
}

template <size_t N>
std::string_view lookup(const std::array<TypeRow, N>& table, std::string_view ext) {
  for (const auto& row : table) {
    if (row.extension == ext) return row.type;
  }
  return {};
}

HttpAnswer not_found() { return plain_answer(404, "not found"); }

// The name as a relative path of its non-empty steps: "a//b" and a trailing
// "/" name what "a/b" names. "." and ".." stay for the resolution, which
// alone decides whether the name leaves the folder.
fs::path relative_name(std::string_view name) {
  fs::path out;
  size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (slash > start) out /= fs::path(std::string(name.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

}  // namespace

HttpAnswer plain_answer(int status, std::string_view text) {
  HttpAnswer a;
  a.status = status;
  a.body = std::string(text) + "\n";
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(a.body.size())}};
  return a;
}

std::string media_type(std::string_view file_name) {
  const std::string ext = extension_of(file_name);
  std::string type(lookup(_TYPES, ext));
  if (type.empty()) type = lookup(GENERAL_TYPES, ext);
  if (type.empty()) type = "application/octet-stream";
  if (type.starts_with("text/") || type == "application/javascript" || type == "application/json") {
    type += "; charset=utf-8";
  }
  return type;
}

HttpAnswer serve_page(const fs::path& ui_dir, std::string_view target, std::string_view token) {
  std::string_view name = target.substr(0, target.find('?'));
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  // No file name holds a NUL byte; the file system would cut the name there.
  if (name.find('\0') != std::string_view::npos) return not_found();

  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(ui_dir, ec), ec);
  if (ec) return not_found();
  const fs::path file = fs::weakly_canonical(root / relative_name(name), ec);
  if (ec || !text::path_inside(file, root) || file == root) return not_found();

  // Non-blocking, so a FIFO planted in the folder opens at once and is
  // turned away by the type check instead of stalling the loop.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == EACCES || errno == EPERM) return plain_answer(500, "internal server error");
    return not_found();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  // A regular file ignores O_NONBLOCK; clear it anyway so short reads only
  // mean the end of the file.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  std::string body;
  body.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plain_answer(500, "internal server error");
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
  }

  const std::string file_name = file.filename().string();
  const bool is_page = file_name == "index.html";
  if (is_page) {
    auto head = body.find("<head>");
    if (head != std::string::npos) {
      std::string meta = "<head>\n<meta name=\"" + std::string(TOKEN_META) + "\" content=\"" + std::string(token) + "\">";
      body.replace(head, 6, meta);
    }
  }

  HttpAnswer a;
  a.status = 200;
  a.headers.emplace_back("Content-Type", media_type(file_name));
  a.headers.emplace_back("Content-Length", std::to_string(body.size()));
  a.headers.emplace_back("Cache-Control", is_page ? "no-store" : "no-cache");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (is_page) {
    a.headers.emplace_back("X-Frame-Options", "DENY");
    a.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  }
  a.body = std::move(body);
  return a;
}

}  // namespace zorvik::control
