"""The Windows build under Wine, as an operator meets it: wine64 runs duradud-upgrade.exe in a
fresh directory, on a pseudo-terminal of its own, which Wine's console turns into key events,
or with standard input piped. The screen, the exit status and the files left behind are
checked as for the Linux build, by the Linux build's own tests where they apply.

Runs as: python3 windows_test.py PATH-TO-wine64 PATH-TO-holder.exe PATH-TO-launcher.exe
PATH-TO-duradud-upgrade.exe (with WINEPREFIX)
"""

import os
import re
import shutil
import signal
import subprocess
import struct
import sys
import tempfile
import time
import unittest
from xml.etree import ElementTree

import program_test
import rotation_test
import safety_test
import test_support
from test_support import (
    BREAK, COMPLETE, ENDED, PROMPT, ProgramTest, report, run_without_terminal, snapshot, upgraded,
)

WINE = None
HOLDER = None
LAUNCHER = None
PROGRAMS = ()  # duradud-upgrade.exe and duradud-show.exe as built
# How the prompt ends on the terminal once Wine's console has drawn it.
PROMPT_END = b"Continue? (Y/N) :\x1b[K\x1b[1C\x1b[?25h"


def as_written(screen):
    """The bytes the program wrote, from what Wine's console made of them on the terminal: it
    hides the cursor while it draws, draws a line's trailing spaces as an erase and a cursor
    move, and leaves it to the terminal to turn each line feed into CR LF."""
    screen = screen.replace(b"\x1b[?25l", b"").replace(b"\x1b[?25h", b"")
    screen = re.sub(rb"\x1b\[K\x1b\[(\d+)C", lambda move: b" " * int(move.group(1)), screen)
    return screen.replace(b"\r\r\n", b"\r\n")


def rerun_if_nothing_shown(directory, run, shown):
    """run(), and once more if Wine showed nothing of it and no file changed; shown(result) is
    what the run showed and its exit status.

    The program shows its warning before anything else. About once in a thousand starts,
    several at a time, Wine gives the program a console that cannot be written: the first
    write fails with 6 (invalid handle), and the program, which can then tell nobody, ends
    with status 6 and nothing shown. Now and then, too, Wine's client loses its server as the
    program starts ("wine client error: ... recvmsg: Connection reset by peer"), and the
    program never runs. Such a run is made again, once, and said so."""
    files_before = snapshot(directory)
    result = run()
    output, status = shown(result)
    never_ran = output == b"" or output.startswith(b"wine client error")
    if never_ran and snapshot(directory) == files_before:
        print(f"\nWine showed nothing (exit status {status}); running it again", file=sys.stderr)
        result = run()
    return result


