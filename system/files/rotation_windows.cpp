#include "core/rotation.h"

// The rotation on Windows, as rotation.h describes it, over the file services of
// files_windows.cpp: the claim's share mode keeps every writer, renamer and deleter of the data
// file out from the claim to the end.

#include "core/dos_error.h"
#include "core/looking.h"
#include "core/rotation_checks.h"
#include "system/files/rotation_windows.h"

namespace platform {
namespace {

using Step = RotationStep;

// The calls of files_windows.cpp take the claim whole: the rotation's handle is lent to one for
// the call, and taken back after it.
class LentClaim {
 public:
  LentClaim(File& owner, bool leased, const FileVersion& as_claimed)
      : owner_(owner), claim_{std::move(owner), leased, as_claimed} {}
  LentClaim(const LentClaim&) = delete;
  LentClaim& operator=(const LentClaim&) = delete;
  ~LentClaim() { owner_ = std::move(claim_.file); }
  const Claim& operator*() const { return claim_; }

 private:
  File& owner_;
  Claim claim_;
};

}  // namespace

RotationResult<Rotation> Rotation::lock(const RotationNames& names) {
  const RunNames found = look_up(names.data, names.fresh, names.backup);
  File directory_lock = TRY_STEP(Step::lock_directory, lock_directory());
  return Rotation(names, found, std::move(directory_lock));
}

RotationResult<void> Rotation::claim(const DosName& name) {
  data_file_ = TRY_STEP(Step::open_data_file, open_read_write(name));
  Claim claimed = TRY_STEP(Step::claim_data_file, platform::claim(data_file_, name));
  claim_ = std::move(claimed.file);
  leased_ = claimed.leased;
  as_read_ = claimed.as_claimed;
  return {};
}

RotationResult<void> Rotation::begin() {
  advance(Stage::locked, Stage::begun);
  TRY(claim(found_.data));
  TRY_STEP(Step::check_distinct, check_distinct(data_file_, found_));
  TRY_STEP(Step::refuse_twin, refuse_twin(found_.data));
  TRY_STEP(Step::check_rotatable, check_rotatable(data_file_, found_.data));
  return {};
}

RotationResult<void> Rotation::resume(BackupKind backup) {
  advance(Stage::locked, Stage::begun);
  resumed_ = true;
  backup_ = backup;
  TRY(claim(backup == BackupKind::renamed ? found_.backup : found_.data));
  TRY_STEP(Step::check_backup, check_names(found_.backup, data_file_));
  return {};
}

RotationResult<void> Rotation::drop_second_name() {
  advance(Stage::locked, Stage::finished);
  resumed_ = true;
  const File backup = TRY_STEP(Step::remove_second_name, open_read_only(found_.backup));
  TRY_STEP(Step::check_backup, check_names(found_.backup, backup));
  TRY_STEP(Step::check_backup, check_names(found_.fresh, backup));
  TRY_STEP(Step::remove_second_name, remove(found_.fresh));
  TRY_STEP(Step::sync_directory, sync_directory(found_.data.spelling));
  return {};
}

RotationResult<void> Rotation::read_record(std::span<std::uint8_t> record) {
  advance(Stage::begun, Stage::read);
  TRY_STEP(Step::read_record, read_exact(data_file_, record));
  record_ = record;
  return {};
}

RotationResult<void> Rotation::write_new_file(std::span<const std::uint8_t> new_record) {
  // No step of a resumed rotation, whose new file was written by the run that stopped.
  advance(resumed_ ? Stage::finished : Stage::read, Stage::written);
  File file = TRY_STEP(Step::create_new_file, create_fresh(found_.fresh, names_.fresh));
  TRY_STEP(Step::give_rights, give_owner_and_mode(file, data_file_));
  TRY_STEP(Step::write_new_record, write_exact(file, new_record));
  new_record_ = new_record;
  // On the disk before any rename: otherwise a power cut could leave the backup beside an
  // empty data file.
  TRY_STEP(Step::sync_new_file, sync(file));
  TRY_STEP(Step::close_new_file, close(file));
  TRY_STEP(Step::close_data_file, close(data_file_));
  return {};
}

RotationResult<void> Rotation::make_backup() {
  advance(Stage::written, Stage::backed_up);
  // Only a backup that opens for reading is deleted; any other one makes the backup fail.
  if (auto older = open_read_only(found_.backup); !older.is_error()) {
    File older_backup = older.release_value();
    TRY_STEP(Step::close_old_backup, close(older_backup));
    TRY_STEP(Step::remove_old_backup, remove(found_.backup));
  }
  const LentClaim claimed(claim_, leased_, as_read_);
  TRY_STEP(Step::check_claim_before_backup, check_claim(*claimed));
  backup_ = TRY_STEP(Step::make_backup,
                     keep_as_backup(found_.data, found_.backup, FileName(names_.backup), *claimed));
  return {};
}

RotationResult<std::size_t> Rotation::read_new_file(std::span<std::uint8_t> bytes) {
  // A step of a resumed rotation alone, in place of writing the new file and the backup.
  advance(resumed_ ? Stage::read : Stage::finished, Stage::backed_up);
  File file = TRY_STEP(Step::open_new_file, open_read_only(found_.fresh));
  TRY_STEP(Step::check_new_file_entry, check_names(found_.fresh, file));
  const std::size_t count = TRY_STEP(Step::read_new_file, read_up_to(file, bytes));
  new_record_ = bytes.first(count);
  new_file_ = std::move(file);
  // The legacy file's handle for reading goes, as the new file takes its place.
  TRY_STEP(Step::close_data_file, close(data_file_));
  return count;
}

RotationResult<void> Rotation::put_in_place() {
  advance(Stage::backed_up, Stage::in_place);
  const LentClaim claimed(claim_, leased_, as_read_);
  TRY_STEP(Step::put_in_place,
           platform::put_in_place(fresh_name(), found_.data, backup_, *claimed, new_record_));
  return {};
}

RotationResult<void> Rotation::finish() {
  advance(Stage::in_place, Stage::finished);
  // "Updating Complete." promises that the backup and the new file are on the disk.
  TRY_STEP(Step::sync_directory, sync_directory(found_.data.spelling));
  // A change made while the names changed went into the backup, not into the upgraded file.
  const LentClaim claimed(claim_, leased_, as_read_);
  TRY_STEP(Step::check_unchanged, check_unchanged(*claimed, record_));
  return {};
}

}  // namespace platform
