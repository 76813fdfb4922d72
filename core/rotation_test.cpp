// The rotation's sequence, and the way back's, over a directory kept in memory: the order of
// their calls, and that no call removes or replaces a name that is the last of the file it
// keeps.

#include "core/rotation.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/dos_error.h"
#include "core/reversal.h"

namespace platform {
namespace {

using Step = RotationStep;

// The directories in the tests are written out with literal names, DURADUD.DAT, DURADUD.NEW,
// DURADUD.OLD and DURADUD.UPG, so they have to stay the same as the data, new_file, backup and
// kept names held here.
constexpr RotationNames names = run_names;

// A directory of names, each naming one of the rotation's files, with the calls of a system
// that acts on it. A neighbour may act on it just before any call, by the call's name.
class FakeSystem final : public RotationSystem {
 public:
  FakeSystem() = default;
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;
  ~FakeSystem() = default;

  // The value is a file's identity, not its contents: two names with Entry::legacy are two links
  // to one file, which is how legacy_links counts them. Tests that start from a stopped run
  // replace the whole map.
  std::map<std::string, Entry> directory{{"DURADUD.DAT", Entry::legacy}};
  // When false, exchange answers false without an error and leaves the directory alone, which
  // sends the caller down its way without an exchange.
  bool exchanges = true;
  // This flag and the next one alone decide what legacy_unchanged and new_file_unchanged answer.
  // They stand for a save into a file, which the directory cannot show because it holds no
  // contents.
  bool legacy_changes = false;
  bool new_file_changes = false;
  bool writer_comes = false;  // a program opens the claimed file to write while it is held
  // Acts on the directory just before the call of that name.
  std::map<std::string, std::function<void(FakeSystem&)>> neighbour;
  // The names removed or replaced, in order, with the call that did it.
  std::vector<std::string> destroyed;

