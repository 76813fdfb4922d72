#include "core/dos_names.h"

// The run's names as the current folder spells them, by DOS's rules (dos_names.h).

#include <windows.h>

#include <array>
#include <cstddef>

#include "system/calls/system_call_windows.h"
#include "system/files/files_windows.h"

namespace platform {

// A case-sensitive folder (and, under Wine, any Linux directory) may hold two entries whose
// names differ only in case: the second is a twin.
void find_entries(std::span<const char* const> names, std::span<DosName* const> found) {
  WIN32_FIND_DATAW entry{};
  const HANDLE search = system_calls.FindFirstFileExW(FullPath("*").c_str(), FindExInfoBasic,
                                                      &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return;  // the service that uses a name reports what is wrong
  }
  std::array<bool, most_names_at_once> matched{};
  do {
    // A name outside the ANSI code page is none of the run's names, which are ASCII.
    std::array<char, 256> spelling{};
    BOOL lossy = FALSE;
    if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, entry.cFileName, -1, spelling.data(),
                              static_cast<int>(spelling.size()), nullptr, &lossy) == 0 ||
        lossy != FALSE) {
      continue;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (same_ignoring_case(spelling.data(), names[i])) {
        note_match(spelling.data(), names[i], matched[i], *found[i]);
      }
    }
  } while (system_calls.FindNextFileW(search, &entry) != 0);
  ::FindClose(search);
}

}  // namespace platform
