#include "show/data_file.h"

#include <array>

#include "core/files.h"
#include "system/files/reading.h"

namespace show {
namespace {

using platform::ErrorOr;

ErrorOr<Read> read_start(const platform::File& file, std::uint64_t size) {
  Contents contents{};
  contents.count = TRY(platform::read_up_to(file, contents.start.raw()));
  contents.size = size;
  return Read{contents};
}

ErrorOr<Read> read_stream(const platform::File& stream) {
  Contents contents{};
  contents.count = TRY(platform::read_up_to(stream, contents.start.raw()));
  contents.size = contents.count;
  std::array<std::uint8_t, 65536> rest{};
  while (const std::size_t count = TRY(platform::read_up_to(stream, rest))) {
    contents.size += count;
  }
  return Read{contents};
}

}  // namespace

ErrorOr<Read> read_data_file(const char* path, Source source) {
  const platform::File file = TRY(source == Source::standard_input ? platform::standard_input()
                                  : source == Source::found        ? platform::open_found(path)
                                                                   : platform::open_to_look(path));
  const platform::FileStatus status = TRY(platform::status_of(file));
  // A directory is read too, so that the system says in its own words why it cannot be.
  if (status.kind == platform::FileKind::regular || status.kind == platform::FileKind::directory) {
    return read_start(file, status.size);
  }
  if (source == Source::standard_input) {
    return read_stream(file);
  }
  if (source == Source::named && status.kind == platform::FileKind::fifo) {
    TRY(platform::wait_for_writer(file));
    return read_stream(file);
  }
  return Read{std::nullopt, status.kind == platform::FileKind::link
                                ? "a symbolic link, never followed"
                                : "not a regular file"};
}

}  // namespace show
