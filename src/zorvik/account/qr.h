#pragma once
// The pairing link as a QR code in SVG, ready to be placed inline in the
// panel page: error correction level M, full-size symbols only, the text in
// 8-bit mode (so any UTF-8 text goes in unchanged), one unit per module and
// no fixed size, so the page decides how large it shows.
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvik::account {

// The most bytes of text a symbol holds (version 40, level M, 8-bit).
inline constexpr std::size_t QR_MAX_BYTES = 2331;

// The encoder refused the text (too long for any symbol, out of memory).
class QrError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `border`: the quiet zone in modules on each side (negative counts as 0).
// Throws QrError when the text cannot be encoded.
std::string qr_svg(std::string_view text, int border = 2);

}  // namespace zorvik::account
