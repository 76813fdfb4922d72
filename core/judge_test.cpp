/*
 * Checks the judge against real directories: each case lists the entries to make, and the state,
 * or the state and the verdict, that the judge must find there. Record bytes come from legacy and
 * upgrade_of, stage turns the entries into files and links, and expect_states or expect_verdicts
 * empties the directory, stages a case, judges it and compares. The cases share the process's
 * current directory, which the fixture moves into a temporary one and back, so two of these tests
 * must not run at once in one process.
 */
#include "core/judge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/rotation_system.h"
#include "records/upgrade_record.h"

// Each case stages a directory as a run, the application or a neighbour may leave it, and looks
// at it from inside. The new files are made by upgrade_record, which records_test holds to the
// record tables.

namespace {

using upgrade::State;

// Fills a record with a pattern that the seed alone decides, so that two seeds give two different
// records: byte 1 is 8 for seed 7 and 12 for seed 11. The cast keeps the low eight bits of each
// value. The pattern would leave nonsense in the length bytes, so those are set by hand
// afterwards.
std::string legacy(std::uint8_t seed) {
  std::string record(records::LegacyRecord::size, '\0');
  for (std::size_t i = 0; i < record.size(); ++i) {
    record[i] = static_cast<char>(i * seed + 1);
  }
  // Text bytes 1 to 20 keep the pattern, and bytes 21 to 73 are cleared below, so the pattern
  // cannot look like an upgraded record's fixed bytes there.
  record[0] = 20;  // a leading text that ends before the upgraded record's fixed bytes
  std::fill(record.begin() + 21, record.begin() + 74, '\0');
  // Without this, seed 7 would leave 82 * 7 + 1 = 575, which is 63 in a byte, more than the 12 the
  // field holds, and the record would be judged overlong.
  record[82] = 12;   // the short text, as long as its field
  // Seed 7 would leave 154 here, though just 20 bytes follow up to the record's end at 6260.
  record[6239] = 3;  // the closing text
  return record;
}

// Gives the bytes a run would write for this legacy record, so that a staged DURADUD.NEW can be
// its exact upgrade. The argument must hold at least a legacy record's size, since the copy reads
// that many bytes whatever the string's length; bytes beyond it are ignored.
std::string upgrade_of(const std::string& legacy_bytes) {
  // One image serves all calls; each call overwrites it with a whole record before using it, so
  // nothing carries over, but calls must not overlap.
  static records::LegacyRecord image;
  std::copy(legacy_bytes.begin(), legacy_bytes.begin() + records::LegacyRecord::size,
            image.raw().begin());
  const records::DataRecord upgrade = records::upgrade_record(image);
  return {upgrade.raw().begin(), upgrade.raw().end()};
}

// One step of staging, in the staged directory.
struct Entry {
  enum Kind { file, hard_link, symbolic_link } kind;
  const char* name;
  std::string content;  // the bytes of a file, or what a link names
  // Set exactly, whatever the file creation mask. Links ignore it, as they do the owner and the
  // time.
  mode_t mode = 0600;
  uid_t owner = 0;  // 0: the test's own
  // How long ago the file was last written, as a legacy file is long before its upgrade.
  time_t written_ago = 0;
};

// Gives each test an empty directory of its own as the current one, because the judge looks at
// names in the current directory.
class Judge : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the string holds the real path afterwards.
    std::string pattern = testing::TempDir() + "file-states-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    // The old directory must be noted before the move, or TearDown could not go back.
    ASSERT_EQ(::getcwd(previous_.data(), previous_.size()), previous_.data());
    ASSERT_EQ(::chdir(directory_.c_str()), 0);
  }
  void TearDown() override {
    // The process leaves the directory before deleting it, so that the next test's getcwd still
    // has a directory to name.
    ASSERT_EQ(::chdir(previous_.data()), 0);
    ASSERT_EQ(std::system(("rm -rf '" + directory_ + "'").c_str()), 0);
  }

  // Makes the entries in the order listed, so a hard link must come after the file it names. It
  // returns nothing because the ASSERT macros need a void function.
  static void stage(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
      switch (entry.kind) {
        case Entry::file: {
          // O_EXCL makes a name listed twice fail instead of overwriting the first. Cases with two
          // spellings, such as DURADUD.OLD and duradud.old, therefore need a file system that
          // tells upper from lower case.
          const int descriptor = ::open(entry.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
          ASSERT_GE(descriptor, 0) << entry.name;
          ASSERT_EQ(::write(descriptor, entry.content.data(), entry.content.size()),
                    static_cast<ssize_t>(entry.content.size()));
          // The mode comes after the write, through the open descriptor, so even mode 0 or 0400
          // can be staged with its content.
          ASSERT_EQ(::fchmod(descriptor, entry.mode), 0);
          if (entry.owner != 0) {
            // The number serves as both user and group, and giving a file away needs root.
            ASSERT_EQ(::fchown(descriptor, entry.owner, entry.owner), 0);
          }
          // The time is set last, since a write would move it to the present again. An entry with
          // 100 here counts as written 100 seconds ago; one with 0 keeps the moment it was staged.
          if (entry.written_ago != 0) {
            const std::array<timespec, 2> times{
                {{0, UTIME_OMIT}, {::time(nullptr) - entry.written_ago, 0}}};
            ASSERT_EQ(::futimens(descriptor, times.data()), 0);
          }
          ::close(descriptor);
          break;
        }
        case Entry::hard_link:
          // A second name shares the file itself, so its mode, owner and time are those of the
          // entry it links to.
          ASSERT_EQ(::link(entry.content.c_str(), entry.name), 0) << entry.name;
          break;
        case Entry::symbolic_link:
          // The target is stored as text and need not exist, which is how a broken link is staged.
          ASSERT_EQ(::symlink(entry.content.c_str(), entry.name), 0) << entry.name;
          break;
      }
    }
  }

  struct Case {
    const char* name;
    std::vector<Entry> entries;
    State expected;
  };

  // Stages each case in the emptied directory and tells its state.
  static void expect_states(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The second pattern takes hidden names but not the directory's own dot entries. A pattern
      // that matches nothing reaches rm as it stands, and -f ignores it, so an empty directory
      // passes too.
      ASSERT_EQ(std::system("rm -rf ./* ./.[!.]*"), 0);
      stage(c.entries);
      // The names are looked up after staging, as a case may spell them in lower case. The judge's
      // second argument stays false, so the question of keeping every user's access is not asked
      // here.
      const upgrade::DirectoryState found = upgrade::judge(platform::look_up(platform::run_names));
      // Comparing names rather than enumerators makes a failure readable, and EXPECT lets the
      // remaining cases run.
      EXPECT_STREQ(upgrade::state_name(found.state), upgrade::state_name(c.expected));
    }
  }

  struct VerdictCase {
    const char* name;
    std::vector<Entry> entries;
    State state;
    upgrade::Run run;
    upgrade::Check cause;
    upgrade::Step stop;  // where the run stops, for Run::stop
  };

  // Stages each case and tells what a run would do there.
  static void expect_verdicts(const std::vector<VerdictCase>& cases) {
    for (const VerdictCase& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(std::system("rm -rf ./* ./.[!.]*"), 0);
      stage(c.entries);
      const upgrade::DirectoryState found = upgrade::judge(platform::look_up(platform::run_names));
      EXPECT_STREQ(upgrade::state_name(found.state), upgrade::state_name(c.state));
      EXPECT_EQ(found.verdict.run, c.run);
      EXPECT_STREQ(upgrade::row_of(found.verdict.cause).name, upgrade::row_of(c.cause).name);
      // The step means something just for a run that stops; other cases pass a placeholder that is
      // not compared.
      if (c.run == upgrade::Run::stop) {
        // What is compared is the text of the reported location, so two steps with the same
        // location text would count as equal.
        EXPECT_EQ(upgrade::text_of(upgrade::location_of(found.verdict.stop)),
                  upgrade::text_of(upgrade::location_of(c.stop)));
      }
    }
  }

  std::string directory_;
  // getcwd fails where the path does not fit, and SetUp then stops the test.
  std::array<char, 4096> previous_{};
};

