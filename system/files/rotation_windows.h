#pragma once

// The calls of claim_windows.cpp and files_windows.cpp that the Windows rotation
// (rotation_windows.cpp) is made of.

#include <cstdint>
#include <span>

#include "core/error_or.h"
#include "core/files.h"
#include "core/rotation_system.h"

namespace platform {

// How a run keeps the data file to itself: the claim's handle, and what the file was when
// claimed, to tell whether it changed since.
struct Claim {
  File file;
  FileVersion as_claimed{};
};

// One run at a time in a folder: fails with 32 while another run holds it.
ErrorOr<File> lock_directory();
// A handle that may write and delete the data file, shared with readers alone, so no other
// program may write, rename or delete it while the run works. Fails with 32 while another handle
// may write or delete the data file, or when its name no longer names the file opened.
ErrorOr<Claim> claim(const File& data_file, const DosName& data);
// Fails with 32 once the claimed file changed since the claim: written, grown or cut. No other
// program can set it to be deleted while the claim is held.
ErrorOr<void> check_claim(const Claim& claim);
// Fails with 5 when any two of the names are one file.
ErrorOr<void> check_distinct(const File& data_file, const RunNames& names);
// Fails with 5 when the data file is a link or a junction to a file elsewhere.
ErrorOr<void> check_rotatable(const File& data_file, const DosName& data);
// Fails with 33 unless the claimed file is as the run read it: the size and last write time it
// had when claimed, and record its first bytes, read again through the claim (which the run
// itself may have marked for deletion). The claim keeps every writer out; a view of the file
// mapped to be written before the claim is the one way left to change it, and a mapped write
// shows in the bytes at once.
ErrorOr<void> check_unchanged(const Claim& claim, std::span<const std::uint8_t> record);

}  // namespace platform
