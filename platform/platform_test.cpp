/*
 * Checks how errno values become DOS error numbers, and that reading the wrong side of an ErrorOr
 * ends the program. Two tests hand errno values straight to the mapping and one goes through errno
 * itself; the death tests make each wrong access in a child process, so the test run survives it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>

#include "platform/dos_error.h"

// The expected numbers are the README's failure report table, written out by hand.

namespace {

using platform::DosError;
using platform::ErrorOr;

TEST(DosErrorFor, GivesEachErrnoItsDosNumberAndKeepsTheErrno) {
  struct Case {
    int errno_value;
    int dos_number;
  };
  for (const Case& c : {
           Case{ENOENT, 2},       Case{ENOTDIR, 3},  Case{ENAMETOOLONG, 3}, Case{ELOOP, 3},
           Case{EMFILE, 4},       Case{ENFILE, 4},   Case{EACCES, 5},       Case{EPERM, 5},
           Case{EEXIST, 5},       Case{EISDIR, 5},   Case{EBADF, 6},        Case{ENOMEM, 8},
           Case{EXDEV, 17},       Case{EAGAIN, 32},  Case{ENOSPC, 101},     Case{EDQUOT, 101},
           Case{EFBIG, 101},      Case{EROFS, 150},  Case{ENXIO, 152},      Case{ENOMEDIUM, 152},
           Case{EPIPE, 160},      Case{EIO, 162},    Case{ENETDOWN, 162},   Case{ESTALE, 162},
           Case{EOPNOTSUPP, 162}, Case{EINVAL, 162}, Case{EINTR, 162},
       }) {
    SCOPED_TRACE(std::strerror(c.errno_value));
    const DosError error = platform::dos_error_for(c.errno_value);
    EXPECT_EQ(error.number, c.dos_number);
    // EACCES, EPERM, EEXIST and EISDIR all become 5, so only system_code still tells them apart.
    EXPECT_EQ(error.system_code, c.errno_value);
  }
}

TEST(DosErrorFor, GivesOnlyTheNumbersTheReportTableExplains) {
  const std::set<int> explained{2, 3, 4, 5, 6, 8, 17, 32, 101, 150, 152, 160, 162};
  // The sweep takes in values that no errno name uses: an unknown 200 passed through as 200 would
  // fail here.
  for (int errno_value = 1; errno_value < 256; ++errno_value) {
    SCOPED_TRACE(errno_value);
    EXPECT_TRUE(explained.contains(platform::dos_error_for(errno_value).number));
  }
}

TEST(DosErrorFor, TakesTheErrnoTheLastCallLeft) {
  errno = EXDEV;
  EXPECT_EQ(platform::last_dos_error().number, 17);
  // errno is read a second time here, so nothing since the assignment may have changed it.
  EXPECT_STREQ(platform::system_words(platform::last_dos_error()), std::strerror(EXDEV));
}

// Asking a result for the alternative it does not hold is a bug: the program stops at once.
TEST(ResultDeathTest, TrapsOnTheWrongAlternative) {
  // Death by another signal, such as abort's SIGABRT, or an ordinary exit fails the expectation.
  const auto killed = testing::KilledBySignal(SIGILL);
  EXPECT_EXIT((void)ErrorOr<int>(7).error(), killed, "");
  EXPECT_EXIT((void)ErrorOr<int>(platform::access_denied).release_value(), killed, "");
  EXPECT_EXIT((void)ErrorOr<void>().error(), killed, "");
  EXPECT_EXIT(ErrorOr<void>(platform::access_denied).release_value(), killed, "");
  // The matching alternative must stay readable.
  EXPECT_EQ(ErrorOr<int>(7).release_value(), 7);
  EXPECT_EQ(ErrorOr<int>(platform::write_fault).error().number, 160);
}

}  // namespace
