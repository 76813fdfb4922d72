#include "core/reversal.h"

// The way back's sequence, as reversal.h states it, once for every system.

#include "core/dos_error.h"

namespace platform {
namespace {

using Step = RotationStep;

}  // namespace

Reversal::Reversal(const RotationNames& names, RunNames found, RotationSystem& system)
    : names_(names), found_(found), system_(&system) {}

template <typename Body>
auto Reversal::step(Stage at, Stage next, Body body) -> decltype(body()) {
  if (stage_ != at) {
    __builtin_trap();
  }
  stage_ = Stage::stopped;
  auto result = body();
  if (!result.is_error()) {
    stage_ = next;
  }
  return result;
}

RotationResult<Reversal> Reversal::lock(const RotationNames& names, RotationSystem& system) {
  const RunNames found = system.look_up(names);
  TRY_STEP(Step::lock_directory, system.lock_directory());
  return Reversal(names, found, system);
}

RotationResult<std::size_t> Reversal::claim(StoppedReversal stopped,
                                            std::span<std::uint8_t> upgraded,
                                            std::span<std::uint8_t> legacy) {
  return step(Stage::locked, Stage::claimed, [&]() -> RotationResult<std::size_t> {
    stopped_ = stopped;
    renamed_ = stopped == StoppedReversal::name_free;
    exchanged_ = stopped == StoppedReversal::exchanged;
    // Claimed under the name the run takes from it, if any: on Windows only the claim may
    // delete or rename a name of the file it holds.
    const DosName& claimed = stopped == StoppedReversal::name_free   ? found_.kept
                             : stopped == StoppedReversal::exchanged ? found_.backup
                                                                     : found_.data;
    TRY_STEP(Step::undo_open_upgraded_file, system_->open_legacy(claimed));
    TRY_STEP(Step::undo_claim_upgraded_file, system_->claim(claimed));
    // The legacy file's name, and DURADUD.NEW, are no names of the upgraded file; nor is the
    // upgraded file a link, or mounted over its name.
    const RunNames distinct{claimed, found_.new_file, legacy_place(), found_.kept};
    TRY_STEP(Step::undo_check_files, system_->check_distinct(distinct));
    TRY_STEP(Step::undo_check_files, system_->check_rotatable(claimed));
    const bool kept_already =
        stopped == StoppedReversal::linked || stopped == StoppedReversal::name_free;
    if (kept_already && !system_->names(kept_name(), Entry::legacy)) {
      return RotationFailure{access_denied, Step::undo_check_files};
    }
    TRY_STEP(Step::undo_read_upgraded_record, system_->read_legacy(upgraded));
    record_ = upgraded;
    TRY_STEP(Step::undo_open_legacy_file, system_->open_new_file(legacy_place()));
    if (!system_->names(legacy_place().spelling, Entry::new_file)) {
      return RotationFailure{access_denied, Step::undo_check_files};
    }
    const std::size_t count = TRY_STEP(Step::undo_read_legacy_file, system_->read_new_file(legacy));
    legacy_start_ = legacy.first(count);
    TRY_STEP(Step::undo_close_upgraded_file, system_->close_legacy_opening());
    return count;
  });
}

RotationResult<void> Reversal::put_back() {
  return step(Stage::claimed, Stage::put_back, [&]() -> RotationResult<void> {
    const FileName& data = found_.data.spelling;
    const FileName& legacy = legacy_place().spelling;
    if (exchanged_) {
      return {};  // a stopped way back gave the legacy file the name already
    }
    if (renamed_) {
      // DURADUD.DAT is free, and DURADUD.UPG the upgraded file: the legacy file takes the name.
      if (found_.data.has_twin || !system_->names(data, Entry::missing)) {
        return RotationFailure{access_denied, Step::undo_put_back};
      }
      TRY_STEP(Step::undo_put_back,
               system_->rename_without_replacing(legacy, data, Entry::new_file));
      return {};
    }
    // The application may open the upgraded file by the data file's name until the legacy
    // file takes it.
    TRY_STEP(Step::undo_check_claim, system_->hold_against_writers(record_));
    if (!TRY_STEP(Step::undo_put_back, system_->exchange(legacy, data))) {
      return put_back_without_exchange();
    }
    if (!system_->names(legacy, Entry::legacy)) {
      // The application renamed a save of its own over the data file since the claim: the
      // save goes back under the data file's name.
      TRY_STEP(Step::undo_put_back_after_a_save, system_->exchange(legacy, data));
      [[maybe_unused]] const auto synced = system_->sync_directory(data);
      return RotationFailure{lock_violation, Step::undo_put_back_after_a_save};
    }
    exchanged_ = true;
    if (system_->release_to_writers().is_error()) {
      give_back_to_writer();
      return RotationFailure{lock_violation, Step::undo_give_back_to_writer};
    }
    return {};
  });
}

RotationResult<void> Reversal::put_back_without_exchange() {
  const FileName& data = found_.data.spelling;
  const FileName& legacy = legacy_place().spelling;
  const FileName kept = kept_name();
  if (stopped_ == StoppedReversal::none) {
    // Never a replace: whatever has the name is somebody's.
    if (found_.kept.has_twin || !system_->names(found_.kept.spelling, Entry::missing) ||
        !system_->names(kept, Entry::missing)) {
      return RotationFailure{access_denied, Step::undo_keep_upgraded_file};
    }
    auto linked = system_->link_legacy(kept);
    if (linked.is_error() && !system_->names(data, Entry::legacy)) {
      // The application put a save of its own in the data file's place since the claim.
      return RotationFailure{access_denied, Step::undo_keep_upgraded_file,
                             upgrade::Cause::data_file_replaced};
    }
    if (!TRY_STEP(Step::undo_keep_upgraded_file, linked)) {
      // No hard links: the data file itself becomes DURADUD.UPG, if its name still names it.
      if (!system_->names(data, Entry::legacy)) {
        return RotationFailure{access_denied, Step::undo_keep_upgraded_file};
      }
      TRY_STEP(Step::undo_keep_upgraded_file,
               system_->rename_without_replacing(data, kept, Entry::legacy));
      renamed_ = true;
      if (!system_->names(kept, Entry::legacy)) {
        // A save renamed into the data file's place at that moment went with the rename: it
        // goes back.
        TRY_STEP(Step::undo_keep_upgraded_file,
                 system_->rename_without_replacing(kept, data, Entry::other));
        return RotationFailure{access_denied, Step::undo_keep_upgraded_file,
                               upgrade::Cause::data_file_replaced};
      }
      if (!system_->names(data, Entry::missing)) {
        return RotationFailure{access_denied, Step::undo_put_back};
      }
      TRY_STEP(Step::undo_put_back,
               system_->rename_without_replacing(legacy, data, Entry::new_file));
      writer_came_ = system_->release_to_writers().is_error();
      return {};
    }
  }
  // Only the upgraded file, which DURADUD.UPG keeps, may lose the data file's name.
  if (!system_->names(data, Entry::legacy)) {
    return RotationFailure{access_denied, Step::undo_put_back};
  }
  TRY(check_kept_keeps_upgraded());
  TRY_STEP(Step::undo_put_back, system_->replace_legacy_name(legacy, data));
  writer_came_ = system_->release_to_writers().is_error();
  // DURADUD.UPG may have gone between the look and the rename (no call can do both).
  TRY(check_upgraded_still_named());
  return {};
}

void Reversal::give_back_to_writer() {
  const FileName& data = found_.data.spelling;
  const FileName& legacy = legacy_place().spelling;
  if (system_->names(legacy, Entry::legacy) && system_->names(data, Entry::new_file)) {
    [[maybe_unused]] const auto exchanged = system_->exchange(legacy, data);
  }
  [[maybe_unused]] const auto synced = system_->sync_directory(data);
}

RotationResult<void> Reversal::check_kept_keeps_upgraded() {
  if (!system_->names(kept_name(), Entry::legacy)) {
    return RotationFailure{file_not_found, Step::undo_check_kept_file};
  }
  auto links = system_->legacy_links();
  if (links.is_error() || links.release_value() < 2) {
    return RotationFailure{file_not_found, Step::undo_check_kept_file};
  }
  return {};
}

RotationResult<void> Reversal::check_upgraded_still_named() {
  if (auto links = system_->legacy_links(); !links.is_error() && links.release_value() == 0) {
    TRY_STEP(Step::undo_check_kept_file, system_->copy_legacy_to(FileName(names_.kept)));
    [[maybe_unused]] const auto synced = system_->sync_directory(found_.data.spelling);
    return RotationFailure{file_not_found, Step::undo_check_kept_file,
                           upgrade::Cause::backup_written_again};
  }
  return {};
}

RotationResult<void> Reversal::keep_upgraded_file() {
  return step(Stage::put_back, Stage::kept, [&]() -> RotationResult<void> {
    if (!exchanged_) {
      return {};  // DURADUD.UPG names the upgraded file already
    }
    // DURADUD.OLD is the upgraded file now. A name that no longer is holds nothing of it, and
    // is left.
    const FileName& upgraded = found_.backup.spelling;
    if (!system_->names(upgraded, Entry::legacy)) {
      return {};
    }
    if (system_->names(kept_name(), Entry::legacy)) {
      // DURADUD.UPG is a second name of it already (a stopped way back made it): DURADUD.OLD
      // goes.
      TRY(check_kept_keeps_upgraded());
      TRY_STEP(Step::undo_remove_second_name, system_->remove_name(upgraded, Entry::legacy));
      TRY(check_upgraded_still_named());
      return {};
    }
    const FileName kept(names_.kept);
    if (found_.kept.has_twin || !system_->names(found_.kept.spelling, Entry::missing) ||
        !system_->names(kept, Entry::missing)) {
      return RotationFailure{access_denied, Step::undo_rename_to_kept};
    }
    TRY_STEP(Step::undo_rename_to_kept,
             system_->rename_without_replacing(upgraded, kept, Entry::legacy));
    return {};
  });
}

RotationResult<void> Reversal::finish() {
  return step(Stage::kept, Stage::finished, [&]() -> RotationResult<void> {
    const FileName& data = found_.data.spelling;
    TRY_STEP(Step::undo_sync_directory, system_->sync_directory(data));
    // An exchange leaves the files' times alone; a rename may stamp them (FAT through FUSE
    // does), and there the bytes tell.
    const bool times = !renamed_;
    const bool unchanged =
        TRY_STEP(Step::undo_check_unchanged, system_->legacy_unchanged(record_, times));
    if (!unchanged || writer_came_) {
      return RotationFailure{lock_violation, Step::undo_check_unchanged};
    }
    if (!TRY_STEP(Step::undo_check_legacy_unchanged,
                  system_->new_file_unchanged(legacy_start_, exchanged_))) {
      return RotationFailure{lock_violation, Step::undo_check_legacy_unchanged};
    }
    // The names last, after the bytes: "Undo Complete." promises that the names are these
    // files as read.
    if (!system_->names(data, Entry::new_file)) {
      return RotationFailure{lock_violation, Step::undo_check_legacy_unchanged};
    }
    if (!system_->names(kept_name(), Entry::legacy)) {
      return RotationFailure{file_not_found, Step::undo_check_kept_file};
    }
    return {};
  });
}

}  // namespace platform
