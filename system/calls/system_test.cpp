/*
 * Checks the mapping from errno to DOS numbers, the trap in ErrorOr, and the matching of DOS names
 * without regard to case. The mapping is tested twice, by chosen pairs and by a sweep over a range
 * of errnos. The name tests go from comparing two spellings to choosing among several directory
 * entries, where state is carried from one entry to the next.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/dos_error.h"
#include "core/dos_names.h"

// The expected numbers are the manual's failure report table, and the names its DOS rules,
// written out by hand.

namespace {

using platform::DosError;
using platform::ErrorOr;

TEST(DosErrorFor, GivesEachErrnoItsDosNumberAndKeepsTheErrno) {
  struct Case {
    int errno_value;
    int dos_number;
  };
  // EAGAIN is EWOULDBLOCK on Linux, hence 160. EINVAL, EOPNOTSUPP and EINTR have no case of their
  // own and show the default, 162.
  for (const Case& c : {
           Case{ENOENT, 2},       Case{ENOTDIR, 3},  Case{ENAMETOOLONG, 3}, Case{ELOOP, 3},
           Case{EMFILE, 4},       Case{ENFILE, 4},   Case{EACCES, 5},       Case{EPERM, 5},
           Case{EEXIST, 5},       Case{EISDIR, 5},   Case{EBADF, 6},        Case{ENOMEM, 8},
           Case{EXDEV, 17},       Case{EAGAIN, 160}, Case{ENOSPC, 101},     Case{EDQUOT, 101},
           Case{EFBIG, 101},      Case{EROFS, 150},  Case{ENXIO, 152},      Case{ENOMEDIUM, 152},
           Case{EPIPE, 160},      Case{EIO, 162},    Case{ENETDOWN, 162},   Case{ESTALE, 162},
           Case{EOPNOTSUPP, 162}, Case{EINVAL, 162}, Case{EINTR, 162},
       }) {
    SCOPED_TRACE(std::strerror(c.errno_value));
    const DosError error = platform::dos_error_for(c.errno_value);
    EXPECT_EQ(error.number, c.dos_number);
    EXPECT_EQ(error.system_code, c.errno_value);
  }
}

TEST(DosErrorFor, GivesOnlyTheNumbersTheReportTableExplains) {
  // 32 is explained in the report but does not come from the errno mapping, so the test asks only
  // that each number is in the set, not that each member is reached.
  const std::set<int> explained{2, 3, 4, 5, 6, 8, 17, 32, 101, 150, 152, 160, 162};
  // The range also takes in values that name no errno; they have to fall to the default.
  for (int errno_value = 1; errno_value < 256; ++errno_value) {
    SCOPED_TRACE(errno_value);
    EXPECT_TRUE(explained.contains(platform::dos_error_for(errno_value).number));
  }
}

TEST(DosErrorFor, TakesTheErrnoTheLastCallLeft) {
  // Set by hand in place of a failing call; both expectations below read it again through
  // last_dos_error.
  errno = EXDEV;
  EXPECT_EQ(platform::last_dos_error().number, 17);
  EXPECT_STREQ(platform::system_words(platform::last_dos_error()), std::strerror(EXDEV));
}

// Asking a result for the alternative it does not hold is a bug: the program stops at once.
TEST(ResultDeathTest, TrapsOnTheWrongAlternative) {
  // Each EXPECT_EXIT runs its statement in a child process, so the trap ends the child and the
  // test goes on.
  const auto killed = testing::KilledBySignal(SIGILL);
  EXPECT_EXIT((void)ErrorOr<int>(7).error(), killed, "");
  EXPECT_EXIT((void)ErrorOr<int>(platform::access_denied).release_value(), killed, "");
  EXPECT_EXIT((void)ErrorOr<void>().error(), killed, "");
  EXPECT_EXIT(ErrorOr<void>(platform::access_denied).release_value(), killed, "");
  // The right alternative has to come through without a trap, or the checks above would prove
  // little.
  EXPECT_EQ(ErrorOr<int>(7).release_value(), 7);
  EXPECT_EQ(ErrorOr<int>(platform::write_fault).error().number, 160);
}

TEST(SameIgnoringCase, FoldsAsciiLettersAlone) {
  EXPECT_TRUE(platform::same_ignoring_case("duradud.dat", "DURADUD.DAT"));
  EXPECT_TRUE(platform::same_ignoring_case("DuRaDuD.DaT", "DURADUD.DAT"));
  // One letter short, then one too many: a match on the common prefix is not enough.
  EXPECT_FALSE(platform::same_ignoring_case("DURADUD.DA", "DURADUD.DAT"));
  EXPECT_FALSE(platform::same_ignoring_case("DURADUD.DATA", "DURADUD.DAT"));
  EXPECT_FALSE(platform::same_ignoring_case("\xc3\xa9", "\xc3\x89"));  // é is not É
  // @ is 0x40 and ` is 0x60, the same 0x20 apart as A and a, so folding by that bit alone would
  // wrongly match them.
  EXPECT_FALSE(platform::same_ignoring_case("DURADUD@DAT", "DURADUD`DAT"));
}

// Where several entries spell the name, the exact spelling wins, then the first in byte
// order, whatever order the directory lists them in.
TEST(NoteMatch, ChoosesBetweenSpellingsThatDifferOnlyInCase) {
  struct Case {
    std::vector<std::string> entries;
    std::string chosen;
  };
  // In byte order D (0x44) comes before d (0x64), so Duradud.dat beats duradud.DAT. Pairs listed
  // both ways round show that the order does not matter.
  for (const Case& c : {
           Case{{"duradud.dat"}, "duradud.dat"},
           Case{{"duradud.dat", "DURADUD.DAT"}, "DURADUD.DAT"},
           Case{{"DURADUD.DAT", "duradud.dat"}, "DURADUD.DAT"},
           Case{{"duradud.DAT", "Duradud.dat"}, "Duradud.dat"},
           Case{{"Duradud.dat", "duradud.DAT"}, "Duradud.dat"},
           Case{{"durAdud.dat", "DURADUD.DAT", "Duradud.dat"}, "DURADUD.DAT"},
       }) {
    SCOPED_TRACE(c.entries.front() + ", " + std::to_string(c.entries.size()) + " entries");
    // Both start afresh for each case, since note_match builds on what earlier entries left in
    // them.
    platform::DosName found{platform::FileName("DURADUD.DAT"), false};
    bool matched = false;
    for (const std::string& entry : c.entries) {
      platform::note_match(entry.c_str(), "DURADUD.DAT", matched, found);
    }
    EXPECT_EQ(std::string(found.spelling.c_str()), c.chosen);
    // Every entry listed spells the name, so two or more entries always mean a twin.
    EXPECT_EQ(found.has_twin, c.entries.size() > 1);
  }
}

}  // namespace
