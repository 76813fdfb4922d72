#pragma once

#include <span>

#include "core/error_or.h"

namespace platform {

// Writes the full path of the current directory, as the system spells it, into path, ended by
// a NUL: for messages that tell the operator where a run works. A path that does not fit fails.
ErrorOr<void> working_directory(std::span<char> path);

}  // namespace platform
