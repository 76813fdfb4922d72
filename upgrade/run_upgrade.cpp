#include "upgrade/run_upgrade.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/console.h"
#include "platform/dos_error.h"
#include "platform/files.h"
#include "platform/looking.h"
#include "records/upgrade_record.h"
#include "upgrade/file_states.h"
#include "upgrade/locations.h"

// Evaluates to the value of expression, or ends the run with its error at location.
#define TRY_AT(location, expression)               \
  ({                                               \
    auto _result = (expression);                   \
    if (_result.is_error()) {                      \
      return Failure{_result.error(), (location)}; \
    }                                              \
    _result.release_value();                       \
  })

namespace upgrade {
namespace {

namespace console = platform::console;

constexpr const char* data_file_name = "DURADUD.DAT";
constexpr const char* new_file_name = "DURADUD.NEW";
constexpr const char* backup_file_name = "DURADUD.OLD";

constexpr console::Key fold_to_upper(console::Key key) {
  if (key.code >= 'a' && key.code <= 'z') {
    key.code = static_cast<std::uint8_t>(key.code - 'a' + 'A');
  }
  return key;
}

platform::ErrorOr<void> refuse_upgraded(const records::LegacyRecord& legacy) {
  if (records::starts_with_upgraded_record(legacy)) {
    return platform::read_ended_early;
  }
  return {};
}

// A run stopped between making the backup and putting the new file in place left the new file
// complete, but the data file is another file since, with another record: the application's.
// It may hold the application's whole data, saved since, or only what it started afresh, and
// only the operator can tell which record is the newer one.
platform::ErrorOr<void> refuse_saved_since(const DirectoryState& found) {
  if (found.state == State::saved_since) {
    return platform::access_denied;
  }
  return {};
}

// Files that look as a stopped run leaves them but that another user owns, or that more users
// may read or write than the data file, may have been planted: they are never taken as the
// run's own, neither finished nor run over.
platform::ErrorOr<void> refuse_foreign_files(const DirectoryState& found) {
  if (found.state == State::foreign_files) {
    return platform::access_denied;
  }
  return {};
}

// Fails with 5 unless fresh holds exactly the upgrade of legacy, and nothing more: the files
// may have changed since they were looked at.
platform::ErrorOr<void> check_is_upgrade(const platform::File& fresh,
                                         const records::LegacyRecord& legacy) {
  // Kept off the stack, which may be small.
  static records::DataRecord expected;
  static std::array<std::uint8_t, records::DataRecord::size + 1> found;
  const std::size_t count = TRY(platform::read_up_to(fresh, found));
  records::upgrade_record(legacy, expected);
  if (count != records::DataRecord::size ||
      !std::ranges::equal(expected.raw(), std::span(found).first<records::DataRecord::size>())) {
    return platform::access_denied;
  }
  return {};
}

// Two entries whose names differ only in case are two data files to the system and one to DOS:
// upgrading one would leave the other in the way of the rename, or take its backup.
platform::ErrorOr<void> refuse_twin(const platform::DosName& data) {
  if (data.has_twin) {
    return platform::access_denied;
  }
  return {};
}

// The lease broken while the names changed: the rotation is done, but another program opened
// the legacy file meanwhile, and what it saved is in the backup alone.
platform::ErrorOr<void> saved_meanwhile(platform::ErrorOr<void> claim_held) {
  if (claim_held.is_error()) {
    return platform::lock_violation;
  }
  return {};
}

// Writes value into digits in base, upper-case, with leading zeros.
void put_digits(std::span<char> digits, unsigned value, unsigned base) {
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit, value /= base) {
    *digit = "0123456789ABCDEF"[value % base];
  }
}

platform::Result<int, Failure> write_complete() {
  TRY_AT(locations::write_complete_line_end, console::write_line());
  TRY_AT(locations::write_complete, console::write_line("Updating Complete. "));
  TRY_AT(locations::write_last_line_end, console::write_line());
  return upgraded;
}

// Finishes what a stopped run left: the new file takes the data file's name, which is still a
// second name of the backup (backup_made) or free (name_free). The legacy file is claimed as
// the data file is in a run, and everything the state was told from is made sure of again
// through the open files: the backup still names it, and the new file is its upgrade.
platform::Result<int, Failure> finish_rotation(const platform::RunNames& names,
                                               const DirectoryState& found) {
  const bool name_free = found.state == State::name_free;
  const platform::DosName& legacy_name = name_free ? names.backup : names.data;
  platform::File legacy_file =
      TRY_AT(locations::finish_open_legacy_file, platform::open_read_write(legacy_name));
  const platform::Claim claim =
      TRY_AT(locations::finish_claim_legacy_file, platform::claim(legacy_file, legacy_name));
  TRY_AT(locations::finish_check_backup, platform::check_names(names.backup, legacy_file));
  // Kept off the stack, which may be small.
  static records::LegacyRecord legacy;
  TRY_AT(locations::finish_read_legacy_record, platform::read_exact(legacy_file, legacy.raw()));
  const platform::File fresh =
      TRY_AT(locations::finish_open_new_file, platform::open_read_only(names.fresh));
  TRY_AT(locations::finish_check_new_file_entry, platform::check_names(names.fresh, fresh));
  TRY_AT(locations::finish_check_new_record, check_is_upgrade(fresh, legacy));
  TRY_AT(locations::finish_close_legacy_file, platform::close(legacy_file));

  TRY_AT(locations::finish_put_in_place,
         platform::put_in_place(
             names.fresh.spelling, names.data,
             name_free ? platform::Backup::renamed : platform::Backup::second_name, claim));
  TRY_AT(locations::finish_sync_directory, platform::sync_directory(names.data.spelling));
  // A save made meanwhile went into the backup, not into the upgraded file.
  TRY_AT(locations::finish_check_claim, saved_meanwhile(platform::check_claim(claim)));
  return write_complete();
}

}  // namespace

