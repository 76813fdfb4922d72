#pragma once

// The system calls of the Windows file services, made through one table, system_calls, which
// holds the system's own calls and which a test build replaces entries of (faults_windows.cpp)
// to make a call fail as the system would: with the value that says it failed, and the error in
// the thread's last error. Over the table, the calls whose failure a step reports are wrapped
// once, in platform::system: the call's value, or a DosError that names the call.

#include <aclapi.h>
#include <windows.h>

#include <cstdint>
#include <span>

#include "core/error_or.h"
#include "core/files.h"

namespace platform {

// Each entry is the call of its name.
struct SystemCalls {
  decltype(&::CreateFileW) CreateFileW;
  decltype(&::ReadFile) ReadFile;
  decltype(&::WriteFile) WriteFile;
  decltype(&::FlushFileBuffers) FlushFileBuffers;
  decltype(&::CloseHandle) CloseHandle;
  decltype(&::GetFileType) GetFileType;
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
  decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx;
  decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;
  decltype(&::CreateHardLinkW) CreateHardLinkW;
  decltype(&::FindFirstFileExW) FindFirstFileExW;
  decltype(&::FindNextFileW) FindNextFileW;
  decltype(&::CreateMutexW) CreateMutexW;
  decltype(&::GetCurrentDirectoryW) GetCurrentDirectoryW;
  decltype(&::GetSecurityInfo) GetSecurityInfo;
  decltype(&::SetSecurityInfo) SetSecurityInfo;
};

extern SystemCalls system_calls;

namespace system {

// The error the last failed call left, naming call.
DosError error_of_call(const char* call);

ErrorOr<File> create_file(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags);
// How many bytes one call read or wrote: fewer than given where the file ends or the disk is
// full.
ErrorOr<DWORD> read_file(HANDLE file, std::span<std::uint8_t> bytes);
ErrorOr<DWORD> write_file(HANDLE file, std::span<const std::uint8_t> bytes);
// Reads from offset on, whatever the handle's own position.
ErrorOr<DWORD> read_file_at(HANDLE file, std::uint64_t offset, std::span<std::uint8_t> bytes);
ErrorOr<void> flush_file_buffers(HANDLE file);
// The handle is gone whatever the call says.
ErrorOr<void> close_handle(HANDLE handle);
ErrorOr<BY_HANDLE_FILE_INFORMATION> file_information(HANDLE file);
ErrorOr<void> file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                               std::span<std::byte> information);
ErrorOr<void> set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                   std::span<const std::byte> information);
ErrorOr<void> create_hard_link(const wchar_t* link, const wchar_t* existing);

// The information of kind that a handle's file has, as the structure Information.
template <typename Information>
ErrorOr<Information> file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind) {
  Information information{};
  TRY(file_information(file, kind, std::as_writable_bytes(std::span(&information, 1))));
  return information;
}

template <typename Information>
ErrorOr<void> set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                   const Information& information) {
  return set_file_information(file, kind, std::as_bytes(std::span(&information, 1)));
}

}  // namespace system
}  // namespace platform
