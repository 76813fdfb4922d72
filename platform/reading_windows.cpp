#include "platform/reading.h"

#include <windows.h>

#include "platform/dos_error.h"

// Windows has no FIFOs in its folders and never waits at an open: a named pipe or a device
// opens at once either way. A folder does not open as a file.

namespace platform {
namespace {

ErrorOr<File> opened(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return last_dos_error();
  }
  return File::adopt(::HandleToLong(handle));
}

HANDLE handle(const File& file) { return ::LongToHandle(file.descriptor()); }

}  // namespace

ErrorOr<void> wait_for_writer(const File& /*fifo*/) { return {}; }

ErrorOr<File> open_to_look(const char* path) {
  return opened(::CreateFileA(path, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

ErrorOr<FileStatus> status_of(const File& file) {
  switch (::GetFileType(handle(file))) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      return FileStatus{FileKind::fifo, 0};
    default:  // a device such as CON or COM1
      return FileStatus{FileKind::other, 0};
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(handle(file), &information) == 0) {
    return last_dos_error();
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
  if (::SetCurrentDirectoryA(path) == 0) {
    return last_dos_error();
  }
  return {};
}

}  // namespace platform
