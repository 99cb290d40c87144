#pragma once
// The account service's texts for people: the version numbers it compares
// with the server's minimum, the pairing code as shown, and its QR image.
#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::account {

// One number of a version: its decimal digits without leading zeros, so a
// number of any length compares right (by length, then digit by digit).
struct VersionNumber {
  std::string digits;  // "0" for none
  friend bool operator==(const VersionNumber&, const VersionNumber&) = default;
  friend std::strong_ordering operator<=>(const VersionNumber& a, const VersionNumber& b) {
    if (auto c = a.digits.size() <=> b.digits.size(); c != 0) return c;
    return a.digits.compare(b.digits) <=> 0;
  }
};
using VersionTuple = std::vector<VersionNumber>;
// The pieces between dots, each read as the digits it holds (others
// dropped): "2.0-beta3" gives (2, 3), "" gives (0). Compared element by
// element; a prefix is the lower.
VersionTuple version_tuple(std::string_view text);

// The pairing code as shown: upper-cased (full Unicode mapping), letters
// and digits of any script only, and split "ABCD-EFGH" when eight remain.
std::string format_code(std::string_view code);

// The QR code of `text` as SVG, or "" (with a warning logged) when it
// cannot be made.
std::string safe_qr(std::string_view text);

}  // namespace zorvik::account
