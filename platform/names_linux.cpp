#include "platform/files.h"

// The run's names as the current directory spells them, by DOS's rules (dos_names.h). Linux's
// own calls: getdents64.

#include <dirent.h>
#include <fcntl.h>

#include <cstddef>
#include <cstring>

#include "platform/dos_names.h"
#include "platform/files_posix.h"

namespace platform {
namespace {

// Finds, in one pass over the current directory, the entry each of names stands for. Each
// found starts as the name itself, which is what stays where the directory cannot be read.
// Where the directory cannot be opened or read, the service that uses a name reports what is
// wrong.
template <std::size_t Count>
void find_entries(const std::array<const char*, Count>& names, std::array<DosName*, Count> found) {
  auto opened = system::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.is_error()) {
    return;
  }
  const File directory = File::adopt(opened.release_value());
  std::array<bool, Count> matched{};
  static std::array<char, 8192> entries;  // kept off the stack, which may be small
  std::size_t filled = 0;
  while ((filled = system::getdents64(directory.descriptor(), entries).value_or(0)) > 0) {
    for (std::size_t at = 0; at < filled;) {
      unsigned short record_length = 0;
      std::memcpy(&record_length, entries.data() + at + offsetof(dirent64, d_reclen),
                  sizeof record_length);
      const char* entry = entries.data() + at + offsetof(dirent64, d_name);
      at += record_length;
      for (std::size_t i = 0; i < Count; ++i) {
        if (same_ignoring_case(entry, names[i])) {
          note_match(entry, names[i], matched[i], *found[i]);
        }
      }
    }
  }
}

}  // namespace

// A plain copy: formatting takes kilobytes of a stack that may be small.
FileName::FileName(const char* name) {
  std::memcpy(text_.data(), name, ::strnlen(name, text_.size() - 1));
}

RunNames look_up(const char* data, const char* fresh, const char* backup) {
  RunNames names{{FileName(data), false}, {FileName(fresh), false}, {FileName(backup), false}};
  find_entries<3>({data, fresh, backup}, {&names.data, &names.fresh, &names.backup});
  return names;
}

DosName look_up(const char* name) {
  DosName found{FileName(name), false};
  find_entries<1>({name}, {&found});
  return found;
}

}  // namespace platform
