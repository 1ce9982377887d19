"""The package under a strict type checker: clean itself, clean for a program
that uses it, and its types are real (wrong calls are refused). Run with the
interpreter that has mypy, named by QORRPC_MYPY_PYTHON (ctest sets it)."""

import os
import re
import subprocess
import tempfile
import unittest

from peers import HERE, PYTHON_ROOT

MYPY_PYTHON = os.environ.get("QORRPC_MYPY_PYTHON")


@unittest.skipUnless(MYPY_PYTHON, "QORRPC_MYPY_PYTHON names an interpreter with mypy (ctest sets it)")
class StrictTypes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cache = tempfile.TemporaryDirectory()
        cls.config = os.path.join(cls.cache.name, "mypy.ini")
        with open(cls.config, "w") as config:
            config.write("[mypy]\n")

    @classmethod
    def tearDownClass(cls):
        cls.cache.cleanup()

    def mypy(self, *words):
        command = [MYPY_PYTHON, "-m", "mypy", "--strict", "--python-version", "3.9",
                   "--config-file", self.config, "--cache-dir", self.cache.name,
                   "--no-error-summary"] + list(words)
        env = dict(os.environ, MYPYPATH=PYTHON_ROOT)
        done = subprocess.run(command, capture_output=True, cwd=PYTHON_ROOT, env=env, timeout=280)
        return done.returncode, done.stdout.decode() + done.stderr.decode()

    def test_the_package_is_clean(self):
        code, out = self.mypy("-p", "qorrpc")
        self.assertEqual((code, out), (0, ""))

    def test_a_program_using_it_is_clean(self):
        code, out = self.mypy(os.path.join(HERE, "typed", "caller.py"))
        self.assertEqual((code, out), (0, ""))

    def test_wrong_calls_are_refused(self):
        code, out = self.mypy(os.path.join(HERE, "typed", "mistakes.py"))
        refused = sorted(int(line) for line in re.findall(r"mistakes\.py:(\d+): error", out))
        self.assertEqual((code, refused), (1, [5, 6, 7, 8]), out)


if __name__ == "__main__":
    unittest.main()