  // The names are taken from the run as given, without a look at the directory, so a start state
  // need not be set before the lookup.
  RunNames look_up(const RotationNames& run) override {
    return {{FileName(run.data), false},
            {FileName(run.new_file), false},
            {FileName(run.backup), false},
            {FileName(run.kept), false}};
  }
  // Methods that only forward to call leave the directory as it is and succeed. They are still
  // needed as points where a neighbour can act, so the string passed must match the method's name,
  // the key that tests use.
  ErrorOr<void> lock_directory() override { return call("lock_directory"); }
  ErrorOr<void> open_legacy(const DosName& /*name*/) override { return call("open_legacy"); }
  ErrorOr<void> claim(const DosName& /*name*/) override { return call("claim"); }
  ErrorOr<void> check_distinct(const RunNames& /*names*/) override {
    return call("check_distinct");
  }
  ErrorOr<void> check_rotatable(const DosName& /*data*/) override {
    return call("check_rotatable");
  }
  ErrorOr<void> check_rights() override { return call("check_rights"); }
  ErrorOr<void> give_rights() override { return call("give_rights"); }
  ErrorOr<void> read_legacy(std::span<std::uint8_t> /*record*/) override {
    return call("read_legacy");
  }
  ErrorOr<void> close_legacy_opening() override { return call("close_legacy_opening"); }
  ErrorOr<void> hold_against_writers(std::span<const std::uint8_t> /*record*/) override {
    return call("hold_against_writers");
  }
  ErrorOr<void> release_to_writers() override {
    // The neighbour acts inside call, so a writer_comes that it sets here is already seen by the
    // test below, in the same release.
    TRY(call("release_to_writers"));
    if (writer_comes) {
      return lock_violation;
    }
    return {};
  }
  ErrorOr<bool> legacy_unchanged(std::span<const std::uint8_t> /*record*/,
                                 bool /*times*/) override {
    TRY(call("legacy_unchanged"));
    return !legacy_changes;
  }
  ErrorOr<std::uint32_t> legacy_links() override {
    TRY(call("legacy_links"));
    // Counted afresh from the directory after the neighbour has acted. With DURADUD.DAT and
    // DURADUD.UPG both legacy the answer is 2; if the neighbour has just erased DURADUD.UPG it is
    // 1.
    std::uint32_t links = 0;
    for (const auto& [name, entry] : directory) {
      links += entry == Entry::legacy ? 1 : 0;
    }
    return links;
  }
  ErrorOr<void> create_new_file(const DosName& place, const char* /*name*/) override {
    TRY(call("create_new_file"));
    // The assignment takes the name over whatever it held, and nothing is added to destroyed.
    directory[place.spelling.c_str()] = Entry::new_file;
    return {};
  }
  ErrorOr<void> write_new_file(std::span<const std::uint8_t> /*record*/) override {
    return call("write_new_file");
  }
  ErrorOr<void> sync_new_file() override { return call("sync_new_file"); }
  ErrorOr<void> close_new_file() override { return call("close_new_file"); }
  ErrorOr<void> open_new_file(const DosName& /*place*/) override { return call("open_new_file"); }
  ErrorOr<std::size_t> read_new_file(std::span<std::uint8_t> /*bytes*/) override {
    TRY(call("read_new_file"));
    // No bytes are read and the caller's buffer is left untouched; whether the new file is still
    // the same is answered by new_file_unchanged instead.
    return 0;
  }
  ErrorOr<bool> new_file_unchanged(std::span<const std::uint8_t> /*start*/,
                                   bool /*times*/) override {
    TRY(call("new_file_unchanged"));
    return !new_file_changes;
  }
  ErrorOr<bool> open_older_backup(const DosName& place) override {
    TRY(call("open_older_backup"));
    auto found = directory.find(place.spelling.c_str());
    // Only a file marked other counts as an older backup. A missing name, or one that already
    // names the legacy file as in a resumed run, gives false and keeps its mark.
    if (found == directory.end() || found->second != Entry::other) {
      return false;
    }
    // The new mark ties the name to the file that was opened. If another file takes the name later
    // it is marked other again, so entry_of can tell the two apart before the name is removed.
    found->second = Entry::older_backup;
    return true;
  }
  ErrorOr<void> close_older_backup() override { return call("close_older_backup"); }
  ErrorOr<Entry> entry_of(const FileName& name) override {
    // The neighbour acts before the lookup, so the answer already includes its change.
    TRY(call("entry_of"));
    auto found = directory.find(name.c_str());
    return found == directory.end() ? Entry::missing : found->second;
  }
  ErrorOr<void> remove_name(const FileName& name, Entry /*file*/) override {
    TRY(call("remove_name"));
    // The entry the caller expects is ignored and the removal is noted without a check. A caller
    // that removes a name without first making sure of it therefore shows up in destroyed.
    destroyed.push_back(std::string("remove_name ") + name.c_str());
    directory.erase(name.c_str());
    return {};
  }
  ErrorOr<bool> link_legacy(const FileName& name) override {
    TRY(call("link_legacy"));
    // The check comes after call, so a file that the neighbour plants under this name just before
    // the link is found and the link is refused.
    if (directory.contains(name.c_str())) {
      return access_denied;  // a link never replaces
    }
    directory[name.c_str()] = Entry::legacy;
    return true;
  }
  ErrorOr<void> rename_without_replacing(const FileName& from, const FileName& to,
                                         Entry /*file*/) override {
    TRY(call("rename_without_replacing"));
    // As with a link, a file planted just before the rename is seen here, and both names then stay
    // as they were.
    if (directory.contains(to.c_str())) {
      return access_denied;
    }
    move(from.c_str(), to.c_str());
    return {};
  }
  ErrorOr<bool> exchange(const FileName& a, const FileName& b) override {
    TRY(call("exchange"));
    if (!exchanges) {
      return false;
    }
    // Both names should exist: operator[] would add a missing one with a value-initialized Entry.
    // Nothing goes to destroyed, as each file still has a name after a swap.
    std::swap(directory[a.c_str()], directory[b.c_str()]);
    return true;
  }
  ErrorOr<void> replace_legacy_name(const FileName& new_file, const FileName& data) override {
    TRY(call("replace_legacy_name"));
    // This is the one rename that may replace a name, so it is noted in destroyed under the name
    // that was replaced, not the one that moved.
    destroyed.push_back(std::string("replace_legacy_name ") + data.c_str());
    move(new_file.c_str(), data.c_str());
    return {};
  }
  ErrorOr<void> copy_legacy_to(const FileName& name) override {
    TRY(call("copy_legacy_to"));
    // A copy has the legacy file's contents but is a different file, so it is marked other and
    // does not count in legacy_links.
    directory[name.c_str()] = Entry::other;
    return {};
  }
  ErrorOr<bool> restore_legacy_name(const FileName& /*new_file*/, const FileName& /*data*/,
                                    const FileName& /*backup*/) override {
    TRY(call("restore_legacy_name"));
    return false;
  }
  ErrorOr<void> sync_directory(const FileName& /*file_in_it*/) override {
    return call("sync_directory");
  }

