#include "upgrade/run_upgrade.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/dos_error.h"
#include "core/files.h"
#include "core/judge.h"
#include "core/looking.h"
#include "core/rotation.h"
#include "records/upgrade_record.h"
#include "system/console/console.h"
#include "upgrade/notes.h"

// Evaluates to the value of the rotation's expression, or ends the run as the step of the
// rotation that failed ends it; resumed tells a stopped run's rotation, taken on, from a new one.
#define TRY_ROTATION(resumed, expression)         \
  ({                                              \
    auto _result = (expression);                  \
    if (_result.is_error()) {                     \
      return stopped(_result.error(), (resumed)); \
    }                                             \
    _result.release_value();                      \
  })

namespace upgrade {
namespace {

namespace console = platform::console;

constexpr console::Key fold_to_upper(console::Key key) {
  if (key.code >= 'a' && key.code <= 'z') {
    key.code = static_cast<std::uint8_t>(key.code - 'a' + 'A');
  }
  return key;
}

// Upgrading an upgraded file again would garble it, and delete the only legacy backup; a record
// that no version wrote is the operator's to look at. The record is told as the judge tells it.
platform::ErrorOr<void> refuse_upgraded(const records::LegacyRecord& legacy) {
  if (records::classify_record(legacy, records::LegacyRecord::size).kind ==
      records::RecordKind::upgraded) {
    return platform::read_ended_early;
  }
  return {};
}

platform::ErrorOr<void> refuse_overlong_text(const records::LegacyRecord& legacy) {
  if (records::classify_record(legacy, records::LegacyRecord::size).kind ==
      records::RecordKind::overlong_text) {
    return platform::read_ended_early;
  }
  return {};
}

// Fails with 5 unless new_file holds exactly the upgrade of legacy, and nothing more: the files
// may have changed since they were looked at.
platform::ErrorOr<void> check_is_upgrade(std::span<const std::uint8_t> new_file,
                                         const records::LegacyRecord& legacy) {
  // Kept off the stack, which may be small.
  static records::DataRecord expected;
  records::upgrade_record(legacy, expected);
  if (!std::ranges::equal(expected.raw(), new_file)) {
    return platform::access_denied;
  }
  return {};
}

// Whether an open that failed so found no usable data file: any failure but another program
// keeping the file to itself, and the process's own want of descriptors or memory, which says
// nothing of the data file: those are the open's failure, not a data file that is not there.
bool no_usable_file(const platform::DosError& error) {
  return error.number != platform::sharing_violation.number &&
         error.number != platform::too_many_open_files.number &&
         error.number != platform::not_enough_memory.number;
}

// How a run ends where its rotation stopped: a data file that does not open (missing,
// read-only, no regular file) is no usable data file, and told so; anything else is the
// failure of the step.
platform::Result<int, Failure> stopped(const platform::RotationFailure& failure, bool resumed) {
  if (!resumed && failure.step == Step::open_data_file && no_usable_file(failure.error)) {
    TRY_AT(Step::write_not_here_line_end, console::write_line());
    TRY_AT(Step::write_not_here_message, console::write("Run this in the same dir as DURADUD.DAT"));
    keep_no_usable_data_file(failure.error);
    return declined;
  }
  return Failure{failure.error, as_taken(failure.step, resumed), failure.cause};
}

platform::Result<int, Failure> write_complete() {
  TRY_AT(Step::write_complete_line_end, console::write_line());
  TRY_AT(Step::write_complete, console::write_line("Updating Complete. "));
  TRY_AT(Step::write_last_line_end, console::write_line());
  return upgraded;
}

// Finishes what a stopped run left: the new file takes the data file's name, which is still a
// second name of the backup (backup_made) or free (name_free), or has it already, the legacy
// file's second name left to go (exchanged). The legacy file is claimed as the data file is in
// a run, and everything the state was told from is made sure of again through the open files:
// the backup still names it, and the new file is its upgrade. The last look is the ordinary
// run's.
platform::Result<int, Failure> finish_rotation(platform::Rotation& rotation,
                                               platform::StoppedRotation left) {
  constexpr bool resumed = true;
  TRY_ROTATION(resumed, rotation.resume(left));
  // Kept off the stack, which may be small.
  static records::LegacyRecord legacy;
  static std::array<std::uint8_t, records::DataRecord::size + 1> new_file;
  TRY_ROTATION(resumed, rotation.read_record(legacy.raw()));
  const std::size_t count = TRY_ROTATION(resumed, rotation.read_new_file(new_file));
  TRY_AT(Step::check_new_record, check_is_upgrade(std::span(new_file).first(count), legacy));
  TRY_ROTATION(resumed, rotation.put_in_place());
  TRY_ROTATION(resumed, rotation.finish());
  return write_complete();
}

}  // namespace

platform::Result<bool, Failure> answered_yes() {
  const std::optional<console::Key> key = TRY_AT(Step::read_key, console::read_key());
  if (!key) {
    return false;  // the input ended without a key
  }
  const console::Key answer = fold_to_upper(*key);
  TRY_AT(Step::show_answer, console::write_key(answer));
  return answer.code == 'Y';
}

platform::Result<int, Failure> run_upgrade() {
  TRY_AT(Step::write_warning_line_1,
         console::write_line("WARNING: Only run this program with DURADUD.DAT's "
                             "from the 1.9 - 2.3 versions."));
  TRY_AT(Step::write_warning_line_2,
         console::write_line("Running this with a current 2.4+ version will do "
                             "weird things to your   "));
  TRY_AT(Step::write_warning_line_3, console::write_line("DURADUD.DAT file. "));
  TRY_AT(Step::write_warning_line_4, console::write_line());
  TRY_AT(Step::write_warning_line_5,
         console::write_line("Your old DURADUD.DAT will be backed up as DURADUD.OLD."));
  TRY_AT(Step::write_warning_line_6, console::write_line());
  TRY_AT(Step::write_prompt, console::write("Continue? (Y/N) : "));
  if (!TRY(answered_yes())) {
    return declined;
  }

  // The names are looked up once, in any case of letters, before anything changes.
  platform::Rotation rotation = TRY_ROTATION(false, platform::Rotation::lock(platform::run_names));
  // What the run does here is the judge's verdict, which duradud-show --status prints too.
  const DirectoryState found = judge(rotation.found());
  switch (found.verdict.run) {
    case Run::stop:
      if (found.verdict.checked_on_the_claim) {
        break;  // the run's own read of the claimed file tells it, as it is by then
      }
      // The note tells the cause from the step, its cause and the error, as for any stop.
      return Failure{found.verdict.error, found.verdict.stop, found.verdict.reported_cause};
    case Run::no_usable_data_file:
      // The run's own open of the data file says so, in the system's words; the look, which
      // one failed call may have misled, is no reason to stop.
    case Run::upgrade:
      break;
    case Run::finish:
      return finish_rotation(rotation, found.files_state == State::name_free
                                           ? platform::StoppedRotation::name_free
                                           : platform::StoppedRotation::backup_made);
    case Run::drop_second_name:
      return finish_rotation(rotation, platform::StoppedRotation::exchanged);
    case Run::go_back:
    case Run::finish_going_back:
      __builtin_trap();  // the way back's verdicts, never the upgrade's
  }
  constexpr bool resumed = false;
  TRY_ROTATION(resumed, rotation.begin());
  // Kept off the stack, which may be small; each on pages of its own start, so that it takes no
  // more pages than its size needs (each page a run touches costs a fault).
  alignas(4096) static records::LegacyRecord legacy;
  alignas(4096) static records::DataRecord upgraded_record;
  if (auto read = rotation.read_record(legacy.raw()); read.is_error()) {
    // Too short for a legacy record, yet what was looked at before the claim is an upgraded
    // one: said so, rather than that it is short.
    platform::RotationFailure failure = read.error();
    if (failure.error.number == platform::read_ended_early.number &&
        failure.cause == Cause::as_the_row_says && found.data.holds == Holds::upgraded_record) {
      failure.cause = Cause::already_upgraded;
    }
    return stopped(failure, resumed);
  }
  TRY_AT(Step::refuse_upgraded, refuse_upgraded(legacy));
  TRY_AT(Step::refuse_overlong_text, refuse_overlong_text(legacy));
  records::upgrade_record(legacy, upgraded_record);
  TRY_ROTATION(resumed, rotation.write_new_file(upgraded_record.raw()));
  TRY_ROTATION(resumed, rotation.make_backup());
  TRY_ROTATION(resumed, rotation.put_in_place());
  TRY_ROTATION(resumed, rotation.finish());
  return write_complete();
}

int end_run(const Failure& failure) {
  const int number = failure.error.number;
  if (number == platform::break_request.number) {
    return number;
  }
  // "Runtime error NNN at SSSS:OOOO.", filled in place: printf takes kilobytes of a stack that
  // may be small.
  std::array<char, 33> report{};
  std::string_view("Runtime error 000 at 0000:0000.\r\n").copy(report.data(), report.size());
  // The number's digits end where its three do, behind the leading zeros already there.
  std::array<char, 3> digits{};
  char* const digits_end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  std::copy_backward(digits.data(), digits_end, report.begin() + 17);
  const LocationText location = text_of(location_of(failure.step));
  std::copy_n(location.begin(), 9, report.begin() + 21);
  // Standard output is where the report goes: if it cannot be written, the status alone tells.
  [[maybe_unused]] const auto reported =
      console::write_standard_output(std::string_view(report.data(), report.size()));
  return number;
}

}  // namespace upgrade
