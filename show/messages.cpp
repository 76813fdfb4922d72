#include "show/messages.h"

#include <cstdarg>
#include <cstdio>

#include "show/escaping.h"

namespace show {

int fail(const char* name, const char* format, ...) {
  std::fputs("duradud-show: ", stderr);
  put_quoted_name(stderr, name);
  std::fputs(": ", stderr);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
  return failed;
}

int fail(const char* name, SystemError error) { return fail(name, "%s", describe(error)); }

int finish_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "duradud-show: write error: %s\n", describe(last_system_error()));
    return failed;
  }
  return status;
}

}  // namespace show
