#include "core/file_states.h"

#include <algorithm>
#include <span>

#include "records/upgrade_record.h"

namespace upgrade {
namespace {

using platform::EntryKind;

// Each file's start, kept off the stack, which may be small: one a name.
struct Starts {
  records::LegacyRecord data;
  records::LegacyRecord fresh;
  records::LegacyRecord backup;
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
  if (look.count >= records::DataRecord::size && records::starts_with_upgraded_record(start)) {
    return Holds::upgraded_record;
  }
  return look.count == records::LegacyRecord::size ? Holds::legacy_record : Holds::too_short;
}

FileFacts look_at(const platform::DosName& name, bool follow_links, records::LegacyRecord& start) {
  FileFacts facts;
  facts.look = platform::look_at(name, follow_links, start.raw());
  // Zeros past what a file gave; the start of a file not read is never looked at, and left as
  // it is: each page of it that a run touches costs a fault.
  if (facts.look.read) {
    std::ranges::fill(std::span(start.raw()).subspan(facts.look.count), 0);
  }
  facts.holds = holds(facts.look, start);
  return facts;
}

bool one_file(const FileFacts& a, const FileFacts& b) {
  return a.look.kind == EntryKind::regular && b.look.kind == EntryKind::regular &&
         platform::same_file(a.look.identity, b.look.identity);
}

// Whether the file whose facts and start are given holds exactly the upgrade of the backup.
bool is_exact_upgrade(const FileFacts& fresh, const records::LegacyRecord& fresh_start,
                      const FileFacts& backup, Starts& starts) {
  if (fresh.look.kind != EntryKind::regular || !fresh.look.read ||
      fresh.look.size != records::DataRecord::size ||
      fresh.look.count != records::DataRecord::size || backup.holds != Holds::legacy_record) {
    return false;
  }
  records::upgrade_record(starts.backup, starts.upgrade);
  return std::ranges::equal(starts.upgrade.raw(),
                            std::span(fresh_start.raw()).first<records::DataRecord::size>());
}

// Compared with the data file, or without one with the backup, which was the data file.
void mark_what_belongs_elsewhere(DirectoryState& found) {
  const std::uint32_t acting = platform::acting_user();
  if (found.data.look.kind == EntryKind::regular) {
    const platform::Ownership& data = found.data.look.ownership;
    found.fresh.belongs_elsewhere =
        platform::belongs_elsewhere(found.fresh.look.ownership, data, acting);
    found.backup.belongs_elsewhere =
        platform::belongs_elsewhere(found.backup.look.ownership, data, acting);
    return;
  }
  // Without a data file, the backup stands for it where the directory's owner or this user owns
  // it: its rights were the data file's.
  const platform::Ownership& backup = found.backup.look.ownership;
  platform::Ownership owner_of_directory = platform::directory_ownership();
  owner_of_directory.group = backup.group;
  owner_of_directory.mode = backup.mode;
  found.backup.belongs_elsewhere = platform::belongs_elsewhere(backup, owner_of_directory, acting);
  found.fresh.belongs_elsewhere =
      platform::belongs_elsewhere(found.fresh.look.ownership, backup, acting);
}

State state_of(const DirectoryState& found) {
  if (found.fresh_is_upgrade_of_backup) {
    if (found.fresh.belongs_elsewhere || found.backup.belongs_elsewhere) {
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
  if (found.fresh_is_backup && !found.data_is_fresh && found.data_is_upgrade_of_backup &&
      found.fresh.look.kind == EntryKind::regular) {
    // The upgrade in place; the new file's name is left on the legacy file.
    return found.backup.belongs_elsewhere ? State::foreign_files : State::exchanged;
  }
  if (found.data_is_fresh || found.fresh_is_backup) {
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

}  // namespace

const char* state_name(State state) {
  switch (state) {
    case State::no_data_file:
      return "no-data-file";
    case State::ready:
      return "ready";
    case State::upgraded:
      return "upgraded";
    case State::not_a_record:
      return "not-a-record";
    case State::backup_made:
      return "backup-made";
    case State::name_free:
      return "name-free";
    case State::saved_since:
      return "saved-since";
    case State::foreign_files:
      return "foreign-files";
    case State::backup_is_data_file:
      return "backup-is-data-file";
    case State::exchanged:
      return "exchanged";
    case State::shared_names:
      return "shared-names";
  }
  return "unknown";
}

DirectoryState look_at_files(const platform::RunNames& names) {
  static Starts starts;
  DirectoryState found;
  // The data file is opened through a link, as the run opens it; the others are entries.
  found.data = look_at(names.data, true, starts.data);
  found.fresh = look_at(names.fresh, false, starts.fresh);
  found.backup = look_at(names.backup, false, starts.backup);
  found.data_is_backup = one_file(found.data, found.backup);
  found.data_is_fresh = one_file(found.data, found.fresh);
  found.fresh_is_backup = one_file(found.fresh, found.backup);
  found.fresh_is_upgrade_of_backup =
      !found.fresh_is_backup && is_exact_upgrade(found.fresh, starts.fresh, found.backup, starts);
  found.data_is_upgrade_of_backup = !found.data_is_backup && !found.data.look.through_link &&
                                    is_exact_upgrade(found.data, starts.data, found.backup, starts);
  found.backup_holds_data_record =
      !found.data_is_backup && found.data.holds == Holds::legacy_record &&
      found.backup.holds == Holds::legacy_record && starts.data == starts.backup;
  mark_what_belongs_elsewhere(found);
  found.state = state_of(found);
  return found;
}

}  // namespace upgrade
