#pragma once

#include "core/error_or.h"
#include "core/steps.h"

namespace upgrade {

// The error of the failed step, and the step as it reports (with its location of its own where
// it finished a stopped run's rotation).
struct Failure {
  platform::DosError error;
  Step step;
  // Which of the step's causes it was, where the number does not tell them apart.
  Cause cause = Cause::as_the_row_says;
};

inline constexpr int upgraded = 0;
inline constexpr int declined = 1;

// Warns, asks for a one-key confirmation, upgrades the data file of the current directory
// and rotates the files. Gives upgraded or declined, or the first failed step.
platform::Result<int, Failure> run_upgrade();

// Reports how the run ended and gives the exit status: a break request has already shown
// "^C"; anything else gets "Runtime error NNN at SSSS:OOOO." on standard output.
int end_run(const Failure& failure);

}  // namespace upgrade
