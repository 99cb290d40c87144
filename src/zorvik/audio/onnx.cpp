#include "zorvik/audio/onnx.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <filesystem>
#include <mutex>
#include <vector>

namespace zorvik::audio::onnx {

namespace {

constexpr const char* LIBRARY = "libonnxruntime.so.1";

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

struct Loaded {
  Api api{};
  OrtEnv* env = nullptr;
  std::string error;
};

template <class F>
void slot(F& out, const void* const* table, int index) {
  out = reinterpret_cast<F>(const_cast<void*>(table[index]));
}

Loaded load() {
  Loaded l;
  void* lib = nullptr;
  std::string tried;
  auto dir = program_dir();
  std::vector<std::filesystem::path> candidates;
  if (!dir.empty()) {
    candidates.push_back(dir / "lib" / LIBRARY);
    candidates.push_back(dir.parent_path() / "bin" / "lib" / LIBRARY);
  }
  for (const auto& c : candidates) {
    if (!std::filesystem::exists(c)) continue;
    lib = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
    const char* why = dlerror();
    tried += std::string(why ? why : "?") + "; ";
  }
  if (!lib) lib = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    l.error = "ONNX Runtime yuklenemedi (" + std::string(LIBRARY) + "): " + tried +
              (why ? why : "");
    return l;
  }
  using GetApiBase = const void* const* (*)();
  auto base_fn = reinterpret_cast<GetApiBase>(dlsym(lib, "OrtGetApiBase"));
  if (!base_fn) {
    l.error = "ONNX Runtime yuklenemedi: OrtGetApiBase yok";
    return l;
  }
  const void* const* base = base_fn();
  using GetApi = const void* const* (*)(std::uint32_t);
  auto get_api = reinterpret_cast<GetApi>(const_cast<void*>(base[0]));
  const void* const* t = get_api(API_VERSION);
  if (!t) {
    l.error = "ONNX Runtime API surumu desteklenmiyor";
    return l;
  }
  Api& a = l.api;
  slot(a.GetErrorCode, t, 1);
  slot(a.GetErrorMessage, t, 2);
  slot(a.CreateEnv, t, 3);
  slot(a.CreateSession, t, 7);
  slot(a.CreateSessionFromArray, t, 8);
  slot(a.Run, t, 9);
  slot(a.CreateSessionOptions, t, 10);
  slot(a.SetOptimizedModelFilePath, t, 11);
  slot(a.DisableMemPattern, t, 17);
  slot(a.DisableCpuMemArena, t, 19);
  slot(a.SetSessionGraphOptimizationLevel, t, 23);
  slot(a.SetIntraOpNumThreads, t, 24);
  slot(a.SetInterOpNumThreads, t, 25);
  slot(a.AddSessionConfigEntry, t, 130);
  slot(a.SessionGetInputCount, t, 30);
  slot(a.SessionGetOutputCount, t, 31);
  slot(a.SessionGetInputName, t, 36);
  slot(a.SessionGetOutputName, t, 37);
  slot(a.CreateTensorWithDataAsOrtValue, t, 49);
  slot(a.GetTensorMutableData, t, 51);
  slot(a.GetTensorElementType, t, 60);
  slot(a.GetDimensionsCount, t, 61);
  slot(a.GetTensorShapeElementCount, t, 64);
  slot(a.GetTensorTypeAndShape, t, 65);
  slot(a.CreateCpuMemoryInfo, t, 69);
  slot(a.AllocatorFree, t, 76);
  slot(a.GetAllocatorWithDefaultOptions, t, 78);
  slot(a.ReleaseEnv, t, 92);
  slot(a.ReleaseStatus, t, 93);
  slot(a.ReleaseMemoryInfo, t, 94);
  slot(a.ReleaseSession, t, 95);
  slot(a.ReleaseValue, t, 96);
  slot(a.ReleaseTensorTypeAndShapeInfo, t, 99);
  slot(a.ReleaseSessionOptions, t, 100);
  OrtStatus* st = a.CreateEnv(LOG_ERROR, "zorvik-vad", &l.env);
  if (st) {
    l.error = std::string("ONNX Runtime ortami kurulamadi: ") + a.GetErrorMessage(st);
    a.ReleaseStatus(st);
    l.env = nullptr;
  }
  // The library stays loaded for the life of the process.
  return l;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

const Api& api() {
  const Loaded& l = loaded();
  if (!l.error.empty()) throw OnnxError(1, l.error);
  return l.api;
}

OrtEnv* env() {
  api();
  return loaded().env;
}

void settle_after_session() {
  // Making a session registers every CPU kernel the library has: code spread
  // over all of its 36 MB text, which the kernel maps in around each touch
  // in 64 kB runs, so some 20 MB stay resident for a model that runs a
  // handful of kernels. Those pages are clean copies of the file: dropping
  // them from this process loses nothing, and the few a run needs fault in
  // again. Only whole pages of segments that are never written are dropped.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) -> int {
        if (!info->dlpi_name || !std::strstr(info->dlpi_name, LIBRARY)) return 0;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
          const std::uintptr_t from = (info->dlpi_addr + ph.p_vaddr + page - 1) / page * page;
          const std::uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) / page * page;
          if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        }
        return 1;
      },
      nullptr);
  // Building the session freed most of what it allocated (copies of the
  // graph, the optimiser's passes); the pages freed in the middle of the
  // heap go back to the system rather than waiting for a reuse that a
  // process this steady never makes.
  ::malloc_trim(0);
}

void check(OrtStatus* status) {
  if (!status) return;
  const Api& a = api();
  int code = a.GetErrorCode(status);
  std::string message = a.GetErrorMessage(status);
  a.ReleaseStatus(status);
  throw OnnxError(code, message);
}

}  // namespace zorvik::audio::onnx

#if defined(__SANITIZE_ADDRESS__)
// ONNX Runtime keeps process-lifetime allocations of its own (thread pools,
// kernel registries) that it never frees; they are not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
#endif
