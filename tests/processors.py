#!/usr/bin/env python3
"""A plain build where no platform of a release fits: for each of
common.PROCESSORS, with Debian's glibc cross compiler for it, a toolchain
file as a user would write one (CMAKE_CROSSCOMPILING_EMULATOR set to qemu),
then cmake, cmake --build and ctest, as the README says, and the program
drawing a figure under qemu; and a build for this machine on one that
cannot tell which Debian packages the linked code came from.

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
        for processor, triplet, qemu, options in PROCESSORS:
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
                         "--toolchain", toolchain, *options],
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

    def test_a_machine_that_cannot_tell_where_linked_code_came_from(self):
        # dpkg fails, as where the compiler or C library is not a Debian
        # package's: the program is built, tested and installed all the
        # same, the notices left out in one line; packing refuses.
        with tempfile.TemporaryDirectory() as tmp:
            fake = os.path.join(tmp, "fake")
            os.makedirs(fake)
            with open(os.path.join(fake, "dpkg"), "w") as script:
                script.write("#!/bin/sh\necho 'dpkg: not here' >&2\n"
                             "exit 2\n")
            os.chmod(os.path.join(fake, "dpkg"), 0o755)
            env = dict(os.environ, PATH=fake + os.pathsep
                       + os.environ["PATH"])
            build = os.path.join(tmp, "build")
            said = []
            for command in [
                    ["cmake", "-S", os.environ["SOURCE_DIR"], "-B", build,
                     "-DPYRAMID_RELEASE_TESTS=OFF"],
                    ["cmake", "--build", build],
                    ["ctest", "--test-dir", build, "-R",
                     "figures|read_errors|write_errors"],
                    ["cmake", "--install", build, "--prefix",
                     os.path.join(tmp, "usr")]]:
                result = subprocess.run(command, capture_output=True,
                                        text=True, env=env, check=False)
                said.append(result.stdout + result.stderr)
                self.assertEqual(result.returncode, 0, said[-1])
            left_out = [line for line in said[1].splitlines()
                        if "notices are left out" in line]
            self.assertEqual(len(left_out), 1, said[1])
            self.assertIn("dpkg: not here", left_out[0])
            installed = os.path.join(tmp, "usr", "bin", "pyramid")
            drawn = run(b"3\n", command=[installed])
            self.assertEqual(drawn.stdout, PROMPT + figure(3))
            self.assertFalse(os.path.exists(os.path.join(
                tmp, "usr", "share", "doc", "pyramid", "copyright")))
            config = os.path.join(build, "CPackConfig.cmake")
            if not os.path.exists(config):
                # This machine's processor has no row: nothing to pack.
                self.assertIn("this build makes none", said[0])
                print("packing: left out, as this machine's processor has "
                      "no row in cmake/platforms.json")
                return
            packed = subprocess.run(["cpack", "-B", os.path.join(tmp, "p"),
                                     "--config", config],
                                    capture_output=True, text=True, env=env,
                                    check=False)
            self.assertNotEqual(packed.returncode, 0)
            self.assertIn("a package needs them",
                          packed.stdout + packed.stderr)


if __name__ == "__main__":
    main()