class WindowsTest(ProgramTest):

    def run_program(self, keys=b"y", prefix=(), launcher=(), **options):
        """The program under Wine on a terminal, after the Linux prefix (strace), through the
        Windows launcher and its arguments, if any."""
        result = rerun_if_nothing_shown(
            self.directory,
            lambda: test_support.run_on_terminal(
                self.directory, keys, prefix=(*prefix, WINE, *launcher), prompt_end=PROMPT_END,
                **options),
            lambda run: (as_written(run.screen), run.status))
        self.assertNotEqual(as_written(result.screen), b"",
                            f"Wine drew nothing but {result.screen!r}; exit status {result.status}")
        if result.mode_before is not None:
            self.assertEqual(result.mode_after, result.mode_before, "terminal settings not restored")
            self.assertEqual(result.leftover_input, 0, "keys were left for the shell")
        # The failure's note, as the program wrote it, is the note tests' own.
        result.screen, result.note = test_support.split_note(as_written(result.screen + result.note))
        return result

    def run_piped(self, stdin):
        """A run without a terminal: the key from stdin, the dialogue on standard error."""
        return rerun_if_nothing_shown(
            self.directory, lambda: run_without_terminal(self.directory, stdin, prefix=(WINE,)),
            lambda run: (run.stderr, run.returncode))

    def start_at_prompt(self, arguments=()):
        """The program on the data file without a terminal, once it shows the prompt; made
        again, once, where Wine gave it a console that cannot be written (see
        rerun_if_nothing_shown)."""
        for attempt in range(2):
            run = subprocess.Popen([WINE, test_support.PROGRAM, *arguments], cwd=self.directory,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
            shown = b""
            while not shown.endswith(b"Continue? (Y/N) : "):
                piece = os.read(run.stderr.fileno(), 4096)
                if not piece:
                    break
                shown += piece
            else:
                return run
            run.stdin.close()
            run.stdout.close()
            run.stderr.close()
            status = run.wait()
            self.assertFalse(shown or attempt, f"the dialogue ended before the prompt: {shown!r}")
            print(f"\nWine showed nothing (exit status {status}); running it again",
                  file=sys.stderr)
        raise AssertionError("unreachable")

    def run_checked(self, expected_screen, status, keys=b"y", **options):
        result = self.run_program(keys, **options)
        self.assertEqual((result.screen, result.status), (expected_screen, status))

    def fresh_directory(self, files):
        shutil.rmtree(self.directory)
        os.mkdir(self.directory)
        for name, content in files.items():
            self.put(name, content)


# The Linux build's own tests of the data file, the backup and an upgraded file, as they are.
class DataFile(WindowsTest, program_test.DataFile):
    pass


class Backup(WindowsTest, program_test.Backup):
    pass


class UpgradedAlready(WindowsTest, safety_test.UpgradedAlready):
    pass


class Dialogue(WindowsTest):
    def test_y_or_Y_upgrades_and_keeps_the_legacy_file_as_backup(self):
        for keys in (b"y", b"Y", b"yes\r", [b"y", b"e", b"s", b"\r"]):  # the last as a person types
            with self.subTest(keys=keys):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                self.run_checked(PROMPT + b"Y" + COMPLETE, 0, keys)
                self.assert_upgraded(self.legacy)

    def test_any_other_key_declines_and_touches_nothing(self):
        # Wine's console shows the NUL of a key without a character as "?". The run ends with a
        # line end of its own, so that PowerShell's prompt, written at the cursor, starts a line.
        cases = [
            (b"n", b"N"),
            (b"\r", b"\r"),
            ("é".encode(), "é".encode()),
            (b"\x13", b"^S"),  # Ctrl-S, a key, not flow control
            (b"\x1bOP", b"?"),  # F1
            (b"\x1b[A", b"?"),  # cursor up
            (b"\x1b", b"?"),  # Escape, which Wine gives without its character
        ]
        self.put("DURADUD.DAT", self.legacy)
        for keys, echo in cases:
            with self.subTest(keys=keys):
                self.run_checked(PROMPT + echo + ENDED, 1, keys)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_a_failure_reported_elsewhere_ends_the_consoles_line(self):
        # The report goes to standard output; where that is no console, the screen's line is
        # ended as after a declined answer.
        outside = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, outside)
        stdout_file = os.path.join(outside, "out")
        self.put("DURADUD.DAT", upgraded(self.legacy))
        result = self.run_program(stdout_file=stdout_file)
        self.assertEqual((result.screen, result.stdout, result.status),
                         (PROMPT + b"Y" + ENDED, report(100, "0008:0001"), 100))
        # The note names the program as it is called here; the console wraps it at its width.
        note = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", result.note.replace(b"\r\n", b""))
        self.assertEqual(note.strip(), (
            b"duradud-upgrade: cannot read the legacy record from DURADUD.DAT: it is already "
            b"upgraded (it holds an upgraded record, which a run never upgrades again); "
            b"duradud-show.exe --status tells what to do"))

    def test_alt_and_numpad_digits_give_the_composed_character_as_the_key(self):
        # The console composes the character from the digits typed with Alt held, and gives it
        # as Alt is let go: the digits themselves are no key.
        cases = [
            ("0121", ord("y"), PROMPT + b"Y" + COMPLETE, 0),
            ("130", ord("\u00e9"), PROMPT + "\u00e9".encode() + ENDED, 1),  # é in code page 437
        ]
        for digits, code, screen, status in cases:
            with self.subTest(digits=digits):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                self.run_checked(screen, status, None,
                                 launcher=(LAUNCHER, "alt-numpad", digits, str(code)))
                if status == 0:
                    self.assert_upgraded(self.legacy)
                else:
                    self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_a_dead_key_or_an_input_method_waits_for_its_character(self):
        # A dead key's press (^ on a French keyboard, VK_OEM_6) gives no character: the key
        # that follows gives the accented one. An input method takes the keys it composes with
        # (VK_PROCESSKEY) and gives what it composed as VK_PACKET events; a key that turns it on
        # or off types nothing.
        cases = [
            ("dd/0,45/ea", PROMPT + "\u00ea".encode() + ENDED, 1),
            ("e5/0,e5/0,e7/79", PROMPT + b"Y" + COMPLETE, 0),
            ("19/0,59/79", PROMPT + b"Y" + COMPLETE, 0),  # Kanji, the input method's on and off
        ]
        for events, screen, status in cases:
            with self.subTest(events=events):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                self.run_checked(screen, status, None, launcher=(LAUNCHER, "keys", events))
                if status == 0:
                    self.assert_upgraded(self.legacy)
                else:
                    self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_quick_edit_is_off_while_the_prompt_waits_and_the_mode_is_put_back(self):
        # A click in Quick Edit mode starts a selection, which holds the program's writes and
        # swallows the next key. Key mode takes line input, echo, window, mouse and virtual
        # terminal input and Quick Edit off, and processed input on.
        line, echo, window, mouse, quick_edit, extended, terminal = (
            0x2, 0x4, 0x8, 0x10, 0x40, 0x80, 0x200)
        self.put("DURADUD.DAT", self.legacy)
        outside = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, outside)
        modes_file = os.path.join(outside, "modes")
        self.run_checked(PROMPT + b"Y" + COMPLETE, 0,
                         launcher=(LAUNCHER, "console-modes", modes_file))
        with open(modes_file) as modes:
            before, at_prompt, after = (int(mode, 16) for mode in modes.read().split())
        self.assertEqual(before & (quick_edit | extended), quick_edit | extended)
        self.assertEqual(
            (at_prompt, after),
            ((before | 0x1) & ~(line | echo | window | mouse | quick_edit | terminal), before))

    def test_a_key_typed_ahead_is_taken(self):
        self.put("DURADUD.DAT", self.legacy)
        self.run_checked(PROMPT + b"Y" + COMPLETE, 0, type_ahead=True)
        self.assert_upgraded(self.legacy)

    def test_ctrl_c_at_the_prompt_ends_the_wait_at_once(self):
        # Wine's console passes Ctrl-C, typed or as SIGINT, on as the console's control event.
        self.put("DURADUD.DAT", self.legacy)
        for name, key, how in [("Ctrl-C", b"\x03", None), ("SIGINT", None, signal.SIGINT)]:
            with self.subTest(name):
                self.run_checked(PROMPT + BREAK, 255, key, signal_at_prompt=how)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_ctrl_c_is_a_break_in_a_process_group_of_its_own(self):
        # Started as "start /b" and many launchers start it, the program inherits Ctrl-C
        # ignored, and key mode's processed input would swallow the key.
        self.put("DURADUD.DAT", self.legacy)
        self.run_checked(PROMPT + BREAK, 255, b"\x03", launcher=(LAUNCHER, "new-group"))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})


class UnseenConsole(WindowsTest):
    def test_a_console_that_no_one_sees_is_said_so_and_nothing_changes(self):
        # mintty without ConPTY runs the program on pipes of its own and keeps its console
        # window hidden: Wine's console, drawn on the terminal, stands for that window here, and
        # the launcher for mintty. Nothing may be shown there, nor any key taken from it.
        self.put("DURADUD.DAT", self.legacy)
        outside = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, outside)
        relayed = os.path.join(outside, "relayed")
        result = test_support.run_on_terminal(
            self.directory, b"y", prefix=(WINE, LAUNCHER, "mintty"), stdout_file=relayed,
            prompt_end=PROMPT_END)
        said = (b"duradud-upgrade: this terminal does not show the console (mintty without "
                b"ConPTY), so the warning and the answer cannot get through; nothing was "
                b"changed. Run it in cmd, PowerShell or Windows Terminal, or here as: winpty "
                b"duradud-upgrade.exe\r\n")
        self.assertEqual((as_written(result.screen), result.stdout, result.status), (b"", said, 1))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})


