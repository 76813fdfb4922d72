/*
 * Turns DOS names into the spellings the current directory has for them. Both look_up overloads
 * start each result as the name itself without a twin, then give find_entries two arrays in the
 * same order, the wanted names and pointers to their results, which note_match settles entry by
 * entry.
 */
#include "core/dos_names.h"

#include <array>
#include <cstring>

namespace platform {
namespace {

constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

// A plain copy: formatting takes kilobytes of a stack that may be small.
FileName::FileName(const char* name) {
  // At most 255 bytes are copied, so the last byte of the zeroed array stays NUL and a longer name
  // is cut.
  std::memcpy(text_.data(), name, ::strnlen(name, text_.size() - 1));
}

RunNames look_up(const char* data, const char* new_file, const char* backup, const char* kept) {
  RunNames names{{FileName(data), false},
                 {FileName(new_file), false},
                 {FileName(backup), false},
                 {FileName(kept), false}};
  const std::array<const char*, most_names_at_once> wanted{data, new_file, backup, kept};
  const std::array<DosName*, most_names_at_once> found{&names.data, &names.new_file, &names.backup,
                                                       &names.kept};
  find_entries(wanted, found);
  return names;
}

DosName look_up(const char* name) {
  DosName found{FileName(name), false};
  const std::array<const char*, 1> wanted{name};
  const std::array<DosName*, 1> where{&found};
  find_entries(wanted, where);
  return found;
}

bool same_ignoring_case(const char* a, const char* b) {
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
  // Makes the result independent of directory order: for A.DAT, the entries a.dat and then A.dat
  // give A.dat, as 'A' sorts before 'a'.
  if (exact || (!found_exact && std::strcmp(entry, found.spelling.c_str()) < 0)) {
    found.spelling = FileName(entry);
  }
}

}  // namespace platform
