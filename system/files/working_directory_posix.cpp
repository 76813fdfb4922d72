#include "system/files/working_directory.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/dos_error.h"

namespace platform {

ErrorOr<void> working_directory(std::span<char> path) {
  if (::getcwd(path.data(), path.size()) == nullptr) {
    return last_dos_error();
  }
  return {};
}

ErrorOr<void> program_folder(const char* argv0, std::span<char> folder) {
  const std::string_view given = argv0 != nullptr ? argv0 : "";
  folder[0] = '\0';
  const std::size_t slash = given.rfind('/');
  if (slash == std::string_view::npos) {
    return {};  // found on the PATH, where the other program is too
  }
  // The folder's links are resolved, never the program's own: the other program is its
  // neighbour where the user put this one.
  // Static: called once, and the run's stack is kept small.
  static std::array<char, PATH_MAX> given_folder{};
  static std::array<char, PATH_MAX> absolute{};
  given.substr(0, std::min(slash + 1, given_folder.size() - 1))
      .copy(given_folder.data(), given_folder.size() - 1);
  if (::realpath(given_folder.data(), absolute.data()) == nullptr) {
    return last_dos_error();
  }
  const std::size_t length = std::strlen(absolute.data());
  if (length + 2 > folder.size()) {
    return path_not_found;
  }
  std::memcpy(folder.data(), absolute.data(), length);
  if (length > 1) {
    folder[length] = '/';
    folder[length + 1] = '\0';
  } else {
    folder[length] = '\0';
  }
  return {};
}

bool virtual_store_copy(std::span<char> /*folder*/) { return false; }

}  // namespace platform
