#pragma once

#include <windows.h>

namespace platform {

// Signalled once the console is closing (its window closed, a logoff, a shutdown): Windows ends
// the process some seconds later, whatever it is doing, so nothing may wait that is not needed.
HANDLE console_closing();

}  // namespace platform
