#pragma once

#include <cstdint>
#include <optional>

#include "core/error_or.h"
#include "records/legacy_record.h"

namespace show {

// The start of a data file, as much as a legacy record holds, and how long the file is.
struct Contents {
  records::LegacyRecord start;
  std::size_t count;   // bytes of start that the file filled
  std::uint64_t size;  // the whole file
};

// Where the bytes come from, which decides what may be read.
enum class Source {
  found,           // a name the program chose (DURADUD.DAT, DURADUD.OLD): a regular file only,
                   // never through a symbolic link, as the upgrade takes it
  named,           // a FILE the user named: a regular file, or a FIFO read to its end
  standard_input,  // "-": whatever standard input is
};

// A file read, or what it is instead.
struct Read {
  std::optional<Contents> contents;
  const char* instead = nullptr;  // without contents: why it was not read
};

// Reads the start of path. The file is opened without waiting and looked at before any read,
// so that a FIFO or a device that was not asked for is never waited on, even when it takes
// the name's place between a look at the name and the open; a name the program found is looked
// at without following a link, and nothing else than a regular file is opened to be read. A
// regular file is read up to the record; a FIFO or a pipe is read to its end, so that its
// writer is never cut off and the size is known. Gives no contents for a file that may not be
// read.
platform::ErrorOr<Read> read_data_file(const char* path, Source source);

}  // namespace show
