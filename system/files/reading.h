#pragma once

#include <cstdint>

#include "core/files.h"

namespace platform {

// Files that a user names to a program that only reads them (duradud-show): any path, of any
// length, opened as the system's own tools open it. Reading is files.h's read_up_to. A path is
// the system's own bytes on Linux, and UTF-8 on Windows, which can spell every name.

enum class FileKind { regular, directory, fifo, link, other };

struct FileStatus {
  FileKind kind;
  std::uint64_t size;  // of a regular file
};

// Opens path for reading without waiting (a FIFO opens at once, with no writer), never as the
// process's terminal, so that what opened can be looked at before anything is read from it. A
// device is looked at without being opened: it gives no byte.
ErrorOr<File> open_to_look(const char* path);
// Opens a file that the program found by its name (the data file, the backup) as the upgrade
// takes it: the entry itself is looked at, and a symbolic link is never followed. Only a
// regular file or a directory is opened to be read, and only the very file looked at; what
// else opens is the entry alone, which status_of tells and which gives no byte.
ErrorOr<File> open_found(const char* path);
// Makes a FIFO so opened read as one opened to be read does, as cat reads it: waits until its
// writer has written or gone, and from then on each read waits for the bytes that follow. The
// FIFO is never opened again, so no byte a writer has already written and left is lost.
ErrorOr<void> wait_for_writer(const File& fifo);
// What the file is: a link opened by open_found is a link; one that was followed counts as
// what it names.
ErrorOr<FileStatus> status_of(const File& file);
// Standard input, as a file of its own.
ErrorOr<File> standard_input();

ErrorOr<void> change_directory(const char* path);

// Gives the program's arguments as paths here take them: on Windows, its wide command line in
// UTF-8, where the C runtime's arguments are in the ANSI code page and lose every character
// outside it; elsewhere, as they came.
void take_arguments_as_paths(int& argc, char**& argv);

}  // namespace platform
