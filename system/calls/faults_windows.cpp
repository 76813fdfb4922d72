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
//
// With a fault or without, the table answers as NTFS is documented to where Wine answers
// otherwise, so that the tests meet what Windows gives: a handle that marked its file for
// deletion (FileDispositionInfo, or FileDispositionInfoEx with its delete flag) reads
// DeletePending TRUE in FileStandardInfo, as [MS-FSA] has it (Open.Link.IsDeleted); Wine
// always reads FALSE. With DURADUD_FILE_SYSTEM=FAT32 in the environment it answers as FAT32
// does for a volume's root folder, which the data folder is taken to be: the folder has the
// file index 0 (and the file ID 0), and no file takes a second name (CreateHardLinkW fails
// with 1).

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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
bool fault_wanted = false;
bool fat32 = false;
SystemCalls original;

// The handles that marked their file for deletion, and not unmarked since, with the file each
// had open: a handle closed outside the table (a destructor's CloseHandle) may come back as the
// value of another file's.
struct Marked {
  HANDLE handle = nullptr;
  ULONGLONG file = 0;
};
std::array<Marked, 16> marked_for_deletion{};

ULONGLONG file_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (original.GetFileInformationByHandle(handle, &information) == FALSE) {
    return 0;
  }
  return (static_cast<ULONGLONG>(information.dwVolumeSerialNumber) << 48U) ^
         (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32U) ^ information.nFileIndexLow;
}

void set_marked(HANDLE handle, bool marked) {
  for (Marked& entry : marked_for_deletion) {
    if (entry.handle == handle) {
      entry = {};
    }
  }
  if (marked) {
    for (Marked& entry : marked_for_deletion) {
      if (entry.handle == nullptr) {
        entry = {handle, file_of(handle)};
        return;
      }
    }
  }
}

bool is_marked(HANDLE handle) {
  return std::ranges::any_of(marked_for_deletion, [&](const Marked& entry) {
    return entry.handle == handle && entry.file == file_of(handle);
  });
}

// The class of FILE_DISPOSITION_INFO_EX, which the headers name only for Windows 10 and later.
constexpr auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Whether a disposition of kind marks the file for deletion (true), unmarks it (false), or is
// no disposition at all.
std::optional<bool> marks_for_deletion(FILE_INFO_BY_HANDLE_CLASS kind, const void* information,
                                       DWORD size) {
  if (kind == FileDispositionInfo && size >= sizeof(FILE_DISPOSITION_INFO)) {
    FILE_DISPOSITION_INFO disposition{};
    std::memcpy(&disposition, information, sizeof disposition);
    return disposition.DeleteFile != FALSE;
  }
  if (kind == disposition_info_ex && size >= sizeof(DWORD)) {
    DWORD flags = 0;
    std::memcpy(&flags, information, sizeof flags);
    return (flags & FILE_DISPOSITION_FLAG_DELETE) != 0;
  }
  return {};
}

// The last part of a path, behind its last backslash.
std::wstring_view last_part(std::wstring_view path) {
  const std::size_t separator = path.find_last_of(L'\\');
  return separator == std::wstring_view::npos ? path : path.substr(separator + 1);
}

bool names_it(const wchar_t* path) {
  return fault_wanted && path != nullptr && last_part(path) == fault.name.data();
}

bool names_it(HANDLE file) {
  if (!fault_wanted) {
    return false;
  }
  static std::array<wchar_t, 32768> path;  // kept off the stack
  const DWORD length =
      ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  return length > 0 && length < path.size() &&
         last_part(std::wstring_view(path.data(), length)) == fault.name.data();
}

// Whether this call, on the fault's name or not, is the one to fail; then the thread's last
// error says why.
bool strikes(const char* call, bool on_name) {
  if (!fault_wanted || !on_name || std::string_view(call) != fault.call.data()) {
    return false;
  }
  ++fault.seen;
  if (fault.seen != fault.occurrence && !(fault.onward && fault.seen > fault.occurrence)) {
    return false;
  }
  ::SetLastError(fault.error);
  return true;
}

// Whether the handle has a folder open: with FAT32's answers, the data folder is taken to be a
// volume's root folder, as a memory card's or a USB stick's is (Wine knows no drive made while
// its server runs, so the tests cannot make one).
bool is_folder(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return original.GetFileInformationByHandle(file, &information) != FALSE &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
    set_marked(handle, false);
    if (strikes("CloseHandle", names_it(handle))) {
      original.CloseHandle(handle);
      ::SetLastError(fault.error);
      return FALSE;
    }
    return original.CloseHandle(handle);
  };
  calls.GetFileInformationByHandleEx = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                          LPVOID information, DWORD size) {
    if (strikes("GetFileInformationByHandleEx", names_it(file)) ||
        original.GetFileInformationByHandleEx(file, kind, information, size) == FALSE) {
      return FALSE;
    }
    if (fat32 && kind == FileIdInfo && size >= sizeof(FILE_ID_INFO) && is_folder(file)) {
      FILE_ID_INFO id{};
      std::memcpy(&id, information, sizeof id);
      id.FileId = {};
      std::memcpy(information, &id, sizeof id);
    }
    if (kind == FileStandardInfo && size >= sizeof(FILE_STANDARD_INFO) && is_marked(file)) {
      FILE_STANDARD_INFO standard{};
      std::memcpy(&standard, information, sizeof standard);
      standard.DeletePending = TRUE;
      std::memcpy(information, &standard, sizeof standard);
    }
    return TRUE;
  };
  calls.SetFileInformationByHandle = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                        LPVOID information, DWORD size) {
    if (strikes("SetFileInformationByHandle", names_it(file)) ||
        original.SetFileInformationByHandle(file, kind, information, size) == FALSE) {
      return FALSE;
    }
    if (const auto marks = marks_for_deletion(kind, information, size)) {
      set_marked(file, *marks);
    }
    return TRUE;
  };
  calls.GetFileInformationByHandle = [](HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    if (original.GetFileInformationByHandle(file, information) == FALSE) {
      return FALSE;
    }
    if (fat32 && is_folder(file)) {
      information->nFileIndexHigh = 0;
      information->nFileIndexLow = 0;
    }
    return TRUE;
  };
  calls.CreateHardLinkW = [](LPCWSTR link, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
    if (fat32) {
      ::SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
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
  replace_calls();
  const char* file_system = std::getenv("DURADUD_FILE_SYSTEM");
  fat32 = file_system != nullptr && std::string_view(file_system) == "FAT32";
  const char* wanted = std::getenv("DURADUD_FAULT");
  if (wanted == nullptr || *wanted == '\0') {
    return true;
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
  fault_wanted = true;
  return true;
}();

}  // namespace
}  // namespace platform
