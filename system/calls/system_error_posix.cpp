#include <cerrno>
#include <cstring>

#include "core/dos_error.h"

namespace platform {
namespace {

// The errnos the file and console services can meet, each with its DOS number.
DosError dos_number_for(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return path_not_found;
    case EMFILE:
    case ENFILE:
      return too_many_open_files;
    case EACCES:
    case EPERM:
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
    case EBUSY:
    case ETXTBSY:
      return access_denied;
    case EBADF:
      return invalid_handle;
    case ENOMEM:
      return not_enough_memory;
    case EXDEV:
      return not_same_device;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return write_ended_early;  // the disk is full, or the file may grow no larger
    case EROFS:
      return write_protected;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return drive_not_ready;
    case EPIPE:        // nobody reads the pipe any more
    case EWOULDBLOCK:  // a pipe set not to wait is full (a lease or lock says 32 where it is met)
      return write_fault;
    default:
      // EIO, and every failure DOS has no word for: a network file system that went away
      // (ENETDOWN, ESTALE, ETIMEDOUT), a call the file system does not offer, and the rest.
      return general_failure;
  }
}

}  // namespace

DosError dos_error_for(int system_code) {
  return {dos_number_for(system_code).number, system_code};
}

DosError last_dos_error() { return dos_error_for(errno); }

const char* system_words(const DosError& error) { return std::strerror(error.system_code); }

}  // namespace platform
