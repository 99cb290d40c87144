/*
 * Reads a settings file as bounded bytes and replaces one whole through a temporary sibling that
 * is renamed over it. Failed system calls leave as FileError, whose text is put together from a
 * step name and an error code; reading also refuses anything that is not a plain file with
 * InvalidValue. The writer puts its process id into the temporary's name, and the cleanup parses
 * that same name to tell a dead writer's leftover from a live one's file, so the two must change
 * together.
 */
#include "zorvik/config/files.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorvik/config/errors.h"

namespace zorvik::config {
namespace fs = std::filesystem;

namespace {

// Callers pass errno as an argument, so it is captured before building strings or closing files
// can change it.
[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw FileError(what, path, std::error_code(err, std::generic_category()));
}

// The writer's process id in a temporary file's name, when it is one:
// "." + name + ".tmp-" + pid + "-" + counter.
std::optional<pid_t> temporary_writer(const std::string& name) {
  // Traced on ".a.yaml.tmp-4821-7": the mark is at 7, the rest is "4821-7", the dash is at 4, and
  // the result is 4821.
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // Searching from the end keeps a target whose own name contains ".tmp-" parseable.
  const auto mark = name.rfind(".tmp-");
  if (mark == std::string::npos || mark == 0) return std::nullopt;
  const std::string rest = name.substr(mark + 5);
  const auto dash = rest.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= rest.size()) return std::nullopt;
  auto digits = [](std::string_view s) {
    // The length cap keeps the number within what stol can hold where long has 64 bits, so it does
    // not throw there.
    return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid = std::string_view(rest).substr(0, dash);
  if (!digits(pid) || !digits(std::string_view(rest).substr(dash + 1))) return std::nullopt;
  const long value = std::stol(std::string(pid));
  // Zero must not get through: kill with pid 0 addresses the caller's own process group, not one
  // process.
  if (value <= 0 || value > 0x7fffffffL) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Signal 0 delivers nothing and just checks for existence. A process owned by another user gives
// EPERM, which counts as still running.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// What stands at a path that is not a plain file, in the user's words.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "bir klasor";
  if (S_ISFIFO(mode)) return "bir FIFO (adli boru)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "bir aygit";
  if (S_ISSOCK(mode)) return "bir soket";
  return "duz bir dosya degil";
}

[[noreturn]] void not_a_file(const fs::path& path, mode_t mode) {
  throw InvalidValue(path.string() + ": bir dosya degil, " + kind_of(mode) + "; ayarlar yalnizca duz bir dosyadan okunur");
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The text is built once here, so what() can hand out a stored string without allocating or
// throwing.
FileError::FileError(const std::string& step, const fs::path& path, std::error_code code)
    : fs::filesystem_error(step, path, code),
      text_(path.string() + ": " + file_step_text(step) + " (" + file_cause_text(code) + ")") {}

// The left column must match the step literals passed to FileError letter for letter; an unmatched
// step is shown as it came.
std::string file_step_text(std::string_view step) {
  static const std::pair<std::string_view, std::string_view> steps[] = {
      {"cannot create folder", "klasor olusturulamadi"},
      {"cannot create temporary file", "gecici dosya olusturulamadi"},
      {"cannot set file mode", "dosya izinleri ayarlanamadi"},
      {"cannot write file", "yazilamadi"},
      {"cannot flush file", "diske yazilamadi"},
      {"cannot replace file", "yerine konamadi"},
      {"cannot read settings file", "okunamadi"},
  };
  for (const auto& [from, to] : steps) {
    if (step == from) return std::string(to);
  }
  return std::string(step);
}

std::string file_cause_text(std::error_code code) {
  // System calls here report in the generic category and std::filesystem usually in the system
  // one; on POSIX both carry errno values, so one switch serves both.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case ENOSPC: return "diskte yer yok";
      case EDQUOT: return "disk kotasi dolu";
      case EACCES:
      case EPERM: return "izin yok";
      case EROFS: return "dosya sistemi salt okunur";
      case ENOENT: return "boyle bir dosya ya da klasor yok";
      case ENOTDIR: return "yolun bir parcasi klasor degil";
      case EISDIR: return "bir klasor";
      case EEXIST: return "zaten var";
      case EIO: return "giris/cikis hatasi";
      case ENAMETOOLONG: return "ad cok uzun";
      case EFBIG: return "dosya boyutu siniri asildi";
      case ELOOP: return "baglantilar cok derin";
      case EMFILE:
      case ENFILE: return "cok fazla acik dosya";
      default: break;
    }
  }
  return code.message();
}

std::size_t remove_stale_temporaries(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::optional<pid_t> writer = temporary_writer(it->path().filename().string());
    // The process's own files are skipped because another thread may be in the middle of a save.
    if (!writer || *writer == ::getpid() || !process_gone(*writer)) continue;
    std::error_code kind_ec;
    // is_regular_file follows links, so a link to a plain file needs the second test to be left
    // alone.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::optional<std::string> read_settings_file(const fs::path& path, std::size_t limit) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // ENOENT and ENOTDIR both mean nothing is at the path, which is no error unless a dangling
    // link stands there.
    if (err != ENOENT && err != ENOTDIR) fail("cannot read settings file", path, err);
    // A link whose target is gone would otherwise read as no file at all,
    // and the settings kept there would be silently left out.
    struct stat link{};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::error_code ec;
      const fs::path to = fs::read_symlink(path, ec);
      throw InvalidValue(path.string() + ": baglanti bos yere gosteriyor" + (ec ? std::string() : " (" + to.string() + ")") +
                         "; gosterdigi dosya yok");
    }
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) not_a_file(path, st.st_mode);
  // The look above and the open are two steps: a FIFO put in the file's
  // place between them must not block the open or the reads.
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) {
    const int err = errno;
    // The file may vanish between the look and the open; that counts as absent, like a file
    // missing from the start.
    if (err == ENOENT) return std::nullopt;
    fail("cannot read settings file", path, err);
  }
  // fstat asks about the opened object itself, so a swap at the path can no longer change the
  // answer.
  if (::fstat(file.fd, &st) != 0) fail("cannot read settings file", path, errno);
  if (!S_ISREG(st.st_mode)) not_a_file(path, st.st_mode);
  std::string text;
  // With a limit of 10 the buffer holds 11 bytes: a longer file comes back as 11, which the caller
  // can tell from one of exactly 10.
  text.resize(limit + 1);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until end of file or a full
  // buffer.
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read settings file", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

