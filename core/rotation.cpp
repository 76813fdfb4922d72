#include "core/rotation.h"

// The rotation's sequence, as rotation.h states it, once for every system: the order of the
// calls, what each answer of the system means, and the looks before every name that goes.

#include <array>
#include <string_view>

#include "core/dos_error.h"

namespace platform {
namespace {

using Step = RotationStep;

}  // namespace

RunNames look_up(const RotationNames& names) {
  return look_up(names.data, names.new_file, names.backup, names.kept);
}

RunNames RotationSystem::look_up(const RotationNames& names) { return platform::look_up(names); }

bool RotationSystem::names(const FileName& name, Entry file) {
  auto entry = entry_of(name);
  if (entry.is_error()) {
    return false;
  }
  const Entry found = entry.release_value();
  return found == file || (found == Entry::unknown && file != Entry::missing);
}

Rotation::Rotation(const RotationNames& names, RunNames found, RotationSystem& system)
    : names_(names), found_(found), system_(&system) {}

template <typename Body>
auto Rotation::step(Call call, Body body) -> decltype(body()) {
  enum class TakenBy : std::uint8_t { any, new_rotation, resumed_rotation };
  struct Transition {
    Call call;
    Stage from;
    TakenBy by;
    Stage to;
  };
  // Every call the protocol takes, at the one stage where it is taken.
  static constexpr std::array transitions{
      Transition{Call::begin, Stage::locked, TakenBy::any, Stage::claimed},
      Transition{Call::resume, Stage::locked, TakenBy::any, Stage::claimed},
      Transition{Call::read_record, Stage::claimed, TakenBy::any, Stage::read},
      Transition{Call::write_new_file, Stage::read, TakenBy::new_rotation, Stage::written},
      Transition{Call::make_backup, Stage::written, TakenBy::new_rotation, Stage::backed_up},
      Transition{Call::read_new_file, Stage::read, TakenBy::resumed_rotation, Stage::backed_up},
      Transition{Call::put_in_place, Stage::backed_up, TakenBy::any, Stage::in_place},
      Transition{Call::finish, Stage::in_place, TakenBy::any, Stage::finished},
  };
  const TakenBy rotation = resumed_ ? TakenBy::resumed_rotation : TakenBy::new_rotation;
  const Transition* taken = nullptr;
  for (const Transition& transition : transitions) {
    if (transition.call == call && transition.from == stage_ &&
        (transition.by == TakenBy::any || transition.by == rotation)) {
      taken = &transition;
    }
  }
  if (taken == nullptr) {
    __builtin_trap();
  }
  stage_ = Stage::stopped;
  auto result = body();
  if (!result.is_error()) {
    stage_ = taken->to;
  }
  return result;
}

RotationResult<Rotation> Rotation::lock(const RotationNames& names, RotationSystem& system) {
  const RunNames found = system.look_up(names);
  // Held to the end: no other run may touch these files while this one rotates them.
  TRY_STEP(Step::lock_directory, system.lock_directory());
  return Rotation(names, found, system);
}

RotationResult<void> Rotation::claim(const DosName& name) {
  TRY_STEP(Step::open_data_file, system_->open_legacy(name));
  TRY_STEP(Step::claim_data_file, system_->claim(name));
  return {};
}

RotationResult<void> Rotation::begin() {
  return step(Call::begin, [&]() -> RotationResult<void> {
    // A link is looked through, never opened, locked or leased (rotation_system.h), and
    // refused last.
    TRY(claim(found_.data));
    TRY_STEP(Step::check_distinct, system_->check_distinct(found_));
    // Two entries whose names differ only in case are two data files to the system and one to
    // DOS: upgrading one would leave the other in the way of the rename, or take its backup.
    if (found_.data.has_twin) {
      return RotationFailure{access_denied, Step::refuse_twin};
    }
    TRY_STEP(Step::check_rotatable, system_->check_rotatable(found_.data));
    TRY_STEP(Step::check_rights, system_->check_rights());
    return {};
  });
}

RotationResult<void> Rotation::resume(StoppedRotation stopped) {
  return step(Call::resume, [&]() -> RotationResult<void> {
    resumed_ = true;
    stopped_ = stopped;
    backup_ = stopped == StoppedRotation::name_free ? Backup::renamed : Backup::second_name;
    exchanged_ = stopped == StoppedRotation::exchanged;
    // The legacy file is claimed under the name that the run takes from it, if any: on Windows
    // only the claim may delete a name of the file it holds.
    const DosName& claimed = stopped == StoppedRotation::name_free   ? found_.backup
                             : stopped == StoppedRotation::exchanged ? found_.new_file
                                                                     : found_.data;
    TRY(claim(claimed));
    // Nothing is taken on through a link, or from a file mounted over the name.
    TRY_STEP(Step::check_rotatable, system_->check_rotatable(claimed));
    if (!system_->names(found_.backup.spelling, Entry::legacy)) {
      return RotationFailure{access_denied, Step::check_backup};
    }
    return {};
  });
}
RotationResult<void> Rotation::read_record(std::span<std::uint8_t> record) {
  return step(Call::read_record, [&]() -> RotationResult<void> {
    if (auto read = system_->read_legacy(record); read.is_error()) {
      // A file in use, not a short one.
      const bool being_written = read.error().number == sharing_violation.number;
      return RotationFailure{
          read.error(), Step::read_record,
          being_written ? upgrade::Cause::being_written : upgrade::Cause::as_the_row_says};
    }
    record_ = record;
    return {};
  });
}

RotationResult<void> Rotation::write_new_file(std::span<const std::uint8_t> new_record) {
  return step(Call::write_new_file, [&]() -> RotationResult<void> {
    TRY_STEP(Step::create_new_file, system_->create_new_file(found_.new_file, names_.new_file));
    TRY_STEP(Step::give_rights, system_->give_rights());
    TRY_STEP(Step::write_new_record, system_->write_new_file(new_record));
    // On the disk before any rename: otherwise a power cut could leave the backup beside an
    // empty data file.
    TRY_STEP(Step::sync_new_file, system_->sync_new_file());
    TRY_STEP(Step::close_new_file, system_->close_new_file());
    TRY_STEP(Step::close_data_file, system_->close_legacy_opening());
    return {};
  });
}

RotationResult<void> Rotation::make_backup() {
  return step(Call::make_backup, [&]() -> RotationResult<void> {
    const FileName backup(names_.backup);
    const FileName& data = found_.data.spelling;
    constexpr auto replaced = upgrade::Cause::data_file_replaced;
    // Only a backup that opens for reading is deleted, and only while its name still names the
    // file opened, which is no name of the legacy file: any other one makes the backup fail.
    auto older = system_->open_older_backup(found_.backup);
    if (older.is_error()) {
      // A refusal, read-only by DOS's rules, unless the entry is no longer the file opened.
      const bool replaced = older.error().system_code == 0 &&
                            !system_->names(found_.backup.spelling, Entry::older_backup);
      return RotationFailure{
          older.error(), Step::remove_old_backup,
          replaced ? upgrade::Cause::backup_replaced : upgrade::Cause::as_the_row_says};
    }
    if (older.release_value()) {
      TRY_STEP(Step::close_old_backup, system_->close_older_backup());
      if (!system_->names(found_.backup.spelling, Entry::older_backup)) {
        return RotationFailure{access_denied, Step::remove_old_backup,
                               upgrade::Cause::backup_replaced};
      }
      TRY_STEP(Step::remove_old_backup,
               system_->remove_name(found_.backup.spelling, Entry::older_backup));
    }
    // An application that saved meanwhile saved into the legacy file, which is left as it is;
    // the new file, made from the record before that save, goes.
    auto held = system_->hold_against_writers(record_);
    if (held.is_error()) {
      withdraw_new_file(FileName(names_.new_file));
      return RotationFailure{held.error(), Step::check_claim_before_backup};
    }
    // DOS never replaces a file by renaming onto it.
    // (The directory's spelling is the run's own unless an entry spelled otherwise was found:
    // then both are looked at.)
    const bool spelled_otherwise =
        std::string_view(found_.backup.spelling.c_str()) != std::string_view(backup.c_str());
    if (found_.backup.has_twin || !system_->names(found_.backup.spelling, Entry::missing) ||
        (spelled_otherwise && !system_->names(backup, Entry::missing))) {
      return RotationFailure{access_denied, Step::make_backup};
    }
    auto linked = system_->link_legacy(backup);
    if (linked.is_error() && !system_->names(data, Entry::legacy)) {
      // The application put a save of its own in the data file's place since the claim: the
      // save stays, and the new file, made from an older record, goes.
      withdraw_new_file(FileName(names_.new_file));
      return RotationFailure{access_denied, Step::make_backup, replaced};
    }
    if (TRY_STEP(Step::make_backup, linked)) {
      backup_ = Backup::second_name;
      return {};
    }
    // No hard links: the data file itself becomes the backup, if its name still names it.
    if (!system_->names(data, Entry::legacy)) {
      return RotationFailure{access_denied, Step::make_backup, replaced};
    }
    TRY_STEP(Step::make_backup, system_->rename_without_replacing(data, backup, Entry::legacy));
    backup_ = Backup::renamed;
    if (!system_->names(backup, Entry::legacy)) {
      // The application put a save of its own in the data file's place at that moment, which
      // the rename took: the save goes back, and the new file goes.
      TRY_STEP(Step::make_backup, system_->rename_without_replacing(backup, data, Entry::other));
      withdraw_new_file(FileName(names_.new_file));
      return RotationFailure{access_denied, Step::make_backup, replaced};
    }
    return {};
  });
}

RotationResult<std::size_t> Rotation::read_new_file(std::span<std::uint8_t> bytes) {
  return step(Call::read_new_file, [&]() -> RotationResult<std::size_t> {
    // Once the names are exchanged, the new file is the data file.
    const DosName& place = stopped_ == StoppedRotation::exchanged ? found_.data : found_.new_file;
    TRY_STEP(Step::open_new_file, system_->open_new_file(place));
    if (!system_->names(place.spelling, Entry::new_file)) {
      return RotationFailure{access_denied, Step::check_new_file_entry};
    }
    const std::size_t count = TRY_STEP(Step::read_new_file, system_->read_new_file(bytes));
    TRY_STEP(Step::close_data_file, system_->close_legacy_opening());
    // The application may open the legacy file by the data file's name until the new file
    // takes it.
    if (stopped_ == StoppedRotation::backup_made) {
      TRY_STEP(Step::check_claim_before_backup, system_->hold_against_writers(record_));
    }
    return count;
  });
}

RotationResult<void> Rotation::check_backup_keeps_legacy() {
  if (!system_->names(backup_name(), Entry::legacy)) {
    return RotationFailure{file_not_found, Step::check_backup_keeps_legacy};
  }
  auto links = system_->legacy_links();
  if (links.is_error() || links.release_value() < 2) {
    return RotationFailure{file_not_found, Step::check_backup_keeps_legacy};
  }
  return {};
}

RotationResult<void> Rotation::remove_second_name(const FileName& name) {
  // A name that is no longer the legacy file's holds nothing of it, and is left.
  if (!system_->names(name, Entry::legacy)) {
    return {};
  }
  TRY(check_backup_keeps_legacy());
  TRY_STEP(Step::remove_second_name, system_->remove_name(name, Entry::legacy));
  return {};
}

void Rotation::withdraw_new_file(const FileName& name) {
  if (system_->names(name, Entry::new_file)) {
    [[maybe_unused]] const auto removed = system_->remove_name(name, Entry::new_file);
  }
}

RotationResult<void> Rotation::put_in_place() {
  return step(Call::put_in_place, [&]() -> RotationResult<void> {
    const FileName new_file = new_file_name();
    const FileName& data = found_.data.spelling;
    if (stopped_ == StoppedRotation::exchanged) {
      // A stopped run exchanged the names: only the legacy file's second name is left to go.
      TRY(remove_second_name(new_file));
      return {};
    }
    if (backup_ == Backup::renamed) {
      if (found_.data.has_twin || !system_->names(data, Entry::missing)) {
        return RotationFailure{access_denied, Step::put_in_place};
      }
      TRY_STEP(Step::put_in_place,
               system_->rename_without_replacing(new_file, data, Entry::new_file));
      writer_came_ = system_->release_to_writers().is_error();
      return {};
    }
    // The upgraded file takes the spelling the data file had, so the application finds it.
    if (!TRY_STEP(Step::put_in_place, system_->exchange(new_file, data))) {
      // No exchange: only the legacy file, which the backup keeps, may lose the name.
      if (!system_->names(data, Entry::legacy)) {
        return RotationFailure{access_denied, Step::put_in_place};
      }
      TRY(check_backup_keeps_legacy());
      TRY_STEP(Step::put_in_place, system_->replace_legacy_name(new_file, data));
      writer_came_ = system_->release_to_writers().is_error();
      // The backup may have gone between the look and the rename (no call can do both): the
      // legacy file, then without a name, is written again as the backup, and the run stops.
      if (auto links = system_->legacy_links(); !links.is_error() && links.release_value() == 0) {
        TRY_STEP(Step::check_backup_keeps_legacy, system_->copy_legacy_to(backup_name()));
        [[maybe_unused]] const auto synced = system_->sync_directory(data);
        return RotationFailure{file_not_found, Step::check_backup_keeps_legacy,
                               upgrade::Cause::backup_written_again};
      }
      return {};
    }
    if (!system_->names(new_file, Entry::legacy)) {
      // The application renamed a save of its own over the data file since it was claimed:
      // the save goes back under the data file's name, and the new file, made from an older
      // record, goes.
      TRY_STEP(Step::put_back_after_a_save, system_->exchange(new_file, data));
      withdraw_new_file(new_file);
      return RotationFailure{lock_violation, Step::put_back_after_a_save};
    }
    exchanged_ = true;
    // No program can open the legacy file by the data file's name any more: one that opened it
    // to write before now may still write it, which finish treats as a change it finds.
    writer_came_ = system_->release_to_writers().is_error();
    // The legacy file is the backup now, by that name alone.
    TRY(remove_second_name(new_file));
    return {};
  });
}

void Rotation::put_back_after_a_save() {
  // Where the backup is the data file renamed, the save stays in the backup.
  const FileName backup = backup_name();
  const FileName new_file = new_file_name();
  const FileName& data = found_.data.spelling;
  if (backup_ == Backup::second_name && system_->names(backup, Entry::legacy) &&
      system_->names(data, Entry::new_file)) {
    if (exchanged_) {
      auto exchanged = system_->exchange(backup, data);
      if (!exchanged.is_error() && exchanged.release_value()) {
        withdraw_new_file(backup);
      }
    } else {
      auto restored = system_->restore_legacy_name(new_file, data, backup);
      if (!restored.is_error() && restored.release_value()) {
        withdraw_new_file(new_file);
      }
    }
  }
  [[maybe_unused]] const auto synced = system_->sync_directory(data);
}

RotationResult<void> Rotation::finish() {
  return step(Call::finish, [&]() -> RotationResult<void> {
    const FileName& data = found_.data.spelling;
    // "Updating Complete." promises that the backup and the new file are on the disk; the
    // looks for a save come after, as close to that promise as they can.
    TRY_STEP(Step::sync_directory, system_->sync_directory(data));
    // A link and an exchange leave the file's times alone, but a rename may stamp the file
    // itself (FAT through FUSE does): there only a changed size or record tells of a save.
    const bool unchanged = TRY_STEP(
        Step::check_unchanged, system_->legacy_unchanged(record_, backup_ == Backup::second_name));
    if (!unchanged || writer_came_) {
      // A save made while the names changed went into the legacy file. Where the system can,
      // the legacy file takes its name back and the new file goes, so the save is in use and
      // the next run upgrades it; elsewhere the save stays in the backup.
      put_back_after_a_save();
      return RotationFailure{lock_violation, Step::check_unchanged};
    }
    // The application saved over the upgrade once it was in place, in the file or by renaming
    // a file of its own over it: the save is the data file, and the backup the legacy file.
    // Its time tells only where the new file came into place by an exchange, as above.
    if (!system_->names(data, Entry::new_file) ||
        !TRY_STEP(Step::check_new_file_unchanged, system_->new_file_unchanged({}, exchanged_))) {
      return RotationFailure{lock_violation, Step::check_new_file_unchanged};
    }
    return {};
  });
}

}  // namespace platform
