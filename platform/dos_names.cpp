/*
 * Compares names with ASCII letters folded, and settles which matching entry a DOS name stands
 * for, whatever order the entries arrive in.
 */
#include "platform/dos_names.h"

#include <cstring>

namespace platform {
namespace {

constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool same_ignoring_case(const char* a, const char* b) {
  // A shorter b stops the loop too, as its NUL differs from *a.
  for (; *a != '\0' && ascii_upper(*a) == ascii_upper(*b); ++a, ++b) {
  }
  return *a == '\0' && *b == '\0';
}

void note_match(const char* entry, const char* name, bool& matched, DosName& found) {
  if (!matched) {
    found.spelling = FileName(entry);
    matched = true;
    return;
  }
  found.has_twin = true;
  const bool exact = std::strcmp(entry, name) == 0;
  const bool found_exact = std::strcmp(found.spelling.c_str(), name) == 0;
  // For a.dat, A.dat gives way to A.DAT ('D' sorts before 'd'), and either to a.dat, which then
  // stays.
  if (exact || (!found_exact && std::strcmp(entry, found.spelling.c_str()) < 0)) {
    found.spelling = FileName(entry);
  }
}

}  // namespace platform
