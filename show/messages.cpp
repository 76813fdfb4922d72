/*
 * Reports failures on standard error and, after report_failures_as_json(true), the first one also
 * as JSON on standard output. Both forms of fail give the failed status, so a caller can return
 * the call itself.
 */
#include "show/messages.h"

#include <array>
#include <cstdarg>
#include <cstdio>

#include "core/dos_error.h"
#include "text/escaping.h"

namespace show {
namespace {

bool failures_as_json = false;

}  // namespace

void report_failures_as_json(bool json) { failures_as_json = json; }

int fail(const char* name, const char* format, ...) {
  // Holds 511 characters and the NUL; vsnprintf cuts a longer message.
  std::array<char, 512> what{};
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(what.data(), what.size(), format, arguments);
  va_end(arguments);
  std::fputs("duradud-show: ", stderr);
  put_quoted_name(stderr, name);
  std::fprintf(stderr, ": %s\n", what.data());
  // One object, for the first failure, so that the output stays one JSON value.
  if (failures_as_json) {
    failures_as_json = false;
    std::printf("{\n  \"file\": ");
    put_json_string(name);
    std::printf(",\n  \"error\": ");
    put_json_string(what.data());
    std::printf("\n}\n");
  }
  return failed;
}

int fail(const char* name, const platform::DosError& error) {
  return fail(name, "%s", platform::system_words(error));
}

int finish_output(int status) {
  // ferror also catches a write that failed earlier, when the last flush has nothing left to write
  // and succeeds.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "duradud-show: write error: %s\n",
                 platform::system_words(platform::last_dos_error()));
    return failed;
  }
  return status;
}

}  // namespace show
