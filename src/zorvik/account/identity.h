#pragma once
// The device's identity: an Ed25519 key (only its 32-byte seed is stored),
// the display name, the machine's installation identifier, the version and
// the platform. It gives the device object that pairing and sign-in send
// and signs refresh requests. Also home of the unpadded base64url helpers
// and the two machine probes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zorvik/account/wire.h"
#include "zorvik/app/identity.h"

namespace zorvik::account {

// (POSIX takes the name NAME_MAX for a macro of its own.)
inline constexpr std::size_t DEVICE_NAME_MAX = 64;
inline constexpr std::size_t VERSION_MAX = 32;
inline constexpr std::size_t FINGERPRINT_MAX = 128;

// Unpadded base64url (RFC 4648 section 5).
std::string b64url(std::string_view data);
// std::invalid_argument when the text is not base64url.
std::string b64url_decode(std::string_view text);

// Hex HMAC-SHA-256 of the machine id (/etc/machine-id, else
// /var/lib/dbus/machine-id) under a fixed key of ours, so the raw id never
// leaves the machine; "" when there is none.
std::string machine_guid();
// COMPUTERNAME, else the host name, else "Windows PC"; stripped, cut to
// DEVICE_NAME_MAX code points, invalid UTF-8 repaired. Never empty.
std::string computer_name();
// The four lines REFRESH_SIG_CONTEXT, device id, refresh token, ts.
std::string refresh_message(std::string_view device_id, std::string_view refresh_token, std::int64_t ts);

class DeviceIdentity {
 public:
  static constexpr std::size_t SEED_BYTES = 32;
  using Seed = std::array<unsigned char, SEED_BYTES>;

  static DeviceIdentity generate();
  // std::invalid_argument when the text is not base64url of exactly 32 bytes.
  static DeviceIdentity from_seed(std::string_view seed_b64);
  // A record from a raw seed and the given fields (tests, and the factories).
  DeviceIdentity(const Seed& seed, std::string name, std::string fingerprint,
                 std::string app_version = std::string(app::VERSION),
                 std::string platform = std::string(WIRE_PLATFORM));
  DeviceIdentity(const DeviceIdentity&);
  DeviceIdentity& operator=(const DeviceIdentity&);
  ~DeviceIdentity();

  std::string seed_b64() const;
  std::string public_key_b64() const;
  // platform, publicKey, name, appVersion, fingerprint (cut, not stripped).
  nlohmann::ordered_json device_info() const;
  std::string sign(std::string_view message) const;
  std::string refresh_signature(std::string_view device_id, std::string_view refresh_token, std::int64_t ts) const;

  std::string name;
  std::string fingerprint;
  std::string app_version;
  std::string platform;

 private:
  std::array<unsigned char, 64> secret_{};  // libsodium's seed || public key
  std::array<unsigned char, 32> public_{};
};

}  // namespace zorvik::account
