"""The package as a user gets it: the wheel built offline with the
interpreter at hand, installed into a fresh virtual environment, and its two
console commands talking to each other."""

import os
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

from peers import PYTHON_ROOT, Child, run

sys.path.insert(0, os.path.join(PYTHON_ROOT, "build_support"))
import qorrpc_build  # noqa: E402


def _pip_takes_python():
    done = subprocess.run([sys.executable, "-m", "pip", "--help"], capture_output=True)
    return done.returncode == 0 and b"--python" in done.stdout


@unittest.skipUnless(_pip_takes_python(), "needs pip 22.3 or newer for this interpreter")
class Wheel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        out, err, code = run(
            [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps", "-w", cls.scratch.name, PYTHON_ROOT],
            env=_plain_env(),
        )
        if code != 0:
            raise AssertionError("the wheel did not build: %s" % (out + err).decode(errors="replace"))
        cls.wheel = os.path.join(cls.scratch.name, "qorrpc-%s-py3-none-any.whl" % qorrpc_build._version())

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_the_wheel_holds_the_package_its_types_and_its_commands(self):
        with zipfile.ZipFile(self.wheel) as wheel:
            names = set(wheel.namelist())
            info = qorrpc_build._dist_info()
            metadata = wheel.read(info + "/METADATA").decode()
            entry_points = wheel.read(info + "/entry_points.txt").decode()
            record = wheel.read(info + "/RECORD").decode().splitlines()
        for expected in ("qorrpc/__init__.py", "qorrpc/server.py", "qorrpc/py.typed"):
            self.assertIn(expected, names)
        for field in ("Name: qorrpc", "License: ", "Requires-Python: >=3.9", "Classifier: Typing :: Typed", "# qorrpc"):
            self.assertIn(field, metadata)
        self.assertIn("qorrpc-py-call = qorrpc.tools:call_command", entry_points)
        self.assertIn("qorrpc-py-host = qorrpc.tools:host_command", entry_points)
        # Every file but the record itself is in it, with its hash.
        self.assertEqual({line.split(",")[0] for line in record}, names)

    def test_installed_into_a_fresh_environment_the_commands_work(self):
        venv = os.path.join(self.scratch.name, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        out, err, code = run([sys.executable, "-m", "pip", "--python", python, "install", "--no-index", "--no-deps", self.wheel], env=_plain_env())
        self.assertEqual(code, 0, err)
        commands = os.path.join(venv, "bin")
        host = Child([os.path.join(commands, "qorrpc-py-host")], env=_plain_env())
        try:
            out, err, code = run([os.path.join(commands, "qorrpc-py-call"), "127.0.0.1", str(host.port), "ServiceProvider", "HasInterface", "String:SyncManager"], env=_plain_env())
            self.assertEqual((out, err, code), (b"status 0\nByte 1\n", b"", 0))
            self.assertEqual(run([python, "-m", "qorrpc"], env=_plain_env())[2], 2)
            # The installed copy, not the source tree, answered.
            where = run([python, "-c", "import qorrpc; print(qorrpc.__file__)"], env=_plain_env())[0].decode()
            self.assertTrue(where.startswith(venv), where)
        finally:
            host.stop()

    def test_the_source_archive_builds_again(self):
        with tempfile.TemporaryDirectory() as target:
            name = qorrpc_build.build_sdist(target)
            with tarfile.open(os.path.join(target, name)) as sdist:
                names = sdist.getnames()
        base = name[: -len(".tar.gz")]
        for expected in ("pyproject.toml", "build_support/qorrpc_build.py", "qorrpc/py.typed", "PKG-INFO"):
            self.assertIn(base + "/" + expected, names)


def _plain_env():
    """The environment without the source tree on the path."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return env


if __name__ == "__main__":
    unittest.main()
