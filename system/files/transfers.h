#pragma once

// One transfer of each kind, as each system makes it (files_linux.cpp, files_windows.cpp):
// each may move fewer bytes than given, and gives how many it moved, none where the file ends
// or the disk is full. files.cpp's one loop over them moves a record whole.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error_or.h"
#include "core/files.h"

namespace platform {

ErrorOr<std::size_t> read_some(const File& file, std::span<std::uint8_t> bytes);
// Reads at offset, whatever the file's position, and leaves the position as it was.
ErrorOr<std::size_t> read_some_at(const File& file, std::uint64_t offset,
                                  std::span<std::uint8_t> bytes);
ErrorOr<std::size_t> write_some(const File& file, std::span<const std::uint8_t> bytes);

// Whether the open file's first bytes are bytes, read again through it whatever its position.
ErrorOr<bool> starts_with(const File& file, std::span<const std::uint8_t> bytes);

}  // namespace platform
