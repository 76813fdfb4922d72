#include "show/input.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <span>

#include "platform/dos_error.h"

// On Windows the numbers are the system's error codes, which it puts in words itself.

namespace show {
namespace {

// Reads until bytes is full or the input ends; gives how many bytes were read. A pipe whose
// writer has gone has ended.
SystemResult<std::size_t> read_up_to(HANDLE input, std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    DWORD count = 0;
    if (::ReadFile(input, bytes.data() + filled, static_cast<DWORD>(bytes.size() - filled), &count,
                   nullptr) == 0) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) {
        break;
      }
      return last_system_error();
    }
    if (count == 0) {
      break;
    }
    filled += count;
  }
  return filled;
}

SystemResult<Contents> read_handle(HANDLE input) {
  Contents contents{};
  contents.count = TRY(read_up_to(input, contents.start.raw()));
  LARGE_INTEGER size{};
  if (::GetFileType(input) == FILE_TYPE_DISK && ::GetFileSizeEx(input, &size) != 0) {
    contents.size = static_cast<std::uint64_t>(size.QuadPart);
    return contents;
  }
  contents.size = contents.count;
  std::array<std::uint8_t, 65536> rest{};
  while (const std::size_t count = TRY(read_up_to(input, rest))) {
    contents.size += count;
  }
  return contents;
}

// Opens and reads path; with disk_only, refuses anything but a file on a disk, such as the
// device that a name like CON or COM1 opens.
SystemResult<Contents> open_and_read(const char* path, bool disk_only = false) {
  const HANDLE file =
      ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return last_system_error();
  }
  auto contents = disk_only && ::GetFileType(file) != FILE_TYPE_DISK
                      ? SystemResult<Contents>(not_a_regular_file)
                      : read_handle(file);
  ::CloseHandle(file);  // only read from: closing cannot lose anything
  return contents;
}

}  // namespace

SystemError last_system_error() { return {static_cast<int>(::GetLastError())}; }

const char* describe(SystemError error) {
  return error.number == not_a_regular_file.number ? "not a regular file"
                                                   : platform::system_words({0, error.number});
}

SystemResult<Contents> read_contents(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    return read_handle(::GetStdHandle(STD_INPUT_HANDLE));
  }
  return open_and_read(path);
}

SystemResult<Contents> read_regular_file(const char* name) {
  const DWORD attributes = ::GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return last_system_error();
  }
  // What Windows's own tools say of a directory read as a file.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return SystemError{ERROR_ACCESS_DENIED};
  }
  return open_and_read(name, true);
}

bool input_is_piped() { return ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_PIPE; }

SystemResult<void> change_directory(const char* path) {
  if (::SetCurrentDirectoryA(path) == 0) {
    return last_system_error();
  }
  return {};
}

}  // namespace show
