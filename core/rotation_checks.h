#pragma once

// The checks of a rotation's begin that every system makes alike (rotation.cpp).

#include "core/error_or.h"
#include "core/files.h"

namespace platform {

// Two entries whose names differ only in case are two data files to the system and one to DOS:
// upgrading one would leave the other in the way of the rename, or take its backup (5).
ErrorOr<void> refuse_twin(const DosName& data);

}  // namespace platform
