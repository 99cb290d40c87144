/*
 * Seals byte strings under a key kept in a file, and opens them again. Both directions load that
 * key, hash it with the caller's entropy into a box key and run libsodium's secretbox under the
 * result, so a blob opens only with the same key file and the same entropy. Sealing makes the key
 * file when there is none; opening never does. Failures are thrown as ProtectedDataFailure, which
 * tells a refused blob from an unusable key.
 */
#include "zorvik/platform/protected_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <sodium.h>

namespace zorvik::platform {

namespace {

// First byte of each blob; unprotect_data refuses any other value, so changing it shuts out the
// blobs already stored.
constexpr unsigned char FORMAT = 1;
constexpr std::size_t KEY_BYTES = 32;
using Key = std::array<unsigned char, KEY_BYTES>;

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "protected data"; }
  std::string message(int v) const override {
    return v == static_cast<int>(ProtectedDataError::refused) ? "data refused" : "protection key unavailable";
  }
};

[[noreturn]] void refuse(const char* what) { throw ProtectedDataFailure(ProtectedDataError::refused, what); }
[[noreturn]] void key_unavailable(const std::string& what) {
  throw ProtectedDataFailure(ProtectedDataError::key_unavailable, what);
}

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

enum class ReadResult { ok, missing };

// Only ENOENT counts as missing, since protect_data answers that with a new key. Anything else
// throws, a symbolic link as the last path component included (O_NOFOLLOW).
ReadResult read_key(const std::filesystem::path& file, Key& out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::missing;
    key_unavailable("protection key file " + file.string() + " cannot be opened: " + std::strerror(errno));
  }
  std::size_t got = 0;
  bool failed = false;
  int err = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      err = errno;
    }
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  unsigned char extra;
  // The file must hold exactly 32 bytes: one of 20 ends the loop early, one of 33 yields this
  // extra byte, and both are reported as damaged.
  const bool longer = !failed && got == out.size() && ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (failed) key_unavailable("protection key file " + file.string() + " cannot be read: " + std::strerror(err));
  if (got != out.size() || longer) key_unavailable("protection key file " + file.string() + " is damaged");
  return ReadResult::ok;
}

// Writes a fresh key to a private temporary file and links it into place:
// `link` fails when another process got there first, and then both use the
// key that won.
void make_key(const std::filesystem::path& file, Key& out) {
  Key fresh;
  randombytes_buf(fresh.data(), fresh.size());
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path tmp = file.string() + ".tmp." + std::to_string(::getpid()) + "." +
                                    std::to_string(serial.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    sodium_memzero(fresh.data(), fresh.size());
    key_unavailable(std::string("protection key cannot be made: ") + std::strerror(errno));
  }
  // The key is synced before it gets its final name, so other processes never find a partly
  // written one there.
  bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
  ::close(fd);
  int err = 0;
  // A rename would replace the winner's key, and blobs sealed under it would no longer open.
  if (ok && ::link(tmp.c_str(), file.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  ::unlink(tmp.c_str());
  if (ok) {
    out = fresh;
    sodium_memzero(fresh.data(), fresh.size());
    if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return;
  }
  sodium_memzero(fresh.data(), fresh.size());
  // err is still 0 when the write or sync failed, so the winner's key is read only after a lost
  // race.
  if (err == EEXIST && read_key(file, out) == ReadResult::ok) return;
  key_unavailable("protection key cannot be made");
}

// A keyed hash of the entropy; box_key must have room for crypto_secretbox_KEYBYTES.
void derive(const Key& user_key, std::string_view entropy, unsigned char* box_key) {
  crypto_generichash(box_key, crypto_secretbox_KEYBYTES, reinterpret_cast<const unsigned char*>(entropy.data()),
                     entropy.size(), user_key.data(), user_key.size());
}

void init() {
  // sodium_init returns 1 when it has already run, so calling this every time is fine.
  if (sodium_init() < 0) key_unavailable("libsodium could not be initialised");
}

}  // namespace

const std::error_category& protected_data_category() noexcept {
  static const Category c;
  return c;
}

std::error_code make_error_code(ProtectedDataError e) noexcept {
  return {static_cast<int>(e), protected_data_category()};
}

std::string protect_data(std::string_view data, std::string_view entropy, const std::filesystem::path& key_file) {
  init();
  KeyHolder user;
  if (read_key(key_file, user.key) == ReadResult::missing) make_key(key_file, user.key);
  KeyHolder box;
  derive(user.key, entropy, box.key.data());
  // Layout: format byte, nonce, then tag and ciphertext. With 1 + 24 + 16 bytes of overhead, 5
  // bytes of data give a blob of 46.
  std::string out(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + data.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = FORMAT;
  randombytes_buf(p + 1, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(p + 1 + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(data.data()),
                        data.size(), p + 1, box.key.data());
  return out;
}

std::string unprotect_data(std::string_view blob, std::string_view entropy, const std::filesystem::path& key_file) {
  init();
  constexpr std::size_t head = 1 + crypto_secretbox_NONCEBYTES;
  // The size test comes first, so blob[0] is not read from an empty blob. The shortest accepted
  // blob, 41 bytes, holds empty data.
  if (blob.size() < head + crypto_secretbox_MACBYTES || static_cast<unsigned char>(blob[0]) != FORMAT)
    refuse("not protected data");
  KeyHolder user;
  if (read_key(key_file, user.key) == ReadResult::missing) refuse("no protection key");
  KeyHolder box;
  derive(user.key, entropy, box.key.data());
  std::string out(blob.size() - head - crypto_secretbox_MACBYTES, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  // The tag is checked before anything is decrypted: a changed byte, other entropy or another key
  // all end in the same refusal.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), p + head, blob.size() - head, p + 1,
                                 box.key.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    refuse("data does not open under this user's key");
  }
  return out;
}

}  // namespace zorvik::platform
