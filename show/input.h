#pragma once

#include <cstdint>

#include "platform/error_or.h"
#include "records/legacy_record.h"

namespace show {

// A failed system call's error number (errno; on Windows, the system's error code):
// duradud-show reports failures in the system's own words.
struct SystemError {
  int number;
};

// The error the last failed system call left.
SystemError last_system_error();

// What the system says of the error; 0 stands for a file that is not a regular file.
inline constexpr SystemError not_a_regular_file{0};
const char* describe(SystemError error);

template <typename T>
using SystemResult = platform::Result<T, SystemError>;

// The start of a data file, as much as a legacy record holds, and how long the file is.
struct Contents {
  records::LegacyRecord start;
  std::size_t count;   // bytes of start that the file filled
  std::uint64_t size;  // the whole file
};

// Reads path, or standard input for "-". A regular file is read up to the record; anything
// else (a pipe, a FIFO, a device) is a stream, read to its end, so that the writer is never
// cut off and the size is known.
SystemResult<Contents> read_contents(const char* path);

// Reads a file that must be a regular file (followed through a symbolic link): a FIFO or a
// device is never opened.
SystemResult<Contents> read_regular_file(const char* name);

// True when standard input is a pipe or a FIFO.
bool input_is_piped();

SystemResult<void> change_directory(const char* path);

}  // namespace show
