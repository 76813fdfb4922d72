#include "core/rotation_system.h"

// The calls of a rotation (rotation_system.h) on Windows, over the file services of
// files_windows.cpp: the claim's share mode keeps every writer, renamer and deleter of the data
// file out from the claim to the end, so there is no lease. Windows never exchanges two names:
// the new file takes the data file's name once the claim has deleted the legacy file's, and
// while the new file is in place the run holds it with a handle that shares reading alone.

#include <windows.h>

#include <optional>

#include "core/dos_error.h"
#include "system/calls/system_call_windows.h"
#include "system/files/files_windows.h"
#include "system/files/rotation_windows.h"

namespace platform {
namespace {

// The cloud-file error that a synced folder (OneDrive) gives for a link it does not make.
constexpr DWORD cloud_file_incompatible_hardlinks = 396;

// Where the volume makes no hard link: FAT gives 1, a network server 50, a file of too many
// links 1142, a synced folder 396, and Wine, on a Unix file system without them, 5.
bool links_unsupported(DWORD code) {
  switch (code) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_TOO_MANY_LINKS:
    case ERROR_ACCESS_DENIED:
    case cloud_file_incompatible_hardlinks:
      return true;
    default:
      return false;
  }
}

// Renames the open file to new_name, never replacing: a taken name, in any case of letters,
// gives 183, so 5. A sharing violation is waited out for a while. The name must then name the
// file renamed.
ErrorOr<void> rename_without_replacing(const File& file, const FileName& new_name) {
  TRY(retried_while_shared(change_patience_ms,
                           [&] { return rename_open_file(file, new_name.c_str()); }));
  if (same_file_if_known(entry_identity(new_name), identity(file.handle())) == false) {
    return access_denied;
  }
  return {};
}

// Whether the open file's delete on close is set as wanted.
ErrorOr<void> delete_at_close(const File& file, bool wanted) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(wanted ? TRUE : FALSE)};
  return system::set_file_information(file.handle(), FileDispositionInfo, disposition);
}

class WindowsRotation final : public RotationSystem {
 public:
  WindowsRotation() = default;
  WindowsRotation(const WindowsRotation&) = delete;
  WindowsRotation& operator=(const WindowsRotation&) = delete;
  ~WindowsRotation() = default;

  ErrorOr<void> lock_directory() override {
    directory_lock_ = TRY(platform::lock_directory());
    return {};
  }

  ErrorOr<void> open_legacy(const DosName& name) override {
    data_file_ = TRY(open_read_write(name));
    return {};
  }

  ErrorOr<void> claim(const DosName& name) override {
    claim_ = TRY(platform::claim(data_file_, name));
    legacy_identity_ = identity(claim_.file.handle());
    claimed_name_ = name.spelling;
    return {};
  }

  ErrorOr<void> check_distinct(const RunNames& names) override {
    return platform::check_distinct(data_file_, names);
  }

  ErrorOr<void> check_rotatable(const DosName& data) override {
    return platform::check_rotatable(data_file_, data);
  }

  ErrorOr<void> check_rights() override { return check_rights_can_be_kept(data_file_); }

  ErrorOr<void> read_legacy(std::span<std::uint8_t> record) override {
    return read_exact(data_file_, record);
  }

  // The legacy file's handle for reading goes, as the new file takes its place.
  ErrorOr<void> close_legacy_opening() override { return close(data_file_); }

  // The claim keeps writers out; only a view mapped to be written before it could change it.
  ErrorOr<void> hold_against_writers(std::span<const std::uint8_t> /*record*/) override {
    return check_claim(claim_);
  }

  ErrorOr<void> release_to_writers() override { return {}; }

  ErrorOr<bool> legacy_unchanged(std::span<const std::uint8_t> record, bool /*times*/) override {
    auto checked = check_unchanged(claim_, record);
    if (checked.is_error() && checked.error().number == lock_violation.number) {
      return false;
    }
    TRY(checked);
    return true;
  }

  ErrorOr<std::uint32_t> legacy_links() override {
    return static_cast<std::uint32_t>(
        TRY(system::file_information(claim_.file.handle())).nNumberOfLinks);
  }

  ErrorOr<void> create_new_file(const DosName& place, const char* name) override {
    new_file_ = TRY(create_private_file(place, name));
    new_identity_ = identity(new_file_.handle());
    return {};
  }

