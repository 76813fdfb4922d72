"""Who may read and write the data file after a run: every user exactly what they could before,
whoever runs it, or the run stops before it changes anything. And the run's own files are told
from planted ones by whose they are and whom they let in, never by rights that a save of the
application's gave the data file since.

Usage: rights_test.py PATH-TO-duradud-upgrade [unittest arguments]
"""

import json
import os
import struct
import subprocess
import sys
import unittest

import test_support
from test_support import COMPLETE, PROMPT, ProgramTest, legacy_file, report, snapshot, upgraded

# Users and groups by number, so that no account is made on the machine: the data file's owner,
# the user who runs the upgrade, and others, each with the groups they are members of.
OWNER, RUNNER, READER, STRANGER = 62001, 62002, 62003, 62004
SHARED = 62100  # a group of the owner's and the runner's data
OWNERS_GROUP, RUNNERS_GROUP = 62001, 62002
PROBED = [  # (who, uid, supplementary groups)
    ("the owner", OWNER, ()),
    ("the runner", RUNNER, ()),
    ("a named reader", READER, ()),
    ("a stranger", STRANGER, ()),
    ("a member of the shared group", 62005, (SHARED,)),
    ("a member of the owner's group", 62006, (OWNERS_GROUP,)),
    ("a member of the runner's group", 62007, (RUNNERS_GROUP,)),
    ("a member of both", 62008, (OWNERS_GROUP, RUNNERS_GROUP)),
]


