#pragma once
// Whether this process has a shared object mapped, by part of its path.
#include <link.h>

#include <cstring>

namespace zorvik::testing {

inline bool library_mapped(const char* part) {
  struct Look {
    const char* part;
    bool found;
  } look{part, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* l = static_cast<Look*>(data);
        if (info->dlpi_name && std::strstr(info->dlpi_name, l->part)) l->found = true;
        return 0;
      },
      &look);
  return look.found;
}

}  // namespace zorvik::testing
