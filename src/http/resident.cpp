#include "http/resident.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace http::internal {

namespace {

// One mapping of /proc/self/smaps, with what decides whether its pages may be dropped.
struct Mapping {
  uintptr_t start = 0, end = 0;
  std::string perms;
  bool file = false;                       // backed by a file (inode other than 0)
  long long rss = 0, dirty = 0, anon = 0;  // KiB

  // Read-only and private, every resident page clean and the file's own: dropping one only
  // means reading it from the page cache again at its next use. A page written (a relocation)
  // or anonymous (copied on write) would be lost, so a mapping with one is kept whole.
  bool Droppable() const {
    return file && perms.size() == 4 && perms[1] == '-' && perms[3] == 'p' && rss > 0 &&
           dirty == 0 && anon == 0;
  }
};

void Drop(const Mapping& m) {
  if (m.Droppable()) {
    ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
  }
}

}  // namespace

void DropStartupPages() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::ifstream in("/proc/self/smaps");
    Mapping m;
    for (std::string line; std::getline(in, line);) {
      const std::size_t colon = line.find(':');
      const std::size_t dash = line.find('-');
      if (dash != std::string::npos && dash < line.find(' ') &&
          (colon == std::string::npos || dash < colon)) {
        // A mapping's header: "start-end perms offset dev inode [path]".
        Drop(m);
        m = Mapping{};
        std::istringstream h(line);
        std::string range, offset, dev;
        unsigned long long inode = 0;
        h >> range >> m.perms >> offset >> dev >> inode;
        m.start = std::stoull(range.substr(0, dash), nullptr, 16);
        m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        m.file = inode != 0;
        continue;
      }
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon);
      long long* field = key == "Rss"             ? &m.rss
                         : key == "Private_Dirty" ? &m.dirty
                         : key == "Shared_Dirty"  ? &m.dirty
                         : key == "Anonymous"     ? &m.anon
                                                  : nullptr;
      if (field != nullptr) *field += std::atoll(line.c_str() + colon + 1);
    }
    Drop(m);
  });
}

}  // namespace http::internal
