/*
 * Draws text as an SVG QR code: libqrencode lays out the modules, then one path of black
 * rectangles is written over a white square that includes the border.
 */
#include "zorvik/account/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zorvik::account {
namespace {

struct QrFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

}  // namespace

std::string qr_svg(std::string_view text, int border) {
  if (border < 0) border = 0;
  // Cleared so that the value read after a failure comes from this encoding; if none was set,
  // EINVAL stands in.
  errno = 0;
  // QRcode_encodeData takes 8-bit data as given; version 0 lets the encoder
  // pick the smallest symbol that holds it.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                         reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                         QR_ECLEVEL_M));
  if (!code) {
    const int err = errno;
    throw QrError(err == ERANGE ? "text too long for a QR code"
                                : std::string("QR code could not be encoded: ") + std::strerror(err ? err : EINVAL));
  }
  const int width = code->width;
  // A symbol 21 modules wide with a border of 2 gives a view box 25 units wide.
  const int full = width + 2 * border;
  const std::string side = std::to_string(full);
  std::string out;
  out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(width) + 256);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" viewBox=\"0 0 ";
  out += side;
  out += ' ';
  out += side;
  out += "\" shape-rendering=\"crispEdges\"><path fill=\"#fff\" d=\"M0 0h";
  out += side;
  out += 'v';
  out += side;
  out += "H0z\"/><path fill=\"#000\" d=\"";
  // One rectangle per horizontal run of dark modules keeps the path short.
  const unsigned char* row = code->data;
  for (int y = 0; y < width; ++y, row += width) {
    int x = 0;
    while (x < width) {
      // The lowest bit of a module's byte tells dark from light; the other bits are ignored.
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int end = x;
      while (end < width && (row[end] & 1) != 0) ++end;
      // Dark modules 3 to 5 of row 0 with a border of 2 give "M5 2h3v1h-3z".
      out += 'M';
      out += std::to_string(x + border);
      out += ' ';
      out += std::to_string(y + border);
      out += 'h';
      out += std::to_string(end - x);
      out += "v1h-";
      out += std::to_string(end - x);
      out += 'z';
      x = end;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace zorvik::account
