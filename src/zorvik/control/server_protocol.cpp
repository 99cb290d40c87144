/*
 * Builds the panel's outgoing messages and turns a page's frames into JSON. On the way out,
 * `_hello`, the catalogues and `_error_payload` build ordered payloads, and `_encode` puts a
 * payload into its envelope. On the way in, `decode_frame` takes a text frame as it stands, while
 * a binary one goes through `binary_text` and, for UTF-16 or UTF-32, `wide_to_utf8`. No function
 * here keeps state between calls.
 */
#include "zorvik/control/server_protocol.h"

#include <algorithm>
#include <cstdint>

#include "zorvik/app/identity.h"
#include "zorvik/audio/devices.h"
#include "zorvik/config/errors.h"
#include "zorvik/config/quote.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/llm/lang.h"
#include "zorvik/llm/models.h"
#include "zorvik/text/json.h"
#include "zorvik/text/text.h"

namespace zorvik::control {
namespace {

using ojson = nlohmann::ordered_json;

// Writes one code point as one to four bytes, six bits to each continuation byte. The caller must
// have ruled out surrogates and values above 0x10FFFF, as nothing is checked here. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One JSON value as the page reads it: text outside ASCII as itself,
// invalid UTF-8 as U+FFFD, a number that is not finite as null.
template <class Json>
void write_value(std::string& out, const Json& v) {
  // By default `dump` throws on invalid UTF-8; the replace handler keeps one bad string from
  // losing the whole message.
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// UTF-16 or UTF-32 bytes as UTF-8; none for bytes that do not decode.
std::optional<std::string> wide_to_utf8(std::string_view bytes, int width, bool big_endian) {
  // Refusing a partial unit here is also what lets `unit` read a full width at each step without a
  // bounds check.
  if (bytes.size() % static_cast<size_t>(width) != 0) return std::nullopt;
  auto unit = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 0; k < width; ++k) {
      // The most significant byte is taken first in either order: little-endian 41 00 is read as
      // 00, then 41.
      const auto b = static_cast<uint8_t>(bytes[at + static_cast<size_t>(big_endian ? k : width - 1 - k)]);
      v = (v << 8) | b;
    }
    return v;
  };
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += static_cast<size_t>(width)) {
    uint32_t c = unit(i);
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of `i` passes the
      // low half, which the next round would refuse as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    }
    // Only UTF-32 can get here with too large a value: a surrogate pair ends at 0x10FFFF.
    if (c > 0x10FFFF) return std::nullopt;
    append_utf8(out, c);
  }
  return out;
}

// The text of a binary frame, its encoding told by a byte-order mark or by
// the zero bytes among its first four (JSON text starts with ASCII).
std::optional<std::string> binary_text(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  // The UTF-32 marks must be tested before the UTF-16 ones, because FF FE 00 00 also begins with
  // FF FE. The sv literals keep the zero bytes, at which a plain C string would end.
  if (starts("\x00\x00\xFE\xFF"sv)) return wide_to_utf8(b.substr(4), 4, true);
  if (starts("\xFF\xFE\x00\x00"sv)) return wide_to_utf8(b.substr(4), 4, false);
  if (starts("\xFE\xFF"sv)) return wide_to_utf8(b.substr(2), 2, true);
  if (starts("\xFF\xFE"sv)) return wide_to_utf8(b.substr(2), 2, false);
  if (starts("\xEF\xBB\xBF"sv)) return std::string(b.substr(3));
  if (b.size() >= 4) {
    // An opening brace is 00 00 00 7B in big-endian UTF-32, but 00 7B in UTF-16, so the second
    // byte decides.
    if (b[0] == 0) return b[1] ? wide_to_utf8(b, 2, true) : wide_to_utf8(b, 4, true);
    // Little-endian 7B 00 00 00 is one UTF-32 unit, while 7B 00 22 00 has a non-zero third byte
    // and is UTF-16.
    if (b[1] == 0) return (b[2] || b[3]) ? wide_to_utf8(b, 2, false) : wide_to_utf8(b, 4, false);
  } else if (b.size() == 2) {
    // Two bytes may be a single UTF-16 character, such as the digit 1 as 31 00. Three bytes
    // without a mark are passed on as UTF-8.
    if (b[0] == 0) return wide_to_utf8(b, 2, true);
    if (b[1] == 0) return wide_to_utf8(b, 2, false);
  }
  return std::string(b);
}

}  // namespace

