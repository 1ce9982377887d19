"""The package's build backend: a pure-Python wheel and an sdist made with the
standard library alone, so that `pip wheel --no-build-isolation --no-index` and
`pip install` work offline with any interpreter that has pip.

The hooks are those pip calls: build_wheel, build_editable, build_sdist, the
metadata hooks and the get_requires hooks, which need nothing.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

NAME = "qorrpc"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, NAME)
SUMMARY = "A peer of QorRpc hosts in pure Python: the wire protocol, a client, a server and the two tools"
CLASSIFIERS = [
    "Development Status :: 4 - Beta",
    "Intended Audience :: Developers",
    "License :: Other/Proprietary License",
    "Operating System :: OS Independent",
    "Programming Language :: Python :: 3",
    "Programming Language :: Python :: 3 :: Only",
    "Topic :: System :: Networking",
    "Typing :: Typed",
]
SCRIPTS = {
    "qorrpc-py-call": "qorrpc.tools:call_command",
    "qorrpc-py-host": "qorrpc.tools:host_command",
}
# A wheel's own date, so that two builds of the same sources are the same bytes.
_DATE = (2020, 1, 1, 0, 0, 0)


def _version():
    with open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8") as init:
        return re.search(r'^__version__ = "([^"]+)"', init.read(), re.M).group(1)


def _metadata():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        description = readme.read()
    lines = [
        "Metadata-Version: 2.1",
        "Name: " + NAME,
        "Version: " + _version(),
        "Summary: " + SUMMARY,
        "License: Proprietary",
        "Requires-Python: >=3.9",
        "Provides-Extra: numpy",
        'Requires-Dist: numpy ; extra == "numpy"',
        "Description-Content-Type: text/markdown",
    ]
    lines += ["Classifier: " + classifier for classifier in CLASSIFIERS]
    return ("\n".join(lines) + "\n\n" + description).encode("utf-8")


def _dist_info():
    return "%s-%s.dist-info" % (NAME, _version())


def _dist_info_files():
    entry_points = "[console_scripts]\n" + "".join("%s = %s\n" % item for item in SCRIPTS.items())
    wheel = "Wheel-Version: 1.0\nGenerator: qorrpc_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    return {
        "METADATA": _metadata(),
        "WHEEL": wheel.encode("ascii"),
        "entry_points.txt": entry_points.encode("ascii"),
        "top_level.txt": (NAME + "\n").encode("ascii"),
    }


def _package_files():
    """(path in the archive, bytes) of the package's sources and its marker."""
    files = []
    for name in sorted(os.listdir(PACKAGE)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(PACKAGE, name), "rb") as source:
                files.append((NAME + "/" + name, source.read()))
    return files


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (path, digest, len(data))


def _add(archive, path, data):
    info = zipfile.ZipInfo(path, _DATE)
    info.external_attr = 0o644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


# ---- the hooks pip calls ---------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = os.path.join(metadata_directory, _dist_info())
    os.makedirs(target, exist_ok=True)
    for name, data in _dist_info_files().items():
        with open(os.path.join(target, name), "wb") as out:
            out.write(data)
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, _version())
    return _write_wheel(wheel_directory, wheel_name, _package_files())


def _write_wheel(wheel_directory, wheel_name, files):
    record = io.StringIO()
    files = files + [(_dist_info() + "/" + name, data) for name, data in _dist_info_files().items()]
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w") as archive:
        for path, data in files:
            _add(archive, path, data)
            record.write(_record_line(path, data))
        record_path = _dist_info() + "/RECORD"
        record.write(record_path + ",,\n")
        _add(archive, record_path, record.getvalue().encode("utf-8"))
    return wheel_name


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose one path file puts this source tree on the path."""
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, _version())
    files = [("__editable__.%s.pth" % NAME, (ROOT + "\n").encode("utf-8"))]
    return _write_wheel(wheel_directory, wheel_name, files)


def get_requires_for_build_editable(config_settings=None):
    return []


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, _version())
    sdist_name = base + ".tar.gz"
    sources = [(path, data) for path, data in _package_files()]
    for name in ("pyproject.toml", "README.md", "build_support/qorrpc_build.py"):
        with open(os.path.join(ROOT, name), "rb") as source:
            sources.append((name, source.read()))
    sources.append(("PKG-INFO", _metadata()))
    with tarfile.open(os.path.join(sdist_directory, sdist_name), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for path, data in sources:
            info = tarfile.TarInfo(base + "/" + path)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 1577836800
            archive.addfile(info, io.BytesIO(data))
    return sdist_name
