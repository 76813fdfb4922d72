#pragma once

#include <array>

namespace show {

// Names the state of DURADUD.DAT, DURADUD.NEW and DURADUD.OLD in directory (without one, the
// current directory) as the judge of the directory tells it (core/judge.h): the state, where a
// run would stop and why, the facts that decide it and the commands that finish it or the one
// next step; changes nothing. Gives done when nothing is left to do or the upgrade can simply be
// run, and failed when the operator must act.
int status(const char* directory, bool json);

// The members of --status --json's object, in the order it gives them: what scripts, the
// manual and the man page rely on. The states and the causes are core/judge.h's state_rows and
// check_rows. Where the directory cannot be entered, the object is show/messages.h's failure.
struct StatusKey {
  const char* key;
  const char* meaning;
};
inline constexpr std::array<StatusKey, 19> status_keys{{
    {"directory", "the directory given, or \".\""},
    {"state", "the state's name (judge.h's state_rows)"},
    {"files_state",
     "the state told from what the files hold alone; where state is blocked, the "
     "one a run would take on once the cause is removed"},
    {"summary", "the state's words"},
    {"recovery_row", "the manual's recovery table row that describes the state, or null"},
    {"operator_must_act", "true where the operator must act (the status is then 1)"},
    {"run",
     "what a run does here: upgrade, finish, drop-second-name, stop or "
     "no-usable-data-file"},
    {"run_words", "the same, in the operator's words, with the error and the location of a stop"},
    {"cause", "the check that stops a run (judge.h's check_rows), or null"},
    {"cause_words", "the cause, in the operator's words, or null"},
    {"stop", "the location a stopping run reports, SSSS:OOOO, or null"},
    {"exit_status_of_run", "the status a run ends with here, unless another program interferes"},
    {"files", "one object a file: name, holds, size, one_file_with, belongs_elsewhere, note"},
    {"new_is_upgrade_of_old", "whether DURADUD.NEW is exactly the upgrade of DURADUD.OLD"},
    {"next", "what the commands do, or the one next step"},
    {"commands", "the commands to type in the directory, in order"},
    {"kept", "DURADUD.UPG, the upgraded file the way back keeps, as one of files' objects"},
    {"upg_is_upgrade_of_dat", "whether DURADUD.UPG is exactly the upgrade of DURADUD.DAT"},
    {"undo",
     "what duradud-upgrade --undo would do: possible, run (go-back, finish-going-back or stop), "
     "run_words, cause, cause_words, stop, exit_status, dat_is_upgrade_of_old, next and "
     "commands, as the members above"},
}};

}  // namespace show
