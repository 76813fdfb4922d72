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

// Evaluates to the value of expression, or ends the run with its error as step.
#define TRY_AT(step, expression)               \
  ({                                           \
    auto _result = (expression);               \
    if (_result.is_error()) {                  \
      return Failure{_result.error(), (step)}; \
    }                                          \
    _result.release_value();                   \
  })

inline constexpr int upgraded = 0;
inline constexpr int declined = 1;

// Warns, asks for a one-key confirmation, upgrades the data file of the current directory
// and rotates the files. Gives upgraded or declined, or the first failed step.
platform::Result<int, Failure> run_upgrade();

// The way back (duradud-upgrade --undo): asks as the upgrade does, then gives the legacy file
// DURADUD.OLD the name DURADUD.DAT again and keeps the upgraded file as DURADUD.UPG, or finishes
// what a stopped way back left. Gives upgraded (done) or declined, or the first failed step.
platform::Result<int, Failure> run_undo();

// Reads the one-key answer to the prompt just written and shows it: whether it is Y (in either
// case). An input that ends without a key is no.
platform::Result<bool, Failure> answered_yes();

// Reports how the run ended and gives the exit status: a break request has already shown
// "^C"; anything else gets "Runtime error NNN at SSSS:OOOO." on standard output.
int end_run(const Failure& failure);

}  // namespace upgrade
