"""`duradud-upgrade &`, then fg, many times over under dash on two cores: the shell's fg and
continue may come at any moment of the program's wait in the background, and it must take the
terminal every time."""

import concurrent.futures
import os

import test_support
from terminal_test import brought_to_the_foreground

RUNS = 100
CORES = "0,1"
AT_ONCE = 8


class ForegroundOnTwoCores(test_support.ProgramTest):
    def test_fg_always_gives_the_program_the_terminal(self):
        shell = ("/usr/bin/taskset", "-c", CORES, "/usr/bin/dash", "-i")
        with concurrent.futures.ThreadPoolExecutor(max_workers=AT_ONCE) as pool:
            results = list(pool.map(lambda _: brought_to_the_foreground(shell), range(RUNS)))
        failed = [(outcome, screen) for outcome, screen in results if outcome != "upgraded"]
        self.assertEqual(failed, [], f"{len(failed)} of {RUNS} runs")


if __name__ == "__main__":
    test_support.main()
