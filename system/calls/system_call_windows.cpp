/*
 * Fills the table with the Windows functions and wraps those whose failures are reported. A
 * wrapper makes its call through the table and gives the BOOL to succeeded, which turns 0 into an
 * error by way of error_of_call; create_file instead checks for an open handle. The thread's last
 * error links the two steps, so no other system call may come between the failure and
 * error_of_call. Nothing is retried here.
 */
#include "system/calls/system_call_windows.h"

#include "core/dos_error.h"

namespace platform {

// The table holds the system's calls before any code runs, a test build's included.
SystemCalls system_calls{
    .CreateFileW = ::CreateFileW,
    .ReadFile = ::ReadFile,
    .WriteFile = ::WriteFile,
    .FlushFileBuffers = ::FlushFileBuffers,
    .CloseHandle = ::CloseHandle,
    .GetFileType = ::GetFileType,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .GetFileInformationByHandleEx = ::GetFileInformationByHandleEx,
    .SetFileInformationByHandle = ::SetFileInformationByHandle,
    .CreateHardLinkW = ::CreateHardLinkW,
    .FindFirstFileExW = ::FindFirstFileExW,
    .FindNextFileW = ::FindNextFileW,
    .CreateMutexW = ::CreateMutexW,
    .GetCurrentDirectoryW = ::GetCurrentDirectoryW,
    .GetSecurityInfo = ::GetSecurityInfo,
    .SetSecurityInfo = ::SetSecurityInfo,
};

namespace system {
namespace {

// The call has already been made when this runs, as its argument, so the last error is still the
// one it left.
ErrorOr<void> succeeded(BOOL result, const char* call) {
  if (result == 0) {
    return error_of_call(call);
  }
  return {};
}

}  // namespace

// Fetches the last error first, before any other call can overwrite it.
DosError error_of_call(const char* call) {
  DosError error = last_dos_error();
  error.call = call;
  return error;
}

ErrorOr<File> create_file(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags) {
  // The File owns the handle from here on. The null security attributes keep child processes from
  // inheriting it.
  File file = File::adopt(
      system_calls.CreateFileW(path, access, share, nullptr, disposition, flags, nullptr));
  // The error is built before file is destroyed, so its destructor cannot disturb the last error.
  if (!file.is_open()) {
    return error_of_call("CreateFileW");
  }
  return file;
}

// The system counts in a DWORD, so bytes has to be shorter than 4 GiB.
ErrorOr<DWORD> read_file(HANDLE file, std::span<std::uint8_t> bytes) {
  DWORD count = 0;
  TRY(succeeded(
      system_calls.ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr),
      "ReadFile"));
  return count;
}

ErrorOr<DWORD> read_file_at(HANDLE file, std::uint64_t offset, std::span<std::uint8_t> bytes) {
  // Carries the offset in two halves: 0x100000010 becomes OffsetHigh 1 and Offset 0x10. On a
  // handle opened for synchronous use the read still moves the file position, unlike pread.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
  DWORD count = 0;
  TRY(succeeded(
      system_calls.ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, &at),
      "ReadFile"));
  return count;
}

// A count below bytes.size() is still a success here, so the caller has to compare the two.
ErrorOr<DWORD> write_file(HANDLE file, std::span<const std::uint8_t> bytes) {
  DWORD count = 0;
  TRY(succeeded(
      system_calls.WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr),
      "WriteFile"));
  return count;
}

// The handle needs write access, or the system refuses the flush.
ErrorOr<void> flush_file_buffers(HANDLE file) {
  return succeeded(system_calls.FlushFileBuffers(file), "FlushFileBuffers");
}

ErrorOr<void> close_handle(HANDLE handle) {
  return succeeded(system_calls.CloseHandle(handle), "CloseHandle");
}

ErrorOr<BY_HANDLE_FILE_INFORMATION> file_information(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  TRY(succeeded(system_calls.GetFileInformationByHandle(file, &information),
                "GetFileInformationByHandle"));
  return information;
}

// information has to be as large as the structure that kind calls for; the template of the same
// name takes the size from its type.
ErrorOr<void> file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                               std::span<std::byte> information) {
  return succeeded(system_calls.GetFileInformationByHandleEx(
                       file, kind, information.data(), static_cast<DWORD>(information.size())),
                   "GetFileInformationByHandleEx");
}

// The system takes the information as given; only its declaration is not const.
ErrorOr<void> set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                   std::span<const std::byte> information) {
  return succeeded(system_calls.SetFileInformationByHandle(
                       file, kind, const_cast<std::byte*>(information.data()),
                       static_cast<DWORD>(information.size())),
                   "SetFileInformationByHandle");
}

// The new name comes first, the reverse of linkat. If it already exists the call fails, and the
// error is access_denied.
ErrorOr<void> create_hard_link(const wchar_t* link, const wchar_t* existing) {
  return succeeded(system_calls.CreateHardLinkW(link, existing, nullptr), "CreateHardLinkW");
}

}  // namespace system
}  // namespace platform
