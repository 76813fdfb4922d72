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

// Whether the current folder's DURADUD.DAT has a copy in the user's VirtualStore, where UAC's
// file virtualization on Windows keeps what an application without a manifest saved in a
// folder that the user may not write (Program Files, the Windows folder): that copy is the one
// the application reads, and this program, which has a manifest, never sees it. Writes that
// copy's folder, as the messages quote it (UTF-8), into folder. Never on other systems.
bool virtual_store_copy(std::span<char> folder);

}  // namespace platform
