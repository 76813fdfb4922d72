/*
 * Builds small directories entry by entry and checks the state look_at_files tells for each. A
 * test hands its table of cases to expect_states, which empties the directory, stages the entries
 * in order, looks the names up afresh and compares. The names are relative, so the steps depend on
 * the working directory that SetUp enters and TearDown leaves.
 */
#include "core/file_states.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/upgrade_record.h"

// Each case stages a directory as a run, the application or a neighbour may leave it, and looks
// at it from inside. The new files are made by upgrade_record, which records_test holds to the
// record tables.

namespace {

using upgrade::State;

// Different seeds must give different records, so that a backup and a later save can be told
// apart: byte 1 is 8 for seed 7 and 12 for seed 11. Larger products wrap to a byte, as byte 100
// for seed 7, 701, becomes 189.
std::string legacy(std::uint8_t seed) {
  std::string record(records::LegacyRecord::size, '\0');
  for (std::size_t i = 0; i < record.size(); ++i) {
    record[i] = static_cast<char>(i * seed + 1);
  }
  record[0] = 20;  // a leading text that ends before the upgraded record's fixed bytes
  std::fill(record.begin() + 21, record.begin() + 74, '\0');
  return record;
}

// Needs at least a whole legacy record, since the copy takes that many bytes without checking. The
// static image is overwritten in full by each call, so nothing carries over.
std::string upgrade_of(const std::string& legacy_bytes) {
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
  // Used for files only; a hard link shares the rights and owner of the file it names.
  mode_t mode = 0600;
  uid_t owner = 0;  // 0: the test's own
};

class FileStates : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "file-states-XXXXXX";
    // mkdtemp writes the final name over the X's in pattern, so directory_ is set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    ASSERT_EQ(::getcwd(previous_.data(), previous_.size()), previous_.data());
    ASSERT_EQ(::chdir(directory_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, and puts the whole process back where the next test
    // expects it.
    ASSERT_EQ(::chdir(previous_.data()), 0);
    ASSERT_EQ(std::system(("rm -rf '" + directory_ + "'").c_str()), 0);
  }

  static void stage(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
      switch (entry.kind) {
        case Entry::file: {
          // O_EXCL makes a name staged twice in one case fail instead of replacing the first file.
          const int descriptor = ::open(entry.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
          ASSERT_GE(descriptor, 0) << entry.name;
          ASSERT_EQ(::write(descriptor, entry.content.data(), entry.content.size()),
                    static_cast<ssize_t>(entry.content.size()));
          // Set after writing, so that even mode 0 can be staged with content, and by fchmod,
          // which the process's file creation mask does not narrow: 0666 stays 0666.
          ASSERT_EQ(::fchmod(descriptor, entry.mode), 0);
          if (entry.owner != 0) {
            ASSERT_EQ(::fchown(descriptor, entry.owner, entry.owner), 0);
          }
          ::close(descriptor);
          break;
        }
        case Entry::hard_link:
          // The file linked to must already exist, so a case lists it before its second name.
          ASSERT_EQ(::link(entry.content.c_str(), entry.name), 0) << entry.name;
          break;
        case Entry::symbolic_link:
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
      // Deletes whatever the working directory holds, so SetUp must have succeeded; gtest skips
      // the test body after a fatal failure there. The second pattern catches dot files but not
      // "." or "..", and -f accepts a pattern that matches nothing.
      ASSERT_EQ(std::system("rm -rf ./* ./.[!.]*"), 0);
      stage(c.entries);
      const upgrade::DirectoryState found =
          upgrade::look_at_files(platform::look_up("DURADUD.DAT", "DURADUD.NEW", "DURADUD.OLD"));
      // Compares the short names so that a failure prints words, and goes on to the remaining
      // cases.
      EXPECT_STREQ(upgrade::state_name(found.state), upgrade::state_name(c.expected));
    }
  }

  std::string directory_;
  std::array<char, 4096> previous_{};
};

const std::string legacy_1 = legacy(7);
const std::string legacy_2 = legacy(11);
// Must stay below legacy_1: constants of one file are initialized in the order they stand.
const std::string new_1 = upgrade_of(legacy_1);

// With no pair of files that a run leaves, the data file alone decides. The 100-byte new file
// fails the size check for an upgrade, so its case stays ready. 6259 bytes are one short of a
// legacy record and lack the upgraded record's fixed bytes, so they count as too short. Root reads
// a file of mode 0, hence the expectation that depends on the user.
TEST_F(FileStates, PlainStates) {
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
        {Entry::file, "DURADUD.OLD", legacy_1}},
       State::upgraded},
      {"a data file shorter than either record",
       {{Entry::file, "DURADUD.DAT", legacy_1.substr(0, 6259)}},
       State::not_a_record},
      {"a data file that cannot be read",
       {{Entry::file, "DURADUD.DAT", legacy_1, 0}},
       geteuid() == 0 ? State::ready : State::not_a_record},
      {"a directory in the data file's place",
       {{Entry::symbolic_link, "DURADUD.DAT", "."}},
       State::not_a_record},
  });
}

// The new file is first compared with the upgrade of the backup. If it matches, a missing data
// file gives name_free, one shared with the backup backup_made, and a different record
// saved_since; an equal record in a separate file falls through to ready. A single extra byte
// breaks the match, leaving backup_is_data_file. If the new file and the backup are one file, only
// a data file that is the backup's exact upgrade gives exchanged; otherwise it is shared_names.
TEST_F(FileStates, WhatAnInterruptedRunLeaves) {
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
       {{Entry::file, "DURADUD.OLD", legacy_1},
        {Entry::hard_link, "DURADUD.NEW", "DURADUD.OLD"},
        {Entry::file, "DURADUD.DAT", upgrade_of(legacy_2)}},
       State::shared_names},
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

// Each case holds a matching backup and new file, so only the rights can turn the result into
// foreign_files. Without a data file the new file is measured against the backup: 0644 lets others
// read what 0640 does not. In the last case 0640 grants nothing beyond 0664, so the run's files
// are accepted.
TEST_F(FileStates, FilesOpenToMoreUsersThanTheDataFileAreNotTheRunsOwn) {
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

// Only root can give files away, and root is then also the acting user and the owner of the staged
// directory. A neighbour's backup without a data file is therefore refused, as its owner is
// neither. In the last case the new file keeps owner 0, the acting user, and is accepted beside
// data of user 1001.
TEST_F(FileStates, FilesOfAnotherUserAreNotTheRunsOwn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "files of other users need root";
  }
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

}  // namespace