 private:
  ErrorOr<void> call(const std::string& name) {
    if (auto acting = neighbour.find(name); acting != neighbour.end()) {
      // The action is moved out and erased before it runs, so it acts once, at the first call of
      // that name. A later call of the same name, such as an exchange that undoes an earlier one,
      // meets no neighbour. Erasing first also lets the action change the neighbour map itself.
      auto act = std::move(acting->second);
      neighbour.erase(acting);
      act(*this);
    }
    return {};
  }
  void move(const std::string& from, const std::string& to) {
    // The source must exist and differ from the target: a missing source would be added by
    // operator[], and with equal names the erase would drop the entry just written.
    directory[to] = directory[from];
    directory.erase(from);
  }
};

// Rotation's calls as values, so that a test can list a sequence as data and make can play it.
// Resume appears twice because each stopped state is a different way to start.
enum class Call : std::uint8_t {
  begin,
  resume_backup_made,
  resume_exchanged,
  read_record,
  write_new_file,
  make_backup,
  read_new_file,
  put_in_place,
  finish,
};

// One buffer serves the whole file, since the fake neither fills nor compares the bytes it is
// handed.
std::array<std::uint8_t, 16> record{};

// Reduces a result to success or failure, which loses the step that failed. Tests that check the
// step call the method on the rotation directly.
bool make(Rotation& rotation, Call call) {
  switch (call) {
    case Call::begin:
      return !rotation.begin().is_error();
    case Call::resume_backup_made:
      return !rotation.resume(StoppedRotation::backup_made).is_error();
    case Call::resume_exchanged:
      return !rotation.resume(StoppedRotation::exchanged).is_error();
    case Call::read_record:
      return !rotation.read_record(record).is_error();
    case Call::write_new_file:
      return !rotation.write_new_file(record).is_error();
    case Call::make_backup:
      return !rotation.make_backup().is_error();
    case Call::read_new_file:
      return !rotation.read_new_file(record).is_error();
    case Call::put_in_place:
      return !rotation.put_in_place().is_error();
    case Call::finish:
      return !rotation.finish().is_error();
  }
  return false;
}

// Makes every call of calls, each of which succeeds.
void make_all(Rotation& rotation, const std::vector<Call>& calls) {
  for (const Call call : calls) {
    // A failed ASSERT returns from make_all only; the calling test reports the failure but carries
    // on with its next line.
    ASSERT_TRUE(make(rotation, call));
  }
}

// The rotation goes on calling this system after the lock, and tests rely on it when they change
// flags or add a neighbour later. The system must therefore outlive the rotation.
Rotation locked(FakeSystem& system) { return Rotation::lock(names, system).release_value(); }

const std::vector<Call> whole_run{Call::begin,       Call::read_record,  Call::write_new_file,
                                  Call::make_backup, Call::put_in_place, Call::finish};
// A resumed run has its new file and backup on disk already, so read_new_file stands where
// write_new_file and make_backup do in a whole run.
const std::vector<Call> whole_resumed_run{Call::resume_backup_made, Call::read_record,
                                          Call::read_new_file, Call::put_in_place, Call::finish};

TEST(RotationOrder, TheProtocolsOrderRunsToTheEnd) {
  for (const auto& calls : {whole_run, whole_resumed_run}) {
    FakeSystem system;
    system.directory["DURADUD.OLD"] = Entry::other;  // an older backup, deleted
    if (calls == whole_resumed_run) {
      // Replaces the start state, the older backup included, with what a run leaves when it stops
      // after the backup: two names for the legacy file and a new file not yet in place.
      system.directory = {{"DURADUD.DAT", Entry::legacy},
                          {"DURADUD.OLD", Entry::legacy},
                          {"DURADUD.NEW", Entry::new_file}};
    }
    Rotation rotation = locked(system);
    make_all(rotation, calls);
    // Comparing the whole map also proves that DURADUD.NEW is gone and that the older backup gave
    // way to the legacy file.
    EXPECT_EQ(system.directory, (std::map<std::string, Entry>{{"DURADUD.DAT", Entry::new_file},
                                                              {"DURADUD.OLD", Entry::legacy}}));
  }
}

using RotationOrderDeathTest = ::testing::Test;

TEST(RotationOrderDeathTest, EveryCallOutOfOrderEndsTheProgram) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so each child builds its own fake and rotation.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The calls in before must all succeed from the start directory; only out_of_order may end the
  // program.
  struct Case {
    const char* name;
    std::vector<Call> before;
    Call out_of_order;
  };
  const std::map<std::string, Entry> untouched{{"DURADUD.DAT", Entry::legacy}};
  const std::map<std::string, Entry> backup_made{{"DURADUD.DAT", Entry::legacy},
                                                 {"DURADUD.OLD", Entry::legacy},
                                                 {"DURADUD.NEW", Entry::new_file}};
  const std::map<std::string, Entry> exchanged{{"DURADUD.DAT", Entry::new_file},
                                               {"DURADUD.OLD", Entry::legacy},
                                               {"DURADUD.NEW", Entry::legacy}};
  const std::vector<Case> cases{
      {"a read before the claim", {}, Call::read_record},
      {"a new file before the claim", {}, Call::write_new_file},
      {"a new file before the record is read", {Call::begin}, Call::write_new_file},
      {"a backup before the new file", {Call::begin, Call::read_record}, Call::make_backup},
      {"a second begin", {Call::begin}, Call::begin},
      {"a resume after begin", {Call::begin}, Call::resume_backup_made},
      {"a stopped run's new file read in a new rotation",
       {Call::begin, Call::read_record},
       Call::read_new_file},
      {"a new file written in a resumed rotation",
       {Call::resume_backup_made, Call::read_record},
       Call::write_new_file},
      {"a backup made in a resumed rotation",
       {Call::resume_backup_made, Call::read_record},
       Call::make_backup},
      {"put in place before the backup",
       {Call::begin, Call::read_record, Call::write_new_file},
       Call::put_in_place},
      {"finish before put in place",
       {Call::begin, Call::read_record, Call::write_new_file, Call::make_backup},
       Call::finish},
      {"put in place twice",
       {Call::begin, Call::read_record, Call::write_new_file, Call::make_backup,
        Call::put_in_place},
       Call::put_in_place},
      {"a new file after a whole run", whole_run, Call::write_new_file},
      {"a stopped run's new file read after a whole resumed run", whole_resumed_run,
       Call::read_new_file},
      {"a new file after the names were found exchanged",
       {Call::resume_exchanged, Call::read_record, Call::read_new_file, Call::put_in_place},
       Call::write_new_file},
      {"finish twice", whole_run, Call::finish},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSystem system;
    // An empty before counts as a new rotation, and the emptiness test must come first because
    // front() needs an element.
    const bool resumed = !test.before.empty() && test.before.front() != Call::begin;
    // The directory has to fit the first call, or the calls in before would fail on their own. A
    // list that starts with resume_exchanged gets DURADUD.DAT as the new file and DURADUD.NEW as
    // the legacy one; one that starts with resume_backup_made gets them the other way round.
    system.directory = !resumed                                        ? untouched
                       : test.before.front() == Call::resume_exchanged ? exchanged
                                                                       : backup_made;
    Rotation rotation = locked(system);
    make_all(rotation, test.before);
    EXPECT_DEATH(make(rotation, test.out_of_order), "");
  }
}

TEST(RotationOrderDeathTest, NoCallIsTakenAfterOneFailed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeSystem system;
  // A file takes the backup's name just before the backup: make_backup fails.
  system.neighbour["hold_against_writers"] = [](FakeSystem& fake) {
    fake.directory["DURADUD.OLD"] = Entry::other;
  };
  Rotation rotation = locked(system);
  make_all(rotation, {Call::begin, Call::read_record, Call::write_new_file});
  const auto failed = rotation.make_backup();
  ASSERT_TRUE(failed.is_error());
  EXPECT_EQ(failed.error().step, Step::make_backup);
  // Each death happens in a child process, so the rotation here is still in its failed state for
  // the second check. Neither the next call nor another try at the failed one is accepted.
  EXPECT_DEATH(make(rotation, Call::put_in_place), "");
  EXPECT_DEATH(make(rotation, Call::make_backup), "");
}

// What a neighbour does to the backup while the run works, and where the run must stop.
struct LastCopyCase {
  const char* name;
  std::vector<Call> before;  // the calls that succeed
  Call stopped;              // the call that stops the run without destroying the name
  // The name of the FakeSystem call before which act runs, as a key of neighbour.
  const char* acting_before;
  std::function<void(FakeSystem&)> act;
  bool exchanges = true;
  // Chooses the start directory in which DURADUD.DAT is already the new file and DURADUD.NEW is
  // the legacy file's second name.
  bool resumed_exchanged = false;
};

TEST(LastCopy, NoNameOfTheLegacyFileGoesWhileTheBackupDoesNotKeepIt) {
  const auto delete_backup = [](FakeSystem& fake) { fake.directory.erase("DURADUD.OLD"); };
  const auto replace_backup = [](FakeSystem& fake) {
    fake.directory["DURADUD.OLD"] = Entry::other;
  };
  const std::vector<Call> to_backup{Call::begin, Call::read_record, Call::write_new_file,
                                    Call::make_backup};
  // In the first case DURADUD.DAT is legacy and DURADUD.NEW the new file when DURADUD.OLD is
  // erased. The exchange swaps the two, so DURADUD.NEW is the legacy file's last name and must not
  // be removed. Without an exchange that last name is DURADUD.DAT, which must not be replaced.
  const std::vector<LastCopyCase> cases{
      {"the backup deleted before the exchange", to_backup, Call::put_in_place, "exchange",
       delete_backup},
      {"the backup replaced before the exchange", to_backup, Call::put_in_place, "exchange",
       replace_backup},
      {"the backup deleted where names cannot be exchanged", to_backup, Call::put_in_place,
       "exchange", delete_backup, false},
      {"the backup replaced where names cannot be exchanged", to_backup, Call::put_in_place,
       "exchange", replace_backup, false},
      {"the backup deleted before a stopped run's exchanged second name goes",
       {Call::resume_exchanged, Call::read_record, Call::read_new_file},
       Call::put_in_place,
       "entry_of",
       delete_backup,
       true,
       true},
  };
  for (const LastCopyCase& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSystem system;
    system.exchanges = test.exchanges;
    if (test.resumed_exchanged) {
      system.directory = {{"DURADUD.DAT", Entry::new_file},
                          {"DURADUD.OLD", Entry::legacy},
                          {"DURADUD.NEW", Entry::legacy}};
    }
    Rotation rotation = locked(system);
    make_all(rotation, test.before);
    // Set only after the earlier calls, because an action fires at the first call of its name: an
    // entry_of made while resuming would otherwise use it up before put_in_place.
    system.neighbour[test.acting_before] = test.act;
    const auto stopped = rotation.put_in_place();
    ASSERT_TRUE(stopped.is_error());
    EXPECT_EQ(stopped.error().step, Step::check_backup_keeps_legacy);
    EXPECT_EQ(system.destroyed, std::vector<std::string>{});
    // The legacy file keeps a name: the data file's, or DURADUD.NEW's after the exchange.
    std::size_t legacy_names = 0;
    for (const auto& [name, entry] : system.directory) {
      legacy_names += entry == Entry::legacy ? 1 : 0;
    }
    // Exactly one, since the neighbour took the backup's name away and the run has to leave the
    // other.
    EXPECT_EQ(legacy_names, 1U);
  }
}

TEST(LastCopy, AnOlderBackupGoesOnlyWhileItsNameStillNamesTheFileOpened) {
  FakeSystem system;
  system.directory["DURADUD.OLD"] = Entry::other;
  // By now open_older_backup has marked the name older_backup. Writing other back makes it a
  // different file, although it has the same name and the same mark as at the start.
  system.neighbour["close_older_backup"] = [](FakeSystem& fake) {
    fake.directory["DURADUD.OLD"] = Entry::other;  // renamed in, in its place
  };
  Rotation rotation = locked(system);
  make_all(rotation, {Call::begin, Call::read_record, Call::write_new_file});
  const auto stopped = rotation.make_backup();
  ASSERT_TRUE(stopped.is_error());
  EXPECT_EQ(stopped.error().step, Step::remove_old_backup);
  EXPECT_EQ(system.destroyed, std::vector<std::string>{});
}

// Every way to "Updating Complete." ends with the same last look at the new file.
TEST(LastLook, ASaveOverTheNewFileStopsEveryRotation) {
  struct Case {
    const char* name;
    std::map<std::string, Entry> directory;
    std::vector<Call> calls;
  };
  const std::vector<Case> cases{
      {"a new rotation", {{"DURADUD.DAT", Entry::legacy}}, whole_run},
      {"a stopped run's, the backup made",
       {{"DURADUD.DAT", Entry::legacy},
        {"DURADUD.OLD", Entry::legacy},
        {"DURADUD.NEW", Entry::new_file}},
       whole_resumed_run},
      {"a stopped run's, the names exchanged",
       {{"DURADUD.DAT", Entry::new_file},
        {"DURADUD.OLD", Entry::legacy},
        {"DURADUD.NEW", Entry::legacy}},
       {Call::resume_exchanged, Call::read_record, Call::read_new_file, Call::put_in_place,
        Call::finish}},
  };
  for (const Case& test : cases) {
    // Each start is run twice, once with a save into the new file and once into the legacy file,
    // since finish has to notice both.
    for (const bool legacy_saved : {false, true}) {
      SCOPED_TRACE(test.name + std::string(legacy_saved ? ", into the legacy file" : ""));
      FakeSystem system;
      system.directory = test.directory;
      Rotation rotation = locked(system);
      // The last call, finish, is left out so that its error can be examined. The change is
      // flagged only after these calls, so their own looks at the files pass and just the final
      // look can catch it.
      make_all(rotation, std::vector<Call>(test.calls.begin(), test.calls.end() - 1));
      (legacy_saved ? system.legacy_changes : system.new_file_changes) = true;
      const auto finished = rotation.finish();
      ASSERT_TRUE(finished.is_error());
      // Both saves give the same error number; the step is what tells which of the two files
      // changed.
      EXPECT_EQ(finished.error().error.number, lock_violation.number);
      EXPECT_EQ(finished.error().step,
                legacy_saved ? Step::check_unchanged : Step::check_new_file_unchanged);
    }
  }
}

// The way back: the claimed file is the upgraded one (Entry::legacy), and the file put in place
// the legacy one (Entry::new_file).
using Directory = std::map<std::string, Entry>;

// DURADUD.OLD is where the upgrade left the legacy file, so here it carries the mark new_file.
const Directory upgraded_directory{{"DURADUD.DAT", Entry::legacy},
                                   {"DURADUD.OLD", Entry::new_file}};
// DURADUD.OLD is absent: its file has moved to DURADUD.DAT, and the upgraded one is kept as
// DURADUD.UPG.
const Directory gone_back{{"DURADUD.DAT", Entry::new_file}, {"DURADUD.UPG", Entry::legacy}};

// Runs the way back in the order that Reversal requires. TRY returns the first failure, so the
// step in the result is the one that stopped it.
RotationResult<void> go_back(FakeSystem& system, StoppedReversal stopped) {
  Reversal reversal = Reversal::lock(names, system).release_value();
  TRY(reversal.claim(stopped, record, record));
  TRY(reversal.put_back());
  TRY(reversal.keep_upgraded_file());
  return reversal.finish();
}

TEST(WayBack, EveryStartEndsWithTheLegacyFileInPlaceAndTheUpgradedOneKept) {
  struct Case {
    const char* name;
    Directory directory;
    StoppedReversal stopped;
    bool exchanges;
    // The only names that may go: a second name of the upgraded file.
    std::vector<std::string> destroyed;
  };
  // From the upgrade, an exchange makes DURADUD.OLD the upgraded file and a rename turns it into
  // DURADUD.UPG, so nothing is destroyed. Without an exchange, DURADUD.UPG is linked first and
  // DURADUD.DAT is then replaced. Where DURADUD.UPG exists already, the exchange leaves
  // DURADUD.OLD as a spare second name, which is removed.
  const std::vector<Case> cases{
      {"from the upgrade", upgraded_directory, StoppedReversal::none, true, {}},
      {"from the upgrade, where names cannot be exchanged",
       upgraded_directory,
       StoppedReversal::none,
       false,
       {"replace_legacy_name DURADUD.DAT"}},
      {"from a stop once linked",
       {{"DURADUD.DAT", Entry::legacy},
        {"DURADUD.UPG", Entry::legacy},
        {"DURADUD.OLD", Entry::new_file}},
       StoppedReversal::linked,
       true,
       {"remove_name DURADUD.OLD"}},
      {"from a stop once linked, where names cannot be exchanged",
       {{"DURADUD.DAT", Entry::legacy},
        {"DURADUD.UPG", Entry::legacy},
        {"DURADUD.OLD", Entry::new_file}},
       StoppedReversal::linked,
       false,
       {"replace_legacy_name DURADUD.DAT"}},
      {"from a stop with the name free",
       {{"DURADUD.UPG", Entry::legacy}, {"DURADUD.OLD", Entry::new_file}},
       StoppedReversal::name_free,
       true,
       {}},
      {"from a stop once exchanged",
       {{"DURADUD.DAT", Entry::new_file}, {"DURADUD.OLD", Entry::legacy}},
       StoppedReversal::exchanged,
       true,
       {}},
      {"from a stop once exchanged, DURADUD.UPG a second name already",
       {{"DURADUD.DAT", Entry::new_file},
        {"DURADUD.UPG", Entry::legacy},
        {"DURADUD.OLD", Entry::legacy}},
       StoppedReversal::exchanged,
       true,
       {"remove_name DURADUD.OLD"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSystem system;
    system.directory = test.directory;
    system.exchanges = test.exchanges;
    ASSERT_FALSE(go_back(system, test.stopped).is_error());
    // One expected directory serves all the starts: wherever the run stopped before, the result
    // must be the same.
    EXPECT_EQ(system.directory, gone_back);
    EXPECT_EQ(system.destroyed, test.destroyed);
  }
}

TEST(WayBack, NeitherFileLosesItsLastNameWhateverANeighbourOrTheApplicationDoes) {
  struct Case {
    const char* name;
    Directory directory;
    StoppedReversal stopped;
    bool exchanges;
    const char* before_call;
    std::function<void(FakeSystem&)> act;
    Step stop;
    // The whole directory expected after the stop, including the file that the neighbour planted,
    // which must not be touched.
    Directory left;
  };
  const Directory linked{{"DURADUD.DAT", Entry::legacy},
                         {"DURADUD.UPG", Entry::legacy},
                         {"DURADUD.OLD", Entry::new_file}};
  // When a save takes DURADUD.DAT, the exchange moves that save to DURADUD.OLD, and a second
  // exchange puts both back. When DURADUD.UPG vanishes as DURADUD.OLD is removed, the upgraded
  // file has no name left, so it is copied to DURADUD.UPG, hence the mark other there.
  const std::vector<Case> cases{
      {"a file planted as DURADUD.UPG before the upgraded file takes the name",
       upgraded_directory,
       StoppedReversal::none,
       true,
       "rename_without_replacing",
       [](FakeSystem& fake) { fake.directory["DURADUD.UPG"] = Entry::other; },
       Step::undo_rename_to_kept,
       {{"DURADUD.DAT", Entry::new_file},
        {"DURADUD.OLD", Entry::legacy},
        {"DURADUD.UPG", Entry::other}}},
      {"a save renamed over DURADUD.DAT before the exchange",
       upgraded_directory,
       StoppedReversal::none,
       true,
       "exchange",
       [](FakeSystem& fake) { fake.directory["DURADUD.DAT"] = Entry::other; },
       Step::undo_put_back_after_a_save,
       {{"DURADUD.DAT", Entry::other}, {"DURADUD.OLD", Entry::new_file}}},
      {"a program that opened the upgraded file to write", upgraded_directory,
       StoppedReversal::none, true, "release_to_writers",
       [](FakeSystem& fake) { fake.writer_comes = true; }, Step::undo_give_back_to_writer,
       upgraded_directory},
      {"a file planted as DURADUD.UPG before the link, where names cannot be exchanged",
       upgraded_directory,
       StoppedReversal::none,
       false,
       "link_legacy",
       [](FakeSystem& fake) { fake.directory["DURADUD.UPG"] = Entry::other; },
       Step::undo_keep_upgraded_file,
       {{"DURADUD.DAT", Entry::legacy},
        {"DURADUD.OLD", Entry::new_file},
        {"DURADUD.UPG", Entry::other}}},
      {"DURADUD.UPG deleted before the replace, where names cannot be exchanged",
       linked,
       StoppedReversal::linked,
       false,
       "legacy_links",
       [](FakeSystem& fake) { fake.directory.erase("DURADUD.UPG"); },
       Step::undo_check_kept_file,
       {{"DURADUD.DAT", Entry::legacy}, {"DURADUD.OLD", Entry::new_file}}},
      // No call deletes a name only while another is left: the file is written again.
      {"DURADUD.UPG deleted as DURADUD.OLD, a second name, is",
       linked,
       StoppedReversal::linked,
       true,
       "remove_name",
       [](FakeSystem& fake) { fake.directory.erase("DURADUD.UPG"); },
       Step::undo_check_kept_file,
       {{"DURADUD.DAT", Entry::new_file}, {"DURADUD.UPG", Entry::other}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSystem system;
    system.directory = test.directory;
    system.exchanges = test.exchanges;
    // Set before the whole sequence, so the action fires at the first call of that name anywhere
    // between the lock and finish.
    system.neighbour[test.before_call] = test.act;
    const auto gone = go_back(system, test.stopped);
    ASSERT_TRUE(gone.is_error());
    EXPECT_EQ(gone.error().step, test.stop);
    EXPECT_EQ(system.directory, test.left);
  }
}

TEST(WayBackDeathTest, EveryCallOutOfOrderEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each entry makes its whole sequence inside the death statement. The results are discarded,
  // since what is checked is that the program ends.
  const std::vector<std::pair<const char*, std::function<void(Reversal&)>>> cases{
      {"put back before the claim", [](Reversal& r) { (void)r.put_back(); }},
      {"keeping before the claim", [](Reversal& r) { (void)r.keep_upgraded_file(); }},
      {"keeping before putting back",
       [](Reversal& r) {
         (void)r.claim(StoppedReversal::none, record, record);
         (void)r.keep_upgraded_file();
       }},
      {"finish before keeping",
       [](Reversal& r) {
         (void)r.claim(StoppedReversal::none, record, record);
         (void)r.put_back();
         (void)r.finish();
       }},
      {"a second claim",
       [](Reversal& r) {
         (void)r.claim(StoppedReversal::none, record, record);
         (void)r.claim(StoppedReversal::none, record, record);
       }},
  };
  for (const auto& [name, calls] : cases) {
    SCOPED_TRACE(name);
    FakeSystem system;
    system.directory = upgraded_directory;
    // Locked outside the death statement, so a failure to lock cannot pass for the expected death.
    Reversal reversal = Reversal::lock(names, system).release_value();
    EXPECT_DEATH(calls(reversal), "");
  }
}

}  // namespace
}  // namespace platform