class VirtualStore(WindowsTest):
    def test_a_copy_in_the_users_virtual_store_is_said_so_and_nothing_changes(self):
        # An application without a manifest that saves in a folder the user may not write
        # (Program Files) saves into the user's VirtualStore instead, under the folder's path
        # on its drive: that copy is the live one, which this run, having a manifest, never sees.
        users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
        user = next(name for name in os.listdir(users) if name != "Public")
        local = f"C:\\users\\{user}\\AppData\\Local"
        store = os.path.join(users, user, "AppData", "Local", "VirtualStore",
                             self.directory.lstrip("/"))
        os.makedirs(store)
        self.addCleanup(shutil.rmtree, os.path.join(users, user, "AppData", "Local",
                                                    "VirtualStore"))
        test_support.write_files(store, {"DURADUD.DAT": b"the application's live copy"})
        self.put("DURADUD.DAT", self.legacy)
        folder = local + "\\VirtualStore" + self.directory.replace("/", "\\")
        said = (f"duradud-upgrade: DURADUD.DAT has a copy in {folder}, where Windows keeps what "
                "the application saves in this folder: that copy is the one the application "
                "uses, and this run would upgrade the other; nothing was changed. Run the "
                "program in that folder, or move the copy away if it is not the "
                "application's").encode()
        result = self.run_program()
        # (Wine's console erases the rest of the note's last line.)
        shown = result.screen.replace(b"\r\n", b"").replace(b"\x1b[K", b"")
        self.assertEqual((shown, result.status), (said, 1))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})
        self.assertEqual(snapshot(store), {"DURADUD.DAT": b"the application's live copy"})


class Names(WindowsTest):
    def test_names_ignore_case_and_the_upgraded_file_keeps_the_spelling(self):
        self.put("duradud.dat", self.legacy)
        self.put("Duradud.Old", b"older")
        self.run_checked(PROMPT + b"Y" + COMPLETE, 0)
        self.assertEqual(snapshot(self.directory),
                         {"duradud.dat": upgraded(self.legacy), "DURADUD.OLD": self.legacy})

    def test_two_names_for_one_file_stop_the_run_before_anything_changes(self):
        for other in ("DURADUD.NEW", "duradud.old"):
            with self.subTest(other):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                os.link(self.path("DURADUD.DAT"), self.path(other))
                before = snapshot(self.directory)
                self.run_checked(PROMPT + b"Y" + report(5, "0006:0004"), 5)
                self.assertEqual(snapshot(self.directory), before)


class Twins(WindowsTest, rotation_test.Twins):
    pass


