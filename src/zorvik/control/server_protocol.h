#pragma once
// The panel protocol's texts: the message envelope the server writes, the
// decoding of the frames a page sends, the error payload of a refused or
// failed request, and the hello with its language catalogue.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/loop/loop.h"

namespace zorvik::control {

class Controller;

// One message as written to a page: a JSON object on one line, `type`
// first, then the payload's members in their order (a payload `type`
// replaces the value, the key stays first); compact (no spaces), text
// outside ASCII written as itself, numbers in their shortest form that
// reads back the same. Never fails: invalid UTF-8 becomes U+FFFD and a
// number that is not finite becomes null.
std::string _encode(std::string_view type, const nlohmann::ordered_json& payload);

// A frame from a page as JSON: text frames as UTF-8, binary frames by their
// byte-order mark or zero-byte pattern (UTF-8, UTF-16, UTF-32). None when it
// does not decode, also for nesting deeper than FRAME_MAX_DEPTH levels.
inline constexpr int FRAME_MAX_DEPTH = 256;
std::optional<nlohmann::ordered_json> decode_frame(std::string_view bytes, bool binary);

// The body of a `log` message that reports a refused or failed request:
// `level` "error", `text`, and `code` when there is one (the given one, else
// the error's own). A refusal (config::InvalidValue) reads as its message,
// anything else as "Kind: message".
nlohmann::ordered_json _error_payload(const std::exception& err, std::string_view code = {});
nlohmann::ordered_json _error_payload(const std::exception_ptr& err, std::string_view code = {});

// The languages as the page lists them, sorted by their lower-cased Turkish
// names (code point order, stable): rows of `code`, `name`, `tr`, `native`.
nlohmann::ordered_json language_catalog();

// The first message of every connection, built afresh from the settings,
// the tables and `devices`, the device catalogue of this moment.
nlohmann::ordered_json _hello(Controller& controller, const std::vector<std::pair<std::string, std::string>>& hotkeys,
                              nlohmann::ordered_json devices);

// The audio device catalogue as the page reads it: `input` and `output`.
// It asks the sound server, which may take seconds to answer: code on the
// loop awaits `device_catalog_off_loop`, which lists on a worker thread.
nlohmann::ordered_json device_catalog();
loop::Task<nlohmann::ordered_json> device_catalog_off_loop();

}  // namespace zorvik::control
