#include "core/dos_names.h"

// The run's names as the current directory spells them, by DOS's rules (dos_names.h). Linux's
// own calls: getdents64.

#include <dirent.h>
#include <fcntl.h>

#include <cstddef>
#include <cstring>

#include "system/calls/files_posix.h"

namespace platform {

void find_entries(std::span<const char* const> names, std::span<DosName* const> found) {
  auto opened = system::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.is_error()) {
    return;
  }
  const File directory = File::adopt(opened.release_value());
  std::array<bool, most_names_at_once> matched{};
  static std::array<char, 8192> entries;  // kept off the stack, which may be small
  std::size_t filled = 0;
  while ((filled = system::getdents64(directory.descriptor(), entries).value_or(0)) > 0) {
    for (std::size_t at = 0; at < filled;) {
      unsigned short record_length = 0;
      std::memcpy(&record_length, entries.data() + at + offsetof(dirent64, d_reclen),
                  sizeof record_length);
      const char* entry = entries.data() + at + offsetof(dirent64, d_name);
      at += record_length;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (same_ignoring_case(entry, names[i])) {
          note_match(entry, names[i], matched[i], *found[i]);
        }
      }
    }
  }
}

}  // namespace platform
