"""A run is never alone in time: what the next run does with every state a run can leave, what a
neighbour can do while a name is free, and who may read the new file."""

import fcntl
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import test_support
from rights_test import access
from test_support import (
    COMPLETE, DATA_SIZE, LEGACY_SIZE, PROMPT, ProgramTest, legacy_file, report, run_without_terminal,
    snapshot, traced_from_the_prompt, upgraded,
)

OLDER_BACKUP = b"the backup of an earlier upgrade"
FRESH = bytes(LEGACY_SIZE)  # what an application may start when it finds no data file
AS_NOBODY = ("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")


def wait_for_the_directory_lock(directory):
    """Returns once a run holds the lock of directory."""
    descriptor = os.open(directory, os.O_RDONLY)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(descriptor, fcntl.LOCK_UN)
            except BlockingIOError:
                return
            if time.monotonic() > deadline:
                raise AssertionError("the run never locked the directory")
            time.sleep(0.005)
    finally:
        os.close(descriptor)


class InterruptedRotation(ProgramTest):
    def stage(self, files, links=()):
        shutil.rmtree(self.directory)
        os.mkdir(self.directory)
        test_support.write_files(self.directory, files)
        for target, name in links:
            os.link(self.path(target), self.path(name))

    def start_held(self, rule):
        """A run without a terminal, answered, with one of its calls held up by strace."""
        run = test_support.start(["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", rule, test_support.PROGRAM],
                                 cwd=self.directory, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        run.stdin.write(b"y")
        run.stdin.close()
        return run

    def test_a_stopped_run_whose_state_is_unambiguous_is_finished_after_the_key(self):
        # The new file is the exact upgrade of the backup, and the data file's name is either a
        # second name of the backup or free: the run puts the new file in place, under the
        # data file's spelling, and nothing is left to do.
        new = upgraded(self.legacy)
        cases = {
            "the backup made as a second name": (
                {"DURADUD.OLD": self.legacy, "DURADUD.NEW": new}, [("DURADUD.OLD", "DURADUD.DAT")],
                {"DURADUD.DAT": new, "DURADUD.OLD": self.legacy}),
            "the data file renamed to the backup": (
                {"DURADUD.OLD": self.legacy, "DURADUD.NEW": new}, [],
                {"DURADUD.DAT": new, "DURADUD.OLD": self.legacy}),
            "in other cases of letters": (
                {"duradud.old": self.legacy, "Duradud.New": new}, [("duradud.old", "duradud.dat")],
                {"duradud.dat": new, "duradud.old": self.legacy}),
        }
        for name, (files, links, finished) in cases.items():
            with self.subTest(name):
                self.stage(files, links)
                before = snapshot(self.directory)
                declined = self.run_program(keys=b"n")
                self.assertEqual(declined.status, 1)
                self.assertEqual(snapshot(self.directory), before)
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
                self.assertEqual(snapshot(self.directory), finished)
                again = self.run_program()
                self.assertEqual((again.screen, again.status), (PROMPT + b"Y" + report(100, "0008:0001"), 100))

    def test_a_data_file_saved_since_is_neither_finished_over_nor_run_over(self):
        # The data file is another file since, with another record: the application saved its
        # data there, or started afresh. Only the operator can tell which record is newer.
        new = upgraded(self.legacy)
        cases = {
            "a fresh data file of the application's": FRESH,
            "the application's whole data, saved since": legacy_file(2),
            "an upgraded record of another": upgraded(legacy_file(2)),
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.stage({"DURADUD.DAT": data, "DURADUD.OLD": self.legacy, "DURADUD.NEW": new})
                before = snapshot(self.directory)
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, "0005:0002"), 5))
                self.assertEqual(snapshot(self.directory), before)

    def test_a_backup_that_is_a_copy_of_the_data_file_is_an_old_backup_like_any_other(self):
        # An operator's copy, or what the recovery of a refused backup leaves: the run goes on.
        self.stage({"DURADUD.DAT": self.legacy, "DURADUD.OLD": self.legacy,
                    "DURADUD.NEW": upgraded(self.legacy)})
        result = self.run_program()
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
        self.assert_upgraded(self.legacy)

    def test_a_run_killed_between_making_the_backup_and_putting_the_new_file_in_place(self):
        # Killed for real at the exchange; the operator runs the program again, which finishes.
        self.put("DURADUD.DAT", self.legacy)
        status, _ = traced_from_the_prompt(self.directory, "-einject=renameat2:signal=KILL")
        self.assertEqual(status, -9)
        left = snapshot(self.directory)
        self.assertEqual(left, {"DURADUD.DAT": self.legacy, "DURADUD.OLD": self.legacy,
                                "DURADUD.NEW": upgraded(self.legacy)})
        self.assertEqual(os.stat(self.path("DURADUD.DAT")).st_ino, os.stat(self.path("DURADUD.OLD")).st_ino)
        again = run_without_terminal(self.directory)
        self.assertEqual((again.stdout, again.returncode), (b"", 0))
        self.assert_upgraded(self.legacy)

    def test_a_data_file_the_application_starts_while_the_run_finishes_is_never_replaced(self):
        # The data file's name is free; the application starts a fresh data file just before
        # the new file would take the name (held up there).
        new = upgraded(self.legacy)
        self.stage({"DURADUD.OLD": self.legacy, "DURADUD.NEW": new})
        run = self.start_held("-einject=renameat2:delay_enter=3000000")
        wait_for_the_directory_lock(self.directory)
        time.sleep(0.5)
        test_support.write_files(self.directory, {"DURADUD.DAT": FRESH})
        stdout = run.stdout.read()
        run.stdout.close()
        self.assertEqual((stdout, run.wait(timeout=30)), (report(5, "0010:0009"), 5))
        left = {"DURADUD.DAT": FRESH, "DURADUD.OLD": self.legacy, "DURADUD.NEW": new}
        self.assertEqual(snapshot(self.directory), left)
        # and the next run asks the operator which record is the newer one
        again = run_without_terminal(self.directory)
        self.assertEqual((again.stdout, again.returncode), (report(5, "0005:0002"), 5))
        self.assertEqual(snapshot(self.directory), left)

    def test_a_kill_at_any_call_of_the_finishing_run_leaves_a_state_the_next_run_finishes(self):
        # Each call of the finishing run from the key on is, in a run of its own, the one at
        # which it is killed; the operator then runs it again, which must finish, whatever the
        # files were left as.
        new = upgraded(self.legacy)
        states = {
            "the backup made as a second name": [("DURADUD.OLD", "DURADUD.DAT")],
            "the data file renamed to the backup": [],
        }
        finished = {"DURADUD.DAT": new, "DURADUD.OLD": self.legacy}
        # killed once the names were exchanged, before the new file's name left the legacy file
        exchanged = {**finished, "DURADUD.NEW": self.legacy}
        for state, links in states.items():
            self.stage({"DURADUD.OLD": self.legacy, "DURADUD.NEW": new}, links)
            start = snapshot(self.directory)
            status, calls = traced_from_the_prompt(self.directory)
            self.assertEqual(status, 0, calls)
            names = [call[: call.index("(")] for call in calls]
            kills = [(names[i], names[: i + 1].count(names[i])) for i in range(1, len(names))]

            def kill_then_run_again(kill, links=links):
                name, occurrence = kill
                directory = tempfile.mkdtemp(prefix="duradud-")
                try:
                    test_support.write_files(directory, {"DURADUD.OLD": self.legacy, "DURADUD.NEW": new})
                    for target, link in links:
                        os.link(os.path.join(directory, target), os.path.join(directory, link))
                    killed, _ = traced_from_the_prompt(directory, f"-einject={name}:signal=KILL:when={occurrence}")
                    left = snapshot(directory)
                    if left == finished:  # nothing to run again
                        return killed, left, None, left
                    again = run_without_terminal(directory)
                    return killed, left, (again.stdout, again.returncode), snapshot(directory)
                finally:
                    shutil.rmtree(directory)

            with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
                for kill, (killed, left, again, after) in zip(kills, pool.map(kill_then_run_again, kills)):
                    with self.subTest(state=state, call=kill):
                        self.assertNotEqual(killed, 0, "the kill did not happen")
                        self.assertIn(left, (start, exchanged, finished))
                        if left != finished:
                            self.assertEqual(again, (b"", 0))
                        self.assertEqual(after, finished)

    def test_the_files_are_made_sure_of_again_once_claimed(self):
        # Between the look and the claim, the application saves into the second name in place
        # (held up at the claim's lock): the new file is no longer the upgrade, and the run
        # stops with nothing changed.
        self.stage({"DURADUD.OLD": self.legacy, "DURADUD.NEW": upgraded(self.legacy)},
                   [("DURADUD.OLD", "DURADUD.DAT")])
        saved = bytearray(self.legacy)
        saved[74] = 0x99
        run = self.start_held("-einject=flock:delay_enter=3000000:when=2")
        # Once the run holds the directory's lock, it looks at the files at once, then claims.
        wait_for_the_directory_lock(self.directory)
        time.sleep(0.5)
        with open(self.path("DURADUD.OLD"), "r+b") as f:
            f.write(saved)
        stdout = run.stdout.read()
        run.stdout.close()
        self.assertEqual((stdout, run.wait(timeout=30)), (report(5, "0010:0007"), 5))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": bytes(saved), "DURADUD.OLD": bytes(saved),
                                                    "DURADUD.NEW": upgraded(self.legacy)})

    def test_a_save_into_the_backed_up_data_file_after_a_kill_is_upgraded_once_the_backup_goes(self):
        # Killed between making the backup and the rename; then the application saves into
        # DURADUD.DAT, which is still the legacy file and so DURADUD.OLD too.
        self.put("DURADUD.DAT", self.legacy)
        status, _ = traced_from_the_prompt(self.directory, "-einject=renameat2:signal=KILL")
        self.assertEqual(status, -9)
        saved = bytearray(self.legacy)
        saved[74] = 0x99
        with open(self.path("DURADUD.DAT"), "r+b") as f:
            f.write(saved)
        left = snapshot(self.directory)
        again = run_without_terminal(self.directory)
        self.assertEqual((again.stdout, again.returncode), (report(5, "0006:0004"), 5))
        self.assertEqual(snapshot(self.directory), left)
        # The recovery: the backup's name goes, the data stays in the data file.
        os.remove(self.path("DURADUD.OLD"))
        again = run_without_terminal(self.directory)
        self.assertEqual(again.returncode, 0)
        self.assert_upgraded(bytes(saved))

    def test_a_new_file_that_is_not_the_upgrade_of_the_backup_is_replaced_as_before(self):
        cases = {
            "the upgrade of another record": upgraded(legacy_file(2)),
            "the upgrade, one byte longer": upgraded(self.legacy) + b"\0",
            "the upgrade, cut short": upgraded(self.legacy)[:-1],
        }
        for name, leftover in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                test_support.write_files(self.directory, {
                    "DURADUD.DAT": self.legacy, "DURADUD.OLD": self.legacy, "DURADUD.NEW": leftover})
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
                self.assert_upgraded(self.legacy)


