#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error_or.h"

namespace platform::console {

// The console for the whole run: the controlling terminal, or, where the process has none,
// standard input for the key and standard error for the screen. While a Session lives the
// terminal is in key mode and break requests are noted; it puts the terminal back as it was.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// Every write reaches the screen before it returns. A break requested since the last write
// or key read is acted on instead: pending keys are discarded, "^C" and a line end are
// shown, and the write fails with the break request.
ErrorOr<void> write(std::string_view text);
// The text, then a line end (CR LF).
ErrorOr<void> write_line(std::string_view text = {});

// Waits for one key press and gives its character code: 0 for a key that sends an escape
// sequence, whose rest is consumed. Gives nothing at the end of a non-terminal input. A break
// request is acted on as for write, and ends the wait at once.
ErrorOr<std::optional<std::uint8_t>> read_key();

// Standard output, unbuffered; for the failure report alone.
void write_standard_output(std::string_view text);

}  // namespace platform::console