  ErrorOr<void> give_rights() override { return give_owner_and_mode(new_file_, data_file_); }

  ErrorOr<void> write_new_file(std::span<const std::uint8_t> record) override {
    TRY(write_exact(new_file_, record));
    new_record_ = record;
    return {};
  }

  ErrorOr<void> sync_new_file() override { return sync(new_file_); }

  // Opened again, to be renamed, once the run puts it in place.
  ErrorOr<void> close_new_file() override { return close(new_file_); }

  ErrorOr<void> open_new_file(const DosName& place) override {
    new_file_ = TRY(open_read_only(place));
    new_identity_ = identity(new_file_.handle());
    return {};
  }

  // The version is taken before the bytes, as on Linux: a save after the look is a change.
  ErrorOr<std::size_t> read_new_file(std::span<std::uint8_t> bytes) override {
    as_placed_ = TRY(version_of(new_file_));
    const std::size_t count = TRY(read_up_to(new_file_, bytes));
    new_record_ = bytes.first(count);
    return count;
  }

  // The handle that put it in place shares reading alone: nobody can have written it since, and
  // its bytes need no second read.
  ErrorOr<bool> new_file_unchanged(std::span<const std::uint8_t> /*start*/,
                                   bool /*times*/) override {
    const File& file = placed_.is_open() ? placed_ : new_file_;
    const FileVersion now = TRY(version_of(file));
    return now.size == as_placed_.size && now.last_write == as_placed_.last_write;
  }

  ErrorOr<bool> open_older_backup(const DosName& place) override {
    auto opened = open_read_only(place);
    if (opened.is_error()) {
      return false;
    }
    older_ = opened.release_value();
    older_identity_ = identity(older_.handle());
    return true;
  }

  ErrorOr<void> close_older_backup() override { return close(older_); }

  ErrorOr<Entry> entry_of(const FileName& name) override {
    if (entry_attributes(name) == INVALID_FILE_ATTRIBUTES) {
      return Entry::missing;
    }
    const FileIdentity entry = entry_identity(name);
    if (!entry.known) {
      return Entry::unknown;
    }
    if (same_file(entry, legacy_identity_)) {
      return Entry::legacy;
    }
    if (same_file(entry, new_identity_)) {
      return Entry::new_file;
    }
    if (same_file(entry, older_identity_)) {
      return Entry::older_backup;
    }
    return Entry::other;
  }

  // A name of the legacy file goes through the claim, which lets no other handle delete it: only
  // the name it was opened by, as the run ends, however it ends.
  ErrorOr<void> remove_name(const FileName& name, Entry file) override {
    switch (file) {
      case Entry::legacy:
        if (!same_name(name, claimed_name_)) {
          return access_denied;
        }
        return delete_at_close(claim_.file, true);
      case Entry::new_file:
        // Once in place, held to the end with a handle that lets no other delete it.
        if (placed_.is_open()) {
          TRY(delete_at_close(placed_, true));
          return close(placed_);
        }
        return remove_entry(name, &new_identity_);
      case Entry::older_backup:
        return remove_entry(name, &older_identity_);
      default:
        return remove_entry(name, nullptr);
    }
  }

  ErrorOr<bool> link_legacy(const FileName& name) override {
    const FullPath backup_path(name);
    const FullPath data_path(claimed_name_);
    const auto linked = retried_while_shared(change_patience_ms, [&]() -> ErrorOr<void> {
      return system::create_hard_link(backup_path.c_str(), data_path.c_str());
    });
    if (linked.is_error() && links_unsupported(static_cast<DWORD>(linked.error().system_code))) {
      return false;
    }
    TRY(linked);
    // "Updating Complete." promises a backup: the new name must hold the legacy file.
    if (same_file_if_known(entry_identity(name), legacy_identity_) == false) {
      return access_denied;
    }
    return true;
  }

  ErrorOr<void> rename_without_replacing(const FileName& from, const FileName& to,
                                         Entry file) override {
    switch (file) {
      case Entry::legacy:
        if (!same_name(from, claimed_name_)) {
          return access_denied;
        }
        TRY(rename_open_file(claim_.file, to.c_str()));
        claimed_name_ = to;
        return {};
      case Entry::new_file:
        placed_ = TRY(open_to_put_in_place(from));
        TRY(platform::rename_without_replacing(placed_, to));
        as_placed_ = TRY(version_of(placed_));
        return {};
      default: {
        File other = TRY(open_file(from, DELETE | SYNCHRONIZE, share_all, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, change_patience_ms));
        return platform::rename_without_replacing(other, to);
      }
    }
  }