class Neighbour:
    """The holder program, holding name open with access and share (letters of "rwd"; share "-"
    shares nothing) until let_go() is called, and linger_ms after that."""

    def __init__(self, test, name, access, share, linger_ms=0):
        self.process = subprocess.Popen([WINE, HOLDER, name, access, share, str(linger_ms)],
                                        cwd=test.directory, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        test.addCleanup(self.let_go)
        test.assertEqual(self.process.stdout.readline(), b"held\r\n", f"{name} was not held")

    def let_go(self):
        """Tells the holder to let go, and waits until it has."""
        if self.process.returncode is None:
            self.process.stdin.close()
            self.process.stdout.close()
            self.process.wait(timeout=20)


class Sharing(WindowsTest):
    """Other programs holding the files with each share mode, as Windows programs do: an indexer,
    a virus scanner or a sync client shares everything; a copy or a backup shares only reading;
    the application writes."""

    def run_while_held(self, holds, let_go_at_key=False):
        """A run without a terminal while a holder holds each (name, access, share, linger_ms)
        of holds. With let_go_at_key, the holders are told to let go as the key is given (and
        do so their linger_ms later); otherwise once the run is over. Gives the run's standard
        output, its status, and the files while still held."""
        neighbours = [Neighbour(self, *hold) for hold in holds]
        run = self.start_at_prompt()
        run.stdin.write(b"y")
        run.stdin.close()
        if let_go_at_key:
            for neighbour in neighbours:
                neighbour.process.stdin.close()
        stdout = run.stdout.read()
        run.stderr.read()
        status = run.wait(timeout=60)
        run.stdout.close()
        run.stderr.close()
        while_held = snapshot(self.directory)
        for neighbour in neighbours:
            neighbour.let_go()
        return stdout, status, while_held

    def test_the_data_file_is_refused_while_a_neighbour_may_write_it_or_keeps_others_out(self):
        upgraded_files = {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy}
        untouched = {"DURADUD.DAT": self.legacy}
        refused = (report(32, "0006:0003"), 32, untouched)
        cases = [
            ("an indexer", "r", "rwd", 0, False, (b"", 0, upgraded_files)),
            ("a reader that shares no delete", "r", "rw", 0, False, refused),
            ("a copy", "r", "r", 0, False, refused),
            # which the open itself meets, before the claim
            ("a reader that shares nothing", "r", "-", 0, False,
             (report(32, "0006:0007"), 32, untouched)),
            ("the application", "rw", "rwd", 0, False, refused),
            ("a copy that lets go after 50 ms", "r", "r", 50, True, (b"", 0, upgraded_files)),
        ]
        for name, access, share, linger_ms, let_go_at_key, expected in cases:
            with self.subTest(name):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                stdout, status, _ = self.run_while_held(
                    [("DURADUD.DAT", access, share, linger_ms)], let_go_at_key)
                self.assertEqual((stdout, status, snapshot(self.directory)), expected)

    def test_a_backup_or_new_file_held_with_delete_sharing_is_deleted_and_its_name_freed(self):
        # The delete frees the name at once, though the holder still has the file: under Wine,
        # by renaming it aside first, so that it goes once the holder lets go.
        for name in ("DURADUD.OLD", "DURADUD.NEW"):
            with self.subTest(name):
                self.fresh_directory({"DURADUD.DAT": self.legacy, name: b"older"})
                stdout, status, while_held = self.run_while_held([(name, "r", "rwd", 0)])
                self.assertEqual((stdout, status), (b"", 0))
                self.assertEqual(while_held["DURADUD.OLD"], self.legacy)
                self.assert_upgraded(self.legacy)

    def test_a_backup_or_new_file_held_without_delete_sharing_is_waited_for(self):
        untouched = {"DURADUD.DAT": self.legacy}
        upgraded_files = {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy}
        cases = [
            ("DURADUD.NEW", 0, False,
             (report(32, "0007:0001"), 32, {**untouched, "DURADUD.NEW": b"older"})),
            ("DURADUD.OLD", 0, False,
             (report(32, "000C:0002"), 32,
              {**untouched, "DURADUD.NEW": upgraded(self.legacy), "DURADUD.OLD": b"older"})),
            ("DURADUD.NEW", 300, True, (b"", 0, upgraded_files)),
            ("DURADUD.OLD", 300, True, (b"", 0, upgraded_files)),
        ]
        for name, linger_ms, let_go_at_key, expected in cases:
            with self.subTest(name=name, linger_ms=linger_ms):
                self.fresh_directory({"DURADUD.DAT": self.legacy, name: b"older"})
                stdout, status, _ = self.run_while_held([(name, "r", "rw", linger_ms)],
                                                        let_go_at_key)
                self.assertEqual((stdout, status, snapshot(self.directory)), expected)

    def test_a_second_run_while_the_first_rotates_is_refused_with_32_before_it_looks_at_a_name(self):
        # The first run is held for eight seconds at its write of the new record, time enough for
        # a second run to start under Wine on a loaded machine. Meanwhile the data file's name is
        # as the first run found it, or free, as it is for a moment while the first run moves it
        # aside (here moved away and back behind Wine's back).
        for name_free in (False, True):
            with self.subTest(name_free=name_free):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                first = self.start_held_at_its_new_file()
                if name_free:
                    os.rename(self.path("DURADUD.DAT"), self.path("moved away"))
                second = self.run_piped(b"y")
                if name_free:
                    os.rename(self.path("moved away"), self.path("DURADUD.DAT"))
                self.assertEqual((second.stdout, second.returncode), (report(32, "0005:0001"), 32))
                with first.stdout:
                    self.assertEqual((first.stdout.read(), first.wait()), (b"", 0))
                self.assert_upgraded(self.legacy)

    def start_held_at_its_new_file(self):
        """A run on the data file, answered, held for eight seconds at its write of the new
        record; once it has made the new file. Made again, once, where Wine gave it a console
        that cannot be written (see rerun_if_nothing_shown), so that it ended at once."""
        for attempt in range(2):
            first = subprocess.Popen(
                [*self.strace("DURADUD.NEW", "inject=pwrite64,write:delay_enter=8000000"), WINE,
                 test_support.PROGRAM], cwd=self.directory, stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
            first.stdin.write(b"y")
            first.stdin.close()
            # Under strace, Wine takes 10 to 25 seconds to come to the new file on a quiet
            # machine, as its first writes are held too.
            deadline = time.monotonic() + 90
            while not os.path.exists(self.path("DURADUD.NEW")) and first.poll() is None:
                self.assertLess(time.monotonic(), deadline, "the first run never made its new file")
                time.sleep(0.05)
            if os.path.exists(self.path("DURADUD.NEW")):
                return first
            with first.stdout:
                shown = first.stdout.read()
            self.assertFalse(shown or attempt, f"the first run ended with {shown!r}")
            print(f"\nWine showed nothing (exit status {first.returncode}); running it again",
                  file=sys.stderr)
        raise AssertionError("unreachable")

    def test_a_cleaner_that_deletes_the_backup_once_there_cannot_while_the_run_holds_it(self):
        # "Updating Complete." promises the backup. The run is held at its last flush, once the
        # names have changed, so that the cleaner finds DURADUD.OLD while the run still goes on.
        self.put("DURADUD.DAT", self.legacy)
        cleaner = subprocess.Popen([WINE, HOLDER, "--delete-once-there", "DURADUD.OLD"],
                                   cwd=self.directory, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(cleaner.wait)
        self.addCleanup(cleaner.kill)
        self.assertEqual(cleaner.stdout.readline(), b"watching\r\n")
        rule = "inject=fsync,fdatasync:delay_enter=1500000"
        result = run_without_terminal(self.directory, b"y",
                                      prefix=(*self.strace("DURADUD.DAT", rule), WINE))
        with cleaner.stdout:
            self.assertEqual(cleaner.stdout.read(), b"error 32\r\n")
        # strace keeps the dialogue on standard error to itself.
        self.assertEqual((result.stdout, result.returncode), (b"", 0))
        self.assert_upgraded(self.legacy)


def read_text(path):
    with open(path) as f:
        return f.read()


def wine_server():
    """The process number of this Wine prefix's server."""
    environment = b"WINEPREFIX=" + os.environ["WINEPREFIX"].encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if environment in f.read().split(b"\0"):
                    return pid
        except OSError:
            continue  # the process has ended meanwhile
    raise AssertionError("no Wine server runs for this prefix")


class InterruptedRotation(WindowsTest, rotation_test.InterruptedRotation):
    # These hold up or kill the program's own calls with strace, which sees Wine's, not the
    # program's; the kills of the Windows rotation are below.
    test_the_files_are_made_sure_of_again_once_claimed = None
    test_a_data_file_the_application_starts_while_the_run_finishes_is_never_replaced = None
    test_a_kill_at_any_call_of_the_finishing_run_leaves_a_state_the_next_run_finishes = None

    def test_where_the_volume_makes_no_hard_link_the_data_file_is_renamed_as_before(self):
        # Wine refuses a link that the Unix file system refuses (as FAT through FUSE does, with
        # EPERM) with 5, as Windows refuses one on FAT with 1.
        self.put("DURADUD.DAT", self.legacy)
        run = self.start_at_prompt()
        tracer = self.trace_server("link,linkat", "inject=link,linkat:error=EPERM")
        stdout, stderr = run.communicate(b"y", timeout=60)
        self.end_trace(tracer)
        self.assertEqual((stderr, stdout, run.returncode), (b"Y" + COMPLETE, b"", 0))
        self.assert_upgraded(self.legacy)

    def trace_server(self, calls, rule, log="/dev/null"):
        """strace on this prefix's Wine server, which makes the links and renames of every
        program, applying rule to calls; once it sees every call."""
        tracer = subprocess.Popen(
            ["/usr/bin/strace", "-o", log, "-e", "trace=" + calls, "-e", rule,
             "-p", wine_server()],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        while b"attached" not in tracer.stderr.readline():
            self.assertIsNone(tracer.poll(), "strace did not attach to the Wine server")
        return tracer

    @staticmethod
    def end_trace(tracer):
        tracer.terminate()
        tracer.wait()
        tracer.stderr.close()

    def kill_at_server_call(self, calls, seen, arguments=()):
        """Runs the program on the legacy data file (on the files there, given arguments) and
        kills it once Wine's server has made one of calls (system calls) whose line names seen.
        Wine's server, not the program, makes the links and the renames: the server is held for
        two seconds after each of calls, and the run is killed meanwhile."""
        # The server finishes the call and goes on.
        self.run_with_server_held(calls, seen, lambda run: run.kill(), hold_us=2000000, settle=2.5,
                                  arguments=arguments)

    def run_with_server_held(self, calls, seen, meanwhile, hold_us=1000000, settle=0,
                             arguments=()):
        """Runs the program on the legacy data file (on the files there, given arguments),
        holds Wine's server for hold_us after each of calls (system calls) once one names seen,
        and calls meanwhile(run) then; gives the run's standard output and status, once the
        server has gone on for settle seconds."""
        if not arguments:
            self.put("DURADUD.DAT", self.legacy)
        run = self.start_at_prompt(arguments)
        descriptor, log = tempfile.mkstemp(prefix="duradud-server-calls-")
        os.close(descriptor)
        self.addCleanup(os.remove, log)
        tracer = self.trace_server(calls, f"inject={calls}:delay_exit={hold_us}", log)
        run.stdin.write(b"y")
        run.stdin.close()
        deadline = time.monotonic() + 20
        while seen not in read_text(log):
            self.assertLess(time.monotonic(), deadline, f"the server made no {calls} of {seen}")
            time.sleep(0.01)
        meanwhile(run)
        stdout = run.stdout.read()
        status = run.wait(timeout=60)
        run.stdout.close()
        run.stderr.close()
        time.sleep(settle)
        self.end_trace(tracer)
        return stdout, status

    def test_a_new_file_that_a_neighbour_put_in_place_of_the_runs_is_never_installed(self):
        # A neighbour in a shared folder replaces DURADUD.NEW with a record of its own between
        # the run's write and its rename: here while Wine's server is held at the backup's link.
        forged = upgraded(test_support.legacy_file(2))

        def forge(_run):
            test_support.write_files(self.directory, {"forged": forged})
            os.replace(self.path("forged"), self.path("DURADUD.NEW"))

        ended = self.run_with_server_held("link,linkat", "DURADUD.OLD", forge)
        self.assertEqual(ended, (report(5, "000E:0001"), 5))
        self.assertEqual(snapshot(self.directory), {
            "DURADUD.DAT": self.legacy, "DURADUD.OLD": self.legacy, "DURADUD.NEW": forged})

    def test_a_change_the_share_mode_cannot_see_is_found_before_updating_complete(self):
        # A write the claim cannot keep out (a view mapped before the claim, or another machine
        # where a network server keeps no share modes; here a Linux program, which Wine's share
        # modes do not see) into the legacy file once the names have changed, keeping its size
        # and its time: the run reads the record again through the claim and reports 33 in
        # place of "Updating Complete.", the legacy file, with that change, the data file again.
        saved = bytearray(self.legacy)
        saved[74] ^= 0xFF

        def save_in_place(_run):
            before = os.stat(self.path("DURADUD.OLD"))
            with open(self.path("DURADUD.OLD"), "r+b") as f:
                f.write(saved)
            os.utime(self.path("DURADUD.OLD"), ns=(before.st_atime_ns, before.st_mtime_ns))

        ended = self.run_with_server_held("rename,renameat,renameat2", "DURADUD.NEW", save_in_place)
        self.assertEqual(ended, (report(33, "000E:0003"), 33))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": bytes(saved)})

    def kill_between_link_and_rename(self):
        self.kill_at_server_call("link,linkat", "DURADUD.OLD")
        self.assertEqual(snapshot(self.directory),
                         {"DURADUD.DAT": self.legacy, "DURADUD.OLD": self.legacy,
                          "DURADUD.NEW": upgraded(self.legacy)})
        self.assertEqual(os.stat(self.path("DURADUD.DAT")).st_ino,
                         os.stat(self.path("DURADUD.OLD")).st_ino)

    def test_a_run_killed_once_the_new_file_is_in_place_leaves_no_moved_aside_name(self):
        # The moved-aside name goes with the claim, as the process ends, killed or not.
        self.kill_at_server_call("rename,renameat,renameat2", "DURADUD.NEW")
        self.assert_upgraded(self.legacy)

    def test_a_run_killed_once_the_data_files_name_is_moved_aside(self):
        # Without a POSIX rename (so under Wine) the data file's name is moved aside, to be
        # deleted when the run ends, before the new file takes it. Killed in between, the run
        # leaves the legacy file's moved-aside name too.
        self.kill_at_server_call("rename,renameat,renameat2", ".deleted")
        left = snapshot(self.directory)
        aside = [name for name in left if name.startswith("DURADUD.DAT.")]
        self.assertEqual(len(aside), 1, left)
        self.assertRegex(aside[0], r"^DURADUD\.DAT\.\d+-\d+\.deleted$")
        self.assertEqual(left, {"DURADUD.OLD": self.legacy, "DURADUD.NEW": upgraded(self.legacy),
                                aside[0]: self.legacy})
        # The next run finishes: the new file takes the data file's free name. The name moved
        # aside, a second name of the backup, is the killed run's own, and stays.
        again = self.run_piped(b"y")
        self.assertEqual((again.stdout, again.returncode), (b"", 0))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": upgraded(self.legacy),
                                                    "DURADUD.OLD": self.legacy, aside[0]: self.legacy})

    def test_a_run_killed_between_making_the_backup_and_putting_the_new_file_in_place(self):
        self.kill_between_link_and_rename()
        left = snapshot(self.directory)
        self.assertEqual(left, {"DURADUD.DAT": self.legacy, "DURADUD.OLD": self.legacy,
                                "DURADUD.NEW": upgraded(self.legacy)})
        # The next run finishes: the new file takes the data file's name.
        again = self.run_piped(b"y")
        self.assertEqual((again.stdout, again.returncode), (b"", 0))
        self.assert_upgraded(self.legacy)

    def test_a_save_into_the_backed_up_data_file_after_a_kill_is_upgraded_once_the_backup_goes(self):
        # The application saves into DURADUD.DAT, which is still the legacy file and so
        # DURADUD.OLD too.
        self.kill_between_link_and_rename()
        saved = bytearray(self.legacy)
        saved[74] = 0x99
        with open(self.path("DURADUD.DAT"), "r+b") as f:
            f.write(saved)
        left = snapshot(self.directory)
        again = self.run_piped(b"y")
        self.assertEqual((again.stdout, again.returncode), (report(5, "0006:0004"), 5))
        self.assertEqual(snapshot(self.directory), left)
        # The recovery: the backup's name goes, the data stays in the data file.
        os.remove(self.path("DURADUD.OLD"))
        again = self.run_piped(b"y")
        self.assertEqual(again.returncode, 0)
        self.assert_upgraded(bytes(saved))


class WayBack(WindowsTest):
    """duradud-upgrade.exe --undo: the legacy file takes DURADUD.DAT back, by a name moved
    aside and a rename, and the upgraded file is kept as DURADUD.UPG."""

    UNDO_PROMPT = (b"This puts the legacy file back: DURADUD.OLD becomes DURADUD.DAT again,\r\n"
                   b"and the upgraded DURADUD.DAT is kept as DURADUD.UPG.\r\n\r\n"
                   b"Continue? (Y/N) : ")
    UNDONE = b"\r\nUndo Complete.\r\n\r\n"

    def setUp(self):
        super().setUp()
        # The application saved since the upgrade: that save must be kept, byte for byte.
        saved = bytearray(upgraded(self.legacy))
        saved[100] ^= 0x01
        self.saved = bytes(saved)
        self.fresh_directory({"DURADUD.OLD": self.legacy, "DURADUD.DAT": self.saved})
        os.utime(self.path("DURADUD.OLD"), (1000000000, 1000000000))

    def assert_gone_back(self, legacy_inode, also=None):
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy,
                                                    "DURADUD.UPG": self.saved, **(also or {})})
        self.assertEqual(os.stat(self.path("DURADUD.DAT")).st_ino, legacy_inode)

    # Wine's server held and traced, as for the upgrade's kills.
    kill_at_server_call = InterruptedRotation.kill_at_server_call
    run_with_server_held = InterruptedRotation.run_with_server_held
    trace_server = InterruptedRotation.trace_server
    end_trace = staticmethod(InterruptedRotation.end_trace)

    def test_the_legacy_file_takes_its_name_back_and_the_upgraded_one_is_kept(self):
        legacy_inode = os.stat(self.path("DURADUD.OLD")).st_ino
        self.run_checked(self.UNDO_PROMPT + b"Y" + self.UNDONE, 0, b"y", arguments=("--undo",))
        self.assert_gone_back(legacy_inode)

    def test_a_way_back_killed_once_the_data_files_name_is_moved_aside_is_finished_again(self):
        legacy_inode = os.stat(self.path("DURADUD.OLD")).st_ino
        self.kill_at_server_call("rename,renameat,renameat2", ".deleted", arguments=("--undo",))
        left = snapshot(self.directory)
        aside = [name for name in left if name.startswith("DURADUD.DAT.")]
        self.assertEqual(len(aside), 1, left)
        self.assertEqual(left, {"DURADUD.OLD": self.legacy, "DURADUD.UPG": self.saved,
                                aside[0]: self.saved})
        again = run_without_terminal(self.directory, b"y", prefix=(WINE,), arguments=("--undo",))
        self.assertEqual((again.stdout, again.returncode), (b"", 0), again.stderr)
        # The name moved aside, a second name of the upgraded file, is the killed run's, and
        # stays.
        self.assert_gone_back(legacy_inode, {aside[0]: self.saved})


