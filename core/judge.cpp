#include "core/judge.h"

#include <algorithm>
#include <span>
#include <tuple>

#include "core/dos_error.h"
#include "records/upgrade_record.h"

namespace upgrade {
namespace {

using platform::EntryKind;

// Each file's start, kept off the stack, which may be small: one a name.
struct Starts {
  // How far each start may hold bytes of an earlier look (a program may judge more than once):
  // first, on the page the data file's start begins on.
  std::size_t data_filled = 0;
  std::size_t new_file_filled = 0;
  std::size_t backup_filled = 0;
  std::size_t kept_filled = 0;
  records::LegacyRecord data;
  records::LegacyRecord new_file;
  records::LegacyRecord backup;
  records::LegacyRecord kept;
  records::DataRecord upgrade;
};

Holds holds(const platform::Look& look, const records::LegacyRecord& start) {
  switch (look.kind) {
    case EntryKind::missing:
      return Holds::nothing;
    case EntryKind::link:
      return Holds::link;
    case EntryKind::other:
      return Holds::not_a_file;
    case EntryKind::regular:
      break;
  }
  if (!look.read) {
    return Holds::unreadable;
  }
  switch (records::classify_record(start, look.count).kind) {
    case records::RecordKind::legacy:
      return Holds::legacy_record;
    case records::RecordKind::upgraded:
      return Holds::upgraded_record;
    case records::RecordKind::overlong_text:
      return Holds::overlong_text;
    case records::RecordKind::too_short:
      break;
  }
  return Holds::too_short;
}

// filled: how far the start may hold bytes of an earlier look; past it, the start is zero.
FileFacts look_at(const platform::DosName& name, bool follow_links, records::LegacyRecord& start,
                  std::size_t& filled) {
  FileFacts facts;
  facts.look = platform::look_at(name, follow_links, start.raw());
  // Zeros past what a file gave, as far as an earlier look filled it; the start of a file not
  // read is never looked at, and left as it is: each page of it that a run touches costs a
  // fault.
  if (facts.look.read) {
    if (filled > facts.look.count) {
      std::ranges::fill(std::span(start.raw()).subspan(facts.look.count, filled - facts.look.count),
                        0);
    }
    filled = facts.look.count;
  } else if (facts.look.opened) {
    filled = records::LegacyRecord::size;  // a read that failed may have filled any of it
  }
  facts.holds = holds(facts.look, start);
  return facts;
}

bool one_file(const FileFacts& a, const FileFacts& b) {
  return a.look.kind == EntryKind::regular && b.look.kind == EntryKind::regular &&
         platform::same_file(a.look.identity, b.look.identity);
}

// Whether the file whose facts and start are given holds exactly the upgrade of legacy's record.
bool is_exact_upgrade(const FileFacts& new_file, const records::LegacyRecord& new_file_start,
                      const FileFacts& legacy, const records::LegacyRecord& legacy_start,
                      Starts& starts) {
  if (new_file.look.kind != EntryKind::regular || !new_file.look.read ||
      new_file.look.size != records::DataRecord::size ||
      new_file.look.count != records::DataRecord::size || legacy.holds != Holds::legacy_record) {
    return false;
  }
  records::upgrade_record(legacy_start, starts.upgrade);
  return std::ranges::equal(starts.upgrade.raw(),
                            std::span(new_file_start.raw()).first<records::DataRecord::size>());
}

// Compared with the data file, or without one with the backup, which was the data file.
void mark_what_belongs_elsewhere(DirectoryState& found) {
  const std::uint32_t acting = platform::acting_user();
  if (found.data.look.kind == EntryKind::regular) {
    const platform::Ownership& data = found.data.look.ownership;
    found.new_file.belongs_elsewhere =
        platform::belongs_elsewhere(found.new_file.look.ownership, data, acting);
    found.backup.belongs_elsewhere =
        platform::belongs_elsewhere(found.backup.look.ownership, data, acting);
    found.kept.belongs_elsewhere =
        platform::belongs_elsewhere(found.kept.look.ownership, data, acting);
    return;
  }
  // Without a data file, the backup stands for it where the directory's owner or this user owns
  // it: its rights were the data file's.
  const platform::Ownership& backup = found.backup.look.ownership;
  platform::Ownership owner_of_directory = found.directory.ownership;
  owner_of_directory.group = backup.group;
  owner_of_directory.mode = backup.mode;
  found.backup.belongs_elsewhere = platform::belongs_elsewhere(backup, owner_of_directory, acting);
  found.new_file.belongs_elsewhere =
      platform::belongs_elsewhere(found.new_file.look.ownership, backup, acting);
  found.kept.belongs_elsewhere =
      platform::belongs_elsewhere(found.kept.look.ownership, backup, acting);
}

// What a stopped way back leaves: the upgraded file kept as DURADUD.UPG beside the legacy file,
// or, once exchanged, the legacy file DURADUD.DAT and the upgraded one DURADUD.OLD; and no
// DURADUD.NEW. Nothing else is taken for it. The two files' rights may differ (the application
// saves under its own), and the upgraded file's do not matter: the way back only ever renames
// it, or deletes a second name of it. The legacy file, where it is to become the data file,
// must be the data file's, or the directory's owner's where there is none.
std::optional<State> stopped_way_back(const DirectoryState& found) {
  if (found.new_file.holds != Holds::nothing || found.data_is_backup) {
    return std::nullopt;
  }
  // An upgraded record in DURADUD.OLD beside a legacy DURADUD.DAT is no backup that a run may
  // delete: it may be the application's newest save.
  if (found.data.holds == Holds::legacy_record && !found.data.look.through_link &&
      found.backup.look.kind == EntryKind::regular &&
      found.backup.holds == Holds::upgraded_record) {
    return State::undo_exchanged;
  }
  const bool kept =
      found.kept.look.kind == EntryKind::regular && found.kept.holds == Holds::upgraded_record;
  if (!kept) {
    return std::nullopt;
  }
  if (found.data_is_kept && !found.data.look.through_link &&
      found.backup.holds == Holds::legacy_record && !found.backup_is_kept &&
      !found.backup.belongs_elsewhere) {
    return State::undo_linked;
  }
  if (found.data.holds == Holds::nothing && found.backup.holds == Holds::legacy_record &&
      !found.backup_is_kept && !found.backup.belongs_elsewhere) {
    return State::undo_name_free;
  }
  return std::nullopt;
}

// Whether DURADUD.NEW may hold what DURADUD.DAT does not: a record of its own, which no run
// leaves beside an upgraded data file. Only a partial new file, or the exact upgrade of the
// backup, is surely a run's.
bool new_file_may_hold_a_save(const DirectoryState& found) {
  return (found.new_file.holds == Holds::legacy_record ||
          found.new_file.holds == Holds::upgraded_record) &&
         !found.new_file_is_upgrade_of_backup;
}

State state_of(const DirectoryState& found) {
  if (const std::optional<State> stopped = stopped_way_back(found)) {
    return *stopped;
  }
  if (found.new_file_is_upgrade_of_backup) {
    if (found.new_file.belongs_elsewhere || found.backup.belongs_elsewhere) {
      return State::foreign_files;
    }
    if (found.data.holds == Holds::nothing) {
      return State::name_free;
    }
    if (found.data_is_backup) {
      // A link is never what a run leaves: renaming over it would keep the link.
      return found.data.look.through_link ? State::shared_names : State::backup_made;
    }
    if (!found.backup_holds_data_record) {
      return State::saved_since;
    }
    // A copy of the data file's record: an old backup like any other.
  }
  if (found.new_file_is_backup && !found.data_is_new_file && found.data_is_upgrade_of_backup &&
      found.new_file.look.kind == EntryKind::regular) {
    // The upgrade in place; the new file's name is left on the legacy file.
    return found.backup.belongs_elsewhere ? State::foreign_files : State::exchanged;
  }
  if (found.data.holds == Holds::upgraded_record && !found.data_is_backup &&
      !found.data_is_new_file) {
    // Whatever else the names are, the newest save must not be called done.
    if (found.backup_newer) {
      return State::save_in_backup;
    }
    if (!found.new_file_is_backup && new_file_may_hold_a_save(found)) {
      return State::save_in_new;
    }
  }
  if (found.data_is_new_file || found.new_file_is_backup) {
    return State::shared_names;
  }
  if (found.data_is_backup) {
    return State::backup_is_data_file;
  }
  switch (found.data.holds) {
    case Holds::nothing:
      return State::no_data_file;
    case Holds::legacy_record:
      return State::ready;
    case Holds::upgraded_record:
      return State::upgraded;
    default:
      return State::not_a_record;
  }
}

// The checks, each a verdict where it stops the run.
using Found = std::optional<Verdict>;

Verdict stop(Check cause, Entry entry, Step location, platform::DosError error) {
  return {Run::stop, cause, entry, location, error};
}

platform::DosError with_code(platform::DosError error, int system_code) {
  error.system_code = system_code;
  return error;
}

// The errors of the calls that the directory's rights or its sticky bit refuse, as the system
// gives them.
#ifdef _WIN32
constexpr int not_permitted = 5;  // ERROR_ACCESS_DENIED
constexpr int no_permission = 5;
#else
constexpr int not_permitted = 1;   // EPERM
constexpr int no_permission = 13;  // EACCES
#endif

// Whether this user may remove or rename the entry in the directory.
Found may_change(const DirectoryState& found, const FileFacts& facts, Check kept, Entry entry,
                 Step location) {
  if (found.directory.write_refused.number != 0) {
    return stop(Check::directory_not_writable, Entry::directory, location,
                with_code(platform::access_denied, no_permission));
  }
  if (found.directory.keeps_others_files && facts.look.ownership.known &&
      facts.look.ownership.user != platform::acting_user()) {
    return stop(kept, entry, location, with_code(platform::access_denied, not_permitted));
  }
  if (facts.look.fixed_in_place) {
    return stop(Check::fixed_in_place, entry, location,
                with_code(platform::access_denied, not_permitted));
  }
  return std::nullopt;
}

// The file a run reads the legacy record from, opened to read and claimed, as a file the
// application may open to write. A fresh run that cannot open it says it finds no usable data
// file; a resumed one stops at its location.
Found check_legacy_file(const FileFacts& legacy, Entry entry, bool resumed) {
  const auto refuse = [&](Check cause, platform::DosError error) {
    if (resumed) {
      return stop(cause, entry, Step::finish_open_legacy_file, error);
    }
    return Verdict{Run::no_usable_data_file, cause, entry, {}, error};
  };
  if (legacy.look.kind == EntryKind::missing) {
    return refuse(Check::legacy_file_missing, platform::file_not_found);
  }
  if (legacy.look.kind != EntryKind::regular) {
    return refuse(Check::legacy_not_a_file, platform::access_denied);
  }
  if (!legacy.look.opened) {
    return refuse(Check::legacy_unreadable, platform::access_denied);
  }
  if (legacy.look.write_refused.number != 0) {
    return refuse(legacy.look.read_only ? Check::legacy_read_only : Check::legacy_not_writable,
                  legacy.look.write_refused);
  }
  return std::nullopt;
}

// The record, read whole before it is told: an upgraded record shorter than a legacy one is
// refused by the read, as already upgraded.
Found check_record(const FileFacts& data) {
  if (data.look.count < records::LegacyRecord::size) {
    if (data.holds == Holds::upgraded_record) {
      Verdict refused =
          stop(Check::record_upgraded, Entry::data, Step::read_record, platform::read_ended_early);
      refused.reported_cause = Cause::already_upgraded;
      return refused;
    }
    return stop(Check::record_too_short, Entry::data, Step::read_record,
                platform::read_ended_early);
  }
  switch (data.holds) {
    case Holds::upgraded_record:
      return stop(Check::record_upgraded, Entry::data, Step::refuse_upgraded,
                  platform::read_ended_early);
    case Holds::overlong_text:
      return stop(Check::record_overlong_text, Entry::data, Step::refuse_overlong_text,
                  platform::read_ended_early);
    default:
      return std::nullopt;
  }
}

// A run that upgrades DURADUD.DAT, up to the backup's making, the last check that needs no
// other program's doing.
Found check_upgrade(const DirectoryState& found, const platform::RunNames& names,
                    bool look_at_rights) {
  if (Found refused = check_legacy_file(found.data, Entry::data, false)) {
    return refused;
  }
  if (found.data_is_new_file || found.data_is_backup || found.new_file_is_backup) {
    return stop(Check::shared_names, Entry::none, Step::check_distinct, platform::access_denied);
  }
  if (names.data.has_twin) {
    return stop(Check::twin_names, Entry::none, Step::refuse_twin, platform::access_denied);
  }
  if (found.data.look.through_link) {
    return stop(Check::linked_data_file, Entry::data, Step::check_rotatable,
                platform::access_denied);
  }
  if (look_at_rights) {
    if (auto data = platform::open_read_only(names.data);
        !data.is_error() && platform::check_rights_can_be_kept(data.release_value()).is_error()) {
      return stop(Check::rights_not_kept, Entry::none, Step::check_rights, platform::access_denied);
    }
  }
  if (!found.data.look.read) {
    return std::nullopt;  // a read that fails (a device's error) is the run's to report
  }
  if (Found refused = check_record(found.data)) {
    refused->checked_on_the_claim = true;
    return refused;
  }
  // The new file: a leftover is deleted, if it is a file that may be.
  const FileFacts& new_file = found.new_file;
  if (new_file.look.kind == EntryKind::link || new_file.look.kind == EntryKind::other) {
    return stop(Check::new_file_not_a_file, Entry::new_file, Step::create_new_file,
                platform::access_denied);
  }
  if (new_file.look.kind == EntryKind::regular && new_file.look.read_only) {
    return stop(Check::new_file_read_only, Entry::new_file, Step::create_new_file,
                platform::access_denied);
  }
  if (new_file.look.kind == EntryKind::missing && found.directory.write_refused.number != 0) {
    return stop(Check::directory_not_writable, Entry::directory, Step::create_new_file,
                with_code(platform::access_denied, no_permission));
  }
  if (new_file.look.kind != EntryKind::missing) {
    if (Found refused = may_change(found, new_file, Check::new_file_kept, Entry::new_file,
                                   Step::create_new_file)) {
      return refused;
    }
  }
  // An older backup is deleted where it opens to read (through a link, as the run opens it);
  // anything else in its place stands in the way of the backup.
  const FileFacts& backup = found.backup;
  if (backup.look.kind != EntryKind::missing) {
    bool opens = backup.look.kind == EntryKind::regular && backup.look.opened;
    if (backup.look.kind == EntryKind::link) {
      const platform::Look target = platform::look_at(names.backup, true, {});
      opens = target.kind == EntryKind::regular && target.opened;
    }
    if (!opens) {
      return stop(Check::backup_not_a_file, Entry::backup, Step::make_backup,
                  platform::access_denied);
    }
    if (backup.look.kind == EntryKind::regular && backup.look.read_only) {
      return stop(Check::backup_read_only, Entry::backup, Step::remove_old_backup,
                  platform::access_denied);
    }
    if (Found refused =
            may_change(found, backup, Check::backup_kept, Entry::backup, Step::remove_old_backup)) {
      return refused;
    }
  }
  if (names.backup.has_twin) {
    return stop(Check::backup_twin, Entry::none, Step::make_backup, platform::access_denied);
  }
  // The backup is a second name of the data file, or the data file renamed.
  if (found.data.look.fixed_in_place) {
    return stop(Check::fixed_in_place, Entry::data, Step::make_backup,
                with_code(platform::access_denied, not_permitted));
  }
  // The exchange renames the data file: a sticky directory keeps another user's.
  return may_change(found, found.data, Check::data_kept, Entry::data, Step::put_in_place);
}

// A run that finishes a stopped run's rotation: the legacy file claimed where it is, then the
// new file put in DURADUD.DAT's place.
Found check_finish(const DirectoryState& found) {
  const bool name_free = found.files_state == State::name_free;
  if (Found refused = check_legacy_file(name_free ? found.backup : found.data,
                                        name_free ? Entry::backup : Entry::data, true)) {
    return refused;
  }
  if (Found refused = may_change(found, found.new_file, Check::new_file_kept, Entry::new_file,
                                 Step::finish_put_in_place)) {
    return refused;
  }
  if (!name_free) {
    return may_change(found, found.data, Check::data_kept, Entry::data, Step::finish_put_in_place);
  }
  return std::nullopt;
}

Verdict verdict_of(const DirectoryState& found, const platform::RunNames& names,
                   bool look_at_rights) {
  switch (found.files_state) {
    case State::saved_since:
      return stop(Check::saved_since, Entry::none, Step::refuse_saved_since,
                  platform::access_denied);
    case State::foreign_files:
      return stop(Check::foreign_files, Entry::none, Step::refuse_foreign_files,
                  platform::access_denied);
    case State::undo_linked:
    case State::undo_name_free:
    case State::undo_exchanged:
      return stop(Check::stopped_undo, Entry::none, Step::refuse_stopped_undo,
                  platform::access_denied);
    default:
      break;
  }
  // Two entries of the data file's name may each be the operator's data, whatever a stopped
  // run left: a run takes on none of them.
  if (names.data.has_twin) {
    return stop(Check::twin_names, Entry::none, Step::refuse_twin, platform::access_denied);
  }
  switch (found.files_state) {
    case State::backup_made:
    case State::name_free:
      return check_finish(found).value_or(Verdict{Run::finish});
    case State::exchanged:
      // The legacy file is claimed under the backup's name, as a stopped rotation's is.
      if (Found refused = check_legacy_file(found.backup, Entry::backup, true)) {
        return *refused;
      }
      return may_change(found, found.new_file, Check::new_file_kept, Entry::new_file,
                        Step::remove_second_name)
          .value_or(Verdict{Run::drop_second_name});
    default:
      return check_upgrade(found, names, look_at_rights).value_or(Verdict{Run::upgrade});
  }
}

// The way back, from an upgraded directory or what a stopped one left: each file it renames
// must be one it may rename, and the legacy file one the application may write as DURADUD.DAT.
Found check_way_back(const DirectoryState& found, const platform::RunNames& names) {
  const auto refuse = [](Check cause, Entry entry, platform::DosError error) {
    return stop(cause, entry, Step::refuse_undo_entry, error);
  };
  if (names.data.has_twin) {
    return refuse(Check::twin_names, Entry::none, platform::access_denied);
  }
  if (names.backup.has_twin) {
    return refuse(Check::backup_twin, Entry::none, platform::access_denied);
  }
  if (names.kept.has_twin) {
    return refuse(Check::kept_twin, Entry::none, platform::access_denied);
  }
  // The legacy file, under whichever name it has, becomes the data file again.
  const bool legacy_is_data = found.files_state == State::undo_exchanged;
  const FileFacts& legacy = legacy_is_data ? found.data : found.backup;
  const Entry legacy_entry = legacy_is_data ? Entry::data : Entry::backup;
  if (legacy.look.through_link || legacy.look.kind != EntryKind::regular) {
    return refuse(Check::legacy_not_a_file, legacy_entry, platform::access_denied);
  }
  if (legacy.look.write_refused.number != 0) {
    return refuse(legacy.look.read_only ? Check::legacy_read_only : Check::legacy_not_writable,
                  legacy_entry, legacy.look.write_refused);
  }
  // The upgraded file is claimed as the upgrade claims the data file: it must be one the
  // application may write.
  const FileFacts& upgraded = found.files_state == State::upgraded         ? found.data
                              : found.files_state == State::undo_exchanged ? found.backup
                                                                           : found.kept;
  const Entry upgraded_entry = found.files_state == State::upgraded         ? Entry::data
                               : found.files_state == State::undo_exchanged ? Entry::backup
                                                                            : Entry::kept;
  if (upgraded.look.through_link) {
    return refuse(Check::linked_data_file, upgraded_entry, platform::access_denied);
  }
  if (upgraded.look.write_refused.number != 0) {
    return refuse(upgraded.look.read_only ? Check::legacy_read_only : Check::legacy_not_writable,
                  upgraded_entry, upgraded.look.write_refused);
  }
  for (const auto& [facts, entry, kept] :
       {std::tuple{&found.data, Entry::data, Check::data_kept},
        std::tuple{&found.backup, Entry::backup, Check::backup_kept}}) {
    if (facts->look.kind != EntryKind::missing) {
      if (Found refused = may_change(found, *facts, kept, entry, Step::refuse_undo_entry)) {
        return refused;
      }
    }
  }
  if (found.directory.write_refused.number != 0) {
    return refuse(Check::directory_not_writable, Entry::directory,
                  with_code(platform::access_denied, no_permission));
  }
  return std::nullopt;
}

Verdict way_back_of(const DirectoryState& found, const platform::RunNames& names) {
  const auto refuse = [](Check cause, Entry entry, Step location) {
    return stop(cause, entry, location, platform::access_denied);
  };
  switch (found.files_state) {
    case State::undo_exchanged:
      // DURADUD.OLD becomes DURADUD.UPG, which nothing else may hold.
      if (found.kept.look.kind != EntryKind::missing && !found.backup_is_kept) {
        return refuse(Check::kept_name_taken, Entry::kept, Step::refuse_kept_name_taken);
      }
      [[fallthrough]];
    case State::undo_linked:
    case State::undo_name_free:
      return check_way_back(found, names).value_or(Verdict{Run::finish_going_back});
    case State::upgraded:
      break;
    case State::not_a_record:
      // A read that fails (a device's error) is the run's to report, as it reads the file.
      if (found.data.holds == Holds::unreadable && found.backup.holds == Holds::legacy_record) {
        break;
      }
      return refuse(Check::nothing_to_undo, Entry::none, Step::refuse_nothing_to_undo);
    case State::save_in_backup:
      return refuse(Check::backup_newer, Entry::backup, Step::refuse_backup_newer);
    case State::save_in_new:
      return refuse(Check::new_file_present, Entry::new_file, Step::refuse_new_file_present);
    case State::backup_made:
    case State::name_free:
    case State::exchanged:
      return refuse(Check::stopped_upgrade, Entry::none, Step::refuse_stopped_upgrade);
    default:
      return refuse(Check::nothing_to_undo, Entry::none, Step::refuse_nothing_to_undo);
  }
  if (found.backup.look.kind == EntryKind::link) {
    return stop(Check::linked_data_file, Entry::backup, Step::refuse_undo_entry,
                platform::access_denied);
  }
  if (found.backup.holds != Holds::legacy_record) {
    return refuse(Check::no_legacy_backup, Entry::backup, Step::refuse_no_legacy_backup);
  }
  if (found.new_file.holds != Holds::nothing) {
    return refuse(Check::new_file_present, Entry::new_file, Step::refuse_new_file_present);
  }
  if (found.kept.holds != Holds::nothing) {
    return refuse(Check::kept_name_taken, Entry::kept, Step::refuse_kept_name_taken);
  }
  return check_way_back(found, names).value_or(Verdict{Run::go_back});
}

// Where a run is the next step but would stop, the operator must remove the cause first; so
// too where the way back is, in what a stopped way back left.
State judged_state(State files_state, const Verdict& verdict, const Verdict& way_back) {
  const auto stops = [](const Verdict& v) {
    return v.run == Run::stop || v.run == Run::no_usable_data_file;
  };
  const bool run_is_next = files_state == State::ready || files_state == State::backup_made ||
                           files_state == State::name_free || files_state == State::exchanged;
  const bool way_back_is_next = files_state == State::undo_linked ||
                                files_state == State::undo_name_free ||
                                files_state == State::undo_exchanged;
  return (stops(verdict) && run_is_next) || (stops(way_back) && way_back_is_next) ? State::blocked
                                                                                  : files_state;
}

}  // namespace

const StateRow& row_of(State state) { return state_rows[static_cast<std::size_t>(state)]; }

const char* state_name(State state) { return row_of(state).name; }

const CheckRow& row_of(Check check) { return check_rows[static_cast<std::size_t>(check)]; }

const char* name_of(const platform::RunNames& names, Entry entry) {
  switch (entry) {
    case Entry::data:
      return names.data.spelling.c_str();
    case Entry::new_file:
      return names.new_file.spelling.c_str();
    case Entry::backup:
      return names.backup.spelling.c_str();
    case Entry::kept:
      return names.kept.spelling.c_str();
    case Entry::none:
    case Entry::directory:
      break;
  }
  return nullptr;
}

DirectoryState judge(const platform::RunNames& names, bool look_at_rights) {
  static Starts starts;
  DirectoryState found;
  // The data file is opened through a link, as the run opens it; the others are entries.
  found.data = look_at(names.data, true, starts.data, starts.data_filled);
  found.new_file = look_at(names.new_file, false, starts.new_file, starts.new_file_filled);
  found.backup = look_at(names.backup, false, starts.backup, starts.backup_filled);
  found.kept = look_at(names.kept, false, starts.kept, starts.kept_filled);
  found.directory = platform::look_at_directory();
  found.data_is_backup = one_file(found.data, found.backup);
  found.data_is_new_file = one_file(found.data, found.new_file);
  found.new_file_is_backup = one_file(found.new_file, found.backup);
  found.data_is_kept = one_file(found.data, found.kept);
  found.backup_is_kept = one_file(found.backup, found.kept);
  found.new_file_is_upgrade_of_backup =
      !found.new_file_is_backup &&
      is_exact_upgrade(found.new_file, starts.new_file, found.backup, starts.backup, starts);
  found.data_is_upgrade_of_backup =
      !found.data_is_backup && !found.data.look.through_link &&
      is_exact_upgrade(found.data, starts.data, found.backup, starts.backup, starts);
  found.kept_is_upgrade_of_data =
      !found.data_is_kept &&
      is_exact_upgrade(found.kept, starts.kept, found.data, starts.data, starts);
  found.backup_holds_data_record =
      !found.data_is_backup && found.data.holds == Holds::legacy_record &&
      found.backup.holds == Holds::legacy_record && starts.data == starts.backup;
  // A legacy file written after the upgrade was: the application saved into it while a run
  // worked. Unless the upgrade is exactly of what it holds, that save is there alone. The
  // system stamps files by a clock that ticks every few milliseconds, so a save in the tick the
  // new file was written in counts too. (The change time tells nothing: the run's own links,
  // renames and deletes change the legacy file's after the new file's, in every run.)
  found.backup_newer = found.data.look.kind == EntryKind::regular &&
                       found.backup.holds == Holds::legacy_record && !found.data_is_backup &&
                       !found.data_is_upgrade_of_backup &&
                       found.backup.look.last_write >= found.data.look.last_write;
  if (found.data.holds == Holds::overlong_text) {
    found.overlong = records::classify_record(starts.data, found.data.look.count).overlong;
  }
  mark_what_belongs_elsewhere(found);
  found.files_state = state_of(found);
  found.verdict = verdict_of(found, names, look_at_rights);
  found.way_back = way_back_of(found, names);
  found.state = judged_state(found.files_state, found.verdict, found.way_back);
  return found;
}

}  // namespace upgrade