const std::string legacy_1 = legacy(7);
const std::string legacy_2 = legacy(11);
// Must stand below legacy_1, since globals in one source file are initialized in the order they
// are written.
const std::string new_1 = upgrade_of(legacy_1);

// The limits of a record: 6259 bytes are one short of a legacy record, while an upgraded record
// with 200 bytes after it is still upgraded, as its start decides. Its backup is dated 100 seconds
// back because it is staged second, and a backup newer than the data file would turn the state
// into save_in_backup.
TEST_F(Judge, PlainStates) {
  expect_states({
      {"an empty directory", {}, State::no_data_file},
      {"a legacy data file", {{Entry::file, "DURADUD.DAT", legacy_1}}, State::ready},
      {"a legacy data file in another case of letters",
       {{Entry::file, "duradud.dat", legacy_1}},
       State::ready},
      {"a legacy data file beside an old backup and a useless new file",
       {{Entry::file, "DURADUD.DAT", legacy_1},
        {Entry::file, "DURADUD.OLD", legacy_2},
        {Entry::file, "DURADUD.NEW", new_1.substr(0, 100)}},
       State::ready},
      {"an upgraded data file, grown, with its backup",
       {{Entry::file, "DURADUD.DAT", new_1 + std::string(200, 'x')},
        {Entry::file, "DURADUD.OLD", legacy_1, 0600, 0, 100}},
       State::upgraded},
      {"a data file shorter than either record",
       {{Entry::file, "DURADUD.DAT", legacy_1.substr(0, 6259)}},
       State::not_a_record},
      {"a data file that cannot be read",
       {{Entry::file, "DURADUD.DAT", legacy_1, 0}},
       // Mode 0 is read-only by DOS's rule: not even root's run takes it.
       geteuid() == 0 ? State::blocked : State::not_a_record},
      {"a directory in the data file's place",
       {{Entry::symbolic_link, "DURADUD.DAT", "."}},
       State::not_a_record},
  });
}

