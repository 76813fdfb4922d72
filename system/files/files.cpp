#include "core/files.h"

// Reading and writing whole records, over each system's transfers (transfers.h).

#include <algorithm>
#include <array>

#include "core/dos_error.h"
#include "system/files/transfers.h"

namespace platform {
namespace {

// Moves bytes with transfer until all are moved or a call moves none; gives how many were
// moved.
template <typename Byte, typename Transfer>
ErrorOr<std::size_t> transfer_all(std::span<Byte> bytes, Transfer transfer) {
  std::size_t moved = 0;
  while (moved < bytes.size()) {
    const std::size_t count = TRY(transfer(moved, bytes.subspan(moved)));
    if (count == 0) {
      break;
    }
    moved += count;
  }
  return moved;
}

}  // namespace

ErrorOr<std::size_t> read_up_to(const File& file, std::span<std::uint8_t> bytes) {
  return transfer_all(
      bytes, [&](std::size_t, std::span<std::uint8_t> rest) { return read_some(file, rest); });
}

ErrorOr<void> read_exact(const File& file, std::span<std::uint8_t> bytes) {
  if (TRY(read_up_to(file, bytes)) < bytes.size()) {
    return read_ended_early;
  }
  return {};
}

ErrorOr<void> write_exact(const File& file, std::span<const std::uint8_t> bytes) {
  const std::size_t written =
      TRY(transfer_all(bytes, [&](std::size_t, std::span<const std::uint8_t> rest) {
        return write_some(file, rest);
      }));
  if (written < bytes.size()) {
    return write_ended_early;
  }
  return {};
}

ErrorOr<bool> starts_with(const File& file, std::span<const std::uint8_t> bytes) {
  // Kept off the stack, which may be small, and on pages of its own start: a record read again
  // takes two pages, each a fault the first time.
  alignas(4096) static std::array<std::uint8_t, 8192> read_again;
  if (bytes.size() > read_again.size()) {
    return general_failure;  // no record is so long
  }
  const std::span<std::uint8_t> start = std::span(read_again).first(bytes.size());
  const std::size_t read =
      TRY(transfer_all(start, [&](std::size_t offset, std::span<std::uint8_t> rest) {
        return read_some_at(file, offset, rest);
      }));
  return read == bytes.size() && std::ranges::equal(start, bytes);
}

}  // namespace platform
