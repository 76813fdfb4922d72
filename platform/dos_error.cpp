/*
 * Gives the short text for a DOS error number; a number without a case here, such as 8 or 17, gets
 * its text from describe_system_error.
 */
#include "platform/dos_error.h"

namespace platform {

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
    // write_ended_early, which the console's writes return when a call succeeds but takes no
    // bytes.
    case 101:
      return "disk full";
    case 150:
      return "write-protected disk";
    case 152:
      return "drive not ready";
    case 162:
      return "general failure";
    default:
      return describe_system_error(error.number);
  }
}

}  // namespace platform
