"""The operator's data survives whatever happens to the run: a kill at any system call, a
failing disk or device at any checked step, file names in the wrong case, and odd or
hostile entries in the directory."""

import os
import re
import shutil
import socket
import stat
import subprocess
import struct
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import test_support
from rights_test import access
from test_support import (
    COMPLETE, DATA_SIZE, counted, ENDED, NOT_HERE, PROMPT, ProgramTest, legacy_file, report,
    in_parallel, run_on_terminal, run_without_terminal, snapshot, strace_prefix, traced_calls,
    traced_from_the_prompt, upgraded, write_files,
)

OLDER_BACKUP = b"the backup of an earlier upgrade"


class Durability(ProgramTest):
    def test_new_record_and_renames_reach_the_disk_before_completion_is_shown(self):
        self.put("DURADUD.DAT", self.legacy)
        calls = traced_calls(self.directory, "-y", "-e", "trace=write,writev,fsync,close,linkat,renameat2,unlink")

        def first(pattern):
            found = [i for i, call in enumerate(calls) if re.match(pattern, call)]
            self.assertTrue(found, "no call matches " + pattern)
            return found[0]

        new = r"\d+<[^>]*/DURADUD\.NEW>"
        order = [
            first(rf"write\({new}, .*= {DATA_SIZE}$"),
            first(rf"fsync\({new}\)\s+= 0"),
            first(rf"close\({new}\)\s+= 0"),
            # the backup linked from the claimed descriptor itself, or through /proc
            first(r'linkat\((\d+<[^>]*/DURADUD\.DAT>, "", AT_FDCWD[^,]*, "DURADUD\.OLD", AT_EMPTY_PATH|'
                  r'AT_FDCWD[^,]*, "/proc/self/fd/\d+", AT_FDCWD[^,]*, "DURADUD\.OLD", AT_SYMLINK_FOLLOW)\)\s+= 0'),
            first(r'renameat2\(AT_FDCWD[^,]*, "DURADUD\.NEW", AT_FDCWD[^,]*, "DURADUD\.DAT", RENAME_EXCHANGE\)\s+= 0'),
            first(r'unlink\("DURADUD\.NEW"\)\s+= 0'),
            first(rf"fsync\(\d+<{re.escape(os.path.realpath(self.directory))}>\)\s+= 0"),
            first(r"writev\(2<[^>]*>, .*Updating Complete"),
        ]
        self.assertEqual(order, sorted(order), "out of order:\n" + "".join(calls))


