#include "zorvik/prereq/library.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

// The linker places this at the ELF header of the object that holds this
// code: the kind of object (class, byte order, machine) this process loads.
extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT(bugprone-reserved-identifier)

namespace zorvik::prereq {

namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);
using Verneed = ElfW(Verneed);
using Vernaux = ElfW(Vernaux);
using Verdef = ElfW(Verdef);
using Verdaux = ElfW(Verdaux);
using Addr = ElfW(Addr);

// No real program needs more; a bigger closure is a loop in bad input.
constexpr std::size_t MAX_OBJECTS = 4096;
constexpr const char* CACHE_FILE = "/etc/ld.so.cache";
constexpr std::string_view CACHE_MAGIC_NEW = "glibc-ld.so.cache1.1";
constexpr std::string_view CACHE_MAGIC_OLD = "ld.so-1.7.0";
constexpr std::int32_t CACHE_TYPE_MASK = 0x00ff;
constexpr std::int32_t CACHE_ELF_LIBC6 = 0x0003;

// The folders the loader searches last.
const std::vector<std::string>& system_dirs() {
  static const std::vector<std::string> dirs = {
#if defined(__x86_64__)
      "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
      "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
#endif
#if defined(__LP64__)
      "/lib64", "/usr/lib64",
#endif
      "/lib", "/usr/lib"};
  return dirs;
}