class LongPaths(WindowsTest):
    def test_a_folder_whose_files_have_paths_past_260_characters(self):
        # Wine starts no program in a folder whose path has more than 258 characters (Z: and
        # the Unix path); the files' own paths there have 270.
        folder = self.directory
        while len("Z:" + folder) < 258:
            folder = os.path.join(folder, "d" * min(100, 258 - len("Z:" + folder) - 1))
        os.makedirs(folder)
        test_support.write_files(folder, {"DURADUD.DAT": self.legacy, "DURADUD.OLD": b"older",
                                          "DURADUD.NEW": b"partial"})
        result = run_without_terminal(folder, b"y", prefix=(WINE,))
        self.assertEqual((result.stderr, result.stdout, result.returncode),
                         (PROMPT + b"Y" + COMPLETE, b"", 0))
        self.assert_upgraded(self.legacy, snapshot(folder))


def resources(path):
    """The resources of a Windows program, {(type, id): bytes}, each in its first language."""
    with open(path, "rb") as f:
        image = f.read()
    header = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[header : header + 4] == b"PE\0\0", f"{path} is no Windows program"
    sections, optional_size = struct.unpack_from("<H12xH", image, header + 6)
    optional = header + 24
    # PE32+: the data directories start 112 bytes in; the resources' is the third.
    resources_address = struct.unpack_from("<I", image, optional + 112 + 2 * 8)[0]
    if resources_address == 0:
        return {}
    section_table = optional + optional_size

    def file_offset(address):
        for index in range(sections):
            size, start, raw_size, raw_start = struct.unpack_from(
                "<IIII", image, section_table + 40 * index + 8)
            if start <= address < start + max(size, raw_size):
                return raw_start + address - start
        raise AssertionError(f"{address:#x} is in no section of {path}")

    base = file_offset(resources_address)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for index in range(named + numbered):
            yield struct.unpack_from("<II", image, base + directory + 16 + 8 * index)

    found = {}
    for kind, names in entries(0):
        for identifier, languages in entries(names & 0x7FFFFFFF):
            _, leaf = next(entries(languages & 0x7FFFFFFF))
            address, size = struct.unpack_from("<II", image, base + leaf)
            found[(kind, identifier)] = image[file_offset(address) : file_offset(address) + size]
    return found


