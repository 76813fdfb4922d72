#include "core/rotation.h"

// What a rotation does the same way on every system: the order of its calls, and the checks of
// begin that need no system call.

#include "core/dos_error.h"
#include "core/rotation_checks.h"

namespace platform {
ErrorOr<void> refuse_twin(const DosName& data) {
  if (data.has_twin) {
    return access_denied;
  }
  return {};
}

namespace {

// No file: what the rotation holds until it opens one.
File none() {
#if defined(_WIN32)
  return File::adopt(nullptr);
#else
  return File::adopt(-1);
#endif
}

}  // namespace

Rotation::Rotation(const RotationNames& names, RunNames found, File directory_lock)
    : names_(names),
      found_(found),
      directory_lock_(std::move(directory_lock)),
      data_file_(none()),
      claim_(none()),
      new_file_(none()) {}

void Rotation::advance(Stage stage, Stage next) {
  if (stage_ != stage) {
    __builtin_trap();
  }
  stage_ = next;
}

}  // namespace platform
