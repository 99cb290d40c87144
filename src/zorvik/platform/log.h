#pragma once
// Named loggers for every module ("zorvik.config", "zorvik.audio.capture").
//
// All loggers write through the process's shared sinks (set up once per
// process role by the application entry); until then they write to stderr.
// A logger's level follows its nearest configured ancestor in the dotted
// name hierarchy ("zorvik" covers "zorvik.audio.capture").
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace zorvik {

using Logger = spdlog::logger;
using LoggerPtr = std::shared_ptr<spdlog::logger>;

// Returns the logger with this dotted name, creating it on first use. Safe
// from any thread; cheap enough to call once per object construction, not
// per audio block.
LoggerPtr get_logger(std::string_view name);

}  // namespace zorvik