std::string _encode(std::string_view type, const ojson& payload) {
  // Member by member, so the payload is written without a copy of it.
  std::string out = "{\"type\":";
  // A payload that is not an object adds no members: the result is the envelope with the `type`
  // argument alone.
  auto own_type = payload.is_object() ? payload.find("type") : payload.end();
  if (own_type != payload.end()) {
    write_value(out, *own_type);
  } else {
    write_value(out, ojson(type));
  }
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      // Already written at the front; writing it again would give the object a duplicate key.
      if (it.key() == "type") continue;
      out += ',';
      write_value(out, ojson(it.key()));
      out += ':';
      write_value(out, it.value());
    }
  }
  out += '}';
  return out;
}

std::optional<nlohmann::ordered_json> decode_frame(std::string_view bytes, bool binary) {
  std::string text;
  if (binary) {
    auto decoded = binary_text(bytes);
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
  } else {
    text = std::string(bytes);
  }
  return zorvik::text::read_ordered_json(text, nullptr, FRAME_MAX_DEPTH);
}

ojson _error_payload(const std::exception& err, std::string_view code) {
  std::string own_code(code);
  if (own_code.empty()) {
    if (auto* coded = dynamic_cast<const config::CodedError*>(&err)) own_code = coded->code();
  }
  std::string text = dynamic_cast<const config::InvalidValue*>(&err)
                         ? std::string(err.what())
                         : kind_name(err) + ": " + err.what();
  ojson out = ojson::object();
  out["level"] = "error";
  out["text"] = std::move(text);
  if (!own_code.empty()) out["code"] = std::move(own_code);
  return out;
}

// Rethrows to get the error's type back, so `err` must hold an exception. A thrown object that is
// no std::exception carries no message to read and is reported as an unknown error.
ojson _error_payload(const std::exception_ptr& err, std::string_view code) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return _error_payload(e, code);
  } catch (...) {
    return _error_payload(std::runtime_error("unknown error"), code);
  }
}

ojson language_catalog() {
  struct Row {
    std::string key;
    const llm::Language* lang;
  };
  std::vector<Row> rows;
  rows.reserve(llm::LANGUAGES.size());
  // The sort key is made once per language, not in each comparison. The rows point into
  // `llm::LANGUAGES` instead of copying its entries.
  for (const auto& lang : llm::LANGUAGES) rows.push_back({text::lower(llm::turkish_name(lang.code)), &lang});
  // Byte order of UTF-8 is code point order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
  ojson out = ojson::array();
  for (const auto& row : rows) {
    const std::string code(row.lang->code);
    ojson item = ojson::object();
    item["code"] = code;
    item["name"] = llm::display(code);
    item["tr"] = llm::turkish_name(code);
    item["native"] = llm::autonym(code);
    out.push_back(std::move(item));
  }
  return out;
}

ojson device_catalog() {
  const audio::Catalog devices = audio::catalog();
  auto list = [](const std::vector<audio::DeviceEntry>& entries) {
    ojson out = ojson::array();
    for (const auto& e : entries) {
      ojson item = ojson::object();
      item["name"] = e.name;
      item["default"] = e.is_default;
      out.push_back(std::move(item));
    }
    return out;
  };
  ojson out = ojson::object();
  out["input"] = list(devices.input);
  out["output"] = list(devices.output);
  return out;
}

loop::Task<ojson> device_catalog_off_loop() {
  // The worker owns all it uses; a wait cancelled meanwhile drops the list.
  loop::Task<ojson> listing = loop::to_thread("zorvik-devices", [] { return device_catalog(); });
  ojson devices = co_await std::move(listing);
  co_return devices;
}

ojson _hello(Controller& controller, const std::vector<std::pair<std::string, std::string>>& hotkeys, ojson devices) {
  const config::Config& cfg = controller.cfg;
  ojson out = ojson::object();
  out["version"] = std::string(app::VERSION);
  ojson brand = ojson::object();
  for (auto& [key, value] : app::info()) brand[key] = value;
  out["brand"] = std::move(brand);
  out["profile"] = cfg.product.profile;
  out["relay"] = cfg.use_relay();
  out["languages"] = language_catalog();
  ojson keys = ojson::object();
  // A name listed twice keeps its first place and takes its last key.
  for (const auto& [name, key] : hotkeys) keys[name] = key;
  out["hotkeys"] = std::move(keys);
  out["devices"] = std::move(devices);
  // For the consumer edition `models` is absent, not empty.
  if (!cfg.consumer()) out["models"] = ojson(llm::catalog());
  return out;
}

}  // namespace zorvik::control
