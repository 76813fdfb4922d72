"""The commands duradud-show --status prints, run as they are printed: pasted into sh, for a data
directory whose name needs quoting, with both programs in a folder whose name needs it too, as a
user who runs them by their path (the commands must name the other program by its full path:
they change the directory first) and one who finds them on the PATH. What the commands leave
is checked against the record tables.

Usage: commands_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "records"))
from sample_records import legacy_file, upgraded  # noqa: E402

LEGACY = legacy_file()
NEW = upgraded(LEGACY)
SAVED = legacy_file(seed=2)  # the application's save into the data file after the backup

# A name with a quote, a byte that is not UTF-8, an escape (which must never reach the terminal
# as it is) and a dollar; and as a POSIX shell takes it back, by the quoting rules: single
# quotes, and printf for the bytes that are made rather than shown.
DIRECTORY = b"it's Donn\xe9es \x1b $HOME"
DIRECTORY_QUOTED = b"'it'\\''s Donn'\"$(printf '\\351')\"'es '\"$(printf '\\033')\"' $HOME'"
# The programs' folder: a space, and UTF-8, which is shown as it is.
PROGRAM_FOLDER = "bin dir é"


def printed_blocks(stdout, line_end=b"\n"):
    """The blocks of commands the text prints, in order: the lines indented under a line that
    ends with a colon, each with its line end."""
    end = re.escape(line_end)
    return re.findall(rb"^[^ \r\n][^\r\n]*:" + end + rb"((?:  [^\r\n]*" + end + rb")+)", stdout, re.M)


def snapshot(directory):
    files = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            files[os.fsdecode(name)] = f.read()
    return files


class StagedFolders(unittest.TestCase):
    """A fresh directory holding the programs in a folder of their own and a data directory,
    named by the class's program_folder and directory."""
    programs = ()
    program_folder = PROGRAM_FOLDER
    directory = DIRECTORY

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="duradud-")
        self.addCleanup(shutil.rmtree, self.root)
        self.bin = os.path.join(self.root, self.program_folder)
        os.mkdir(self.bin)
        for program in self.programs:
            shutil.copy2(program, self.bin)
        self.data = os.path.join(os.fsencode(self.root), os.fsencode(self.directory))

    def stage(self, files, links):
        data = os.fsencode(self.data)
        if os.path.exists(data):
            shutil.rmtree(data)
        os.mkdir(data)
        for name, content in files.items():
            with open(os.path.join(data, name.encode()), "wb") as f:
                f.write(content)
        for existing, name in links:
            os.link(os.path.join(data, existing.encode()), os.path.join(data, name.encode()))


class PrintedCommands(StagedFolders):
    def test_each_command_runs_in_sh_as_printed(self):
        quoted_bin = f"'{self.root}/{PROGRAM_FOLDER}/".encode()
        cases = [
            # files, hard links, commands after the cd (program names: {show}, {upgrade}),
            # what the directory holds once they ran; the next step's block of commands is the
            # first, the way back's (a choice beside it) the last
            ({"DURADUD.DAT": LEGACY}, [], ["{upgrade}"], {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}),
            # The way back from an upgraded directory, and the end of a stopped one: each asks
            # for its key, which the paste's input gives.
            ({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}, [], ["{upgrade} --undo"],
             {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW}),
            ({"DURADUD.DAT": LEGACY, "DURADUD.OLD": NEW}, [("DURADUD.OLD", "DURADUD.UPG")], ["{upgrade} --undo"],
             {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW}),
            ({"DURADUD.DAT": LEGACY, "DURADUD.OLD": NEW}, [], ["{upgrade} --undo"],
             {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW}),
            # A partial DURADUD.NEW beside the upgrade, which holds no save, deleted first.
            ({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY, "DURADUD.NEW": NEW[:100]}, [],
             ["rm DURADUD.NEW", "{upgrade} --undo"], {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW}),
            # An earlier way back's DURADUD.UPG, which may hold a save, kept under another name.
            ({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY, "DURADUD.UPG": upgraded(SAVED)}, [],
             ["mv -n DURADUD.UPG DURADUD.UPG.KEEP", "{upgrade} --undo"],
             {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW, "DURADUD.UPG.KEEP": upgraded(SAVED)}),
            ({"DURADUD.DAT": LEGACY, "DURADUD.NEW": NEW}, [("DURADUD.DAT", "DURADUD.OLD")], ["{upgrade}"],
             {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}),
            ({"DURADUD.DAT": SAVED, "DURADUD.NEW": NEW}, [("DURADUD.DAT", "DURADUD.OLD")],
             ["rm DURADUD.OLD", "{upgrade}"], {"DURADUD.DAT": upgraded(SAVED), "DURADUD.OLD": SAVED}),
            ({"DURADUD.DAT": LEGACY}, [("DURADUD.DAT", "DURADUD.NEW")], ["rm DURADUD.NEW"],
             {"DURADUD.DAT": LEGACY}),
            # Commands that only read: they must run, and end with 0.
            ({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}, [], ["{show} --verify"],
             {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}),
            ({"DURADUD.DAT": SAVED, "DURADUD.NEW": NEW, "DURADUD.OLD": LEGACY}, [],
             ["{show} DURADUD.DAT", "{show} DURADUD.OLD"],
             {"DURADUD.DAT": SAVED, "DURADUD.NEW": NEW, "DURADUD.OLD": LEGACY}),
        ]
        users = [
            # how the user runs duradud-show, from the folder above the data, and the names
            # the commands must give the programs
            ("by its path", [f"./{PROGRAM_FOLDER}/duradud-show"], os.environ["PATH"],
             {"show": quoted_bin + b"duradud-show'", "upgrade": quoted_bin + b"duradud-upgrade'"}),
            ("on the PATH", ["duradud-show"], self.bin + os.pathsep + os.environ["PATH"],
             {"show": b"duradud-show", "upgrade": b"duradud-upgrade"}),
        ]
        for user, show, path, programs in users:
            for files, links, commands, after in cases:
                with self.subTest(user=user, files=sorted(files), commands=commands):
                    self.stage(files, links)
                    environment = dict(os.environ, PATH=path)
                    shown = subprocess.run([*show, "--status", DIRECTORY], cwd=self.root, env=environment,
                                           capture_output=True, timeout=20)
                    blocks = printed_blocks(shown.stdout)
                    printed = blocks[-1 if "--undo" in commands[-1] else 0]
                    expected = b"".join(b"  " + line.replace(b"{show}", programs["show"])
                                        .replace(b"{upgrade}", programs["upgrade"]) + b"\n"
                                        for line in [b"cd " + DIRECTORY_QUOTED, *map(str.encode, commands)])
                    self.assertEqual((printed, shown.stderr), (expected, b""))
                    # Pasted: the key for the upgrade's question on standard input.
                    pasted = subprocess.run(["sh", "-e", "-c", printed],
                                            cwd=self.root, env=environment, input=b"y",
                                            capture_output=True, timeout=60)
                    self.assertEqual(pasted.returncode, 0, pasted.stderr)
                    self.assertEqual(snapshot(self.data), after)


if __name__ == "__main__":
    StagedFolders.programs = tuple(os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main()
