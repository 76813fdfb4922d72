#pragma once

namespace show {

// Names the state of DURADUD.DAT, DURADUD.NEW and DURADUD.OLD in directory (without one, the
// current directory) as the recovery table names it, with the facts that decide it and the
// commands that finish it or the one next step; changes nothing. Gives done when nothing is
// left to do or the upgrade can simply be run, and failed when the operator must act.
int status(const char* directory, bool json);

}  // namespace show