class KilledAtAnyCall(ProgramTest):
    def legal_state(self, files):
        """Which state of the rotation files is in, or None when the data is in danger."""
        new = upgraded(self.legacy)
        partial_new = files.get("DURADUD.NEW", b"")
        if files.get("DURADUD.DAT") == self.legacy and new.startswith(partial_new):
            backup = files.get("DURADUD.OLD")
            if backup == OLDER_BACKUP:
                return "legacy in place, the older backup kept"
            if backup is None and partial_new == new:
                return "older backup deleted"
        if files == {"DURADUD.DAT": self.legacy, "DURADUD.OLD": self.legacy, "DURADUD.NEW": new}:
            return "backup made"
        if files == {"DURADUD.OLD": self.legacy, "DURADUD.NEW": new}:
            return "between the renames"
        if files == {"DURADUD.DAT": new, "DURADUD.OLD": self.legacy, "DURADUD.NEW": self.legacy}:
            return "exchanged"
        if files == {"DURADUD.DAT": new, "DURADUD.OLD": self.legacy}:
            return "upgraded"
        return None

    def test_a_kill_at_any_call_leaves_a_state_of_the_rotation_that_a_new_run_takes_on(self):
        # One traced run lists the calls; then each call from the first file step on is, in a
        # run of its own, the one at which the program is killed. The operator then runs the
        # program again: that run, too, must lose nothing. Every way of making the backup is
        # swept: a hard link, and on a file system without them a rename without replacing, or
        # the plain rename of one that cannot refuse to replace.
        self.put("DURADUD.DAT", self.legacy)
        self.put("DURADUD.OLD", OLDER_BACKUP)
        start = snapshot(self.directory)
        no_links = "-einject=linkat:error=EPERM"
        paths = {
            "hard link": ((), set()),
            "hard link, no exchange": (("-einject=renameat2:error=EINVAL",), {"renameat2"}),
            "rename without replacing": ((no_links,), {"linkat"}),
            "plain rename": ((no_links, "-einject=renameat2:error=EINVAL"), {"linkat", "renameat2"}),
        }
        for path, (path_rules, injected) in paths.items():
            status, calls = traced_from_the_prompt(self.directory, *path_rules)
            self.assertEqual(status, 0, calls)
            for entry, content in start.items():
                self.put(entry, content)
            names = [call[: call.index("(")] for call in calls]
            key_read = next(i for i, call in enumerate(calls) if call.startswith('read(0, "y"'))
            self.assertGreater(len(names) - key_read, 40, "fewer calls than the file steps make")
            # Killing on entry to a call whose failure is injected is killing after the one before.
            kills = [(names[i], names[: i + 1].count(names[i])) for i in range(key_read + 1, len(names))
                     if names[i] not in injected]

            def kill_then_run_again(kill):
                name, occurrence = kill
                directory = tempfile.mkdtemp(prefix="duradud-")
                try:
                    write_files(directory, start)
                    killed, _ = traced_from_the_prompt(
                        directory, *path_rules, f"-einject={name}:signal=KILL:when={occurrence}")
                    left = snapshot(directory)
                    strace = ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", *path_rules)
                    again = run_without_terminal(directory, prefix=strace)
                    return killed, left, again.returncode, snapshot(directory)
                finally:
                    shutil.rmtree(directory)

            seen = set()
            with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
                for kill, (status, left, status_again, after) in zip(kills, pool.map(kill_then_run_again, kills)):
                    with self.subTest(path=path, call=kill):
                        self.assertNotEqual(status, 0, "the kill did not happen")
                        state = self.legal_state(left)
                        self.assertIsNotNone(state, left.keys())
                        seen.add(state)
                        self.assertIsNotNone(self.legal_state(after), (state, status_again, after.keys()))
                        # A run stopped between the backup and the rename is finished by the next.
                        if state in ("backup made", "between the renames"):
                            self.assertEqual(status_again, 0, after.keys())
                        if status_again == 0:
                            self.assertEqual(after, {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy})
            between = {"hard link": {"backup made", "exchanged"}, "hard link, no exchange": {"backup made"}}
            self.assertEqual(seen, {"legacy in place, the older backup kept", "older backup deleted",
                                    *between.get(path, {"between the renames"}), "upgraded"}, path)


# Each checked file step, the call that carries it out, and what the files hold when it
# fails: the state the step before left. The run first looks at the data file and the old
# backup, reading and closing each once; the step's own read or close of them is the second.
def checked_steps(legacy):
    new = upgraded(legacy)
    before_create = {"DURADUD.DAT": legacy, "DURADUD.OLD": OLDER_BACKUP}
    created = {**before_create, "DURADUD.NEW": b""}
    written = {**before_create, "DURADUD.NEW": new}
    return [
        ("claim", "DURADUD.DAT", "flock", "0006:0003", before_create),
        # the record is read before anything is made, so a failed read leaves nothing new
        ("read", "DURADUD.DAT", "read:when=2", "0008:0001", before_create),
        ("create", "DURADUD.NEW", "openat", "0007:0001", before_create),
        ("write", "DURADUD.NEW", "write", "000A:0001", created),
        ("sync", "DURADUD.NEW", "fsync", "000B:0001", written),
        ("close new", "DURADUD.NEW", "close", "000B:0002", written),
        ("close backup", "DURADUD.OLD", "close:when=2", "000C:0001", written),
        ("delete backup", "DURADUD.OLD", "unlink", "000C:0002", written),
        ("backup", "DURADUD.OLD", "linkat", "000D:0002", {"DURADUD.DAT": legacy, "DURADUD.NEW": new}),
        ("put in place", "DURADUD.NEW", "renameat2", "000E:0001",
         {"DURADUD.DAT": legacy, "DURADUD.OLD": legacy, "DURADUD.NEW": new}),
        ("remove second name", "DURADUD.NEW", "unlink", "000E:0005",
         {"DURADUD.DAT": new, "DURADUD.OLD": legacy, "DURADUD.NEW": legacy}),
        ("sync directory", ".", "fsync", "000E:0002", {"DURADUD.DAT": new, "DURADUD.OLD": legacy}),
    ]