platform::Result<int, Failure> run_upgrade() {
  TRY_AT(locations::write_warning_line_1,
         console::write_line("WARNING: Only run this program with DURADUD.DAT's "
                             "from the 1.9 - 2.3 versions."));
  TRY_AT(locations::write_warning_line_2,
         console::write_line("Running this with a current 2.4+ version will do "
                             "weird things to your   "));
  TRY_AT(locations::write_warning_line_3, console::write_line("DURADUD.DAT file. "));
  TRY_AT(locations::write_warning_line_4, console::write_line());
  TRY_AT(locations::write_warning_line_5,
         console::write_line("Your old DURADUD.DAT will be backed up as DURADUD.OLD."));
  TRY_AT(locations::write_warning_line_6, console::write_line());
  TRY_AT(locations::write_prompt, console::write("Continue? (Y/N) : "));

  const std::optional<console::Key> key = TRY_AT(locations::read_key, console::read_key());
  if (!key) {
    return declined;  // the input ended without a key
  }
  const console::Key answer = fold_to_upper(*key);
  TRY_AT(locations::show_answer, console::write_key(answer));
  if (answer.code != 'Y') {
    return declined;
  }

  // The names are looked up once, in any case of letters, before anything changes.
  const platform::RunNames names =
      platform::look_up(data_file_name, new_file_name, backup_file_name);
  // Held to the end: no other run may touch these files while this one rotates them.
  const platform::File run_lock = TRY_AT(locations::lock_directory, platform::lock_directory());
  const DirectoryState found = look_at_files(names);
  TRY_AT(locations::refuse_saved_since, refuse_saved_since(found));
  TRY_AT(locations::refuse_foreign_files, refuse_foreign_files(found));
  if (found.state == State::backup_made || found.state == State::name_free) {
    return finish_rotation(names, found);
  }
  auto opened = platform::open_read_write(names.data);
  if (opened.is_error() && opened.error().number != platform::sharing_violation.number) {
    TRY_AT(locations::write_not_here_line_end, console::write_line());
    TRY_AT(locations::write_not_here_message,
           console::write("Run this in the same dir as DURADUD.DAT"));
    return declined;
  }
  // A data file that another process keeps to itself is in use, as the claim below would find.
  platform::File data_file = TRY_AT(locations::open_data_file, std::move(opened));
  const platform::Claim claim =
      TRY_AT(locations::claim_data_file, platform::claim(data_file, names.data));
  TRY_AT(locations::check_distinct, platform::check_distinct(data_file, names));
  TRY_AT(locations::refuse_twin, refuse_twin(names.data));
  TRY_AT(locations::check_rotatable, platform::check_rotatable(data_file, names.data));
  platform::File new_file =
      TRY_AT(locations::create_new_file, platform::create_fresh(names.fresh, new_file_name));
  platform::give_owner_and_mode(new_file, data_file);

  // Kept off the stack, which may be small.
  static records::LegacyRecord legacy;
  static records::DataRecord upgraded_record;
  TRY_AT(locations::read_legacy_record, platform::read_exact(data_file, legacy.raw()));
  // Upgrading an upgraded file again would garble it, and delete the only legacy backup.
  TRY_AT(locations::refuse_upgraded, refuse_upgraded(legacy));
  records::upgrade_record(legacy, upgraded_record);
  TRY_AT(locations::write_new_record, platform::write_exact(new_file, upgraded_record.raw()));
  // On the disk before any rename: otherwise a power cut could leave the backup beside an
  // empty data file.
  TRY_AT(locations::sync_new_file, platform::sync(new_file));
  TRY_AT(locations::close_new_file, platform::close(new_file));
  TRY_AT(locations::close_data_file, platform::close(data_file));

  // Only a backup that opens for reading is deleted; any other one makes the backup fail.
  if (auto backup = platform::open_read_only(names.backup); !backup.is_error()) {
    platform::File backup_file = backup.release_value();
    TRY_AT(locations::close_old_backup, platform::close(backup_file));
    TRY_AT(locations::remove_old_backup, platform::remove(names.backup));
  }
  // An application that saved meanwhile saved into the legacy file, which is left as it is.
  TRY_AT(locations::check_claim_before_backup, platform::check_claim(claim));
  const platform::Backup backup =
      TRY_AT(locations::keep_as_backup,
             platform::keep_as_backup(names.data, names.backup,
                                      platform::FileName(backup_file_name), claim));
  // The upgraded file takes the spelling the data file had, so the application finds it.
  TRY_AT(locations::put_in_place,
         platform::put_in_place(platform::FileName(new_file_name), names.data, backup, claim));
  // "Updating Complete." promises that the backup and the new file are on the disk.
  TRY_AT(locations::sync_directory, platform::sync_directory(names.data.spelling));
  // A save made while the names changed went into the backup, not into the upgraded file.
  TRY_AT(locations::check_claim_after_rename, saved_meanwhile(platform::check_claim(claim)));

  return write_complete();
}

int end_run(const Failure& failure) {
  const int number = failure.error.number;
  if (number == platform::break_request.number) {
    return number;
  }
  // "Runtime error NNN at SSSS:OOOO.", formatted by hand: printf takes kilobytes of a stack
  // that may be small.
  std::array<char, 33> report{};
  std::string_view("Runtime error 000 at 0000:0000.\r\n").copy(report.data(), report.size());
  put_digits(std::span(report).subspan(14, 3), static_cast<unsigned>(number), 10);
  put_digits(std::span(report).subspan(21, 4), failure.location.step, 16);
  put_digits(std::span(report).subspan(26, 4), failure.location.operation, 16);
  // Standard output is where the report goes: if it cannot be written, the status alone tells.
  [[maybe_unused]] const auto reported =
      console::write_standard_output(std::string_view(report.data(), report.size()));
  return number;
}

}  // namespace upgrade