class Twins(ProgramTest):
    def test_two_data_files_that_differ_only_in_case_stop_the_run_before_anything_changes(self):
        # Copies from a DOS disk often come in two spellings; either may be the operator's data.
        files = {"DURADUD.DAT": self.legacy, "duradud.dat": legacy_file(2), "DURADUD.OLD": OLDER_BACKUP}
        test_support.write_files(self.directory, files)
        for _ in range(2):  # and so does every later run
            result = self.run_program()
            self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, "0006:0005"), 5))
            self.assertEqual(snapshot(self.directory), files)


@unittest.skipUnless(os.geteuid() == 0, "a neighbour of another user needs root")
class Neighbours(ProgramTest):
    def test_a_neighbour_never_gets_the_data_files_name_while_a_run_rotates(self):
        # A shared directory (mode 1777): another user keeps trying to create DURADUD.DAT as his
        # own. The data file's name is never free, so he never gets it, and the run upgrades.
        os.chmod(self.directory, 0o1777)
        grabber = (
            "import os, time\n"
            "end = time.monotonic() + 30\n"
            "while time.monotonic() < end and not os.path.exists('STOP'):\n"
            "    try:\n"
            "        os.close(os.open('DURADUD.DAT', os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))\n"
            "        open('GOT IT', 'w').close()\n"
            "        break\n"
            "    except FileExistsError:\n"
            "        pass\n"
        )
        for operator in ("root", "an ordinary operator"):
            for attempt in range(10):
                with self.subTest(operator=operator, attempt=attempt):
                    for entry in os.listdir(self.directory):
                        os.remove(self.path(entry))
                    self.put("DURADUD.DAT", self.legacy)
                    prefix = ()
                    if operator != "root":
                        os.chown(self.path("DURADUD.DAT"), 65534, 65534)
                        prefix = AS_NOBODY
                    neighbour = test_support.start(
                        ["/usr/bin/setpriv", "--reuid=1003", "--regid=1003", "--clear-groups",
                         "python3", "-c", grabber], cwd=self.directory)
                    try:
                        time.sleep(0.05)
                        result = run_without_terminal(self.directory, prefix=prefix)
                    finally:
                        open(self.path("STOP"), "w").close()
                        neighbour.wait(timeout=30)
                        os.remove(self.path("STOP"))
                    self.assertEqual((result.stdout, result.returncode), (b"", 0))
                    self.assert_upgraded(self.legacy)


    def test_a_save_that_no_lease_sees_while_a_stopped_run_is_finished_stays_the_data_file(self):
        # alice's data file in a directory of her group; bob, of the group, finishes what his
        # killed run left (no lease for him on her file), and alice's application saves in
        # place while the names change (the exchange held up).
        alice, bob, group = 1001, 1002, 2001
        os.chown(self.directory, alice, group)
        os.chmod(self.directory, 0o2775)
        self.put("DURADUD.OLD", self.legacy, 0o660)
        os.chown(self.path("DURADUD.OLD"), alice, group)
        os.link(self.path("DURADUD.OLD"), self.path("DURADUD.DAT"))
        self.put("DURADUD.NEW", upgraded(self.legacy), 0o660)
        os.chown(self.path("DURADUD.NEW"), bob, group)
        saved = bytearray(self.legacy)
        saved[74] = 0x99
        run = test_support.start(
            ["/usr/bin/setpriv", f"--reuid={bob}", f"--regid={bob}", f"--groups={group}",
             "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-einject=renameat2:delay_enter=2000000",
             test_support.PROGRAM],
            cwd=self.directory, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        run.stdin.write(b"y")
        run.stdin.close()
        wait_for_the_directory_lock(self.directory)
        time.sleep(0.5)
        subprocess.run(["/usr/bin/setpriv", f"--reuid={alice}", f"--regid={group}", "--clear-groups",
                        "/bin/dd", "of=DURADUD.DAT", "bs=1", "seek=74", "count=1", "conv=notrunc"],
                       cwd=self.directory, input=b"\x99", capture_output=True, check=True)
        stdout, stderr = run.stdout.read(), run.stderr.read()
        run.stdout.close()
        run.stderr.close()
        self.assertEqual((stdout, run.wait(timeout=30)), (report(33, "0010:000B"), 33))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": bytes(saved)})
        self.assertIn(b"\nduradud-upgrade: stopped once the names changed: another program changed the "
                      b"legacy file meanwhile: it is DURADUD.DAT again, with what was saved", stderr)
        # The next run, alice's, upgrades the save.
        again = run_without_terminal(self.directory, prefix=(
            "/usr/bin/setpriv", f"--reuid={alice}", f"--regid={group}", "--clear-groups"))
        self.assertEqual((again.stdout, again.returncode), (b"", 0))
        self.assert_upgraded(bytes(saved))

    def test_files_a_neighbour_planted_are_never_taken_for_what_a_run_left(self):
        # A shared directory (mode 1777): user 1003 plants a legacy record of his own as the
        # backup and its upgrade as the new file. Neither the data file's owner (nobody) nor
        # root may finish them, nor stop for ever as if a run had left them.
        os.chmod(self.directory, 0o1777)
        planted = legacy_file(5)
        mine = {"DURADUD.DAT": (self.legacy, 65534, 0o600)}
        theirs = {"DURADUD.OLD": (planted, 1003, 0o666), "DURADUD.NEW": (upgraded(planted), 1003, 0o666)}
        as_run = {"DURADUD.OLD": (self.legacy, 65534, 0o600), "DURADUD.NEW": (upgraded(self.legacy), 65534, 0o600)}
        cases = [
            ("planted beside the data file, run by its owner", {**mine, **theirs}, AS_NOBODY, "refused"),
            ("planted beside the data file, run by root", {**mine, **theirs}, (), "refused"),
            ("planted without a data file, run by root", theirs, (), "refused"),
            ("a new file of another user's, open to all, beside a backup of root's",
             {"DURADUD.OLD": (self.legacy, 0, 0o600), "DURADUD.NEW": (upgraded(self.legacy), 1003, 0o644)},
             (), "refused"),
            # what root's run on nobody's data file leaves when it is killed once the backup is
            # made: finished
            ("left by root's run on nobody's data file", as_run, (), "finished"),
            # a new file alone is replaced as ever
            ("a new file of another user's beside the data file, run by root",
             {**mine, "DURADUD.NEW": (b"planted", 1003, 0o666)}, (), "upgraded"),
        ]
        for name, files, prefix, outcome in cases:
            with self.subTest(name):
                for entry in os.listdir(self.directory):
                    os.remove(self.path(entry))
                for entry, (content, owner, mode) in files.items():
                    self.put(entry, content, mode)
                    os.chown(self.path(entry), owner, owner)
                if name.startswith("left by") and "DURADUD.DAT" not in files:
                    os.link(self.path("DURADUD.OLD"), self.path("DURADUD.DAT"))
                before = snapshot(self.directory)
                result = run_without_terminal(self.directory, prefix=prefix)
                if outcome == "refused":
                    self.assertEqual((result.stdout, result.returncode), (report(5, "0005:0003"), 5))
                    self.assertEqual(snapshot(self.directory), before)
                else:
                    self.assertEqual((result.stdout, result.returncode), (b"", 0))
                    self.assert_upgraded(self.legacy)
                    status = os.stat(self.path("DURADUD.DAT"))
                    self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (65534, 0o600))