ERRORS = [("EIO", 162), ("ENOSPC", 101), ("EACCES", 5), ("EROFS", 150), ("EMFILE", 4), ("ENXIO", 152)]


class FailingSteps(ProgramTest):
    def test_every_checked_step_reports_its_error_and_leaves_the_state_before(self):
        cases = [(step, error) for step in checked_steps(self.legacy) for error in ERRORS]

        def fail(case):
            (_, name, call, _, _), (error, _) = case
            with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
                write_files(directory, {"DURADUD.DAT": self.legacy, "DURADUD.OLD": OLDER_BACKUP})
                call, _, when = call.partition(":when=")
                rule = f"inject={call}:error={error}:when={when or 1}"
                result = run_on_terminal(directory, prefix=strace_prefix(directory, name, rule))
                return result, snapshot(directory)

        for ((step, _, _, location, files), (error, number)), (result, left) in zip(
                cases, in_parallel(fail, cases)):
            with self.subTest(step=step, error=error):
                self.assertEqual(result.screen, PROMPT + b"Y" + report(number, location))
                self.assertEqual(result.status, number)
                self.assertEqual(result.mode_after, result.mode_before, "terminal settings not restored")
                self.assertEqual(left, files)

    def test_a_failing_open_of_the_data_file_is_no_usable_data_file(self):
        self.put("DURADUD.DAT", self.legacy)
        result = self.run_program(prefix=self.strace("DURADUD.DAT", "inject=openat:error=EIO"))
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + NOT_HERE + ENDED, 1))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})


class DosNames(ProgramTest):
    def test_names_match_ignoring_case(self):
        new = upgraded(self.legacy)
        cases = [
            # the upgraded file keeps the data file's spelling; the backup is upper-case
            ({"duradud.dat": self.legacy}, None,
             {"duradud.dat": new, "DURADUD.OLD": self.legacy}),
            ({"DURADUD.DAT": self.legacy, "Duradud.Old": OLDER_BACKUP, "duradud.new": b"x" * 9000}, None,
             {"DURADUD.DAT": new, "DURADUD.OLD": self.legacy}),
            # a backup in another case still takes the name: the run stops before anything changes
            ({"DURADUD.DAT": self.legacy, "duradud.old": "directory"}, "000D:0002", None),
            # several match: the exact spelling, else the first in byte order, is the backup;
            # here that one is read-only, and its delete would be refused
            ({"DURADUD.DAT": self.legacy, "DURADUD.OLD": "read-only", "Duradud.old": OLDER_BACKUP},
             "000C:0002", None),
            ({"DURADUD.DAT": self.legacy, "Duradud.old": "read-only", "duradud.old": OLDER_BACKUP},
             "000C:0002", None),
        ]
        for entries, failure, expected in cases:
            with self.subTest(entries=list(entries)):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                for entry, content in entries.items():
                    if content == "directory":
                        os.mkdir(self.path(entry))
                    elif content == "read-only":
                        self.put(entry, OLDER_BACKUP, 0o444)
                    else:
                        self.put(entry, content)
                before = snapshot(self.directory)
                result = self.run_program()
                if failure:
                    self.assertEqual(result.screen, PROMPT + b"Y" + report(5, failure))
                    expected = expected or before
                else:
                    self.assertEqual(result.screen, PROMPT + b"Y" + COMPLETE)
                self.assertEqual(snapshot(self.directory), expected)


