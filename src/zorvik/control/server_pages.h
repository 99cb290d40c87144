#pragma once
// The panel page files: every plain request that passed the Host check is
// answered with a file of the UI folder, the served index pages carrying the
// control token in a meta element.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::control {

// An HTTP answer before it meets the socket: the headers in the order they
// are sent.
struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text answer: "<text>\n" with its media type and length.
HttpAnswer plain_answer(int status, std::string_view text);

// The media type of a file name by its extension, with "; charset=utf-8"
// for text types; "application/octet-stream" when no table knows it.
std::string media_type(std::string_view file_name);

// The answer to a GET of `target` from `ui_dir`: the file (200), "not
// found" (404) for anything outside the folder, missing or not a regular
// file, or 500 when the file exists but cannot be read. Never blocks on a
// FIFO or a device.
HttpAnswer serve_page(const std::filesystem::path& ui_dir, std::string_view target, std::string_view token);

}  // namespace zorvik::control