// Nearly all cases vary one picture, new_1 beside legacy_1, whose exact upgrade it is. One extra
// byte in DURADUD.NEW ends the match. A separate DURADUD.DAT means saved_since with another
// record, but ready with the same one. Two cases hold the same records and links, a foreign
// upgrade with DURADUD.NEW a second name of DURADUD.OLD, and differ in time alone: the older
// backup gives shared_names, the newer one save_in_backup.
TEST_F(Judge, WhatAnInterruptedRunLeaves) {
  expect_states({
      {"the backup made as a second name of the data file",
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::hard_link, "DURADUD.DAT", "DURADUD.OLD"},
        {Entry::file, "DURADUD.NEW", new_1}},
       State::backup_made},
      {"the backup made by renaming the data file",
       {{Entry::file, "DURADUD.OLD", legacy_1}, {Entry::file, "DURADUD.NEW", new_1}},
       State::name_free},
      {"the application saved its whole data in a file of its own since",
       {{Entry::file, "DURADUD.DAT", legacy_2},
        {Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::file, "DURADUD.NEW", new_1}},
       State::saved_since},
      {"the application started a fresh data file",
       {{Entry::file, "DURADUD.DAT", std::string(6260, '\0')},
        {Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::file, "DURADUD.NEW", new_1}},
       State::saved_since},
      {"the application saved into the second name",
       {{Entry::file, "DURADUD.OLD", legacy_2},
        {Entry::hard_link, "DURADUD.DAT", "DURADUD.OLD"},
        {Entry::file, "DURADUD.NEW", new_1}},
       State::backup_is_data_file},
      {"the new file one byte longer than the upgrade",
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::hard_link, "DURADUD.DAT", "DURADUD.OLD"},
        {Entry::file, "DURADUD.NEW", new_1 + '\0'}},
       State::backup_is_data_file},
      {"an operator's copy of the data file as the backup",
       {{Entry::file, "DURADUD.DAT", legacy_1},
        {Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::file, "DURADUD.NEW", new_1}},
       State::ready},
      {"stopped once the names were exchanged",
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::hard_link, "DURADUD.NEW", "DURADUD.OLD"},
        {Entry::file, "DURADUD.DAT", new_1}},
       State::exchanged},
      {"the backup's second name beside another upgrade",
       {{Entry::file, "DURADUD.OLD", legacy_1, 0600, 0, 100},
        {Entry::hard_link, "DURADUD.NEW", "DURADUD.OLD"},
        {Entry::file, "DURADUD.DAT", upgrade_of(legacy_2)}},
       State::shared_names},
      {"stopped once the names were exchanged, and the legacy file saved into since",
       {{Entry::file, "DURADUD.DAT", upgrade_of(legacy_2), 0600, 0, 100},
        {Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::hard_link, "DURADUD.NEW", "DURADUD.OLD"}},
       State::save_in_backup},
      {"the new file a second name of the data file",
       {{Entry::file, "DURADUD.DAT", legacy_1}, {Entry::hard_link, "DURADUD.NEW", "DURADUD.DAT"}},
       State::shared_names},
      {"a backup that is a link to a legacy file is never taken for one",
       {{Entry::file, "ELSEWHERE", legacy_1},
        {Entry::symbolic_link, "DURADUD.OLD", "ELSEWHERE"},
        {Entry::file, "DURADUD.NEW", new_1}},
       State::no_data_file},
  });
}

