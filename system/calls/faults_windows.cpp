// A test build's fault: linked into a program, this makes one of the Windows file services'
// system calls fail as the system would, so that a test can make every checked step fail with
// each error that matters, under Wine, without a tracer. The environment names the fault, as
//
//   DURADUD_FAULT="CALL NAME ERROR [OCCURRENCE]"
//
// which makes the OCCURRENCE-th (by default the first) call CALL, an entry of system_calls, on
// the file NAME fail with the Windows error number ERROR (32, 112...), without making it; an
// OCCURRENCE with a "+" behind it, that call and every later one, as a sharing violation that
// lasts. A call
// is on NAME when the last part of a path it takes is NAME, or when the file its handle has open
// is named NAME at that moment; the folder's lock, a named mutex, is on the name ".". Never part
// of the programs themselves, which read no environment.

#include <windows.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "system/calls/system_call_windows.h"

namespace platform {
namespace {

struct Fault {
  std::array<char, 40> call{};
  std::array<wchar_t, 260> name{};
  DWORD error = 0;
  int occurrence = 1;
  bool onward = false;
  int seen = 0;
};

Fault fault;
SystemCalls original;

// The last part of a path, behind its last backslash.
std::wstring_view last_part(std::wstring_view path) {
  const std::size_t separator = path.find_last_of(L'\\');
  return separator == std::wstring_view::npos ? path : path.substr(separator + 1);
}

bool names_it(const wchar_t* path) {
  return path != nullptr && last_part(path) == fault.name.data();
}

bool names_it(HANDLE file) {
  static std::array<wchar_t, 32768> path;  // kept off the stack
  const DWORD length =
      ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  return length > 0 && length < path.size() &&
         last_part(std::wstring_view(path.data(), length)) == fault.name.data();
}

// Whether this call, on the fault's name or not, is the one to fail; then the thread's last
// error says why.
bool strikes(const char* call, bool on_name) {
  if (!on_name || std::string_view(call) != fault.call.data()) {
    return false;
  }
  ++fault.seen;
  if (fault.seen != fault.occurrence && !(fault.onward && fault.seen > fault.occurrence)) {
    return false;
  }
  ::SetLastError(fault.error);
  return true;
}

void replace_calls() {
  original = system_calls;
  SystemCalls& calls = system_calls;
  calls.CreateFileW = [](LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE model) {
    return strikes("CreateFileW", names_it(path))
               ? INVALID_HANDLE_VALUE
               : original.CreateFileW(path, access, share, security, disposition, flags, model);
  };
  calls.ReadFile = [](HANDLE file, LPVOID bytes, DWORD size, LPDWORD count,
                      LPOVERLAPPED overlapped) {
    return strikes("ReadFile", names_it(file))
               ? FALSE
               : original.ReadFile(file, bytes, size, count, overlapped);
  };
  calls.WriteFile = [](HANDLE file, LPCVOID bytes, DWORD size, LPDWORD count,
                       LPOVERLAPPED overlapped) {
    return strikes("WriteFile", names_it(file))
               ? FALSE
               : original.WriteFile(file, bytes, size, count, overlapped);
  };
  calls.FlushFileBuffers = [](HANDLE file) {
    return strikes("FlushFileBuffers", names_it(file)) ? FALSE : original.FlushFileBuffers(file);
  };
  calls.CloseHandle = [](HANDLE handle) {
    // The handle goes all the same, as the system closes it whatever it says.
    if (strikes("CloseHandle", names_it(handle))) {
      original.CloseHandle(handle);
      ::SetLastError(fault.error);
      return FALSE;
    }
    return original.CloseHandle(handle);
  };
  calls.GetFileInformationByHandleEx = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                          LPVOID information, DWORD size) {
    return strikes("GetFileInformationByHandleEx", names_it(file))
               ? FALSE
               : original.GetFileInformationByHandleEx(file, kind, information, size);
  };
  calls.SetFileInformationByHandle = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                        LPVOID information, DWORD size) {
    return strikes("SetFileInformationByHandle", names_it(file))
               ? FALSE
               : original.SetFileInformationByHandle(file, kind, information, size);
  };
  calls.CreateHardLinkW = [](LPCWSTR link, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
    return strikes("CreateHardLinkW", names_it(link) || names_it(existing))
               ? FALSE
               : original.CreateHardLinkW(link, existing, security);
  };
  calls.CreateMutexW = [](LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name) {
    return strikes("CreateMutexW", names_it(L".")) ? nullptr
                                                   : original.CreateMutexW(security, owned, name);
  };
}

// Made before main, from the environment.
const bool installed = [] {
  const char* wanted = std::getenv("DURADUD_FAULT");
  if (wanted == nullptr) {
    return false;
  }
  std::array<char, 260> name{};
  unsigned long error = 0;
  char onward = '\0';
  if (std::sscanf(wanted, "%39s %259s %lu %d%c", fault.call.data(), name.data(), &error,
                  &fault.occurrence, &onward) < 3) {
    std::fprintf(stderr, "DURADUD_FAULT: not CALL NAME ERROR [OCCURRENCE]: %s\n", wanted);
    std::exit(125);
  }
  fault.error = error;
  fault.onward = onward == '+';
  ::MultiByteToWideChar(CP_ACP, 0, name.data(), -1, fault.name.data(),
                        static_cast<int>(fault.name.size()));
  replace_calls();
  return true;
}();

}  // namespace
}  // namespace platform
