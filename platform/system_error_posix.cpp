#include <cerrno>
#include <cstring>

#include "platform/dos_error.h"

namespace platform {
namespace {

DosError dos_error_from_errno(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return {3};  // path not found
    case EMFILE:
    case ENFILE:
      return {4};  // too many open files
    case EACCES:
    case EPERM:
    case EEXIST:
    case EISDIR:
    case EBUSY:
    case ETXTBSY:
      return access_denied;
    case EBADF:
      return {6};  // invalid handle
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return write_ended_early;  // the disk is full, or the file may grow no larger
    case EROFS:
      return {150};  // write-protected disk
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return {152};  // drive not ready
    case EIO:
      return {162};  // general failure
    default:
      return {errno_value};
  }
}

}  // namespace

DosError last_dos_error() { return dos_error_from_errno(errno); }

const char* describe_system_error(int number) { return std::strerror(number); }

}  // namespace platform
