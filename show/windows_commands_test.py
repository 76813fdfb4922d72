"""The commands duradud-show.exe --status prints, run as they are printed: in cmd under Wine, from a
batch file that holds them as the console shows them, for a data folder whose name needs cmd's
quotes and holds a character outside ASCII, with both programs in a folder whose name needs them
too. The user runs duradud-show.exe from its own folder, where cmd finds it before the PATH, or
by its path: either way the commands name the other program by its full path, since they change
the folder first. What the commands leave is checked against the record tables.

Runs as: python3 windows_commands_test.py PATH-TO-wine64 PATH-TO-duradud-show.exe
PATH-TO-duradud-upgrade.exe (with WINEPREFIX)
"""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "records"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "upgrade"))
from sample_records import legacy_file, upgraded  # noqa: E402
from commands_test import StagedFolders, printed_blocks, snapshot  # noqa: E402
from windows_test import as_written  # noqa: E402

WINE = None
LEGACY = legacy_file()
NEW = upgraded(LEGACY)
DIRECTORY = "Données & co"
PROGRAM_FOLDER = "bin (x86)"
# Wine takes the console's code page from the locale: with C.UTF-8 it is the OEM code page 437,
# in which the batch file is read and the commands are shown.
CONSOLE = "cp437"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class PrintedCommands(StagedFolders):
    program_folder = PROGRAM_FOLDER
    directory = DIRECTORY

    def setUp(self):
        super().setUp()
        self.data = os.fsdecode(self.data)
        self.environment = dict(os.environ, LC_ALL="C.UTF-8")

    def in_cmd(self, lines, stdin=b""):
        """Runs lines (bytes, in the console's code page) as a batch file in cmd; made again,
        once, where Wine's client lost its server and nothing ran."""
        batch = os.path.join(self.root, "pasted.bat")
        with open(batch, "wb") as f:
            f.write(b"@echo off\r\n" + lines)
        for _ in range(2):
            result = subprocess.run([WINE, "cmd", "/c", windows_path(batch)], cwd=self.root,
                                    env=self.environment, input=stdin, capture_output=True, timeout=120)
            if not result.stderr.startswith(b"wine client error"):
                break
        return result

    def test_each_command_runs_in_cmd_as_printed(self):
        program = f'"{windows_path(self.bin)}\\'
        cases = [
            # files, hard links, commands after the cd, what the folder holds once they ran
            ({"DURADUD.DAT": LEGACY}, [], [program + 'duradud-upgrade.exe"'],
             {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}),
            ({"DURADUD.DAT": LEGACY, "DURADUD.NEW": NEW}, [("DURADUD.DAT", "DURADUD.OLD")],
             [program + 'duradud-upgrade.exe"'], {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}),
            ({"DURADUD.DAT": LEGACY}, [("DURADUD.DAT", "DURADUD.NEW")], ["del DURADUD.NEW"],
             {"DURADUD.DAT": LEGACY}),
            ({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}, [], [program + 'duradud-show.exe" --verify'],
             {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}),
            # The way back, a choice beside the next step: the last block of commands. It asks
            # for its key, which the batch file's input gives.
            ({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}, [], [program + 'duradud-upgrade.exe" --undo'],
             {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW}),
            ({"DURADUD.DAT": LEGACY, "DURADUD.OLD": NEW}, [("DURADUD.OLD", "DURADUD.UPG")],
             [program + 'duradud-upgrade.exe" --undo'], {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW}),
            ({"DURADUD.DAT": LEGACY, "DURADUD.OLD": NEW}, [], [program + 'duradud-upgrade.exe" --undo'],
             {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW}),
            # A partial DURADUD.NEW beside the upgrade, which holds no save, deleted first.
            ({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY, "DURADUD.NEW": NEW[:100]}, [],
             ["del DURADUD.NEW", program + 'duradud-upgrade.exe" --undo'],
             {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW}),
            # An earlier way back's DURADUD.UPG, which may hold a save, kept under another name.
            ({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY, "DURADUD.UPG": NEW + b"saved"}, [],
             ["ren DURADUD.UPG DURADUD.UPK", program + 'duradud-upgrade.exe" --undo'],
             {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW, "DURADUD.UPK": NEW + b"saved"}),
        ]
        users = [
            # how the user runs duradud-show.exe, and the folder it is given
            ("from its own folder", f'cd /d "{windows_path(self.bin)}"\r\nduradud-show.exe --status '
                                    f'"{windows_path(self.data)}"', f'"{windows_path(self.data)}"'),
            ("by its path", f'{program}duradud-show.exe" --status "{DIRECTORY}"', f'"{DIRECTORY}"'),
        ]
        for user, typed, folder in users:
            for files, links, commands, after in cases:
                with self.subTest(user=user, files=sorted(files), commands=commands):
                    self.stage(files, links)
                    shown = self.in_cmd((typed + "\r\n").encode(CONSOLE))
                    blocks = printed_blocks(shown.stdout, b"\r\n")
                    printed = blocks[-1 if "--undo" in commands[-1] else 0] if blocks else b""
                    expected = "".join(f"  {line}\r\n" for line in [f"cd /d {folder}", *commands])
                    self.assertEqual(printed, expected.encode(CONSOLE), shown.stdout)
                    pasted = self.in_cmd(printed + b"exit /b %ERRORLEVEL%\r\n", stdin=b"y")
                    self.assertEqual(pasted.returncode, 0, pasted.stdout + pasted.stderr)
                    self.assertEqual(snapshot(self.data), after)

    def test_a_console_shows_the_names_characters(self):
        # On Wine's console, on a terminal of its own: the name as it is, whatever the code
        # page, and never as the C runtime decodes bytes (Wine's takes them for Latin-1).
        self.stage({"DURADUD.DAT": LEGACY}, [])
        master, slave = os.openpty()
        run = subprocess.Popen([WINE, os.path.join(self.bin, "duradud-show.exe"), "--status", DIRECTORY],
                               cwd=self.root, env=self.environment, stdin=slave, stdout=slave,
                               stderr=slave, start_new_session=True)
        os.close(slave)
        screen = b""
        try:
            while piece := os.read(master, 4096):
                screen += piece
        except OSError:  # the terminal's last user has gone
            pass
        os.close(master)
        self.assertEqual(run.wait(timeout=60), 0)
        self.assertIn(f'cd /d "{DIRECTORY}"'.encode(), as_written(screen))

    def test_the_upgrades_notes_quote_names_as_cmd_does(self):
        # In the console's code page, in cmd's double quotes: the note names the folder a run
        # works in, which an ignored argument makes it give.
        self.stage({"DURADUD.DAT": LEGACY}, [])
        result = subprocess.run([WINE, os.path.join(self.bin, "duradud-upgrade.exe"), "x"], cwd=self.data,
                                env=self.environment, input=b"n", capture_output=True, timeout=60)
        note = (f'duradud-upgrade: ignored x (it takes no arguments but --undo); it works in the current '
                f'directory, "{windows_path(self.data)}"\r\n')
        self.assertEqual((result.returncode, result.stderr.split(b"WARNING")[0]), (1, note.encode(CONSOLE)))


if __name__ == "__main__":
    WINE = sys.argv[1]
    StagedFolders.programs = tuple(os.path.abspath(path) for path in sys.argv[2:4])
    del sys.argv[1:4]
    unittest.main()