def posix_acl(*entries):
    """The bytes of a system.posix_acl_access attribute as the kernel keeps them: version 2,
    then (tag, permissions, id) for each entry, little-endian."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


NO_ID = 0xFFFFFFFF
USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


def as_user(uid, groups=()):
    group_option = f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups"
    return ("/usr/bin/setpriv", f"--reuid={uid}", f"--regid={uid}", group_option)


def access(path, uid, groups):
    """What the user may do with path, by trying it: "rw", "r-", "-w" or "--"."""
    opened = ""
    for flag, letter in ((os.O_RDONLY, "r"), (os.O_WRONLY, "w")):
        tried = subprocess.run([*as_user(uid, groups), "python3", "-c", f"import os; os.open({path!r}, {flag})"],
                               capture_output=True)
        opened += letter if tried.returncode == 0 else "-"
    return opened


@unittest.skipUnless(os.geteuid() == 0, "files of other users need root")
class EveryUserKeepsTheirAccess(ProgramTest):
    def setUp(self):
        super().setUp()
        os.chmod(self.directory, 0o777)

    def stage(self, group, mode, acl):
        self.put("DURADUD.DAT", self.legacy, mode)
        os.chown(self.path("DURADUD.DAT"), OWNER, group)
        if acl:
            os.setxattr(self.path("DURADUD.DAT"), "system.posix_acl_access", posix_acl(*acl))

    def access_of_each(self, runners_groups=()):
        return {who: access(self.path("DURADUD.DAT"), uid, runners_groups if uid == RUNNER else groups)
                for who, uid, groups in PROBED}

    def test_a_run_by_a_user_who_does_not_own_the_data_file(self):
        # The new file is the runner's, who cannot give it away: a list gives the owner, the
        # owner's group and every named entry what they had, each as it was in effect.
        named = [(USER_OBJ, 6, NO_ID), (USER, 6, RUNNER), (USER, 4, READER), (GROUP_OBJ, 0, NO_ID),
                 (MASK, 6, NO_ID), (OTHER, 0, NO_ID)]
        cases = [
            ("named in the list, not of the group", OWNERS_GROUP, 0o600, named, (), ()),
            # the mask takes the write from the named reader; the owner's group may read
            ("named, under a mask", OWNERS_GROUP, 0o640,
             [(USER_OBJ, 6, NO_ID), (USER, 6, RUNNER), (USER, 6, READER), (GROUP_OBJ, 4, NO_ID),
              (GROUP, 6, SHARED), (MASK, 6, NO_ID), (OTHER, 0, NO_ID)], (), ()),
            ("a member of the file's group, without a list", SHARED, 0o660, None, (SHARED,), ()),
            ("named, in a group that others may read", SHARED, 0o644,
             [(USER_OBJ, 6, NO_ID), (USER, 6, RUNNER), (GROUP_OBJ, 4, NO_ID), (MASK, 6, NO_ID),
              (OTHER, 4, NO_ID)], (), ()),
            # Rights that name no one need no list: a mode says them on a file system that
            # keeps none (FAT, as this one is for the run, by the fault).
            ("open to everyone, where no list is kept", OWNERS_GROUP, 0o666, None, (),
             ("DURADUD.DAT", "inject=fgetxattr:error=EOPNOTSUPP")),
        ]
        for name, group, mode, acl, runners_groups, fault in cases:
            with self.subTest(name):
                for entry in os.listdir(self.directory):
                    os.remove(self.path(entry))
                self.stage(group, mode, acl)
                before = self.access_of_each(runners_groups)
                result = self.run_program(
                    prefix=as_user(RUNNER, runners_groups) + (self.strace(*fault) if fault else ()))
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
                self.assert_upgraded(self.legacy)
                self.assertEqual(os.stat(self.path("DURADUD.DAT")).st_uid, RUNNER)
                self.assertEqual(self.access_of_each(runners_groups), before)

    def test_rights_that_no_list_can_give_a_new_file_of_the_runners_stop_the_run_first(self):
        # The owner's group may not read, everyone else may: a new file of the runner's group
        # would let in a member of both groups, whatever it grants the runner's group.
        denied_group = [(USER_OBJ, 6, NO_ID), (USER, 6, RUNNER), (GROUP_OBJ, 0, NO_ID),
                        (MASK, 6, NO_ID), (OTHER, 4, NO_ID)]
        named = [(USER_OBJ, 6, NO_ID), (USER, 6, RUNNER), (USER, 4, READER), (GROUP_OBJ, 0, NO_ID),
                 (MASK, 6, NO_ID), (OTHER, 0, NO_ID)]
        cases = [
            ("a group denied what the others may", denied_group, (), "0006:0008", False),
            # a file system that keeps no list (as this one, for the run, by the fault)
            ("no list kept where one is needed", named, ("DURADUD.DAT", "inject=fgetxattr:error=EOPNOTSUPP"),
             "0006:0008", False),
            # the list refused when given: the new file, private and empty, is all that is made
            ("the list refused", named, ("DURADUD.NEW", "inject=fsetxattr:error=EOPNOTSUPP"),
             "0007:0003", True),
        ]
        for name, acl, fault, location, new_file_made in cases:
            with self.subTest(name):
                for entry in os.listdir(self.directory):
                    os.remove(self.path(entry))
                self.stage(OWNERS_GROUP, 0o600, acl)
                before, files = self.access_of_each(), snapshot(self.directory)
                if not fault:
                    # --status tells what the run will do, as the run decides it.
                    status = subprocess.run([*as_user(RUNNER), SHOW, "--status", "--json"],
                                            cwd=self.directory, capture_output=True)
                    shown = json.loads(status.stdout)
                    self.assertEqual((status.returncode, shown["state"], shown["cause"], shown["stop"]),
                                     (1, "blocked", "rights-not-kept", location))
                prefix = as_user(RUNNER) + (self.strace(*fault) if fault else ())
                result = self.run_program(prefix=prefix)
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, location), 5))
                self.assertEqual(snapshot(self.directory), {**files, "DURADUD.NEW": b""} if new_file_made else files)
                if new_file_made:
                    self.assertEqual(os.stat(self.path("DURADUD.NEW")).st_mode & 0o777, 0o600)
                self.assertEqual(self.access_of_each(), before)


@unittest.skipUnless(os.geteuid() == 0, "a run that gets no lease needs another user")
class TheApplicationsOwnMask(ProgramTest):
    def test_a_save_with_other_rights_than_the_run_gave_its_files_is_a_save_not_a_plant(self):
        # A run stops once it has made the backup, in a directory shared with the group (its
        # files are the group's to write); the application, saving with the file creation mask
        # 022, renames a save of its own over the data file, which the group may then only
        # read. The run's files are the data's still: the run refuses to choose between the
        # records, and never calls its own files planted.
        os.chown(self.directory, OWNER, SHARED)
        os.chmod(self.directory, 0o2770)
        self.put("DURADUD.DAT", self.legacy, 0o660)
        os.chown(self.path("DURADUD.DAT"), OWNER, SHARED)
        owner = as_user(OWNER, (SHARED,))
        killed = test_support.run_without_terminal(
            self.directory, prefix=owner + self.strace("DURADUD.NEW", "inject=renameat2:signal=KILL"))
        self.assertNotEqual(killed.returncode, 0)
        saved = legacy_file(2)
        save = ("import os; os.umask(0o022); d = os.open('DURADUD.TMP', os.O_WRONLY | os.O_CREAT, 0o666); "
                f"os.write(d, {saved!r}); os.close(d); os.rename('DURADUD.TMP', 'DURADUD.DAT')")
        subprocess.run([*owner, "python3", "-c", save], cwd=self.directory, check=True)
        files = snapshot(self.directory)
        self.assertEqual(files, {"DURADUD.DAT": saved, "DURADUD.NEW": upgraded(self.legacy),
                                 "DURADUD.OLD": self.legacy})
        for runner in (owner, as_user(RUNNER, (SHARED,))):
            with self.subTest(runner=runner[1]):
                status = subprocess.run([*runner, SHOW, "--status", "--json"], cwd=self.directory,
                                        capture_output=True)
                self.assertEqual(json.loads(status.stdout)["state"], "saved-since")
                result = self.run_program(prefix=runner)
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, "0005:0002"), 5))
                self.assertEqual(snapshot(self.directory), files)


SHOW = None

if __name__ == "__main__":
    SHOW = test_support.runnable_by_everyone(
        os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])), "duradud-show"))
    test_support.main()
