/*
 * Keeps the account record in one sealed file. Loading reads with retries, unprotects, checks the
 * text and JSON, then checks the version; unusable content is renamed out of the way and an empty
 * account returned, while an unreadable file or unavailable key raises an error and leaves the
 * file in place. Saving runs the other way: it seals the JSON, writes and syncs a temporary file,
 * then renames it over the old one. Operations on the record go through the StoreFiles object.
 */
#include "zorvik/account/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "zorvik/account/dpapi.h"
#include "zorvik/account/errors.h"
#include "zorvik/app/paths.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/protected_data.h"
#include "zorvik/text/json.h"
#include "zorvik/text/text.h"

namespace zorvik::account {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const LoggerPtr& store_log() {
  static const LoggerPtr log = get_logger("zorvik.account.store");
  return log;
}

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

class RealFiles final : public StoreFiles {
 public:
  std::optional<std::string> read(const fs::path& file) override {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file or folder means no account yet, so it is reported as no data and read()
      // does not retry it.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throw_errno("cannot open the account file");
    }
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved first because close() may overwrite it.
        const int err = errno;
        ::close(fd);
        sodium_memzero(buf, sizeof buf);
        throw std::system_error(err, std::generic_category(), "cannot read the account file");
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // The file is a small record; anything this large is not ours.
      if (out.size() > 1024 * 1024) {
        ::close(fd);
        throw std::system_error(EFBIG, std::generic_category(), "account file is too large");
      }
    }
    sodium_memzero(buf, sizeof buf);
    ::close(fd);
    return out;
  }

  void make_dir(const fs::path& dir) override {
    std::string error;
    if (!app::make_private_dir(dir, &error)) throw std::runtime_error("cannot create the account folder: " + error);
  }

  void write_synced(const fs::path& file, std::string_view data) override {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("cannot create the temporary account file");
    // An existing temporary file keeps its old mode through O_TRUNC.
    (void)::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot write the temporary account file");
      }
      done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before save() renames the file; otherwise a crash could leave
    // the final name on an incomplete file.
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot sync the temporary account file");
    }
    if (::close(fd) != 0) throw_errno("cannot close the temporary account file");
  }

  void replace(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("cannot replace the account file");
  }

  void remove(const fs::path& file) noexcept override { (void)::unlink(file.c_str()); }

  void sync_dir(const fs::path& dir) noexcept override {
    // Syncing the folder makes the rename itself durable. Failures are ignored since the new file
    // is already in place.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
  }

  void sleep(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

bool permission_failure(const std::system_error& e) {
  return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

// How an unknown format shows in the warning; fixed words for anything but
// a short number or word, so the log never carries the file's contents.
std::string version_literal(const Json* v) {
  if (!v || v->is_null()) return "None";
  if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
  if (v->is_number()) return v->dump();
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (s.size() <= 12 && text::to_valid_utf8(s) == s) return "'" + s + "'";
    return "a long text";
  }
  return v->is_array() ? "an array" : "an object";
}

// Zeroes its bytes when it goes out of scope, including when an exception leaves load() or save().
struct Wiped {
  std::string bytes;
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

fs::path default_key_file() { return app::data_dir() / "protect.key"; }

}  // namespace

std::shared_ptr<StoreFiles> real_store_files() { return std::make_shared<RealFiles>(); }

fs::path default_dir() {
  const char* env = std::getenv(ACCOUNT_DIR_ENV);
  std::string_view value = env ? text::strip(env) : std::string_view();
  if (!value.empty()) return fs::path(std::string(value));
  return app::data_dir() / "account";
}

Protect default_protect(fs::path key_file) {
  return [key_file = std::move(key_file)](std::string_view data) {
    const fs::path key = key_file.empty() ? default_key_file() : key_file;
    std::string error;
    app::make_private_dir(key.parent_path(), &error);
    return platform::protect_data(data, ENTROPY, key);
  };
}

Protect default_unprotect(fs::path key_file) {
  return [key_file = std::move(key_file)](std::string_view data) {
    return platform::unprotect_data(data, ENTROPY, key_file.empty() ? default_key_file() : key_file);
  };
}

// path_ is built from directory_, so directory_ must stay declared before it: members are
// initialised in declaration order, not in the order of this list.
AccountStore::AccountStore(StoreOptions options)
    : directory_(options.directory.empty() ? default_dir() : std::move(options.directory)),
      path_(directory_ / FILE_NAME),
      protect_(options.protect ? std::move(options.protect) : default_protect()),
      unprotect_(options.unprotect ? std::move(options.unprotect) : default_unprotect()),
      files_(options.files ? std::move(options.files) : real_store_files()) {}

// Tries READ_ATTEMPTS times and waits longer after each failure: 0.1, 0.2, 0.3 and 0.4 s, about
// one second before the error is thrown. A missing file returns at once as nullopt. The error
// carries the last failure's text and exception.
std::optional<std::string> AccountStore::read() {
  std::exception_ptr last;
  std::string last_text;
  for (int n = 1; n <= READ_ATTEMPTS; ++n) {
    try {
      return files_->read(path_);
    } catch (const std::system_error& e) {
      last = std::current_exception();
      last_text = e.what();
    }
    files_->sleep(n * READ_RETRY_S);
  }
  throw AccountFileUnreadable("account file unreadable: " + last_text, last);
}

// The rename replaces an earlier .bad file, so the latest one is kept. A failed rename throws, and
// load() passes that on.
void AccountStore::move_aside() {
  files_->replace(path_, path_.string() + ".bad");
}

void AccountStore::set_aside(const char* why) {
  store_log()->warn("account file unusable ({}); moved to {}.bad", why, FILE_NAME);
  move_aside();
}

StoredAccount AccountStore::load() {
  std::optional<std::string> raw = read();
  if (!raw) return {};
  Wiped bytes{std::move(*raw)};

  // Decoding: every failure gets one of these fixed texts. (Library
  // messages quote their input, and the input holds the tokens.)
  const char* failure = nullptr;
  Json data;
  Wiped plain;
  try {
    plain.bytes = unprotect_(bytes.bytes);
  } catch (const platform::ProtectedDataFailure& e) {
    // Without the key nothing can be said about the file, which may be intact, so it stays in
    // place and the error goes to the caller.
    if (e.key_unavailable())
      throw AccountFileUnreadable(std::string("account file unreadable: ") + e.what(), std::current_exception());
    failure = "cannot be unprotected";
  } catch (const std::exception&) {
    failure = "cannot be unprotected";
  }
  if (!failure && text::to_valid_utf8(plain.bytes) != plain.bytes) failure = "not UTF-8";
  if (!failure) {
    std::optional<Json> parsed = text::read_json(plain.bytes);
    if (!parsed) failure = "not JSON";
    else if (!parsed->is_object()) failure = "not an object";
    else data = std::move(*parsed);
  }
  const std::string bad_name = std::string(FILE_NAME) + ".bad";
  if (failure) {
    set_aside(failure);
    return {};
  }

  auto v = data.find("version");
  const Json* version = v == data.end() ? nullptr : &*v;
  // A newer format, such as 2, throws before anything is moved, so the program that wrote the file
  // can still use it.
  if (version && (version->is_number_integer() || version->is_number_unsigned()) &&
      version->get<std::int64_t>() > FORMAT_VERSION)
    throw AccountError("account file written by a newer version", "storage");
  // Unsigned values from 2^63 up turn negative when read as int64 and pass the check above, so
  // they are compared again as unsigned.
  if (version && version->is_number_unsigned() && version->get<std::uint64_t>() > 1)
    throw AccountError("account file written by a newer version", "storage");
  // Both 1 and 1.0 are accepted; a missing version, 0 or the string "1" leads to the file being
  // moved aside.
  const bool is_one = version && version->is_number() && !version->is_boolean() && version->get<double>() == 1.0;
  if (!is_one) {
    store_log()->warn("account file has unknown format {}; moved to {}", version_literal(version), bad_name);
    move_aside();
    return {};
  }
  StoredAccount out{text::member_text(data, "privateKey"), text::member_text(data, "deviceId"),
                    text::member_text(data, "refreshToken"), text::member_text(data, "email")};
  return out;
}

void AccountStore::save(const StoredAccount& account) {
  Json data = Json::object();
  data["version"] = FORMAT_VERSION;
  data["privateKey"] = account.private_key;
  data["deviceId"] = account.device_id;
  data["refreshToken"] = account.refresh_token;
  data["email"] = account.email;
  // Non-ASCII characters are escaped, and invalid UTF-8 in a field is replaced instead of making
  // dump() throw.
  Wiped plain{data.dump(-1, ' ', true, Json::error_handler_t::replace)};
  // Sealing comes before the account file is touched, so if it throws the old file is intact.
  Wiped sealed{protect_(plain.bytes)};

  files_->make_dir(directory_);
  // The temporary file lies in the same folder because rename() cannot cross file systems.
  const fs::path tmp = path_.string() + ".tmp";
  files_->write_synced(tmp, sealed.bytes);
  bool replaced = false;
  // Only permission failures are retried. With WRITE_ATTEMPTS at 8 the waits run from 0.05 to 0.35
  // s, 1.4 s in total; the eighth failure ends the loop without a wait.
  for (int n = 1; n <= WRITE_ATTEMPTS && !replaced; ++n) {
    try {
      files_->replace(tmp, path_);
      replaced = true;
    } catch (const std::system_error& e) {
      if (!permission_failure(e) || n == WRITE_ATTEMPTS) break;
    }
    if (!replaced) files_->sleep(n * WRITE_RETRY_S);
  }
  if (!replaced) {
    files_->remove(tmp);
    throw AccountError("account file could not be written", "storage");
  }
  files_->sync_dir(directory_);
}

// Loads and saves again so that the private key survives while device id, refresh token and e-mail
// are emptied. If load() throws, nothing is written; with no file, an empty record is saved.
void AccountStore::clear_session() { save(load().signed_out()); }

}  // namespace zorvik::account