def posix_acl(*entries):
    """The bytes of a system.posix_acl_access attribute: version 2, then (tag, permissions, id)
    for each entry, little-endian, as the kernel keeps them."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


NO_ID = 0xFFFFFFFF
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20


class Ownership(ProgramTest):
    @unittest.skipUnless(os.geteuid() == 0, "giving a file away needs root")
    def test_the_new_file_gets_the_owner_group_mode_acl_and_attributes_of_the_legacy_file(self):
        self.put("DURADUD.DAT", self.legacy, 0o640)
        os.chown(self.path("DURADUD.DAT"), 1234, 2345)
        # The mask entry is what the mode's group bits show.
        acl = posix_acl((USER_OBJ, 6, NO_ID), (USER, 6, 4321), (GROUP_OBJ, 4, NO_ID),
                        (MASK, 6, NO_ID), (OTHER, 0, NO_ID))
        os.setxattr(self.path("DURADUD.DAT"), "system.posix_acl_access", acl)
        os.setxattr(self.path("DURADUD.DAT"), "user.origin", b"site 7")
        mode = stat.S_IMODE(os.stat(self.path("DURADUD.DAT")).st_mode)
        result = self.run_program()
        self.assertEqual(result.status, 0)
        status = os.stat(self.path("DURADUD.DAT"))
        self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)), (1234, 2345, mode))
        self.assertEqual(os.getxattr(self.path("DURADUD.DAT"), "system.posix_acl_access"), acl)
        self.assertEqual(os.getxattr(self.path("DURADUD.DAT"), "user.origin"), b"site 7")

    def test_the_new_file_is_private_until_it_belongs_to_the_data_files_owner(self):
        self.put("DURADUD.DAT", self.legacy, 0o666)
        calls = traced_calls(self.directory, "-e", "trace=openat,fchown,fchmod,fsetxattr",
                             umask=0)
        created = [i for i, call in enumerate(calls) if '"DURADUD.NEW"' in call and "O_CREAT" in call]
        self.assertEqual(len(created), 1, calls)
        self.assertRegex(calls[created[0]], r"O_EXCL.*, 0600\)")
        given = [i for i, call in enumerate(calls) if call.startswith(("fchown(", "fchmod("))]
        self.assertEqual([calls[i][:6] for i in given][-1], "fchmod", calls)
        self.assertTrue(all(i > created[0] for i in given))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("DURADUD.DAT")).st_mode), 0o666)

    def test_owner_and_mode_are_best_effort(self):
        # FAT through FUSE refuses chown (ENOSYS), an unmapped owner gives EINVAL, root squash
        # EPERM: the upgrade goes on with the new file's own owner and mode.
        cases = [
            ("fchown", "ENOSYS"), ("fchown", "EINVAL"), ("fchown", "EPERM"), ("fchmod", "EPERM"),
            ("fsetxattr", "EOPNOTSUPP"), ("flistxattr", "EIO"),
        ]
        for call, error in cases:
            with self.subTest(call=call, error=error):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.put("DURADUD.DAT", self.legacy, 0o640)
                os.setxattr(self.path("DURADUD.DAT"), "user.origin", b"site 7")
                result = self.run_program(prefix=self.strace("DURADUD.NEW", f"inject={call}:error={error}"))
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
                self.assert_upgraded(self.legacy)

    @unittest.skipUnless(os.geteuid() == 0, "giving a file away needs root")
    def test_group_rights_never_go_to_another_group(self):
        # When the group cannot be given, the new file keeps its creator's group, which must
        # not get the rights meant for the data file's group; the data file's owner and group
        # keep theirs, by an access control list.
        self.put("DURADUD.DAT", self.legacy, 0o660)
        os.chown(self.path("DURADUD.DAT"), 1234, 2345)
        result = self.run_program(prefix=self.strace("DURADUD.NEW", "inject=fchown:error=EPERM"))
        self.assertEqual(result.status, 0)
        status = os.stat(self.path("DURADUD.DAT"))
        self.assertEqual((status.st_uid, status.st_gid), (0, 0))
        os.chmod(self.directory, 0o755)
        self.assertEqual([access(self.path("DURADUD.DAT"), user, groups)
                          for user, groups in ((1235, (0,)), (1234, ()), (1235, (2345,)))],
                         ["--", "rw", "rw"])


class OddEntries(ProgramTest):
    def make(self, name, kind, target=None):
        path = self.path(name)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "socket":
            sock = socket.socket(socket.AF_UNIX)
            sock.bind(path)
            self.addCleanup(sock.close)
        elif kind == "link":
            os.symlink(target, path)

    def test_a_data_file_that_is_no_regular_file_is_no_usable_data_file(self):
        for kind, target in [("fifo", None), ("socket", None), ("link", "/dev/zero"), ("link", "nowhere")]:
            with self.subTest(kind=kind, target=target):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.make("DURADUD.DAT", kind, target)
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + NOT_HERE + ENDED, 1))
                self.assertEqual(os.listdir(self.directory), ["DURADUD.DAT"])

    def test_a_new_file_entry_that_is_no_regular_file_is_never_followed_or_emptied(self):
        victim_directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, victim_directory)
        victim = os.path.join(victim_directory, "precious")
        for kind in ("link", "fifo", "directory"):
            with self.subTest(kind):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                with open(victim, "wb") as f:
                    f.write(b"precious")
                self.put("DURADUD.DAT", self.legacy)
                if kind == "directory":
                    os.mkdir(self.path("DURADUD.NEW"))
                else:
                    self.make("DURADUD.NEW", kind, victim)
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, "0007:0001"), 5))
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"precious")
                with open(self.path("DURADUD.DAT"), "rb") as f:
                    self.assertEqual(f.read(), self.legacy)

    def test_a_data_file_that_is_a_link_or_mounted_over_is_refused_before_anything_changes(self):
        # Rotating a link would move the operator's data out of the directory it is kept in,
        # and make the new record beside the link with the target's rights; a file mounted over
        # the name cannot be renamed, which would be found only after the old backup was gone.
        private = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, private)
        os.chmod(private, 0o700)
        with open(os.path.join(private, "real.dat"), "wb") as f:
            f.write(self.legacy)
        cases = {
            "a link into a private directory": lambda: os.symlink(
                os.path.join(private, "real.dat"), self.path("DURADUD.DAT")),
            "a link beside it": lambda: (self.put("real.dat", self.legacy),
                                         os.symlink("real.dat", self.path("DURADUD.DAT"))),
        }
        if os.geteuid() == 0:
            def bind_mounted():
                self.put("DURADUD.DAT", OLDER_BACKUP)
                subprocess.run(["mount", "--bind", os.path.join(private, "real.dat"),
                                self.path("DURADUD.DAT")], check=True)
                self.addCleanup(subprocess.run, ["umount", "-l", self.path("DURADUD.DAT")])
            cases["a file mounted over it"] = bind_mounted
        for name, make in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.put("DURADUD.OLD", OLDER_BACKUP)
                make()
                before = snapshot(self.directory)
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, "0006:0006"), 5))
                self.assertEqual(snapshot(self.directory), before)
                with open(os.path.join(private, "real.dat"), "rb") as f:
                    self.assertEqual(f.read(), self.legacy)
                if name == "a file mounted over it":
                    subprocess.run(["umount", self.path("DURADUD.DAT")], check=True)


class LinksBetweenTheNames(ProgramTest):
    def test_two_names_for_one_file_stop_the_run_before_anything_changes(self):
        new = upgraded(self.legacy)
        cases = {
            # a rollback done with ln -s: the backup is the only legacy file
            "data file a symbolic link to the backup": (
                {"DURADUD.OLD": self.legacy}, [("symlink", "DURADUD.OLD", "DURADUD.DAT")], "0006:0004"),
            "data file a symbolic link to the backup, beside its upgrade": (
                {"DURADUD.OLD": self.legacy, "DURADUD.NEW": new}, [("symlink", "DURADUD.OLD", "DURADUD.DAT")],
                "0006:0004"),
            "new file a hard link to the data file": (
                {"DURADUD.DAT": self.legacy}, [("link", "DURADUD.DAT", "DURADUD.NEW")], "0006:0004"),
            "data file a symbolic link to the new file": (
                {"DURADUD.NEW": self.legacy}, [("symlink", "DURADUD.NEW", "DURADUD.DAT")], "0006:0004"),
            "backup a hard link to the data file": (
                {"DURADUD.DAT": self.legacy}, [("link", "DURADUD.DAT", "duradud.old")], "0006:0004"),
            # what a rename by hard link and delete leaves when it is cut short in between: the
            # new file is the upgrade of the backup, which stops the run before it opens anything
            "data file and new file one upgraded file": (
                {"DURADUD.DAT": new, "DURADUD.OLD": self.legacy}, [("link", "DURADUD.DAT", "DURADUD.NEW")],
                "0005:0002"),
        }
        for name, (files, links, location) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                for entry, content in files.items():
                    self.put(entry, content)
                for kind, target, entry in links:
                    (os.symlink if kind == "symlink" else os.link)(
                        target if kind == "symlink" else self.path(target), self.path(entry))
                before = snapshot(self.directory)
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, location), 5))
                self.assertEqual(snapshot(self.directory), before)

    def file_elsewhere(self):
        """A file outside the data's directory, holding b"precious"."""
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        path = os.path.join(directory, "precious")
        with open(path, "wb") as f:
            f.write(b"precious")
        return path

    @unittest.skipUnless(os.geteuid() == 0, "giving a file away needs root")
    def test_a_new_file_entry_with_other_names_is_replaced_never_written(self):
        # Another user's file planted as the new file and held open, or a hard link to a file
        # elsewhere: the run deletes that name and writes a fresh file of its own.
        victim = self.file_elsewhere()
        os.chmod(self.directory, 0o1777)
        self.put("DURADUD.DAT", self.legacy)
        os.link(victim, self.path("DURADUD.NEW"))
        os.chown(self.path("DURADUD.NEW"), 65534, 65534)
        with open(self.path("DURADUD.NEW"), "r+b") as planted:
            result = self.run_program()
            self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
            # What the planter reads and writes now is its own file, not the data.
            self.assertEqual(planted.read(), b"precious")
            planted.seek(0)
            planted.write(b"tampered")
        self.assert_upgraded(self.legacy)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"tampered")

    def test_a_backup_entry_that_links_elsewhere_is_deleted_as_a_link(self):
        victim = self.file_elsewhere()
        self.put("DURADUD.DAT", self.legacy)
        os.symlink(victim, self.path("DURADUD.OLD"))
        result = self.run_program()
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
        self.assert_upgraded(self.legacy)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"precious")


