#include "core/files.h"

#include "core/dos_error.h"

namespace platform {

ErrorOr<void> read_exact(const File& file, std::span<std::uint8_t> bytes) {
  if (TRY(read_up_to(file, bytes)) < bytes.size()) {
    return read_ended_early;
  }
  return {};
}

}  // namespace platform
