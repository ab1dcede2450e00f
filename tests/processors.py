#!/usr/bin/env python3
"""A plain build on processors that no platform of a release ships: for
each of common.PROCESSORS, with Debian's glibc cross compiler for it, a
toolchain file as a user would write one (CMAKE_CROSSCOMPILING_EMULATOR set
to qemu), then cmake, cmake --build and ctest, as the README says, and the
program drawing a figure under qemu.

Group: Processors. It reads SOURCE_DIR, the project.
"""

import os
import subprocess
import tempfile
import unittest

from common import PROCESSORS, PROMPT, figure, main, run

TOOLCHAIN = """set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR {processor})
set(CMAKE_CXX_COMPILER {triplet}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR {qemu} -L /usr/{triplet})
"""


class Processors(unittest.TestCase):
    def test_a_plain_build_and_its_tests_under_qemu(self):
        for processor, triplet, qemu in PROCESSORS:
            with self.subTest(processor), \
                    tempfile.TemporaryDirectory() as tmp:
                toolchain = os.path.join(tmp, "toolchain.cmake")
                with open(toolchain, "w") as f:
                    f.write(TOOLCHAIN.format(processor=processor,
                                             triplet=triplet, qemu=qemu))
                build = os.path.join(tmp, "build")
                said = []
                for command in [
                        ["cmake", "-S", os.environ["SOURCE_DIR"], "-B", build,
                         "--toolchain", toolchain],
                        ["cmake", "--build", build],
                        ["ctest", "--test-dir", build,
                         "--output-on-failure"]]:
                    result = subprocess.run(command, capture_output=True,
                                            text=True, check=False)
                    said.append(result.stdout + result.stderr)
                    self.assertEqual(result.returncode, 0, said[-1])
                # Configuring says, in one line each, that no packages are
                # made here, and how the program is linked where a static
                # PIE cannot be; every test ran and passed.
                print("%s: %s" % (processor, "; ".join(
                    line for line in said[0].splitlines()
                    if "Packages are made only" in line
                    or "cannot link" in line)))
                self.assertIn("100% tests passed", said[2])
                self.assertNotIn("Skipped", said[2])
                print("%s: %s" % (processor, [
                    line for line in said[2].splitlines()
                    if "tests passed" in line][0]))
                drawn = run(b"3\n", command=[qemu, "-L", "/usr/" + triplet,
                                             os.path.join(build, "pyramid")])
                self.assertEqual(drawn.stdout, PROMPT + figure(3))
                self.assertEqual(drawn.returncode, 0)


if __name__ == "__main__":
    main()
