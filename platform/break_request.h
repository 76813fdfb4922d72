#pragma once

namespace platform {

// Starts noting break requests (the interrupt key, SIGINT from elsewhere, and SIGTERM, SIGHUP
// and SIGQUIT) and makes fatal signals put the terminal back before they end the process.
void watch_for_break();

// True once a break was requested.
bool break_requested();

// Becomes readable when a break is requested, so a wait for a key can end at once.
int break_wakeup_descriptor();

}  // namespace platform