  ErrorOr<bool> exchange(const FileName& /*a*/, const FileName& /*b*/) override { return false; }

  // The data file's name is first moved aside through the claim, which deletes it as the run
  // ends, however it ends; the new file then takes the free name by a rename that never
  // replaces. For that moment another program could take the name: the rename then fails with
  // 5, and the backup keeps the legacy file. Windows replaces no name whose file the claim holds
  // without delete sharing, so there is no one rename that could do both.
  ErrorOr<void> replace_legacy_name(const FileName& new_file, const FileName& data) override {
    if (!same_name(data, claimed_name_)) {
      return access_denied;
    }
    placed_ = TRY(open_to_put_in_place(new_file));
    TRY(rename_aside(claim_.file, data));
    TRY(delete_at_close(claim_.file, true));
    replaced_ = true;
    TRY(platform::rename_without_replacing(placed_, data));
    as_placed_ = TRY(version_of(placed_));
    return {};
  }

  ErrorOr<void> copy_legacy_to(const FileName& /*name*/) override { return general_failure; }

  // The new file goes back to new_file, and the legacy file, its delete undone, to data; then the
  // backup's name goes, once data is found to name the legacy file still.
  ErrorOr<bool> restore_legacy_name(const FileName& new_file, const FileName& data,
                                    const FileName& backup) override {
    if (!replaced_ || !placed_.is_open()) {
      return false;
    }
    TRY(platform::rename_without_replacing(placed_, new_file));
    TRY(delete_at_close(claim_.file, false));
    replaced_ = false;
    TRY(platform::rename_without_replacing(claim_.file, data));
    claimed_name_ = data;
    TRY(close(claim_.file));
    if (same_file_if_known(entry_identity(data), legacy_identity_) == true) {
      TRY(remove_entry(backup, &legacy_identity_));
    }
    return true;
  }

  // Flushing the file in place commits its folder's entries along with it: the new file, held
  // to the end, is flushed through the run's own handle, which lets no other open it to write.
  ErrorOr<void> sync_directory(const FileName& file_in_it) override {
    if (placed_.is_open()) {
      return sync(placed_);
    }
    return platform::sync_directory(file_in_it);
  }

 private:
  static bool same_name(const FileName& a, const FileName& b) {
    return ::lstrcmpiA(a.c_str(), b.c_str()) == 0;
  }

  // The new file, opened to be renamed with a handle that shares nothing but reading, so that
  // no other program can change, rename or delete it until the run lets go (never written
  // through: it may write to flush the folder's entries): fails with 5 unless
  // it is the new file and holds exactly the record the run wrote, whatever took its name
  // since.
  ErrorOr<File> open_to_put_in_place(const FileName& new_file) const {
    File file = TRY(open_file(new_file, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE,
                              FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                              change_patience_ms));
    if (same_file_if_known(identity(file.handle()), new_identity_) == false ||
        TRY(version_of(file)).size != new_record_.size() || !TRY(starts_with(file, new_record_))) {
      return access_denied;
    }
    return file;
  }

  File directory_lock_ = File::adopt(nullptr);
  // The data file as opened by name, held beside the claim until the new file is written.
  File data_file_ = File::adopt(nullptr);
  Claim claim_{File::adopt(nullptr)};
  FileIdentity legacy_identity_;
  // The name the claim was opened by, or renamed to: the one name of the legacy file that the
  // claim can rename or delete.
  FileName claimed_name_{""};
  bool replaced_ = false;  // the claim's name moved aside, to be deleted as the run ends
  File new_file_ = File::adopt(nullptr);
  FileIdentity new_identity_;
  // The new file's record as written, or as read from a stopped run's new file: the file put in
  // place must hold it.
  std::span<const std::uint8_t> new_record_;
  // The new file as the run put it in place, shared with readers alone.
  File placed_ = File::adopt(nullptr);
  FileVersion as_placed_;
  File older_ = File::adopt(nullptr);
  FileIdentity older_identity_;
};

WindowsRotation windows_rotation;

}  // namespace

RotationSystem& system_rotation() { return windows_rotation; }

}  // namespace platform