RT_VERSION, RT_MANIFEST = 16, 24
MANIFEST_NAMES = {
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compatibility": "urn:schemas-microsoft-com:compatibility.v1",
    "settings2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
    "settings2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}


class Resources(unittest.TestCase):
    def test_both_programs_carry_an_application_manifest_and_version_information(self):
        windows_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
        for path in PROGRAMS:
            with self.subTest(os.path.basename(path)):
                found = resources(path)
                self.assertIn((RT_MANIFEST, 1), found, "no application manifest")
                manifest = ElementTree.fromstring(found[(RT_MANIFEST, 1)])
                level = manifest.find("v3:trustInfo/v3:security/v3:requestedPrivileges/"
                                      "v3:requestedExecutionLevel", MANIFEST_NAMES)
                self.assertEqual(level.attrib, {"level": "asInvoker", "uiAccess": "false"})
                settings = manifest.find("v3:application/v3:windowsSettings", MANIFEST_NAMES)
                self.assertEqual(settings.findtext("settings2016:longPathAware", None,
                                                   MANIFEST_NAMES), "true")
                self.assertIsNone(settings.find("settings2019:activeCodePage", MANIFEST_NAMES))
                supported = manifest.iterfind(
                    "compatibility:compatibility/compatibility:application/"
                    "compatibility:supportedOS", MANIFEST_NAMES)
                self.assertIn(windows_10, {os_entry.get("Id") for os_entry in supported})
                file_name = os.path.basename(path).encode("utf-16-le")
                self.assertIn("OriginalFilename\0".encode("utf-16-le") + file_name,
                              found[(RT_VERSION, 1)])


class WithoutTerminal(WindowsTest):
    """No console: the key comes from standard input and the dialogue goes to standard
    error, byte for byte, as in the Linux build."""

    def test_key_from_standard_input(self):
        self.put("DURADUD.DAT", self.legacy)
        untouched = {"DURADUD.DAT": self.legacy}
        cases = [
            (b"", b"", 1, untouched),
            (b"n", b"N", 1, untouched),
            (b"\x1b[A", b"^[", 1, untouched),
            (b"y", b"Y" + COMPLETE, 0, {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy}),
        ]
        for stdin, after_prompt, status, files in cases:
            with self.subTest(stdin=stdin):
                result = self.run_piped(stdin)
                self.assertEqual((result.stderr, result.stdout, result.returncode),
                                 (PROMPT + after_prompt, b"", status))
                self.assertEqual(snapshot(self.directory), files)


    def test_a_console_without_a_window_is_no_console(self):
        # Started with CREATE_NO_WINDOW, as CI runners, scheduled tasks, services and editors
        # start console programs, the program has a console that no one sees: the key comes
        # from standard input, and a standard input left on that console has ended.
        upgraded_files = {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy}
        untouched = {"DURADUD.DAT": self.legacy}
        cases = [
            ("no-window", b"y", PROMPT + b"Y" + COMPLETE, 0, upgraded_files),
            ("no-window", b"n", PROMPT + b"N", 1, untouched),
            ("no-window-console", b"y", b"", 1, untouched),
        ]
        for mode, stdin, shown, status, files in cases:
            with self.subTest(mode=mode, stdin=stdin):
                self.fresh_directory(untouched)
                def run():
                    return run_without_terminal(self.directory, stdin,
                                                prefix=(WINE, LAUNCHER, mode))
                result = rerun_if_nothing_shown(
                    self.directory, run, lambda run: (run.stderr, run.returncode)) if shown else run()
                self.assertEqual((result.stderr, result.returncode), (shown, status))
                self.assertEqual(snapshot(self.directory), files)


class InjectedFaults(WindowsTest):
    """Faults no file can stage, injected into Wine's system calls: Wine turns them into
    Windows's error codes (an I/O error into "not ready"), which the program maps as for any
    disk."""

    def test_device_and_disk_full_failures_are_reported_and_the_data_survives(self):
        new = upgraded(self.legacy)
        cases = [
            ("DURADUD.NEW", "inject=pwrite64,write:error=ENOSPC", 101, "000A:0001", {"DURADUD.NEW": b""}),
            ("DURADUD.DAT", "inject=pread64,read:error=EIO", 152, "0008:0001", {}),
            ("DURADUD.NEW", "inject=fsync,fdatasync:error=EIO", 152, "000B:0001", {"DURADUD.NEW": new}),
        ]
        for path, rule, number, location, left in cases:
            with self.subTest(rule):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                result = self.run_program(prefix=self.strace(path, rule))
                self.assertEqual((result.screen, result.status),
                                 (PROMPT + b"Y" + report(number, location), number))
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy, **left})

    def test_a_break_during_the_file_steps_is_acted_on_at_the_next_write(self):
        # Ctrl-C comes with the write of the new record: the rotation finishes, and "^C" takes
        # the place of "Updating Complete. ".
        self.put("DURADUD.DAT", self.legacy)
        rule = "inject=pwrite64,write:signal=SIGINT"
        self.run_checked(PROMPT + b"Y" + BREAK, 255, prefix=self.strace("DURADUD.NEW", rule))
        self.assert_upgraded(self.legacy)


