#pragma once
// The account store: the device key, the session's device id and refresh
// token and the e-mail address, kept across restarts in one protected file,
// `account.bin` (a compact JSON object sealed for the current user). A file
// that cannot be used is moved aside to `account.bin.bad`; one written by a
// newer version is refused and left alone. Every operation blocks (file
// access and short retry waits): callers on the loop use a worker thread.
// No lock and no shared state: usable from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::account {

inline constexpr int FORMAT_VERSION = 1;
inline constexpr const char* FILE_NAME = "account.bin";
inline constexpr int READ_ATTEMPTS = 4;
inline constexpr double READ_RETRY_S = 0.1;
inline constexpr int WRITE_ATTEMPTS = 8;
inline constexpr double WRITE_RETRY_S = 0.05;
inline constexpr const char* ACCOUNT_DIR_ENV = "ZORVIK_ACCOUNT_DIR";

struct StoredAccount {
  std::string private_key;
  std::string device_id;
  std::string refresh_token;
  std::string email;

  bool has_session() const noexcept { return !device_id.empty() && !refresh_token.empty(); }
  StoredAccount signed_out() const { return StoredAccount{private_key, {}, {}, {}}; }
  bool operator==(const StoredAccount&) const = default;
};

// A protect or unprotect transform: bytes in, bytes out, or an error.
using Protect = std::function<std::string(std::string_view)>;

// The file operations of the store, a seam so that tests can script
// failures the file system would never give a root process.
class StoreFiles {
 public:
  virtual ~StoreFiles() = default;
  // The whole file; nullopt when it (or its folder) does not exist.
  // std::system_error on any other failure.
  virtual std::optional<std::string> read(const std::filesystem::path& file) = 0;
  // Creates the folder and its parents (0700).
  virtual void make_dir(const std::filesystem::path& dir) = 0;
  // Creates or truncates `file` (0600), writes, syncs and closes it.
  virtual void write_synced(const std::filesystem::path& file, std::string_view data) = 0;
  // Atomic rename over `to`.
  virtual void replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual void remove(const std::filesystem::path& file) noexcept = 0;
  virtual void sync_dir(const std::filesystem::path& dir) noexcept = 0;
  virtual void sleep(double seconds) = 0;
};
std::shared_ptr<StoreFiles> real_store_files();

// ZORVIK_ACCOUNT_DIR (stripped, used unchanged), else <data folder>/account.
std::filesystem::path default_dir();

// The default transforms: protected data under the per-user key file
// (empty: <data folder>/protect.key) with ENTROPY.
Protect default_protect(std::filesystem::path key_file = {});
Protect default_unprotect(std::filesystem::path key_file = {});

struct StoreOptions {
  std::filesystem::path directory;  // empty: default_dir()
  Protect protect;                  // empty: default_protect()
  Protect unprotect;                // empty: default_unprotect()
  std::shared_ptr<StoreFiles> files;
};

class AccountStore {
 public:
  explicit AccountStore(StoreOptions options = {});

  const std::filesystem::path& directory() const noexcept { return directory_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  StoredAccount load();
  void save(const StoredAccount& account);
  void clear_session();
  // Moves a file this version cannot use to account.bin.bad, with a
  // warning that gives `why` (a fixed text, never the file's content).
  void set_aside(const char* why);

 private:
  std::optional<std::string> read();
  void move_aside();

  std::filesystem::path directory_;
  std::filesystem::path path_;
  Protect protect_;
  Protect unprotect_;
  std::shared_ptr<StoreFiles> files_;
};

}  // namespace zorvik::account