void write_file_atomic(const fs::path& target_in, std::string_view content, std::optional<mode_t> mode) {
  fs::path target = target_in;
  std::error_code ec;
  // Write through a link to the file it names, so the link stays.
  if (fs::is_symlink(target, ec)) {
    // If the link cannot be resolved, the target stays the link's own path.
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  // The temporary goes into the target's own folder because rename cannot cross file systems.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::create_directories(dir, ec);
  if (ec) throw FileError("cannot create folder", dir, ec);

  std::optional<mode_t> final_mode = mode;
  if (!final_mode) {
    // The mask drops the file type bits and keeps permissions, setuid, setgid and sticky.
    if (struct stat st{}; ::stat(target.c_str(), &st) == 0) final_mode = st.st_mode & 07777;
  }

  // A fresh name beside the target; created with 0644 less the umask
  // unless a mode is set below.
  static std::atomic<unsigned> counter{0};
  int fd = -1;
  fs::path tmp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string name(".");
    name += target.filename().string();
    name += ".tmp-";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(counter.fetch_add(1));
    tmp = dir / name;
    // O_EXCL refuses a name already taken, and the next counter value is tried. With a mode to
    // apply, the file starts as 0600 so that others cannot open it before fchmod.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, final_mode ? 0600 : 0644);
    if (fd < 0 && errno != EEXIST) fail("cannot create temporary file", dir, errno);
  }
  if (fd < 0) fail("cannot create temporary file", dir, EEXIST);
  auto abandon = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(what, target, err);
  };
  // fchmod ignores the umask, so the mode lands exactly as given.
  if (final_mode && ::fchmod(fd, *final_mode) != 0) abandon("cannot set file mode", errno);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("cannot write file", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushing before the rename keeps a crash from leaving the target's name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) abandon("cannot flush file", errno);
  // Some file systems report a write error as late as close. abandon is not used here, since it
  // would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot write file", target, err);
  }
  // Rename swaps the name in one step: a reader opening the target gets the old file or the new
  // one, whole.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot replace file", target, err);
  }
  // Make the rename itself durable; a failure here loses nothing.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace zorvik::config
