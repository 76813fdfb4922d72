#include "platform/dos_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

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

DosError last_dos_error() { return dos_error_from_errno(errno); }

const char* describe(DosError error) {
  switch (error.number) {
    case 2:
      return "file not found";
    case 3:
      return "path not found";
    case 4:
      return "too many open files";
    case 5:
      return "access denied";
    case 6:
      return "invalid handle";
    case 32:
      return "sharing violation";
    case 100:
      return "read ended early";
    case 101:
      return "disk full";
    case 150:
      return "write-protected disk";
    case 152:
      return "drive not ready";
    case 162:
      return "general failure";
    default:
      return std::strerror(error.number);
  }
}

}  // namespace platform