class LastCopies(ProgramTest):
    """No call of the run removes or replaces a name that is the last of the legacy file's, and
    every path to "Updating Complete." makes the same last look: the run is stopped at a call by
    strace while a neighbour or the application acts, then let go on."""

    def held(self, rule, path, act, program=None, environment=()):
        """Runs the program with rule (strace's, on calls on path) holding it, acts once the
        hold has come, and gives the failure report and the exit status."""
        log = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "calls")
        run = test_support.start(
            ["/usr/bin/env", *environment, "/usr/bin/strace", "-f", "-o", log, "-P", path,
             "-P", os.path.realpath(self.path(path)), f"-einject={rule}",
             program or test_support.PROGRAM],
            cwd=self.directory, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(kill_group, run)
        run.stdin.write(b"y")
        run.stdin.close()
        stopped = "signal=STOP" in rule
        deadline = time.monotonic() + 30
        while not (read_text(log).endswith("--- stopped by SIGSTOP ---\n") if stopped
                   else re.search(r"^\d+ +" + rule.split(":")[0] + r"\(", read_text(log), re.M)):
            self.assertLess(time.monotonic(), deadline, "the run never came to the hold")
            self.assertIsNone(run.poll(), "the run ended before the hold")
            time.sleep(0.002)
        act()
        if stopped:
            os.kill(int(re.match(r"\d+", read_text(log)).group()), signal.SIGCONT)
        stdout = run.stdout.read()
        # The plain line that follows a failure report, for the tests of what it says.
        self.note = run.stderr.read()
        return stdout, run.wait(timeout=60)

    def test_no_name_of_the_legacy_file_goes_once_the_backup_no_longer_keeps_it(self):
        # A clean-up script, the operator or a neighbour deletes DURADUD.OLD while the run is
        # held: the run stops before the delete or the rename that would take the legacy
        # file's last name, and that name still holds the legacy record.
        legacy, new = self.legacy, upgraded(self.legacy)
        faults = os.path.join(os.path.dirname(test_support.PROGRAM), "duradud-upgrade-faults")
        cases = [
            # held at the exchange: DURADUD.NEW then names the legacy file alone
            ("the exchange", {"DURADUD.DAT": legacy}, (), "renameat2:signal=STOP:when=1",
             "DURADUD.NEW", (), None, {"DURADUD.DAT": new, "DURADUD.NEW": legacy}),
            # a file system that cannot exchange: held just after the backup's link, the
            # rename over DURADUD.DAT would leave the legacy file no name
            ("the rename over DURADUD.DAT", {"DURADUD.DAT": legacy}, (),
             "linkat:delay_exit=1000000:when=1", "DURADUD.OLD",
             ("DURADUD_FAULT=renameat2 DURADUD.NEW EINVAL",), faults,
             {"DURADUD.DAT": legacy, "DURADUD.NEW": new}),
            # a stopped run's exchanged names, held as the run reads the new file (the look
            # at the files read it before, and found its end)
            ("the stopped run's second name", {"DURADUD.DAT": new, "DURADUD.OLD": legacy},
             [("DURADUD.OLD", "DURADUD.NEW")], "read:signal=STOP:when=3", "DURADUD.DAT", (),
             None, {"DURADUD.DAT": new, "DURADUD.NEW": legacy}),
        ]
        # held at the rename over DURADUD.DAT itself, with no look left between: the legacy
        # file, left without a name, is written again as the backup
        cases.append(("at the rename over DURADUD.DAT", {"DURADUD.DAT": legacy}, (),
                      "rename:signal=STOP:when=1", "DURADUD.NEW",
                      ("DURADUD_FAULT=renameat2 DURADUD.NEW EINVAL",), faults,
                      {"DURADUD.DAT": new, "DURADUD.OLD": legacy}))
        for name, files, links, rule, path, environment, program, left in cases:
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                test_support.write_files(self.directory, files)
                for target, link in links:
                    os.link(self.path(target), self.path(link))

                def delete_backup():
                    wait_until(lambda: os.path.exists(self.path("DURADUD.OLD")), "the backup")
                    os.unlink(self.path("DURADUD.OLD"))

                ended = self.held(rule, path, delete_backup, program, environment)
                self.assertEqual(ended, (report(2, "000E:0007"), 2))
                self.assertEqual(snapshot(self.directory), left)
                # The note names the name that holds the legacy record now.
                note = self.note.replace(b"\r\n", b"")
                if "DURADUD.OLD" in left:
                    self.assertIn(b"written again, whole, as DURADUD.OLD", note)
                else:
                    self.assertIn(b"DURADUD.NEW is the legacy file's last name", note)

    def test_a_save_while_a_stopped_runs_exchanged_names_are_finished_is_never_complete(self):
        # The application saves into the upgraded DURADUD.DAT, in place, while the run deletes
        # the stopped run's second name: the same last look as a whole run's finds it.
        new = upgraded(self.legacy)
        saved = legacy_file(3)
        test_support.write_files(self.directory, {"DURADUD.DAT": new, "DURADUD.OLD": self.legacy})
        os.link(self.path("DURADUD.OLD"), self.path("DURADUD.NEW"))

        def save_in_place():
            with open(self.path("DURADUD.DAT"), "r+b") as f:
                f.write(saved)

        ended = self.held("unlink:signal=STOP:when=1", "DURADUD.NEW", save_in_place)
        self.assertEqual(ended, (report(33, "0010:000D"), 33))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": saved, "DURADUD.OLD": self.legacy})

    def test_a_stopped_run_never_keeps_the_application_waiting(self):
        # A run stopped (or slow) while it forces its new file to the disk holds no lease: the
        # application's save goes on at once, and the run, let go on, finds it.
        self.put("DURADUD.DAT", self.legacy)
        saved = legacy_file(3)
        took = []

        def save_in_place():
            start = time.monotonic()
            with open(self.path("DURADUD.DAT"), "r+b") as f:
                f.write(saved)
            took.append(time.monotonic() - start)

        ended = self.held("fsync:signal=STOP:when=1", "DURADUD.NEW", save_in_place)
        self.assertLess(took[0], 1)
        self.assertEqual(ended, (report(32, "000D:0001"), 32))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": saved})

    @unittest.skipUnless(os.geteuid() == 0, "mounting an overlay needs root")
    def test_a_save_renamed_in_on_an_overlay_stays_the_data_file_and_no_new_file_is_left(self):
        # The data file in an overlay's lower layer: the claimed file stays the lower one, with
        # its name, when the application renames a save over the data file in the upper layer
        # while the run forces its new file to the disk. The backup's link then finds the data
        # file's name no longer the claimed file's: 5 at 000D:0002, the save left as the data
        # file and the new file gone, as the table of states says.
        layers = self.enterContext(tempfile.TemporaryDirectory())
        for layer in ("lower", "upper", "work", "merged"):
            os.mkdir(os.path.join(layers, layer))
        test_support.write_files(os.path.join(layers, "lower"), {"DURADUD.DAT": self.legacy})
        merged = os.path.join(layers, "merged")
        mounted = subprocess.run(
            ["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={layers}/lower,upperdir={layers}/upper,workdir={layers}/work", merged],
            stderr=subprocess.DEVNULL, check=False)
        if mounted.returncode != 0:
            self.skipTest("no overlay file system here")
        self.addCleanup(subprocess.run, ["umount", merged], check=True)
        self.directory = merged
        saved = legacy_file(3)
        ended = self.held("fsync:signal=STOP:when=1", "DURADUD.NEW",
                          lambda: ApplicationSavingDuringTheRun.rename_save_in(self, saved))
        self.assertEqual(ended, (report(5, "000D:0002"), 5))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": saved})

    @unittest.skipUnless(os.geteuid() == 0, "a file no user but root may open")
    def test_a_data_file_that_links_elsewhere_is_never_locked_nor_leased(self):
        # As root, a DURADUD.DAT that is a symbolic link to a file of root's alone: the run
        # refuses it without taking a lock or a lease on what it names.
        elsewhere = self.enterContext(tempfile.TemporaryDirectory())
        victim = os.path.join(elsewhere, "shadow")
        test_support.write_files(elsewhere, {"shadow": self.legacy})
        os.chmod(victim, 0o600)
        os.symlink(victim, self.path("DURADUD.DAT"))
        log = os.path.join(elsewhere, "calls")
        run = test_support.start(
            ["/usr/bin/strace", "-f", "-y", "-o", log, "-e", "trace=flock,fcntl,openat",
             test_support.PROGRAM], cwd=self.directory, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        stdout, _ = run.communicate(b"y", timeout=60)
        self.assertEqual((stdout, run.returncode), (report(5, "0006:0006"), 5))
        taken = [line for line in read_text(log).splitlines()
                 if victim in line and re.search(r"flock|F_SETLEASE", line)]
        self.assertEqual(taken, [])


class ApplicationReplacing(ProgramTest):
    def test_a_data_file_replaced_while_the_run_works_is_neither_backed_up_nor_run_over(self):
        # The application saves by writing a file of its own and renaming it over the data
        # file, while the run deletes the old backup (stopped right after that delete until
        # the save is made). The run must neither make the application's file the backup nor
        # replace it.
        self.put("DURADUD.DAT", self.legacy)
        self.put("DURADUD.OLD", OLDER_BACKUP)
        saved = legacy_file(3)
        log = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "calls")
        held = ("/usr/bin/strace", "-f", "-o", log, "-P", "DURADUD.OLD",
                "-einject=unlink:signal=STOP")
        run = test_support.start([*held, test_support.PROGRAM], cwd=self.directory,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(kill_group, run)
        run.stdin.write(b"y")
        run.stdin.close()
        deadline = time.monotonic() + 30
        while not read_text(log).endswith("--- stopped by SIGSTOP ---\n"):
            self.assertLess(time.monotonic(), deadline, "the run never deleted the old backup")
            self.assertIsNone(run.poll(), "the run ended before it deleted the old backup")
            time.sleep(0.002)
        self.assertEqual(os.path.getsize(self.path("DURADUD.NEW")), DATA_SIZE)
        test_support.write_files(self.directory, {"SAVE.TMP": saved})
        os.rename(self.path("SAVE.TMP"), self.path("DURADUD.DAT"))
        program = int(re.match(r"\d+", read_text(log)).group())
        os.kill(program, signal.SIGCONT)
        stdout = run.stdout.read()
        self.assertEqual((stdout, run.wait(timeout=30)), (report(5, "000D:0002"), 5))
        run.stdout.close()
        run.stderr.close()
        # The new file, the upgrade of a record that no longer exists, is gone too.
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": saved})
        # The next run upgrades what the application saved.
        again = run_without_terminal(self.directory)
        self.assertEqual(again.returncode, 0)
        self.assert_upgraded(saved)


def read_text(path):
    """What the file holds, or nothing while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def kill_group(process):
    """Ends process and its children (a session of their own), if it has not ended yet."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    for stream in (process.stdout, process.stderr):
        if stream:
            stream.close()


def lease_breaking(inode):
    """Whether a lease on the file with inode is being broken, as /proc/locks lists it."""
    with open("/proc/locks") as f:
        return any("LEASE" in line and "BREAKING" in line and f":{inode} " in line for line in f)


class HeldRun:
    """A run without a terminal, answered "y", under a prefix that holds it at a call for a
    while (strace's delay on entry), so that the test can act meanwhile as the application
    would."""

    def __init__(self, directory, prefix):
        self.process = test_support.start(
            [*prefix, test_support.PROGRAM], cwd=directory, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.process.stdin.write(b"y")
        self.process.stdin.close()

    def finish(self):
        """The failure report and the exit status."""
        stdout = self.process.stdout.read()
        self.process.stdout.close()
        return stdout, self.process.wait(timeout=60)


def wait_until(condition, what):
    deadline = time.monotonic() + 30
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never came: " + what)
        time.sleep(0.002)


# Two seconds on entry to the call's first occurrence. The test acts a third of a second after
# it sees the run near the call, when the run, which takes milliseconds to get there, waits in
# the call itself.
HOLD = "delay_enter=2000000:when=1"


class ApplicationSavingDuringTheRun(ProgramTest):
    """The application saves while a run rotates its files, by renaming a file of its own over
    the data file, or in place: whatever the timing, no call of the run destroys the save, the
    run never says "Updating Complete." over it, it leaves no new file made from an older
    record, and once the application is done, a run again upgrades the newest save."""

    def saved_during_a_held_run(self, prefix, ready, save):
        run = HeldRun(self.directory, prefix)
        wait_until(ready, "the run's hold")
        time.sleep(0.3)
        save()
        return run.finish()

    def rename_save_in(self, saved):
        test_support.write_files(self.directory, {"SAVE.TMP": saved})
        os.rename(self.path("SAVE.TMP"), self.path("DURADUD.DAT"))

    def test_a_save_renamed_over_the_data_file_is_never_destroyed_nor_overtaken(self):
        saved = legacy_file(3)
        new_complete = lambda: os.path.exists(self.path("DURADUD.NEW")) and os.path.getsize(self.path("DURADUD.NEW")) == DATA_SIZE
        backup_made = lambda: os.path.exists(self.path("DURADUD.OLD"))
        cases = {
            # The legacy file has no name left by the time the backup is to be made: the save
            # stays, and the new file goes.
            "at the backup": (("DURADUD.OLD", f"inject=linkat:{HOLD}"), new_complete,
                              report(5, "000D:0002"), 5, {"DURADUD.DAT": saved}),
            # Without hard links (FAT) the backup is the data file renamed: what the rename
            # moved is the save, which goes back.
            "at the backup's rename, without hard links": (
                ("DURADUD.OLD", "inject=linkat:error=EPERM", f"inject=rename,renameat2:{HOLD}"),
                new_complete, report(5, "000D:0002"), 5, {"DURADUD.DAT": saved}),
            # The backup holds the legacy file; the exchange brings out the save, which goes
            # back in its place.
            "at the new file's exchange into place": (
                ("DURADUD.NEW", f"inject=rename,renameat2:{HOLD}"), backup_made,
                report(33, "000E:0004"), 33, {"DURADUD.DAT": saved, "DURADUD.OLD": self.legacy}),
        }
        for name, (held, ready, stdout, status, files) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.put("DURADUD.DAT", self.legacy)
                ended = self.saved_during_a_held_run(self.strace(*held), ready,
                                                     lambda: self.rename_save_in(saved))
                self.assertEqual(ended, (stdout, status))
                self.assertEqual(snapshot(self.directory), files)
                again = run_without_terminal(self.directory)
                self.assertEqual(again.returncode, 0)
                self.assert_upgraded(saved)

    @unittest.skipUnless(os.geteuid() == 0, "a run by another user needs root")
    def test_a_save_in_place_that_no_lease_sees_is_found_and_put_back(self):
        # The operator is not the data file's owner, so no lease is granted: the application,
        # the owner, writes into the data file while the run is held at the exchange. Where the
        # file system cannot exchange two names (EINVAL), the run still finds the save, but the
        # names stay: the save is in the backup.
        saved = bytearray(self.legacy)
        saved[74] = 0x99

        def save_in_place():
            with open(self.path("DURADUD.DAT"), "r+b") as f:
                f.write(saved)

        as_nobody = ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-u", "nobody")
        cases = {
            "exchanged": (("-P", "DURADUD.NEW", f"-einject=renameat2:{HOLD}"),
                          {"DURADUD.DAT": bytes(saved)}),
            # every exchange refused, as by a file system without it; held at the plain rename
            "without the exchange": (("-einject=renameat2:error=EINVAL", f"-einject=rename:{HOLD}"),
                                     {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": bytes(saved)}),
        }
        for name, (rules, files) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                os.chmod(self.directory, 0o777)
                self.put("DURADUD.DAT", self.legacy, 0o666)
                held = (*as_nobody, *rules)
                ended = self.saved_during_a_held_run(
                    held, lambda: os.path.exists(self.path("DURADUD.OLD")), save_in_place)
                self.assertEqual(ended, (report(33, "000E:0003"), 33))
                self.assertEqual(snapshot(self.directory), files)
                if "DURADUD.OLD" not in files:
                    # The legacy file, as saved, is the data file again: a run upgrades it.
                    again = run_without_terminal(self.directory, prefix=AS_NOBODY)
                    self.assertEqual(again.returncode, 0)
                    self.assert_upgraded(bytes(saved))

    def test_a_program_that_only_reads_the_data_file_never_stops_the_run(self):
        # A backup tool or an indexer opens the data file while the run holds its lease; so does
        # the application, to save. Only the one that may write stops the run.
        saved = bytearray(self.legacy)
        saved[74] = ord("S")
        reader = "open('DURADUD.DAT', 'rb').read()"
        writer = "import os; d = os.open('DURADUD.DAT', os.O_RDWR); os.pwrite(d, b'S', 74); os.close(d)"
        older_deleted = lambda: os.path.getsize(self.path("DURADUD.NEW")) == DATA_SIZE if os.path.exists(self.path("DURADUD.NEW")) else False
        backup_made = lambda: os.path.exists(self.path("DURADUD.OLD")) and os.path.samefile(
            self.path("DURADUD.OLD"), self.path("DURADUD.DAT"))
        before_the_backup = (self.strace("DURADUD.OLD", f"inject=unlink:{HOLD}"), older_deleted)
        names_changing = (self.strace("DURADUD.NEW", f"inject=rename,renameat2:{HOLD}"), backup_made)
        upgraded_files = {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy}
        cases = [
            ("a reader before the backup", reader, before_the_backup, b"", 0, upgraded_files),
            ("a reader while the names change", reader, names_changing, b"", 0, upgraded_files),
            ("a writer before the backup", writer, before_the_backup, report(32, "000D:0001"), 32,
             {"DURADUD.DAT": bytes(saved)}),
            ("a writer while the names change", writer, names_changing, report(33, "000E:0003"), 33,
             {"DURADUD.DAT": bytes(saved)}),
        ]
        for name, opener, (prefix, ready), stdout, status, files in cases:
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.put("DURADUD.DAT", self.legacy)
                self.put("DURADUD.OLD", OLDER_BACKUP)
                inode = os.stat(self.path("DURADUD.DAT")).st_ino
                openers = []

                def open_it():
                    openers.append(test_support.start(["python3", "-c", opener], cwd=self.directory))
                    # Its open waits until the run looks at its lease.
                    wait_until(lambda: lease_breaking(inode) or openers[0].poll() is not None,
                               "the open")

                ended = self.saved_during_a_held_run(prefix, ready, open_it)
                self.assertEqual(openers[0].wait(timeout=30), 0)
                self.assertEqual(ended, (stdout, status))
                self.assertEqual(snapshot(self.directory), files)


@unittest.skipUnless(os.geteuid() == 0, "a directory that its user cannot read needs another user")
class RunsMeetingAtTheDataFile(ProgramTest):
    def test_a_second_run_in_a_directory_that_cannot_be_locked_never_stops_the_first(self):
        # A directory that its user may write and search but not read (0300) cannot be locked,
        # so a second run meets the first at the data file, which it opens for reading alone,
        # leaving the first run's read lease as it is. It finds the first run's backup made, as
        # a stopped run leaves it, and is refused the legacy file's lock when it would finish
        # that rotation; the first finishes, although the second opened the data file while
        # the names changed.
        nobody = 65534
        os.chown(self.directory, nobody, nobody)
        self.put("DURADUD.DAT", self.legacy)
        os.chown(self.path("DURADUD.DAT"), nobody, nobody)
        os.chmod(self.directory, 0o300)
        held = ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-u", "nobody",
                "-P", "DURADUD.NEW", f"-einject=rename,renameat2:{HOLD}")
        first = HeldRun(self.directory, held)
        wait_until(lambda: os.path.exists(self.path("DURADUD.OLD")), "the first run's backup")
        second = run_without_terminal(self.directory, prefix=AS_NOBODY)
        self.assertEqual((first.finish(), (second.stdout, second.returncode)),
                         ((b"", 0), (report(32, "0010:0002"), 32)))
        os.chmod(self.directory, 0o700)
        self.assert_upgraded(self.legacy)


def posix_acl(*entries):
    """The bytes of a POSIX access control list attribute: version 2, then (tag, permissions,
    id) for each entry, little-endian, as the kernel keeps them."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


NO_ID = 0xFFFFFFFF
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
ACCESS_ACL, DEFAULT_ACL = "system.posix_acl_access", "system.posix_acl_default"


@unittest.skipUnless(os.geteuid() == 0, "files of other users need root")
class Rights(ProgramTest):
    """After a run, no user and no group may read or write the new data file who could not read
    or write the legacy one."""

    def attributes(self, name):
        return {key: os.getxattr(self.path(name), key) for key in os.listxattr(self.path(name))}

    def test_a_default_acl_of_the_directory_never_reaches_the_new_file(self):
        # User 1003 may not read the data file; the directory's default would let him read files
        # made in it.
        os.setxattr(self.directory, DEFAULT_ACL, posix_acl(
            (USER_OBJ, 7, NO_ID), (USER, 6, 1003), (GROUP_OBJ, 5, NO_ID), (MASK, 7, NO_ID),
            (OTHER, 5, NO_ID)))
        self.put("DURADUD.DAT", self.legacy, 0o600)
        os.removexattr(self.path("DURADUD.DAT"), ACCESS_ACL)  # the default gave it one too
        result = self.run_program()
        self.assertEqual(result.status, 0)
        self.assertEqual(self.attributes("DURADUD.DAT"), {})
        self.assertEqual(stat.S_IMODE(os.stat(self.path("DURADUD.DAT")).st_mode), 0o600)
        reading = subprocess.run(["/usr/bin/setpriv", "--reuid=1003", "--regid=1003", "--clear-groups",
                                  "cat", self.path("DURADUD.DAT")], capture_output=True)
        self.assertNotEqual(reading.returncode, 0)

    def test_a_new_file_of_another_owner_gives_the_group_its_own_entry_not_the_mask(self):
        # alice's file, which the ACL lets bob write and her group not at all; bob upgrades it in
        # a set-group-ID directory of alice's group. The new file is bob's: it cannot take the
        # ACL as it is, and its group must not get the mask's rw.
        alice, bob, group = 1001, 1002, 2001
        os.chown(self.directory, alice, group)
        os.chmod(self.directory, 0o2777)
        self.put("DURADUD.DAT", self.legacy, 0o660)
        os.chown(self.path("DURADUD.DAT"), alice, group)
        os.setxattr(self.path("DURADUD.DAT"), ACCESS_ACL, posix_acl(
            (USER_OBJ, 6, NO_ID), (USER, 6, bob), (GROUP_OBJ, 0, NO_ID), (MASK, 6, NO_ID),
            (OTHER, 0, NO_ID)))
        result = run_without_terminal(self.directory, prefix=(
            "/usr/bin/setpriv", f"--reuid={bob}", f"--regid={bob}", f"--groups={group}"))
        self.assertEqual(result.returncode, 0, result.stdout)
        status = os.stat(self.path("DURADUD.DAT"))
        self.assertEqual((status.st_uid, status.st_gid), (bob, group))
        # alice keeps her rights by a list of the new file's own; the group still has none
        self.assertEqual([access(self.path("DURADUD.DAT"), user, groups)
                          for user, groups in ((alice, ()), (bob, (group,)), (1004, (group,)), (1004, ()))],
                         ["rw", "rw", "--", "--"])

    def test_extended_attributes_are_copied_as_cp_preserves_them(self):
        # /etc/xattr.conf names what cp leaves out: here an XFS attribute the file system keeps
        # for itself. Everything else a user or root set is copied.
        self.put("DURADUD.DAT", self.legacy)
        kept = {"user.origin": b"site 7", "trusted.note": b"by root"}
        for key, value in {**kept, "trusted.SGI_ACL_FILE": b"xfs's own"}.items():
            os.setxattr(self.path("DURADUD.DAT"), key, value)
        result = self.run_program()
        self.assertEqual(result.status, 0)
        self.assertEqual(self.attributes("DURADUD.DAT"), kept)

    def test_a_file_creation_mask_never_leaves_a_new_file_that_blocks_the_next_run(self):
        # Run again on an upgraded file, under a mask without the owner's write bit: the run
        # fails, and what it leaves must not stand in the way of later runs.
        for mask in (0o277, 0o200):
            with self.subTest(mask=oct(mask)):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.put("DURADUD.DAT", upgraded(self.legacy))
                self.put("DURADUD.OLD", self.legacy)
                for _ in range(2):
                    result = run_without_terminal(self.directory, umask=mask)
                    self.assertEqual((result.stdout, result.returncode), (report(100, "0008:0001"), 100))
                # The record is refused before anything is made.
                self.assertEqual(snapshot(self.directory),
                                 {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy})


class SmallStack(ProgramTest):
    def test_a_small_stack_is_enough(self):
        # The record images and the attribute buffers are kept off the stack. Below 20 KiB the
        # system's loader itself may run out before the program starts (one start in about a
        # hundred at 16 KiB, as the stack's place is random); a build with AddressSanitizer
        # needs more for the sanitizer's own frames.
        with open(test_support.PROGRAM, "rb") as f:
            sanitized = b"AddressSanitizer" in f.read()
        for kib in (32, 64, 140) if sanitized else (20, 32, 64, 140):
            with self.subTest(stack=kib):
                for entry in os.listdir(self.directory):
                    os.remove(self.path(entry))
                self.put("DURADUD.DAT", self.legacy)
                os.setxattr(self.path("DURADUD.DAT"), "user.origin", b"site 7" * 300)
                small = ("/usr/bin/prlimit", f"--stack={kib * 1024}")
                result = self.run_program(prefix=small)
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
                self.assert_upgraded(self.legacy)
                # and a failure is reported as on any stack
                result = self.run_program(prefix=small)
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(100, "0008:0001"), 100))

if __name__ == "__main__":
    test_support.main()
