#include "system/files/reading.h"

#include <windows.h>

#include <string>
#include <vector>

#include "core/dos_error.h"

// The C runtime's own parse of the wide command line, which its wmain is given; the name is the
// runtime's.
struct StartupInfo {
  int new_mode;
};
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                                      int expand_wildcards, StartupInfo* startup);

// Windows has no FIFOs in its folders and never waits at an open: a named pipe or a device
// opens at once either way. A folder does not open as a file.

namespace platform {
namespace {

ErrorOr<File> opened(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return last_dos_error();
  }
  return File::adopt(handle);
}

// A path in UTF-8 as the system's wide-character services take it; text that is no UTF-8 gives
// the empty path, which names no file.
std::wstring widened(const char* path) {
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  std::wstring wide(size > 0 ? static_cast<std::size_t>(size) : 1, L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), size);
  }
  return wide;
}

std::string narrowed(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  }
  return utf8;
}

}  // namespace

ErrorOr<void> wait_for_writer(const File& /*fifo*/) { return {}; }

ErrorOr<File> open_to_look(const char* path) {
  return opened(::CreateFileW(widened(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

ErrorOr<File> open_found(const char* path) {
  // A symbolic link or a junction opens as itself, which status_of tells.
  return opened(::CreateFileW(widened(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

ErrorOr<FileStatus> status_of(const File& file) {
  switch (::GetFileType(file.handle())) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      return FileStatus{FileKind::fifo, 0};
    default:  // a device such as CON or COM1
      return FileStatus{FileKind::other, 0};
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(file.handle(), &information) == 0) {
    return last_dos_error();
  }
  // A link names another file (a symbolic link, a junction); other reparse points (a
  // deduplicated or cloud file) are files like any other.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      ::GetFileInformationByHandleEx(file.handle(), FileAttributeTagInfo, &tag, sizeof tag) != 0 &&
      IsReparseTagNameSurrogate(tag.ReparseTag)) {
    return FileStatus{FileKind::link, 0};
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return FileStatus{FileKind::directory, 0};
  }
  return FileStatus{FileKind::regular,
                    (std::uint64_t{information.nFileSizeHigh} << 32U) | information.nFileSizeLow};
}

ErrorOr<File> standard_input() {
  HANDLE copy = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (::DuplicateHandle(process, ::GetStdHandle(STD_INPUT_HANDLE), process, &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0) {
    return last_dos_error();
  }
  return opened(copy);
}

ErrorOr<void> change_directory(const char* path) {
  if (::SetCurrentDirectoryW(widened(path).c_str()) == 0) {
    return last_dos_error();
  }
  return {};
}

void take_arguments_as_paths(int& argc, char**& argv) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo startup{0};
  if (__wgetmainargs(&count, &wide, &environment, 0, &startup) != 0 || wide == nullptr) {
    return;  // the arguments stay as the C runtime gave them
  }
  // For the whole run, as the C runtime's own arguments are.
  static std::vector<std::string> arguments;
  static std::vector<char*> pointers;
  arguments.reserve(static_cast<std::size_t>(count));
  pointers.reserve(static_cast<std::size_t>(count) + 1);
  for (int index = 0; index < count; ++index) {
    arguments.push_back(narrowed(wide[index]));
  }
  for (std::string& argument : arguments) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  argc = count;
  argv = pointers.data();
}

}  // namespace platform
