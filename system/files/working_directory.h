#pragma once

#include <span>

#include "core/error_or.h"

namespace platform {

// Writes the full path of the current directory, as the system spells it (UTF-8 on Windows,
// as the programs' arguments are), into path, ended by a NUL: for messages that tell the
// operator where a run works. A path that does not fit fails.
ErrorOr<void> working_directory(std::span<char> path);

// Writes the folder this program was started from, as the user reached it, ended by its
// separator and a NUL, into folder: the commands the programs print name each other by it. On
// Windows the full path of the program's folder (cmd looks in the current folder before the
// PATH); elsewhere empty for a program found on the PATH (argv0 without a slash), else argv0's
// folder made absolute. Called before the working directory changes.
ErrorOr<void> program_folder(const char* argv0, std::span<char> folder);

}  // namespace platform