class Show(ProgramTest):
    """duradud-show.exe on names that the ANSI code page cannot spell, and its help."""

    def show(self, *arguments):
        # Wine gives the program its Unix command line as decoded in the locale's character set.
        return subprocess.run([WINE, os.path.abspath(PROGRAMS[1]), *arguments], cwd=self.directory,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              env={**os.environ, "LANG": "C.UTF-8"})

    def test_names_outside_the_ansi_code_page_are_reached(self):
        name = "\u30c7\u30fc\u30bf.dat"  # "data" in katakana: E3 83 87, E3 83 BC, E3 82 BF
        self.put(name, self.legacy)
        folder = "\u30d5\u30a9\u30eb\u30c0"  # "folder"
        os.mkdir(self.path(folder))
        test_support.write_files(self.path(folder), {"DURADUD.OLD": self.legacy,
                                                     "DURADUD.DAT": upgraded(self.legacy)})
        # In the console's characters, as cmd's dir shows it: its code page has no katakana.
        quoted = b"???.dat"
        cases = [
            ((name,), b"file: " + quoted + b" (6260 bytes)\r\n"
                      b"layout: legacy record of versions 1.9 to 2.3 (the first 6260 bytes)\r\n"),
            (("--json", name), b'{\r\n  "file": "' + name.encode() + b'",\r\n'),
            (("--verify", folder),
             b"DURADUD.DAT is the upgrade of DURADUD.OLD, byte for byte\r\n"),
        ]
        for arguments, shown_first in cases:
            with self.subTest(arguments=arguments):
                result = self.show(*arguments)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout[:len(shown_first)], shown_first)

    def test_status_names_a_stopped_rotation_and_the_command_that_finishes_it(self):
        # A run killed between the backup and the rename, with and without hard links: one file
        # is told by its file ID.
        new = upgraded(self.legacy)
        cases = [
            (True, b"state: backup-made: "),
            (False, b"state: name-free: "),
        ]
        for linked, state in cases:
            with self.subTest(linked=linked):
                for name in os.listdir(self.directory):
                    os.remove(self.path(name))
                test_support.write_files(self.directory, {"DURADUD.OLD": self.legacy, "DURADUD.NEW": new})
                if linked:
                    os.link(self.path("DURADUD.OLD"), self.path("DURADUD.DAT"))
                result = self.show("--status")
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(state), result.stdout)
                # By its full path: the user reached duradud-show.exe there, and cmd would find
                # a bare name only in the current folder or on the PATH.
                program = "Z:" + os.path.abspath(os.path.dirname(PROGRAMS[1])).replace("/", "\\") + "\\duradud-upgrade.exe"
                if any(c in program for c in " &()[]{}^=;!'+,`~%"):
                    program = f'"{program}"'
                self.assertTrue(result.stdout.endswith(b"in place):\r\n  " + program.encode() + b"\r\n"),
                                result.stdout)

    def test_slash_question_mark_and_help_give_the_windows_help(self):
        help_text = self.show("/?").stdout
        self.assertTrue(help_text.startswith(
            b"Usage: duradud-show.exe [--format=LAYOUT] [--json] [FILE]\r\n"
            b"  or:  duradud-show.exe --verify [--json] [FOLDER]\r\n"), help_text)
        self.assertIn(b"  /?, -?, -h, --help\r\n                   print this help and exit\r\n", help_text)
        self.assertIn(b"Exit code (%ERRORLEVEL%):\r\n", help_text)
        for unix_word in (b"FIFO", b"directory", b"DIR]", b"Exit status"):
            self.assertNotIn(unix_word, help_text)
        for spelling in ("--help", "-h", "-?"):
            self.assertEqual(self.show(spelling).stdout, help_text)


