"""duradud-show on files built from the record tables: what it prints, how it fails, and that
it leaves every file as it was.

Usage: show_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "upgrade"))
sys.path.insert(0, os.path.join(HERE, "..", "records"))
import test_support  # noqa: E402
from sample_records import counted, legacy_file, upgraded  # noqa: E402
from test_support import run_without_terminal, snapshot  # noqa: E402

SHOW = None
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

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

    def path(self, name):
        return os.path.join(os.fsencode(self.directory), os.fsencode(name))

    def put(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)

    def show(self, *arguments, stdin=subprocess.DEVNULL, cwd=None):
        """Runs duradud-show and checks that it changed no file; standard input is empty unless
        given (bytes go through a pipe)."""
        before = snapshot(self.directory)
        options = {"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}
        result = subprocess.run(
            [SHOW, *arguments], cwd=cwd or self.directory, capture_output=True, timeout=20, **options
        )
        self.assertEqual(snapshot(self.directory), before, "a file was changed")
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def traced(self, *arguments):
        """Runs duradud-show under strace: its status and output, and the files that it opened
        to read, each as the path strace gives its descriptor (a look that opens nothing, with
        O_PATH, is no open)."""
        result = subprocess.run(["/usr/bin/strace", "-f", "-qq", "-y", "-o", "/dev/stderr",
                                 "-e", "trace=open,openat,openat2", SHOW, *arguments],
                                cwd=self.directory, capture_output=True, timeout=10)
        lines = result.stderr.decode(errors="replace").splitlines(True)
        opened = [found for line in lines if "O_PATH" not in line
                  for found in re.findall(r"= \d+<([^>]*)>$", line.rstrip())]
        messages = "".join(line for line in lines if line.startswith("duradud-show: "))
        return result.returncode, result.stdout, messages, opened

    def first_lines(self, *arguments, **options):
        status, out, err = self.show(*arguments, **options)
        return status, out.splitlines()[:2], err


class Showing(ShowTest):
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
        self.assertEqual(
            (shown["file"], shown["size"], shown["layout"], shown["read_as"]),
            ("duradud.dat", 6260, "legacy", "legacy"),
        )
        fields = shown["fields"]
        self.assertEqual(list(fields), [
            "leading_text", "carried_byte_1", "carried_byte_2", "carried_byte_3", "carried_byte_4",
            "dropped_bytes", "carried_byte_5", "carried_byte_6", "short_text", "text_table", "closing_text",
        ])
        self.assertEqual(fields["short_text"], {"length": 7, "capacity": 12, "text": 'A"B\\C\x01\xe9'})
        self.assertEqual(fields["dropped_bytes"], [7, 8])
        self.assertEqual([entry["text"] for entry in fields["text_table"]], ["first", "", "third"] + [""] * 21)

    def test_a_length_byte_past_its_field_makes_no_legacy_record(self):
        # No version writes a text longer than its field: such a file is neither layout, and
        # is shown as a legacy record only when asked.
        cases = [
            # offset of the length byte, its value, the field and its capacity
            (0, 74, "leading text", 73),
            (82, 13, "short text", 12),
            (6239, 255, "closing text", 20),
        ]
        for offset, length, field, capacity in cases:
            with self.subTest(field=field):
                damaged = bytearray(legacy_file())
                damaged[offset] = length
                self.put("DURADUD.DAT", bytes(damaged) + b"more")
                self.assertEqual(self.show(), (1, "", (
                    f"duradud-show: DURADUD.DAT: 6264 bytes, no record of either layout: the length "
                    f"byte of its {field} says {length}, more than the field's {capacity} "
                    f"(--format=legacy reads it as a legacy record all the same)\n")))
                status, lines, _ = self.first_lines("--format=legacy")
                self.assertEqual((status, lines[1]), (0, "layout: neither layout; read as a legacy record "
                                                         "as asked (the first 6260 bytes)"))
        # At the capacity, and in a table entry (whose length byte cannot pass 255), it is one.
        fitting = bytearray(legacy_file())
        fitting[0], fitting[82], fitting[6239], fitting[95] = 73, 12, 20, 255
        self.put("DURADUD.DAT", bytes(fitting))
        self.assertEqual(self.first_lines()[1][1], "layout: legacy record of versions 1.9 to 2.3 (the first 6260 bytes)")

    def test_damaged_length_bytes_are_shown_and_the_text_cut_to_the_field(self):
        damaged = bytearray(SMALL_LEGACY)
        damaged[82:95] = bytes([200]) + b"ABCDEFGHIJKL"
        self.put("DURADUD.DAT", bytes(damaged))
        status, out, _ = self.show("--format=legacy")
        self.assertEqual(status, 0)
        self.assertIn('short text: "ABCDEFGHIJKL" (length byte 200, more than the capacity 12)\n', out)
        self.assertEqual(json.loads(self.show("--json", "--format=legacy")[1])["fields"]["short_text"]["length"], 200)

    def test_format_reads_a_layout_and_says_what_the_file_holds(self):
        legacy = "legacy record of versions 1.9 to 2.3"
        upgraded_ = "version 2.4 record, already upgraded"
        self.put("legacy", SMALL_LEGACY)
        self.put("upgraded", upgraded(SMALL_LEGACY))
        self.put("neither", SMALL_LEGACY[:6250])
        cases = [
            # file, --format, layout line, "layout" and "read_as" in JSON
            ("legacy", "legacy", f"{legacy} (the first 6260 bytes)", "legacy", "legacy"),
            ("legacy", "upgraded", f"{legacy}; read as a version 2.4 record as asked (the first 6247 bytes)",
             "legacy", "upgraded"),
            ("legacy", "new", f"{legacy}; read as a version 2.4 record as asked (the first 6247 bytes)",
             "legacy", "upgraded"),
            ("upgraded", "upgraded", f"{upgraded_} (the first 6247 bytes)", "upgraded", "upgraded"),
            ("neither", "upgraded", "neither layout; read as a version 2.4 record as asked (the first 6247 bytes)",
             "neither", "upgraded"),
        ]
        for file, layout, line, held, read_as in cases:
            with self.subTest(file=file, layout=layout):
                status, lines, err = self.first_lines(f"--format={layout}", file)
                self.assertEqual((status, lines[1], err), (0, "layout: " + line, ""))
                shown = json.loads(self.show("--json", "--format", layout, file)[1])
                self.assertEqual((shown["layout"], shown["read_as"]), (held, read_as))
        self.put("long_upgraded", upgraded(SMALL_LEGACY) + bytes(13))
        self.assertEqual(
            self.first_lines("--format=legacy", "long_upgraded")[1][1],
            f"layout: {upgraded_}; read as a legacy record as asked (the first 6260 bytes)",
        )
        self.assertEqual(
            self.show("--format=legacy", "upgraded"),
            (1, "", "duradud-show: upgraded: 6247 bytes, too short for a legacy record (6260 bytes)\n"),
        )

    def test_files_that_cannot_be_shown(self):
        self.put("short", SMALL_LEGACY[:100])
        self.put("almost", SMALL_LEGACY[:6259])
        os.mkdir(self.path("folder"))
        either = "too short for either layout (a legacy record takes 6260 bytes, an upgraded one 6247)"
        too_deep = "x/" * 2100 + "DURADUD.DAT"  # longer than any path the system takes
        cases = [
            ((), "duradud-show: DURADUD.DAT: No such file or directory\n"),
            (("missing",), "duradud-show: missing: No such file or directory\n"),
            (("short",), f"duradud-show: short: 100 bytes, {either}\n"),
            (("almost",), f"duradud-show: almost: 6259 bytes, {either}\n"),
            (("folder",), "duradud-show: folder: Is a directory\n"),
            (("short/x",), "duradud-show: short/x: Not a directory\n"),
            ((too_deep,), f"duradud-show: {too_deep}: File name too long\n"),
            (("-",), f"duradud-show: -: 0 bytes, {either}\n"),
            # Only Windows takes /? for help; here it is a name like any other.
            (("/?",), "duradud-show: '/?': No such file or directory\n"),
            # A device is no data file, even named: /dev/zero would be read for ever.
            (("/dev/zero",), "duradud-show: /dev/zero: not a regular file\n"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments[:1] and arguments[0][:40]):
                self.assertEqual(self.show(*arguments), (1, "", message))
        # Nor is a device named ever opened: a tape would rewind, a terminal hang up.
        status, _, _, opened = self.traced("/dev/zero")
        self.assertEqual((status, [path for path in opened if path.startswith("/dev/")]), (1, []))

    def test_without_a_file_only_a_regular_data_file_is_read(self):
        # What the upgrade refuses as its data file is never waited on, read for ever, or opened
        # at all: the entry is looked at without following a link, so no device or FIFO it
        # names is opened (a tape would rewind, a terminal hang up).
        elsewhere = tempfile.mkdtemp(prefix="duradud-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere)
        legacy = os.path.join(elsewhere, "legacy")
        with open(legacy, "wb") as f:
            f.write(SMALL_LEGACY)
        fifo = os.path.join(elsewhere, "fifo")
        os.mkfifo(fifo)
        link = "duradud-show: DURADUD.DAT: a symbolic link, never followed\n"
        cases = [
            ("a FIFO", lambda path: os.mkfifo(path), None, "duradud-show: DURADUD.DAT: not a regular file\n"),
            ("a link to /dev/zero", lambda path: os.symlink("/dev/zero", path), "/dev/zero", link),
            ("a link to a FIFO", lambda path: os.symlink(fifo, path), fifo, link),
            # which the upgrade refuses too, rather than rotate the link
            ("a link to a legacy file", lambda path: os.symlink(legacy, path), legacy, link),
        ]
        for what, make, target, message in cases:
            with self.subTest(what):
                make(self.path("DURADUD.DAT"))
                try:
                    status, out, messages, opened = self.traced()
                    self.assertNotIn(target, opened)
                    self.assertEqual((status, out, messages), (1, b"", message))
                finally:
                    os.remove(self.path("DURADUD.DAT"))
        # Named, a link is the user's choice, and followed.
        os.symlink(legacy, self.path("named"))
        self.assertEqual(self.first_lines("named")[::2], (0, ""))

    def test_a_path_of_any_length_names_that_file(self):
        # Three names of 100 bytes: the path is longer than a name may be, and a file planted
        # under the path cut to 255 bytes must not stand in for it.
        path = "/".join(c * 100 for c in "abc")
        os.makedirs(self.path(os.path.dirname(path)))
        self.put(path, SMALL_LEGACY)
        self.put(path[:255], upgraded(SMALL_LEGACY))
        self.assertEqual(
            self.first_lines(path),
            (0, [f"file: {path} (6260 bytes)",
                 "layout: legacy record of versions 1.9 to 2.3 (the first 6260 bytes)"], ""),
        )
        long_name = "d" * 256
        self.put(long_name[:255], SMALL_LEGACY)
        self.assertEqual(self.show(long_name), (1, "", f"duradud-show: {long_name}: File name too long\n"))


class StandardInput(ShowTest):
    def setUp(self):
        super().setUp()
        self.content = SMALL_LEGACY + bytes(300000)  # far more than a pipe holds
        self.put("DURADUD.DAT", self.content)
        self.legacy_lines = [
            f"file: - ({len(self.content)} bytes)",
            "layout: legacy record of versions 1.9 to 2.3 (the first 6260 bytes)",
        ]

    def test_dash_reads_a_pipe_to_its_end_and_no_file_never_reads_it(self):
        self.assertEqual(self.first_lines("-", stdin=self.content), (0, self.legacy_lines, ""))
        # Without a FILE, DURADUD.DAT, even with a pipe on standard input.
        self.assertEqual(self.first_lines(stdin=upgraded(SMALL_LEGACY))[1][0],
                         f"file: DURADUD.DAT ({len(self.content)} bytes)")
        # So a loop that feeds directories through a pipe visits every one of them.
        for name in ("one", "two", "three"):
            os.mkdir(self.path(name))
            shutil.copy(self.path("DURADUD.DAT"), self.path(name))
        visited = subprocess.run(
            ["bash", "-c", 'printf "one\\ntwo\\nthree\\n" | while read d; do (cd "$d" && "$0" >/dev/null) && echo "$d"; done',
             SHOW], cwd=self.directory, capture_output=True, timeout=20,
        )
        self.assertEqual((visited.stdout, visited.stderr), (b"one\ntwo\nthree\n", b""))
        for name in ("one", "two", "three"):
            shutil.rmtree(self.path(name))
        # The writer is never cut off: cat ends well, and so does the pipeline.
        pipeline = subprocess.run(
            ["bash", "-o", "pipefail", "-c", 'cat DURADUD.DAT | "$0" - >/dev/null', SHOW],
            cwd=self.directory, capture_output=True, timeout=20,
        )
        self.assertEqual((pipeline.returncode, pipeline.stderr), (0, b""))

    def test_dash_reads_a_redirected_file_and_no_file_ignores_it(self):
        with open(self.path("DURADUD.DAT"), "rb") as f:
            self.assertEqual(self.first_lines("-", stdin=f), (0, self.legacy_lines, ""))
        self.put("other", upgraded(SMALL_LEGACY))
        with open(self.path("other"), "rb") as f:
            self.assertEqual(self.first_lines(stdin=f)[1][0], f"file: DURADUD.DAT ({len(self.content)} bytes)")

    def test_a_fifo_is_read_as_a_stream(self):
        fifos = tempfile.mkdtemp(prefix="duradud-fifo-")  # out of the snapshot's way
        self.addCleanup(shutil.rmtree, fifos)
        fifo = os.path.join(fifos, "DURADUD.DAT")
        os.mkfifo(fifo)
        written = []

        def write():
            with open(fifo, "wb") as f:
                written.append(f.write(self.content))

        writer = threading.Thread(target=write)
        writer.start()
        status, lines, err = self.first_lines(fifo)
        writer.join(timeout=20)
        self.assertEqual((status, err, written), (0, "", [len(self.content)]))
        self.assertEqual(lines, [f"file: {fifo} ({len(self.content)} bytes)", self.legacy_lines[1]])


    def test_a_fifo_whose_writer_has_come_and_gone_is_read_whole(self):
        # The writer writes a record and leaves the moment the reader opens; strace holds any
        # later open of the FIFO, so that no byte can be had from a second open.
        fifos = tempfile.mkdtemp(prefix="duradud-fifo-")
        self.addCleanup(shutil.rmtree, fifos)
        fifo = os.path.join(fifos, "DURADUD.DAT")
        os.mkfifo(fifo)

        def write():
            with open(fifo, "wb") as f:
                f.write(SMALL_LEGACY)

        writer = threading.Thread(target=write)
        writer.start()
        trace = ["/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", fifo, "-einject=openat:delay_enter=300000:when=2+"]
        try:
            result = subprocess.run([*trace, SHOW, fifo], capture_output=True, timeout=10)
        finally:
            if writer.is_alive():
                os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            writer.join(timeout=10)
        self.assertEqual((result.returncode, result.stdout.splitlines()[:1]),
                         (0, [f"file: {fifo} (6260 bytes)".encode()]))


class Names(ShowTest):
    # name, as shown in text and messages: plain, in single quotes, or with $'' escapes.
    CASES = [
        (b"plain.dat", "plain.dat"),
        (b"with space", "'with space'"),
        (b"it's", "'it'\\''s'"),
        (b"line\nbreak", "'line'$'\\n''break'"),
        (b"\x1b[2Jclear", "$'\\033''[2Jclear'"),
        (b"tab\t", "'tab'$'\\t'"),
        (b"caf\xc3\xa9", "'caf'$'\\303\\251'"),
        (b"latin\xe9", "'latin'$'\\351'"),
        (b"*", "'*'"),
    ]

    def test_names_are_quoted_terminal_safe_and_json_holds_them_whole(self):
        for name, quoted in self.CASES:
            with self.subTest(name=name):
                self.assertEqual(self.show(name), (1, "", f"duradud-show: {quoted}: No such file or directory\n"))
                self.put(name, SMALL_LEGACY)
                status, lines, _ = self.first_lines(name)
                self.assertEqual((status, lines[0]), (0, f"file: {quoted} (6260 bytes)"))
                # What is shown, pasted into a shell, names the file again.
                again = subprocess.run(["bash", "-c", "printf %s " + quoted], capture_output=True)
                self.assertEqual(again.stdout, name)
                status, out, _ = self.show("--json", name)
                self.assertEqual(os.fsencode(json.loads(out)["file"]), name)
                os.remove(self.path(name))

    def test_json_is_valid_for_every_byte_of_a_name(self):
        name = bytes(b for b in range(1, 256) if b != ord("/"))
        self.put(name, SMALL_LEGACY)
        status, out, _ = self.show("--json", name)
        self.assertEqual(status, 0)
        self.assertEqual(os.fsencode(json.loads(out)["file"]), name)
        # Strict UTF-8 passes through as it is; the other bytes are \udcXX escapes.
        self.put("\u00e9t\u00e9", SMALL_LEGACY)
        self.assertIn('"file": "\u00e9t\u00e9"', self.show("--json", "\u00e9t\u00e9")[1])
        self.assertIn('"file": "x\\udce9\\udcc3"', (self.put(b"x\xe9\xc3", SMALL_LEGACY), self.show("--json", b"x\xe9\xc3"))[1][1])

    def test_json_never_holds_a_control_character(self):
        # name, as the JSON text spells it: C0, DEL and C1 controls (as UTF-8) are escapes, a
        # lone byte of the C1 range is not UTF-8, and U+00A0 on is text.
        cases = [
            (b"csi\xc2\x9b2J", "csi\\u009b2J"),
            (b"c1\xc2\x80\xc2\x9f", "c1\\u0080\\u009f"),
            (b"del\x7f", "del\\u007f"),
            (b"esc\x1b[0m", "esc\\u001b[0m"),
            (b"lone\x9b", "lone\\udc9b"),
            (b"nbsp\xc2\xa0", "nbsp\u00a0"),
        ]
        for name, spelled in cases:
            with self.subTest(name=name):
                self.put(name, SMALL_LEGACY)
                status, out, _ = self.show("--json", name)
                self.assertEqual(status, 0)
                self.assertIn(f'"file": "{spelled}"', out)
                self.assertEqual(os.fsencode(json.loads(out)["file"]), name)
                os.remove(self.path(name))


def section(text, start, end):
    return text[text.index(start) + len(start):text.index(end, text.index(start))]


def words(text):
    return " ".join(text.split())


class CommandLine(ShowTest):
    def test_bad_command_lines(self):
        self.put("DURADUD.DAT", SMALL_LEGACY)
        cases = [
            (["--bogus"], "unrecognized option '--bogus'"),
            (["--ver"], "unrecognized option '--ver'"),  # never abbreviated
            (["--json=yes"], "option '--json' doesn't allow an argument"),
            (["--format"], "option '--format' requires an argument"),
            (["--format", "xml"], "invalid layout 'xml' (legacy, upgraded or new)"),
            (["-x"], "invalid option -- 'x'"),
            (["a", "b"], "extra operand 'b'"),
            (["--verify", "--format=legacy"], "--verify compares whole records and takes no --format"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(
                    self.show(*arguments),
                    (2, "", f"duradud-show: {message}\nTry 'duradud-show --help' for more information.\n"),
                )

    def test_options_go_anywhere_but_are_taken_whole(self):
        self.put("DURADUD.DAT", SMALL_LEGACY)
        self.assertEqual(json.loads(self.show("DURADUD.DAT", "--json", "--format", "legacy")[1])["read_as"], "legacy")
        self.assertEqual(self.show("--", "DURADUD.DAT")[0], 0)
        for abbreviated in ("--js", "--form=legacy", "--vers", "--he"):
            with self.subTest(abbreviated=abbreviated):
                self.assertEqual(self.show(abbreviated)[:2], (2, ""))

    def test_both_programs_take_the_same_help_and_version_spellings(self):
        # duradud-upgrade ignores what it does not take, and shows the dialogue: a key that is
        # no Y ends it.
        version = re.compile(rb"^duradud-(show|upgrade) \d+\.\d+\.\d+\n$")
        for arguments, text in ((["--help"], b"Usage: "), (["-h"], b"Usage: "), (["-?"], b"Usage: "),
                                (["--version"], version), (["--hel"], None), (["--vers"], None)):
            for program in (SHOW, test_support.PROGRAM):
                with self.subTest(arguments=arguments, program=os.path.basename(program)):
                    result = subprocess.run([program, *arguments], cwd=self.directory, input=b"n",
                                            capture_output=True, timeout=20)
                    if text is None:
                        self.assertNotEqual(result.returncode, 0)
                        self.assertNotIn(b"Usage: ", result.stdout)
                    elif isinstance(text, bytes):
                        self.assertEqual((result.returncode, result.stdout[:7], result.stderr), (0, text, b""))
                    else:
                        self.assertRegex(result.stdout, text)

    def test_help_fits_80_columns_and_output_that_cannot_be_written_fails(self):
        status, out, err = self.show("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("Usage: duradud-show [--format=LAYOUT] [--json] [FILE]\n"))
        self.assertEqual([line for line in out.splitlines() if len(line) >= 80], [])
        self.put("DURADUD.DAT", upgraded(legacy_file()))
        self.put("DURADUD.OLD", legacy_file())
        for arguments in (["--help"], ["--version"], [], ["--json"], ["--verify"]):
            with self.subTest(arguments=arguments), open("/dev/full", "wb") as full:
                result = subprocess.run(
                    [SHOW, *arguments], cwd=self.directory, stdout=full, stderr=subprocess.PIPE, timeout=20
                )
                self.assertEqual(
                    (result.returncode, result.stderr),
                    (1, b"duradud-show: write error: No space left on device\n"),
                )
        # A closed standard input or output is an error of its own.
        closed = subprocess.run(f'"{SHOW}" - <&-; "{SHOW}" --version >&-; echo " $?"', shell=True,
                                capture_output=True, timeout=20)
        self.assertEqual(closed.stderr, b"duradud-show: -: Bad file descriptor\n"
                                        b"duradud-show: write error: Bad file descriptor\n")
        self.assertEqual(closed.stdout, b" 1\n")

    def test_help_man_page_and_manual_give_each_status_the_same_meaning(self):
        help_statuses = dict(re.findall(r"^ (\d)  (.*(?:\n    .*)*)", self.show("--help")[1].split("Exit status:")[1], re.M))
        with open(os.path.join(SOURCE, "man", "duradud-show.1")) as f:
            man = section(f.read(), ".SH EXIT STATUS\n", "\n.SH ")
        man_statuses = dict(re.findall(r"^\.TP\n\.B (\d)\n((?:[^.\n].*\n?)*)", man, re.M))
        with open(os.path.join(SOURCE, "docs", "manual.md")) as f:
            manual = section(f.read() + "\n## ", "## See what a data file holds", "\n## ")
        manual_statuses = dict(re.findall(r"^\| (\d) \| (.*) \|$", manual, re.M))
        for statuses in (help_statuses, man_statuses, manual_statuses):
            normalised = {status: words(meaning.replace("\\-", "-").replace("`", "")) for status, meaning in statuses.items()}
            self.assertEqual(normalised, {status: words(meaning) for status, meaning in help_statuses.items()})
        self.assertEqual(sorted(help_statuses), ["0", "1", "2"])

    def test_manual_and_man_pages_list_every_state_and_json_key_of_status(self):
        # The states are the judge's table's (core/judge.h), the keys the table of --status
        # --json's members (show/status.h) and those of a file's object as --status --json gives
        # them. The manual's, the man page's and duradud-show.txt's words on --status name each.
        with open(os.path.join(SOURCE, "core", "judge.h")) as f:
            header = f.read()
        table = header[header.index("state_rows{"):]
        states = re.findall(r'^\s*\{State::\w+, "([a-z-]+)"', table[:table.index("\n}};")], re.M)
        self.assertGreater(len(states), 10, "no table of states")
        self.put("DURADUD.DAT", legacy_file())
        self.put("DURADUD.NEW", upgraded(legacy_file()))
        os.link(self.path("DURADUD.DAT"), self.path("DURADUD.OLD"))
        shown = json.loads(self.show("--status", "--json")[1])
        with open(os.path.join(SOURCE, "show", "status.h")) as f:
            members = re.findall(r'^\s*\{"(\w+)",', f.read(), re.M)
        self.assertEqual(list(shown), members, "the table of members is what --status --json gives")
        keys = set(members) | {key for entry in shown["files"] for key in entry} | set(shown["undo"])
        with open(os.path.join(SOURCE, "docs", "manual.md")) as f:
            manual = f.read()
        manual = manual[manual.index("`--status` looks at"):]
        manual = manual[:manual.index("| Status | Meaning |")]
        with open(os.path.join(SOURCE, "man", "duradud-show.1")) as f:
            man = f.read().replace("\\-", "-")
        man = man[man.index(".B --status"):]
        man = man[:man.index("\n.TP")]
        with open(os.path.join(SOURCE, "docs", "windows", "duradud-show.txt")) as f:
            text = f.read()
        text = text[text.index("\n--status\n"):]
        text = words(text[:text.index("\n\n", text.index("\n--status\n") + 11)])
        documents = {
            "the manual": lambda name: f"`{name}`" in manual,
            "the man page": lambda name: re.search(rf"^\.BR? \(?{re.escape(name)}\b", man, re.M) is not None
            or re.search(rf"^\.RB \( {re.escape(name)} ", man, re.M) is not None,
            "duradud-show.txt": lambda name: re.search(rf"(?<![\w-]){re.escape(name)}(?![\w-])", text) is not None,
        }
        for document, lists in documents.items():
            with self.subTest(document=document):
                self.assertEqual([name for name in states + sorted(keys) if not lists(name)], [])


class Verify(ShowTest):
    """--verify against the record the tables say the upgrade makes."""

    def setUp(self):
        super().setUp()
        self.legacy = legacy_file()
        self.expected = upgraded(self.legacy)

    def verify(self, data, backup=None, names=("DURADUD.DAT", "DURADUD.OLD"), *arguments):
        self.put(names[1], self.legacy if backup is None else backup)
        self.put(names[0], data)
        return self.show("--verify", *arguments)

    def changed(self, offset, value):
        data = bytearray(self.expected)
        data[offset] = value
        return bytes(data)

    def test_the_upgrade_of_the_backup(self):
        exact = "DURADUD.DAT is the upgrade of DURADUD.OLD, byte for byte\n"
        self.assertEqual(self.verify(self.expected), (0, exact, ""))
        os.remove(self.path("DURADUD.DAT"))
        os.remove(self.path("DURADUD.OLD"))
        self.assertEqual(
            self.verify(self.expected, names=("duradud.dat", "Duradud.Old")),
            (0, "duradud.dat is the upgrade of Duradud.Old, byte for byte\n", ""),
        )
        # After a real run, and with the directory named.
        os.remove(self.path("duradud.dat"))
        os.remove(self.path("Duradud.Old"))
        self.put("DURADUD.DAT", self.legacy)
        self.assertEqual(run_without_terminal(self.directory).returncode, 0)
        self.assertEqual(self.show("--verify", self.directory, cwd="/"), (0, exact, ""))
        shown = json.loads(self.show("--verify", "--json")[1])
        self.assertEqual(shown, {"data_file": "DURADUD.DAT", "backup": "DURADUD.OLD", "differences": [], "exact": True})

    def test_what_differs_is_listed_side_by_side(self):
        entry_3 = self.expected[62 + 2 * 256 + 1:][:self.expected[62 + 2 * 256]].decode()
        heading = "DURADUD.DAT is not the upgrade of DURADUD.OLD; what differs (upgrade | found):\n"
        cases = [
            # DURADUD.DAT, the lines after the heading
            (self.changed(38, 0x12), "carried byte 1: 17 | 18\n"),
            (self.changed(46, 0), "fixed byte 46: 1 | 0\n"),
            (self.changed(62 + 2 * 256, 5), f'text table 3: "{entry_3}" | "{entry_3[:5]}"\n'),
            (self.changed(62 + 2 * 256 + 40, 0x41), f'text table 3: "{entry_3}" | "{entry_3}" (other bytes after the text)\n'),
            (self.expected + b"\0", "size: 6247 | 6248 bytes\n"),
            (self.expected[:6230],
             'size: 6247 | 6230 bytes\nadded text 1: "DOZIZ" | (past the end of the file)\n'
             'added text 2: "NEWUSER.ASW" | (past the end of the file)\n'),
            (self.legacy,  # the backup itself, put back without the upgrade
             None),
        ]
        for data, lines in cases:
            with self.subTest(lines=lines):
                status, out, err = self.verify(data)
                self.assertEqual((status, err), (1, ""))
                self.assertTrue(out.startswith(heading), out)
                if lines is not None:
                    self.assertEqual(out[len(heading):], lines)
        shown = json.loads(self.verify(self.changed(38, 0x12), None, ("DURADUD.DAT", "DURADUD.OLD"), "--json")[1])
        self.assertEqual(shown["differences"], [{"field": "carried_byte_1", "upgrade": 17, "found": 18}])
        self.assertFalse(shown["exact"])
        shown = json.loads(self.verify(self.expected[:6230], None, ("DURADUD.DAT", "DURADUD.OLD"), "--json")[1])
        self.assertEqual(
            [(d["field"], d["found"]) for d in shown["differences"]],
            [("size", 6230), ("added_text_1", None), ("added_text_2", None)],
        )
        shown = json.loads(self.verify(self.changed(62 + 2 * 256 + 40, 0x41), None, ("DURADUD.DAT", "DURADUD.OLD"),
                                       "--json")[1])
        self.assertEqual([(d["field"], d.get("filler_differs")) for d in shown["differences"]], [("text_table_3", True)])

    def test_missing_or_unusable_files(self):
        cases = [
            # files in the directory, message
            ({"DURADUD.DAT": self.expected}, "DURADUD.OLD: No such file or directory"),
            ({"DURADUD.OLD": self.legacy}, "DURADUD.DAT: No such file or directory"),
            ({"DURADUD.DAT": self.expected, "DURADUD.OLD": self.legacy[:6259]},
             "DURADUD.OLD: 6259 bytes, too short for a legacy record (6260 bytes)"),
            ({"DURADUD.DAT": None, "DURADUD.OLD": self.legacy}, "DURADUD.DAT: Is a directory"),
        ]
        for files, message in cases:
            with self.subTest(message=message):
                for name, content in files.items():
                    os.mkdir(self.path(name)) if content is None else self.put(name, content)
                self.assertEqual(self.show("--verify"), (1, "", f"duradud-show: {message}\n"))
                # With --json the failure comes as JSON too, for the script that reads it.
                status, out, err = self.show("--verify", "--json")
                name, what = message.split(": ", 1)
                self.assertEqual((status, json.loads(out), err),
                                 (1, {"file": name, "error": what}, f"duradud-show: {message}\n"))
                for name, content in files.items():
                    os.rmdir(self.path(name)) if content is None else os.remove(self.path(name))
        os.mkfifo(self.path("DURADUD.DAT"))  # never opened, so never waited on
        self.put("DURADUD.OLD", self.legacy)
        result = subprocess.run([SHOW, "--verify"], cwd=self.directory, capture_output=True, timeout=20)
        self.assertEqual((result.returncode, result.stderr), (1, b"duradud-show: DURADUD.DAT: not a regular file\n"))
        os.remove(self.path("DURADUD.DAT"))
        self.assertEqual(self.show("--verify", "nowhere"), (1, "", "duradud-show: nowhere: No such file or directory\n"))
        # A directory named: each file that is missing, named through it; JSON tells the first.
        os.mkdir(self.path("empty"))
        for directory in ("empty", "empty/"):
            self.assertEqual(self.show("--verify", directory),
                             (1, "", "duradud-show: empty/DURADUD.OLD: No such file or directory\n"
                                     "duradud-show: empty/DURADUD.DAT: No such file or directory\n"))
        self.assertEqual(json.loads(self.show("--verify", "--json", "empty")[1]),
                         {"file": "empty/DURADUD.OLD", "error": "No such file or directory"})
        self.assertEqual(json.loads(self.show("--verify", "--json", "nowhere")[1]),
                         {"file": "nowhere", "error": "No such file or directory"})

    def test_links_are_never_followed(self):
        # A DURADUD.OLD that links elsewhere (to /etc/shadow, for a root's --verify) is no backup
        # the upgrade would take: it is neither opened nor read, nor is a linked DURADUD.DAT.
        elsewhere = tempfile.mkdtemp(prefix="duradud-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere)
        for name, content in (("legacy", self.legacy), ("upgraded", self.expected)):
            with open(os.path.join(elsewhere, name), "wb") as f:
                f.write(content)
        cases = [
            ("DURADUD.OLD", {"DURADUD.DAT": self.expected}, os.path.join(elsewhere, "legacy")),
            ("DURADUD.DAT", {"DURADUD.OLD": self.legacy}, os.path.join(elsewhere, "upgraded")),
        ]
        for linked, files, target in cases:
            with self.subTest(linked):
                for name in os.listdir(self.directory):
                    os.remove(self.path(name))
                for name, content in files.items():
                    self.put(name, content)
                os.symlink(target, self.path(linked))
                message = f"{linked}: a symbolic link, never followed"
                self.assertEqual(self.show("--verify"), (1, "", f"duradud-show: {message}\n"))
                status, out, err = self.show("--verify", "--json")
                self.assertEqual((status, json.loads(out)), (1, {"file": linked, "error": message.split(": ", 1)[1]}))

    def test_a_backup_swapped_for_a_fifo_is_never_waited_on(self):
        # Another user swaps DURADUD.OLD for a FIFO while --verify is about to open it: strace
        # holds each open of the name for half a second, and the swap comes meanwhile.
        self.put("DURADUD.DAT", self.expected)
        self.put("DURADUD.OLD", self.legacy)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        trace = ["/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", "DURADUD.OLD",
                 "-P", self.path("DURADUD.OLD"), "-einject=openat:delay_enter=500000"]
        process = subprocess.Popen([*trace, SHOW, "--verify"], cwd=self.directory,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        threading.Timer(0.25, os.rename, (fifo, self.path("DURADUD.OLD"))).start()
        try:
            out, err = process.communicate(timeout=10)
        finally:
            process.kill()
        err = b"".join(line for line in err.splitlines(True) if not line.startswith(b"/usr/bin/strace: "))
        self.assertEqual((process.returncode, out, err),
                         (1, b"", b"duradud-show: DURADUD.OLD: not a regular file\n"))


if __name__ == "__main__":
    SHOW = os.path.abspath(sys.argv.pop(1))
    test_support.main()
