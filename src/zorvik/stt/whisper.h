#pragma once
// The production STT module: whisper.cpp, linked in, CPU only. Models are
// ggml files in the data folder: models/ggml-<m>.bin, where <m> is the model
// setting lower-cased with "/" written as "--".
#include <filesystem>
#include <string>

#include "zorvik/stt/transcriber.h"

namespace zorvik::stt {

inline constexpr const char* WHISPER_MODULE = "zorvik.stt.whisper";

// Where the model `model` is looked for under `models_dir`.
std::filesystem::path whisper_model_path(const std::filesystem::path& models_dir, const std::string& model);

// The whisper.cpp module on models under `models_dir` (default: the data
// folder's "models"). `import` fails with ModuleUnavailable naming the file
// it looked for; `build` fails the same way, with whisper.cpp's reason, for
// a file whisper.cpp cannot load.
SttModule whisper_module(std::filesystem::path models_dir = {});

}  // namespace zorvik::stt