class CommandLine(WindowsTest):
    def test_help_and_version_print_their_text_and_touch_nothing(self):
        self.put("DURADUD.DAT", self.legacy)
        version = b"duradud-upgrade " + program_test.project_version() + b"\r\n"
        for argument, shown in (("/?", None), ("-?", None), ("-h", None), ("--help", None),
                                ("--version", version)):
            with self.subTest(argument=argument):
                # The "y" waits on standard input: it must not be taken as an answer.
                result = run_without_terminal(self.directory, b"y", prefix=(WINE,),
                                              arguments=(argument,))
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                if shown is None:
                    self.assertTrue(result.stdout.startswith(b"Usage: duradud-upgrade.exe\r\n"))
                    self.assertIn(b"/?", result.stdout)
                    # The reference beside the program in the zip.
                    self.assertIn(b"See duradud-upgrade.txt\r\nbeside this program.", result.stdout)
                else:
                    self.assertEqual(result.stdout, shown)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_another_argument_is_ignored_and_said_to_be(self):
        self.put("DURADUD.DAT", self.legacy)
        result = run_without_terminal(self.directory, b"n", prefix=(WINE,), arguments=("D:\\APPDATA",))
        folder = b"Z:" + self.directory.encode().replace(b"/", b"\\")
        # Names as cmd takes them back: these need no quotes.
        note = (b"duradud-upgrade: ignored D:\\APPDATA (it takes no arguments but --undo); it works in the "
                b"current directory, " + folder + b"\r\n")
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertTrue(result.stderr.startswith(note + b"WARNING: "), result.stderr[:300])
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})


if __name__ == "__main__":
    WINE = sys.argv.pop(1)
    HOLDER = os.path.abspath(sys.argv.pop(1))
    LAUNCHER = os.path.abspath(sys.argv.pop(1))
    PROGRAMS = (sys.argv[1], os.path.join(os.path.dirname(sys.argv[1]), "duradud-show.exe"))
    test_support.main()
