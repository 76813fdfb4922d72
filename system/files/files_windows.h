#pragma once

// What the Windows file services share: the folder's names as full paths, the wait for a
// sharing violation to pass, which file a handle or an entry is, and renames through a handle.
// Windows's file services are DOS's own: names ignore case, a rename never replaces, the
// read-only attribute holds for every user, a directory never opens as a file, and a share mode
// keeps other openers out. Most DOS rules need no code here.

#include <windows.h>

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "core/dos_error.h"
#include "core/files.h"
#include "core/looking.h"
#include "system/calls/system_call_windows.h"
#include "system/console/break_request_windows.h"
#include "system/files/rotation_windows.h"
#include "system/files/transfers.h"

namespace platform {

inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a sharing violation may last before it counts as a failure: an indexer, a virus
// scanner or a backup opens a file for a moment, and so may a second run that gives up. The
// claim waits as the Linux build's does; a rename or a delete, late in the run, a while longer.
inline constexpr ULONGLONG claim_patience_ms = 200;
inline constexpr ULONGLONG change_patience_ms = 1000;
inline constexpr DWORD pause_between_tries_ms = 10;

// Makes call until it gives anything but a sharing violation, or patience runs out, or the
// console is closing, which leaves the process no time to wait.
template <typename Call>
auto retried_while_shared(ULONGLONG patience_ms, Call call) -> decltype(call()) {
  const ULONGLONG give_up = ::GetTickCount64() + patience_ms;
  while (true) {
    auto result = call();
    if (!result.is_error() || result.error().number != sharing_violation.number ||
        ::GetTickCount64() >= give_up || !pause_unless_closing(pause_between_tries_ms)) {
      return result;
    }
  }
}

// A name of the current folder as a full path with the "\\?\" prefix, which every version of
// Windows takes up to the 32767 characters a path may have: a name relative to a folder whose
// path is 260 characters or more reaches nothing on a system that cuts paths off there. Where
// the folder's path cannot be had, the path is empty, and the service given it fails. The empty
// name is the folder itself.
class FullPath {
 public:
  explicit FullPath(const char* name) {
    constexpr std::size_t room = 8;  // for "\\?\UNC\", the longest prefix
    const std::span<wchar_t> after_room = std::span(text_).subspan(room);
    const DWORD length =
        system_calls.GetCurrentDirectoryW(static_cast<DWORD>(after_room.size()), after_room.data());
    if (length == 0 || length >= after_room.size()) {
      return;
    }
    const std::wstring_view folder(after_room.data(), length);
    std::wstring_view prefix = L"\\\\?\\";
    std::size_t start = room - prefix.size();
    if (folder.starts_with(prefix)) {
      prefix = {};
      start = room;
    } else if (folder.starts_with(L"\\\\")) {
      // A network share, \\server\share, is \\?\UNC\server\share.
      prefix = L"\\\\?\\UNC";
      start = room + 1 - prefix.size();
    }
    prefix.copy(&text_[start], prefix.size());
    std::size_t end = room + length;
    if (*name != '\0' && text_[end - 1] != L'\\') {
      text_[end++] = L'\\';
    }
    if (end < text_.size() && ::MultiByteToWideChar(CP_ACP, 0, name, -1, &text_[end],
                                                    static_cast<int>(text_.size() - end)) != 0) {
      start_ = start;
    }
  }
  explicit FullPath(const FileName& name) : FullPath(name.c_str()) {}

  const wchar_t* c_str() const { return &text_[start_]; }

 private:
  std::array<wchar_t, 32768 + 8> text_{};
  std::size_t start_ = 0;  // where nothing was built, the empty path
};

// A sharing violation is waited out for patience_ms.
ErrorOr<File> open_file(const FileName& name, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags = FILE_ATTRIBUTE_NORMAL,
                        ULONGLONG patience_ms = claim_patience_ms);

// Only files on a disk are files: a name such as CON or COM1 opens a device.
ErrorOr<File> open_disk_file(const FileName& name, DWORD access, DWORD share);

// Which file a handle is (looking.h's FileIdentity): its volume and its ID there, the 128-bit ID
// where the file system offers it (ReFS's do not fit in 64 bits), else the 64-bit file index. A
// file system that cannot vouch for its IDs gives zero or all ones (some network servers do);
// such an ID is unknown, and never equal to any other.
FileIdentity identity(HANDLE file);

// Which file an entry is, without following a link: a directory or a link opens as itself.
// Nothing is known of a missing entry.
FileIdentity entry_identity(const FileName& name);

// An entry's attributes, or INVALID_FILE_ATTRIBUTES where there is none. A reparse point counts
// as one only where it names another file (a symbolic link, a junction, a mount point): a
// placeholder of a synced folder (OneDrive's cloud files) is the file whose data it holds.
DWORD entry_attributes(const FileName& name);

// Whether two identities are one file, where both are known: nothing where either is unknown.
std::optional<bool> same_file_if_known(const FileIdentity& a, const FileIdentity& b);

// Deletes the entry name so that its name is free at once, unless expected is given and the
// entry no longer names that file (5): what is deleted is what was looked at. A read-only file
// is refused with 5, as DOS refuses to delete it.
ErrorOr<void> remove_entry(const FileName& name, const FileIdentity* expected);

// Renames the open file, in its folder, to new_name (a name, not a path), never replacing.
ErrorOr<void> rename_open_file(const File& file, const char* new_name);

// Renames the open file, in its folder, to a name no other file has: its own, with this
// process's number and the time behind it.
ErrorOr<void> rename_aside(const File& file, const FileName& name);

// What the file is now, through its handle.
ErrorOr<FileVersion> version_of(const File& file);

// The data file, to be claimed (rotation_windows.h): read-only to every other opener's eyes
// (5 where its read-only attribute is set), shared with every opener, as the claim decides.
ErrorOr<File> open_read_write(const DosName& name);

}  // namespace platform