// Rights are measured against DURADUD.DAT, or against DURADUD.OLD where there is none: 0644 beside
// a backup of 0640 lets in users whom the backup keeps out, so it is foreign. Narrower rights
// pass, as 0640 does beside 0664.
TEST_F(Judge, FilesOpenToMoreUsersThanTheDataFileAreNotTheRunsOwn) {
  expect_states({
      {"a new file that everyone may write",
       {{Entry::file, "DURADUD.OLD", legacy_1, 0600},
        {Entry::hard_link, "DURADUD.DAT", "DURADUD.OLD"},
        {Entry::file, "DURADUD.NEW", new_1, 0666}},
       State::foreign_files},
      {"a backup that the group may read, beside a private data file",
       {{Entry::file, "DURADUD.DAT", legacy_2, 0600},
        {Entry::file, "DURADUD.OLD", legacy_1, 0640},
        {Entry::file, "DURADUD.NEW", new_1, 0600}},
       State::foreign_files},
      {"a new file open to everyone beside a backup without a data file",
       {{Entry::file, "DURADUD.OLD", legacy_1, 0640}, {Entry::file, "DURADUD.NEW", new_1, 0644}},
       State::foreign_files},
      // An application that saves under a file creation mask of 022 leaves its save open to
      // more users than the run's files, though to fewer for writing.
      {"a backup and a new file that the group may write, beside a save that everyone may read",
       {{Entry::file, "DURADUD.DAT", legacy_2, 0644},
        {Entry::file, "DURADUD.OLD", legacy_1, 0660},
        {Entry::file, "DURADUD.NEW", new_1, 0660}},
       State::saved_since},
      {"rights no wider than the data file's",
       {{Entry::file, "DURADUD.OLD", legacy_1, 0664},
        {Entry::hard_link, "DURADUD.DAT", "DURADUD.OLD"},
        {Entry::file, "DURADUD.NEW", new_1, 0640}},
       State::backup_made},
  });
}

TEST_F(Judge, FilesOfAnotherUserAreNotTheRunsOwn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "files of other users need root";
  }
  // Bare numbers, which need no accounts behind them. The staged directory belongs to root here,
  // so without a data file a backup owned by 1003 belongs neither to the directory's owner nor to
  // the user of the run. In the last case the new file is root's own, which is accepted on the
  // data of 1001.
  const uid_t neighbour = 1003;
  const uid_t owner = 1001;
  expect_states({
      {"a new file of a neighbour's",
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::hard_link, "DURADUD.DAT", "DURADUD.OLD"},
        {Entry::file, "DURADUD.NEW", new_1, 0600, neighbour}},
       State::foreign_files},
      {"a backup and a new file of a neighbour's, without a data file",
       {{Entry::file, "DURADUD.OLD", legacy_1, 0600, neighbour},
        {Entry::file, "DURADUD.NEW", new_1, 0600, neighbour}},
       State::foreign_files},
      {"the new file of the user who runs the run, on another user's data",
       {{Entry::file, "DURADUD.OLD", legacy_1, 0600, owner},
        {Entry::hard_link, "DURADUD.DAT", "DURADUD.OLD"},
        {Entry::file, "DURADUD.NEW", new_1, 0600}},
       State::backup_made},
  });
}