class UpgradedAlready(ProgramTest):
    def test_an_upgraded_file_grown_past_a_legacy_record_is_not_upgraded_again(self):
        # Grown to 6447 bytes by the application, which may also have rewritten the added texts
        # (offsets 6227 and 6234): the six fixed bytes still tell it is upgraded.
        record = upgraded(self.legacy)
        cases = {
            "as upgraded": record,
            "second added text rewritten": record[:6234] + counted(b"SITE7.ASW", 12),
            "both added texts cleared": record[:6227] + bytes(20),
        }
        for name, start in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                grown = start + b"later saves of the application"[:20] * 10
                self.assertEqual(len(grown), 6447)
                self.put("DURADUD.DAT", grown)
                self.put("DURADUD.OLD", self.legacy)
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(100, "0008:0002"), 100))
                self.assertEqual(snapshot(self.directory),
                                 {"DURADUD.DAT": grown, "DURADUD.OLD": self.legacy})


class FileSystems(ProgramTest):
    def test_without_rename_that_never_replaces_a_free_name_is_taken_by_a_plain_rename(self):
        # FAT through FUSE has neither rename-without-replace nor hard links.
        self.put("DURADUD.DAT", self.legacy)
        self.put("DURADUD.OLD", OLDER_BACKUP)
        no_replace = ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                      "-einject=renameat2:error=EINVAL", "-einject=link,linkat:error=EPERM")
        result = self.run_program(prefix=no_replace)
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
        self.assert_upgraded(self.legacy)

        # A taken name is still refused there.
        os.remove(self.path("DURADUD.OLD"))
        self.put("DURADUD.DAT", self.legacy)
        os.mkdir(self.path("DURADUD.OLD"))
        result = self.run_program(prefix=no_replace)
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, "000D:0002"), 5))

    @unittest.skipUnless(os.geteuid() == 0, "running as another user needs root")
    def test_a_directory_that_can_be_written_but_not_read_is_upgraded_durably(self):
        # Mode 0300: no directory to open and sync; the data file and then the whole file system
        # are synced instead, and a failure there is reported as the directory's would be.
        new = upgraded(self.legacy)
        failing_flush = ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                         "-P", os.path.realpath(self.path("DURADUD.DAT")), "-einject=fsync:error=EIO")
        cases = [
            ((), PROMPT + b"Y" + COMPLETE, b"", 0),
            (failing_flush, PROMPT + b"Y", report(162, "000E:0002"), 162),
        ]
        for prefix, screen, stdout, status in cases:
            with self.subTest(status=status):
                os.chmod(self.directory, 0o700)
                for entry in os.listdir(self.directory):
                    os.remove(self.path(entry))
                self.put("DURADUD.DAT", self.legacy)
                self.put("DURADUD.OLD", OLDER_BACKUP)
                for entry in (".", "DURADUD.DAT", "DURADUD.OLD"):
                    os.chown(self.path(entry), 65534, 65534)
                os.chmod(self.directory, 0o300)
                as_nobody = ("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
                result = run_without_terminal(self.directory, prefix=(*as_nobody, *prefix))
                self.assertEqual((result.stderr, result.stdout, result.returncode), (screen, stdout, status))
                os.chmod(self.directory, 0o700)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": new, "DURADUD.OLD": self.legacy})

    def test_a_file_size_limit_is_a_full_disk(self):
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        self.put("DURADUD.DAT", self.legacy)
        result = run_without_terminal(self.directory, preexec_fn=limit)
        self.assertEqual((result.stdout, result.returncode), (report(101, "000A:0001"), 101))
        self.assertEqual(snapshot(self.directory),
                         {"DURADUD.DAT": self.legacy, "DURADUD.NEW": upgraded(self.legacy)[:4096]})


class Descriptors(ProgramTest):
    def test_the_report_never_lands_in_a_file_that_took_a_closed_standard_descriptor(self):
        # With standard output closed, the next file opened would take descriptor 1, where the
        # failure report goes.
        self.put("DURADUD.DAT", self.legacy)
        closed = ("/bin/sh", "-c", 'exec "$@" >&-', "sh",
                  *self.strace("DURADUD.NEW", "inject=fsync:error=EIO"))
        result = self.run_program(prefix=closed)
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + ENDED, 162))
        self.assertEqual(snapshot(self.directory),
                         {"DURADUD.DAT": self.legacy, "DURADUD.NEW": upgraded(self.legacy)})


class DirectoryReads(ProgramTest):
    def test_a_run_reads_the_directory_once(self):
        self.put("DURADUD.DAT", self.legacy)
        for i in range(3000):
            open(self.path("other-%04d" % i), "wb").close()
        calls = traced_calls(self.directory, "-e", "trace=getdents64")
        ends = [call for call in calls if re.search(r"\) += 0$", call)]
        self.assertEqual(len(ends), 1, "".join(calls))


if __name__ == "__main__":
    test_support.main()
