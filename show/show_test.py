"""duradud-show on files built from the record tables: what it prints, how it fails, and that
it leaves every file as it was.

Usage: show_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "upgrade"))
import test_support  # noqa: E402
from test_support import counted, run_without_terminal, snapshot  # noqa: E402

SHOW = None

# A legacy record with few fields in use, so that every line of the output can be written out.
SMALL_LEGACY = (
    counted(b"Hello", 73)
    + bytes([1, 2, 3, 4, 7, 8, 5, 6])
    + counted(b'A"B\\C\x01\xe9', 12)
    + counted(b"first", 255)
    + counted(b"", 255)
    + counted(b"third", 255)
    + counted(b"", 255) * 21
    + counted(b"END", 20)
)
assert len(SMALL_LEGACY) == 6260

SMALL_FIELDS_LEGACY = """\
leading text: "Hello"
carried byte 1: 1
carried byte 2: 2
carried byte 3: 3
carried byte 4: 4
dropped bytes: 7 8
carried byte 5: 5
carried byte 6: 6
short text: "A\\"B\\\\C\\x01\\xE9"
text table 1: "first"
text table 2: empty
text table 3: "third"
text table 4 to 24: empty
closing text: "END"
"""

SMALL_FIELDS_UPGRADED = """\
leading text: "Hello"
fixed byte 37: 65
carried byte 1: 1
fixed byte 39: 67
fixed byte 40: 0
carried byte 2: 2
carried byte 3: 3
carried byte 4: 4
fixed byte 44: 0
fixed byte 45: 0
fixed byte 46: 1
carried byte 5: 5
carried byte 6: 6
short text: "A\\"B\\\\C\\x01\\xE9"
text table 1: "first"
text table 2: empty
text table 3: "third"
text table 4 to 24: empty
closing text: "END"
added text 1: "DOZIZ"
added text 2: "NEWUSER.ASW"
"""


class ShowTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="duradud-show-")
        self.addCleanup(shutil.rmtree, self.directory)

    def put(self, name, content):
        with open(os.path.join(self.directory, name), "wb") as f:
            f.write(content)

    def show(self, *arguments):
        before = snapshot(self.directory)
        result = subprocess.run([SHOW, *arguments], cwd=self.directory, capture_output=True, timeout=20)
        self.assertEqual(snapshot(self.directory), before, "a file was changed")
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def test_a_legacy_file_and_the_same_file_upgraded(self):
        self.put("DURADUD.DAT", SMALL_LEGACY + b"trailing bytes")
        self.assertEqual(
            self.show(),
            (0, "file: DURADUD.DAT (6274 bytes)\n"
                "layout: legacy record of versions 1.9 to 2.3 (the first 6260 bytes)\n"
                + SMALL_FIELDS_LEGACY, ""),
        )
        self.assertEqual(run_without_terminal(self.directory).returncode, 0)
        self.assertEqual(
            self.show(),
            (0, "file: DURADUD.DAT (6247 bytes)\n"
                "layout: version 2.4 record, already upgraded (the first 6247 bytes)\n"
                + SMALL_FIELDS_UPGRADED, ""),
        )
        self.assertEqual(self.show("DURADUD.OLD")[1].splitlines()[2:], SMALL_FIELDS_LEGACY.splitlines())

    def test_json_holds_the_same_fields(self):
        self.put("duradud.dat", SMALL_LEGACY)  # found in any case of letters
        status, out, _ = self.show("--json")
        self.assertEqual(status, 0)
        shown = json.loads(out)
        self.assertEqual((shown["file"], shown["size"], shown["layout"]), ("duradud.dat", 6260, "legacy"))
        fields = shown["fields"]
        self.assertEqual(list(fields), [
            "leading_text", "carried_byte_1", "carried_byte_2", "carried_byte_3", "carried_byte_4",
            "dropped_bytes", "carried_byte_5", "carried_byte_6", "short_text", "text_table", "closing_text",
        ])
        self.assertEqual(fields["short_text"], {"length": 7, "capacity": 12, "text": 'A"B\\C\x01\xe9'})
        self.assertEqual(fields["dropped_bytes"], [7, 8])
        self.assertEqual([entry["text"] for entry in fields["text_table"]], ["first", "", "third"] + [""] * 21)

    def test_damaged_length_bytes_are_shown_and_the_text_cut_to_the_field(self):
        damaged = bytearray(SMALL_LEGACY)
        damaged[82:95] = bytes([200]) + b"ABCDEFGHIJKL"
        self.put("DURADUD.DAT", bytes(damaged))
        status, out, _ = self.show()
        self.assertEqual(status, 0)
        self.assertIn('short text: "ABCDEFGHIJKL" (length byte 200, more than the capacity 12)\n', out)
        self.assertEqual(json.loads(self.show("--json")[1])["fields"]["short_text"]["length"], 200)

    def test_format_forces_a_layout(self):
        self.put("DURADUD.DAT", SMALL_LEGACY)
        status, out, _ = self.show("--format", "new")
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines()[1], "layout: version 2.4 record, already upgraded (the first 6247 bytes)")
        self.put("upgraded", SMALL_LEGACY[:6247])
        self.assertEqual(
            self.show("--format=legacy", "upgraded"),
            (1, "", "duradud-show: upgraded: 6247 bytes, too short for a legacy record (6260 bytes)\n"),
        )

    def test_files_that_cannot_be_shown(self):
        self.put("short", SMALL_LEGACY[:100])
        self.put("almost", SMALL_LEGACY[:6259])
        os.mkdir(os.path.join(self.directory, "folder"))
        either = "too short for either layout (a legacy record takes 6260 bytes, an upgraded one 6247)"
        cases = [
            ((), "duradud-show: DURADUD.DAT: file not found\n"),
            (("short",), f"duradud-show: short: 100 bytes, {either}\n"),
            (("almost",), f"duradud-show: almost: 6259 bytes, {either}\n"),
            (("folder",), "duradud-show: folder: access denied\n"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.show(*arguments), (1, "", message))

    def test_command_line(self):
        self.put("DURADUD.DAT", SMALL_LEGACY)
        for arguments in (["--bogus"], ["--format", "xml"], ["--format"], ["a", "b"], ["-x"]):
            with self.subTest(arguments=arguments):
                status, out, err = self.show(*arguments)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("duradud-show: ") and err.endswith("Try 'duradud-show --help'.\n"), err)
        status, out, _ = self.show("--help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("Usage: duradud-show [--format legacy|new] [--json] [FILE]\n"))
        self.assertRegex(self.show("--version")[1], r"^duradud-show \d+\.\d+\.\d+\n$")
        self.assertEqual(self.show("--", "DURADUD.DAT")[0], 0)


if __name__ == "__main__":
    SHOW = os.path.abspath(sys.argv.pop(1))
    test_support.main()