// Ties each state to what a run does and to the first check that stops it. A blocked state hides
// the one the files alone would give: a legacy file of mode 0400 stops both a name_free and an
// exchanged directory, even for root, since the permission bit itself is what counts.
TEST_F(Judge, WhatARunDoesAndWhereItStops) {
  using upgrade::Check;
  using upgrade::Run;
  using at = upgrade::Step;
  const upgrade::Step none{};
  const std::string new_2 = upgrade_of(legacy_2);
  // An upgraded record stops a run at one of two steps, depending on length: 6000 + 247 = 6247
  // bytes fall short of the 6260 of a legacy record and stop at read_record, while an upgrade
  // grown by 100 bytes is long enough and stops at refuse_upgraded. In the last case byte 82
  // becomes 0xc8, a claim of 200 bytes in a field of 12.
  expect_verdicts({
      {"a legacy data file",
       {{Entry::file, "DURADUD.DAT", legacy_1}},
       State::ready,
       Run::upgrade,
       Check::none,
       none},
      {"an older backup that is a link to a file: the link goes",
       {{Entry::file, "DURADUD.DAT", legacy_1},
        {Entry::file, "ELSEWHERE", legacy_2},
        {Entry::symbolic_link, "DURADUD.OLD", "ELSEWHERE"}},
       State::ready,
       Run::upgrade,
       Check::none,
       none},
      {"an older backup that is a link to nothing stands in the backup's way",
       {{Entry::file, "DURADUD.DAT", legacy_1}, {Entry::symbolic_link, "DURADUD.OLD", "nowhere"}},
       State::blocked,
       Run::stop,
       Check::backup_not_a_file,
       at::make_backup},
      {"two spellings of the backup",
       {{Entry::file, "DURADUD.DAT", legacy_1},
        {Entry::file, "DURADUD.OLD", legacy_2},
        {Entry::file, "duradud.old", legacy_2}},
       State::blocked,
       Run::stop,
       Check::backup_twin,
       at::make_backup},
      {"a new file that is a link, never followed",
       {{Entry::file, "DURADUD.DAT", legacy_1},
        {Entry::symbolic_link, "DURADUD.NEW", "DURADUD.DAT"}},
       State::blocked,
       Run::stop,
       Check::new_file_not_a_file,
       at::create_new_file},
      {"a stopped run's rotation is finished",
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::hard_link, "DURADUD.DAT", "DURADUD.OLD"},
        {Entry::file, "DURADUD.NEW", new_1}},
       State::backup_made,
       Run::finish,
       Check::none,
       none},
      {"a stopped run's read-only legacy file, where the data file's name is free",
       {{Entry::file, "DURADUD.OLD", legacy_1, 0400}, {Entry::file, "DURADUD.NEW", new_1}},
       State::blocked,
       Run::stop,
       Check::legacy_read_only,
       at::finish_open_legacy_file},
      {"a stopped run's exchange is finished",
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::hard_link, "DURADUD.NEW", "DURADUD.OLD"},
        {Entry::file, "DURADUD.DAT", new_1}},
       State::exchanged,
       Run::drop_second_name,
       Check::none,
       none},
      {"a stopped run's exchange, its legacy file made read-only since",
       {{Entry::file, "DURADUD.OLD", legacy_1, 0400},
        {Entry::hard_link, "DURADUD.NEW", "DURADUD.OLD"},
        {Entry::file, "DURADUD.DAT", new_1}},
       State::blocked,
       Run::stop,
       Check::legacy_read_only,
       at::finish_open_legacy_file},
      {"a stopped run's files beside a twin",
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::hard_link, "DURADUD.DAT", "DURADUD.OLD"},
        {Entry::file, "duradud.dat", legacy_2},
        {Entry::file, "DURADUD.NEW", new_1}},
       State::blocked,
       Run::stop,
       Check::twin_names,
       at::refuse_twin},
      {"the application's save beside its run's upgrade",
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::file, "DURADUD.DAT", new_1},
        {Entry::file, "DURADUD.NEW", legacy_2}},
       State::save_in_new,
       Run::stop,
       Check::record_upgraded,
       at::read_record},
      {"an upgraded record of its own beside the upgrade",
       {{Entry::file, "DURADUD.DAT", new_1}, {Entry::file, "DURADUD.NEW", new_2}},
       State::save_in_new,
       Run::stop,
       Check::record_upgraded,
       at::read_record},
      {"a partial new file beside the upgrade, which no save is",
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::file, "DURADUD.DAT", new_1},
        {Entry::file, "DURADUD.NEW", new_1.substr(0, 100)}},
       State::upgraded,
       Run::stop,
       Check::record_upgraded,
       at::read_record},
      {"the backup saved into after the upgrade was written",
       {{Entry::file, "DURADUD.DAT", new_1}, {Entry::file, "DURADUD.OLD", legacy_2}},
       State::save_in_backup,
       Run::stop,
       Check::record_upgraded,
       at::read_record},
      {"the upgrade changed by the application since, beside an older backup",
       {{Entry::file, "DURADUD.DAT", new_1.substr(0, 6000) + std::string(247, 'x')},
        {Entry::file, "DURADUD.OLD", legacy_2, 0600, 0, 100}},
       State::upgraded,
       Run::stop,
       Check::record_upgraded,
       at::read_record},
      {"an upgraded data file, grown past a legacy record",
       {{Entry::file, "DURADUD.DAT", new_1 + std::string(100, 'x')}},
       State::upgraded,
       Run::stop,
       Check::record_upgraded,
       at::refuse_upgraded},
      {"a text's length byte beyond its field",
       {{Entry::file, "DURADUD.DAT", legacy_1.substr(0, 82) + '\xc8' + legacy_1.substr(83)}},
       State::not_a_record,
       Run::stop,
       Check::record_overlong_text,
       at::refuse_overlong_text},
  });
}

}  // namespace
