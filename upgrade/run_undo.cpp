#include <span>

#include "core/dos_error.h"
#include "core/judge.h"
#include "core/reversal.h"
#include "records/upgrade_record.h"
#include "system/console/console.h"
#include "upgrade/run_upgrade.h"

// The way back, as core/reversal.h states it: the operator's confirmation, the judge's verdict,
// and the checks of what the claimed files hold.

// Evaluates to the value of the reversal's expression, or ends the run at the step that failed.
#define TRY_REVERSAL(expression)                                                          \
  ({                                                                                      \
    auto _result = (expression);                                                          \
    if (_result.is_error()) {                                                             \
      return Failure{_result.error().error, _result.error().step, _result.error().cause}; \
    }                                                                                     \
    _result.release_value();                                                              \
  })

namespace upgrade {
namespace {

namespace console = platform::console;

platform::StoppedReversal left_by(State state) {
  switch (state) {
    case State::undo_linked:
      return platform::StoppedReversal::linked;
    case State::undo_name_free:
      return platform::StoppedReversal::name_free;
    case State::undo_exchanged:
      return platform::StoppedReversal::exchanged;
    default:
      return platform::StoppedReversal::none;
  }
}

}  // namespace

platform::Result<int, Failure> run_undo() {
  TRY_AT(Step::write_undo_line_1,
         console::write_line(
             "This puts the legacy file back: DURADUD.OLD becomes DURADUD.DAT again,"));
  TRY_AT(Step::write_undo_line_2,
         console::write_line("and the upgraded DURADUD.DAT is kept as DURADUD.UPG."));
  TRY_AT(Step::write_undo_line_3, console::write_line());
  TRY_AT(Step::write_undo_prompt, console::write("Continue? (Y/N) : "));
  if (!TRY(answered_yes())) {
    return declined;
  }

  platform::Reversal reversal = TRY_REVERSAL(platform::Reversal::lock(platform::run_names));
  // What the way back does here is the judge's verdict, which duradud-show --status prints too.
  const DirectoryState found = judge(reversal.found());
  const Verdict& verdict = found.way_back;
  if (verdict.run != Run::go_back && verdict.run != Run::finish_going_back) {
    return Failure{verdict.error, verdict.stop, verdict.reported_cause};
  }
  // Kept off the stack, which may be small.
  static records::LegacyRecord upgraded_file;
  static records::LegacyRecord legacy_file;
  const std::size_t count = TRY_REVERSAL(reversal.claim(
      left_by(found.files_state), std::span(upgraded_file.raw()).first<records::DataRecord::size>(),
      legacy_file.raw()));
  // What the files were judged to hold, made sure of through the claimed files.
  if (records::classify_record(upgraded_file, records::DataRecord::size).kind !=
      records::RecordKind::upgraded) {
    return Failure{platform::access_denied, Step::undo_check_files};
  }
  if (records::classify_record(legacy_file, count).kind != records::RecordKind::legacy) {
    return Failure{platform::access_denied, Step::undo_check_legacy_record};
  }
  TRY_REVERSAL(reversal.put_back());
  TRY_REVERSAL(reversal.keep_upgraded_file());
  TRY_REVERSAL(reversal.finish());
  TRY_AT(Step::write_undone_line_end, console::write_line());
  TRY_AT(Step::write_undone, console::write_line("Undo Complete."));
  TRY_AT(Step::write_undone_last_line_end, console::write_line());
  return upgraded;
}

}  // namespace upgrade
