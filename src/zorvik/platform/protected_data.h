#pragma once
// Data protected for the current user: the stand-in for the Windows data
// protection API on this platform. A blob is sealed (libsodium secret box)
// under a key derived from the caller's entropy and a per-user key: 32
// random bytes in a 0600 key file of the user's data folder, made on the
// first `protect`. Another user cannot read the key file, so cannot open the
// blob; a blob made with other entropy does not open either.
//
// Blob: one format byte (1), the 24-byte nonce, the box.
// Thread-safe; two processes making the key at once end with one key.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvik::platform {

enum class ProtectedDataError {
  refused = 1,          // damaged, plain or foreign data, or no key file
  key_unavailable = 2,  // the key file exists but cannot be read or made
};
const std::error_category& protected_data_category() noexcept;
std::error_code make_error_code(ProtectedDataError e) noexcept;

// Its message never quotes the data.
class ProtectedDataFailure : public std::system_error {
 public:
  ProtectedDataFailure(ProtectedDataError e, const std::string& what) : std::system_error(make_error_code(e), what) {}
  bool key_unavailable() const noexcept { return code().value() == static_cast<int>(ProtectedDataError::key_unavailable); }
};

// Makes the key file when there is none.
std::string protect_data(std::string_view data, std::string_view entropy, const std::filesystem::path& key_file);
// Never makes the key file: without one nothing can be opened.
std::string unprotect_data(std::string_view blob, std::string_view entropy, const std::filesystem::path& key_file);

}  // namespace zorvik::platform

template <>
struct std::is_error_code_enum<zorvik::platform::ProtectedDataError> : std::true_type {};