// A file read a window at a time while it is examined. Reading beats
// mapping here: a closure of 170 objects touches a few pages of each, and
// unmapping large files costs more than the reads.
class Reader {
 public:
  static std::unique_ptr<Reader> open(const std::string& path, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *why = std::strerror(errno);
      return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
      *why = "not a regular file";
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<Reader>(new Reader(fd, static_cast<std::uint64_t>(st.st_size)));
  }
  ~Reader() { ::close(fd_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The value of type T at `offset`, when it lies within the file.
  template <class T>
  std::optional<T> get(std::uint64_t offset) const {
    T value;
    if (!read(offset, &value, sizeof value)) return std::nullopt;
    return value;
  }
  // `count` values of T at `offset`.
  template <class T>
  std::optional<std::vector<T>> get(std::uint64_t offset, std::uint64_t count) const {
    if (offset > size_ || count > (size_ - offset) / sizeof(T)) return std::nullopt;
    std::vector<T> values(count);
    if (count && !read(offset, values.data(), count * sizeof(T))) return std::nullopt;
    return values;
  }
  // The NUL-terminated text at `offset`, which must end before `end`.
  std::optional<std::string> text(std::uint64_t offset, std::uint64_t end) const {
    end = std::min(end, size_);
    std::string out;
    while (offset < end) {
      if (!fill(offset)) return std::nullopt;
      const std::uint64_t stop = std::min(end, window_at_ + window_.size());
      const char* from = window_.data() + (offset - window_at_);
      const void* nul = std::memchr(from, 0, stop - offset);
      if (nul) return out.append(from, static_cast<const char*>(nul) - from);
      out.append(from, stop - offset);
      offset = stop;
    }
    return std::nullopt;
  }
  std::uint64_t size() const { return size_; }

 private:
  static constexpr std::uint64_t WINDOW = 16 * 1024;

  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  bool read(std::uint64_t offset, void* out, std::uint64_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    if (n > WINDOW) {
      auto* to = static_cast<char*>(out);
      while (n > 0) {
        const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        to += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::uint64_t>(got);
      }
      return true;
    }
    if (offset < window_at_ || offset + n > window_at_ + window_.size()) {
      if (!load(offset) || offset + n > window_at_ + window_.size()) return false;
    }
    std::memcpy(out, window_.data() + (offset - window_at_), n);
    return true;
  }
  // Makes the window hold `offset`.
  bool fill(std::uint64_t offset) const {
    if (offset >= window_at_ && offset < window_at_ + window_.size()) return true;
    return load(offset);
  }
  // Makes the window start at `offset`.
  bool load(std::uint64_t offset) const {
    window_.resize(static_cast<std::size_t>(std::min(WINDOW, size_ - offset)));
    window_at_ = offset;
    std::size_t have = 0;
    while (have < window_.size()) {
      const ssize_t got = ::pread(fd_, window_.data() + have, window_.size() - have,
                                  static_cast<off_t>(offset + have));
      if (got <= 0) {
        window_.clear();
        return false;
      }
      have += static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_;
  std::uint64_t size_;
  mutable std::vector<char> window_;
  mutable std::uint64_t window_at_ = 0;
};

// An ELF file of this process's kind, with its program headers.
class Elf {
 public:
  // `other` is set for an ELF object of another class or machine.
  static std::optional<Elf> read(const Reader& file, std::string* why, bool* other) {
    const auto eh = file.get<Ehdr>(0);
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0) {
      *why = "invalid ELF header";
      return std::nullopt;
    }
    const Ehdr& own = __ehdr_start;
    if (eh->e_ident[EI_CLASS] != own.e_ident[EI_CLASS]) {
      *other = true;
      *why = "wrong ELF class";
      return std::nullopt;
    }
    if (eh->e_ident[EI_DATA] != own.e_ident[EI_DATA] || eh->e_machine != own.e_machine) {
      *other = true;
      *why = "ELF file for another machine";
      return std::nullopt;
    }
    if (eh->e_type != ET_DYN) {
      *why = "only ET_DYN can be loaded";
      return std::nullopt;
    }
    auto ph = eh->e_phentsize == sizeof(Phdr) ? file.get<Phdr>(eh->e_phoff, eh->e_phnum) : std::nullopt;
    if (!ph) {
      *why = "invalid program headers";
      return std::nullopt;
    }
    return Elf(*eh, std::move(*ph));
  }

  // The file offset of a mapped address, within a loaded segment.
  std::optional<std::uint64_t> offset_of(Addr address, std::uint64_t length = 1) const {
    for (const Phdr& p : ph_) {
      if (p.p_type != PT_LOAD || address < p.p_vaddr) continue;
      const std::uint64_t into = address - p.p_vaddr;
      if (into < p.p_filesz && length <= p.p_filesz - into) return p.p_offset + into;
    }
    return std::nullopt;
  }
  const Phdr* segment(std::uint32_t type) const {
    for (const Phdr& p : ph_) {
      if (p.p_type == type) return &p;
    }
    return nullptr;
  }
  const Ehdr& header() const { return eh_; }

 private:
  Elf(const Ehdr& eh, std::vector<Phdr> ph) : eh_(eh), ph_(std::move(ph)) {}
  Ehdr eh_;
  std::vector<Phdr> ph_;
};

// What the loader reads of one object.
struct Object {
  std::string path;
  std::string soname;
  std::vector<std::string> needed;
  std::vector<std::string> rpath;
  std::vector<std::string> runpath;
  bool has_runpath = false;
  // Symbol versions asked of other objects, by their file name.
  struct Need {
    std::string file;
    std::vector<std::string> versions;
  };
  std::vector<Need> needs;
  // Symbol versions this object defines.
  std::set<std::string> defines;
  // The object that first needed this one: its run path (DT_RPATH) also
  // serves this one's needs.
  const Object* loader = nullptr;
};

std::vector<std::string> split_dirs(std::string_view list, const std::string& origin) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(":;", start);
    if (end == std::string_view::npos) end = list.size();
    std::string dir(list.substr(start, end - start));
    start = end + 1;
    for (const std::string_view token : {"${ORIGIN}", "$ORIGIN"}) {
      for (std::size_t at = dir.find(token); at != std::string::npos; at = dir.find(token, at + origin.size())) {
        dir.replace(at, token.size(), origin);
      }
    }
    // Other substitutions ($LIB, $PLATFORM) name folders this check does
    // not guess; an empty entry is the current folder, which the loader
    // only searches for programs started from there.
    if (dir.empty() || dir.find('$') != std::string::npos) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

// Why a file is not the object looked for.
enum class Kind {
  ABSENT,   // no such file, or one that cannot be opened
  OTHER,    // an ELF object for another kind of process
  BROKEN,   // no ELF object, or a damaged one
};

std::optional<Object> read_object(const std::string& path, std::string* why, Kind* kind) {
  *kind = Kind::ABSENT;
  const auto file = Reader::open(path, why);
  if (!file) return std::nullopt;
  bool other = false;
  const auto elf = Elf::read(*file, why, &other);
  *kind = other ? Kind::OTHER : Kind::BROKEN;
  if (!elf) return std::nullopt;
  const Phdr* dynamic = elf->segment(PT_DYNAMIC);
  Object obj;
  obj.path = path;
  if (!dynamic) return obj;  // needs nothing
  const auto dyn = file->get<Dyn>(dynamic->p_offset, dynamic->p_filesz / sizeof(Dyn));
  if (!dyn) {
    *why = "invalid dynamic section";
    return std::nullopt;
  }

  Addr strtab = 0, verneed = 0, verdef = 0;
  std::uint64_t strsz = 0, verneednum = 0, verdefnum = 0;
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> soname, rpath, runpath;
  for (const Dyn& d : *dyn) {
    if (d.d_tag == DT_NULL) break;
    const auto value = d.d_un.d_val;
    switch (d.d_tag) {
      case DT_NEEDED: needed.push_back(value); break;
      case DT_STRTAB: strtab = d.d_un.d_ptr; break;
      case DT_STRSZ: strsz = value; break;
      case DT_SONAME: soname = value; break;
      case DT_RPATH: rpath = value; break;
      case DT_RUNPATH: runpath = value; break;
      case DT_VERNEED: verneed = d.d_un.d_ptr; break;
      case DT_VERNEEDNUM: verneednum = value; break;
      case DT_VERDEF: verdef = d.d_un.d_ptr; break;
      case DT_VERDEFNUM: verdefnum = value; break;
      default: break;
    }
  }
  const auto strings = elf->offset_of(strtab, strsz);
  if (!strings) {
    *why = "invalid string table";
    return std::nullopt;
  }
  const std::uint64_t strings_end = *strings + strsz;
  bool bad = false;
  auto text = [&](std::uint64_t offset) {
    auto s = offset < strsz ? file->text(*strings + offset, strings_end) : std::nullopt;
    if (!s) bad = true;
    return s.value_or(std::string());
  };
  const std::string origin = std::filesystem::path(path).parent_path().string();
  for (const auto n : needed) obj.needed.push_back(text(n));
  if (soname) obj.soname = text(*soname);
  if (rpath) obj.rpath = split_dirs(text(*rpath), origin);
  if (runpath) {
    obj.runpath = split_dirs(text(*runpath), origin);
    obj.has_runpath = true;
  }
  if (verneed) {
    auto at = elf->offset_of(verneed, sizeof(Verneed));
    for (std::uint64_t i = 0; at && i < verneednum && !bad; ++i) {
      const auto vn = file->get<Verneed>(*at);
      if (!vn) break;
      Object::Need need{text(vn->vn_file), {}};
      std::uint64_t aux = *at + vn->vn_aux;
      for (unsigned j = 0; j < vn->vn_cnt; ++j) {
        const auto va = file->get<Vernaux>(aux);
        if (!va) {
          bad = true;
          break;
        }
        // A weak version is only a wish; the loader starts without it.
        if (!(va->vna_flags & VER_FLG_WEAK)) need.versions.push_back(text(va->vna_name));
        if (va->vna_next == 0) break;
        aux += va->vna_next;
      }
      obj.needs.push_back(std::move(need));
      if (vn->vn_next == 0) break;
      *at += vn->vn_next;
    }
    if (!at) bad = true;
  }
  if (verdef) {
    auto at = elf->offset_of(verdef, sizeof(Verdef));
    for (std::uint64_t i = 0; at && i < verdefnum && !bad; ++i) {
      const auto vd = file->get<Verdef>(*at);
      const auto va = vd ? file->get<Verdaux>(*at + vd->vd_aux) : std::nullopt;
      if (!va) {
        bad = true;
        break;
      }
      obj.defines.insert(text(va->vda_name));
      if (vd->vd_next == 0) break;
      *at += vd->vd_next;
    }
    if (!at) bad = true;
  }
  if (bad) {
    *why = "invalid dynamic section";
    return std::nullopt;
  }
  return obj;
}

// /etc/ld.so.cache: library file names to the paths ldconfig found. The
// file is small (tens of kB) and read whole.
class Cache {
 public:
  Cache() {
    std::string why;
    const auto file = Reader::open(CACHE_FILE, &why);
    if (!file || file->size() > MAX_CACHE_BYTES) return;
    const auto bytes = file->get<char>(0, file->size());
    if (!bytes) return;
    const std::string_view all(bytes->data(), bytes->size());
    auto u32 = [&](std::uint64_t at) -> std::optional<std::uint32_t> {
      if (at > all.size() || all.size() - at < 4) return std::nullopt;
      std::uint32_t v;
      std::memcpy(&v, all.data() + at, 4);
      return v;
    };
    auto text = [&](std::uint64_t at) -> std::optional<std::string> {
      if (at >= all.size()) return std::nullopt;
      const auto end = all.find('\0', at);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(all.substr(at, end - at));
    };
    std::uint64_t base = 0;
    if (all.starts_with(CACHE_MAGIC_OLD)) {
      // The old table comes first; the new one follows it, 8-aligned.
      const auto nlibs = u32(12);
      if (!nlibs) return;
      base = (16 + std::uint64_t{*nlibs} * 12 + 7) & ~std::uint64_t{7};
    }
    if (base > all.size() || !all.substr(base).starts_with(CACHE_MAGIC_NEW)) return;
    const auto nlibs = u32(base + 20);
    if (!nlibs) return;
    constexpr std::uint64_t HEADER = 48, ENTRY = 24;
    for (std::uint64_t i = 0; i < *nlibs; ++i) {
      const std::uint64_t e = base + HEADER + i * ENTRY;
      const auto flags = u32(e);
      const auto key = u32(e + 4);
      const auto value = u32(e + 8);
      const auto hwcap_low = u32(e + 16);
      const auto hwcap_high = u32(e + 20);
      if (!flags || !key || !value || !hwcap_low || !hwcap_high) return;
      // Entries for CPU-specific subfolders are the loader's choice by the
      // processor; the plain entry of the same library is what it falls
      // back to.
      if ((static_cast<std::int32_t>(*flags) & CACHE_TYPE_MASK) != CACHE_ELF_LIBC6 || *hwcap_low != 0 ||
          *hwcap_high != 0) {
        continue;
      }
      auto name = text(base + *key);
      auto path = text(base + *value);
      if (name && path) paths_[*name].push_back(std::move(*path));
    }
  }
  const std::vector<std::string>* find(const std::string& name) const {
    auto it = paths_.find(name);
    return it == paths_.end() ? nullptr : &it->second;
  }

 private:
  static constexpr std::uint64_t MAX_CACHE_BYTES = 64 * 1024 * 1024;
  std::unordered_map<std::string, std::vector<std::string>> paths_;
};

class Resolver {
 public:
  // The first candidate, in the loader's order, that is an object of this
  // process's kind. Like the loader, a search passes over files that are
  // missing or built for another machine, and ends at one that is broken.
  std::optional<Object> find(const std::string& name, const Object* requirer, std::string* why) {
    *why = "No such file or directory";
    std::vector<std::string> paths;
    auto in = [&](const std::vector<std::string>& dirs) {
      for (const auto& dir : dirs) paths.push_back(dir + "/" + name);
    };
    if (name.find('/') != std::string::npos) {
      paths.push_back(name);
    } else {
      if (requirer && !requirer->has_runpath) {
        for (const Object* o = requirer; o; o = o->loader) in(o->rpath);
      }
      in(library_path_);
      if (requirer) in(requirer->runpath);
      if (const auto* cached = cache_.find(name)) paths.insert(paths.end(), cached->begin(), cached->end());
      in(system_dirs());
    }
    for (const auto& path : paths) {
      std::string reason;
      Kind kind = Kind::BROKEN;
      auto obj = read_object(path, &reason, &kind);
      if (obj) return obj;
      if (kind == Kind::ABSENT) continue;
      *why = reason;
      if (kind == Kind::BROKEN) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  static std::vector<std::string> library_path() {
    const char* value = std::getenv("LD_LIBRARY_PATH");
    return value ? split_dirs(value, ".") : std::vector<std::string>{};
  }

  Cache cache_;
  std::vector<std::string> library_path_ = library_path();
};

}  // namespace

LibraryCheck check_library(const std::string& name) {
  LibraryCheck result;
  Resolver resolver;
  std::deque<Object> objects;  // stable addresses: `loader` points into it
  std::unordered_map<std::string, const Object*> by_name;
  std::string why;
  auto root = resolver.find(name, nullptr, &why);
  if (!root) {
    result.problem = name + ": cannot open shared object file: " + why;
    return result;
  }
  result.path = root->path;
  auto add = [&](const std::string& asked, Object obj) {
    const Object& o = objects.emplace_back(std::move(obj));
    by_name.emplace(asked, &o);
    if (!o.soname.empty()) by_name.emplace(o.soname, &o);
  };
  add(name, std::move(*root));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Object& obj = objects[i];
    for (const auto& need : obj.needed) {
      if (by_name.count(need)) continue;
      auto dep = resolver.find(need, &obj, &why);
      if (!dep) {
        result.problem = need + ": cannot open shared object file: " + why + " (needed by " + obj.path + ")";
        return result;
      }
      if (objects.size() >= MAX_OBJECTS) {
        result.problem = name + " needs more than " + std::to_string(MAX_OBJECTS) + " objects";
        return result;
      }
      dep->loader = &obj;
      add(need, std::move(*dep));
    }
  }
  for (const auto& obj : objects) {
    for (const auto& need : obj.needs) {
      auto it = by_name.find(need.file);
      // An object without version definitions satisfies any version: the
      // loader only warns about it.
      if (it == by_name.end() || it->second->defines.empty()) continue;
      for (const auto& version : need.versions) {
        if (!it->second->defines.count(version)) {
          result.problem = it->second->path + ": version `" + version + "' not found (required by " + obj.path + ")";
          return result;
        }
      }
    }
  }
  result.objects = objects.size();
  result.loadable = true;
  return result;
}

std::optional<unsigned> returned_constant(const std::filesystem::path& library, const std::string& symbol) {
  std::string why;
  const auto file = Reader::open(library.string(), &why);
  if (!file) return std::nullopt;
  bool other = false;
  const auto elf = Elf::read(*file, &why, &other);
  if (!elf) return std::nullopt;
  // The symbol is looked up as the loader looks it up: through the GNU hash
  // table of the dynamic section, a few small reads wherever the library
  // keeps it.
  const Phdr* dynamic = elf->segment(PT_DYNAMIC);
  const auto dyn = dynamic ? file->get<Dyn>(dynamic->p_offset, dynamic->p_filesz / sizeof(Dyn)) : std::nullopt;
  if (!dyn) return std::nullopt;
  Addr gnu_hash = 0, symtab = 0, strtab = 0;
  std::uint64_t strsz = 0;
  for (const Dyn& d : *dyn) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_GNU_HASH) gnu_hash = d.d_un.d_ptr;
    if (d.d_tag == DT_SYMTAB) symtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
  }
  const auto hash_at = elf->offset_of(gnu_hash, 16);
  const auto syms_at = elf->offset_of(symtab, sizeof(Sym));
  const auto strings_at = elf->offset_of(strtab, strsz);
  if (!gnu_hash || !hash_at || !syms_at || !strings_at) return std::nullopt;
  const auto header = file->get<std::uint32_t>(*hash_at, 4);
  if (!header) return std::nullopt;
  const std::uint32_t nbuckets = (*header)[0], symoffset = (*header)[1], bloom_size = (*header)[2];
  if (nbuckets == 0) return std::nullopt;
  std::uint32_t h = 5381;
  for (const unsigned char c : symbol) h = h * 33 + c;
  const std::uint64_t buckets = *hash_at + 16 + std::uint64_t{bloom_size} * sizeof(Addr);
  const std::uint64_t chains = buckets + std::uint64_t{nbuckets} * 4;
  const auto first = file->get<std::uint32_t>(buckets + std::uint64_t{h % nbuckets} * 4);
  if (!first || *first < symoffset) return std::nullopt;
  std::optional<Sym> found;
  // A chain ends at an entry with its low bit set; a damaged one is cut
  // off at the symbol count no library comes near.
  for (std::uint32_t index = *first; index - *first < (1u << 20); ++index) {
    const auto chain = file->get<std::uint32_t>(chains + std::uint64_t{index - symoffset} * 4);
    if (!chain) return std::nullopt;
    if ((*chain | 1) == (h | 1)) {
      const auto sym = file->get<Sym>(*syms_at + std::uint64_t{index} * sizeof(Sym));
      if (!sym) return std::nullopt;
      const auto name = sym->st_name < strsz ? file->text(*strings_at + sym->st_name, *strings_at + strsz) : std::nullopt;
      if (name && *name == symbol) {
        found = sym;
        break;
      }
    }
    if (*chain & 1) break;
  }
  if (!found || found->st_shndx == SHN_UNDEF || (found->st_info & 0xf) != STT_FUNC) return std::nullopt;
  const Sym& sym = *found;
  constexpr std::uint64_t CODE = 16;
  const auto at = elf->offset_of(sym.st_value, CODE);
  const auto bytes = at ? file->get<unsigned char>(*at, CODE) : std::nullopt;
  if (!bytes) return std::nullopt;
  const unsigned char* code = bytes->data();
#if defined(__x86_64__) || defined(__i386__)
  // endbr (control-flow protection), then `mov $imm32, %eax; ret` or
  // `xor %eax, %eax; ret`.
  if (code[0] == 0xf3 && code[1] == 0x0f && code[2] == 0x1e && (code[3] == 0xfa || code[3] == 0xfb)) code += 4;
  if (code[0] == 0xb8 && code[5] == 0xc3) {
    return unsigned{code[1]} | unsigned{code[2]} << 8 | unsigned{code[3]} << 16 | unsigned{code[4]} << 24;
  }
  if (code[0] == 0x31 && code[1] == 0xc0 && code[2] == 0xc3) return 0u;
#elif defined(__aarch64__)
  auto word = [&](int k) {
    std::uint32_t w;
    std::memcpy(&w, code + 4 * k, 4);
    return w;
  };
  int k = word(0) == 0xd503245fu ? 1 : 0;  // bti c
  const std::uint32_t mov = word(k);
  // `mov w0, #imm16; ret`
  if ((mov & 0xffe0001fu) == 0x52800000u && word(k + 1) == 0xd65f03c0u) return (mov >> 5) & 0xffffu;
#endif
  return std::nullopt;
}

}  // namespace zorvik::prereq
