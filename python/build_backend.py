"""The module's build backend (PEP 517): standard library only.

pip and python3-build run it from this folder, so that `pip install ./python`
works offline with any Python 3.8 or later, in a virtual environment that
has no setuptools and no wheel. It packs every package under kestrovin/
(each folder with an __init__.py) and nothing else.

The wheel is pure, py3-none-any, unless kestrovin/ holds the library
(libkestrovin.so.1, which `cmake --build --preset release --target wheel`
copies into a staged copy of this folder): then it carries the library and
is tagged for this machine, py3-none-linux_<arch>.
"""
import base64
import hashlib
import io
import os
import platform
import re
import tarfile
import time
import zipfile

NAME = "kestrovin"
LIBRARY = "libkestrovin.so.1"
HERE = os.path.dirname(os.path.abspath(__file__))
# The metadata; the version is the module's own.
METADATA = """\
Metadata-Version: 2.1
Name: kestrovin
Version: {version}
Summary: Emboss uncompressed 24-bit BMP files with the Kestrovin library
License: MIT
Requires-Python: >=3.8
Classifier: License :: OSI Approved :: MIT License
Classifier: Programming Language :: Python :: 3
Classifier: Operating System :: POSIX :: Linux
Classifier: Topic :: Multimedia :: Graphics
Provides-Extra: dask
Requires-Dist: dask; extra == "dask"
Requires-Dist: distributed; extra == "dask"
Requires-Dist: fsspec; extra == "dask"
"""
# The sdist's files besides the packages.
SDIST_FILES = ["pyproject.toml", "build_backend.py"]


def _version():
    with open(os.path.join(HERE, NAME, "_version.py"), encoding="utf-8") as file:
        return re.search(r'^__version__ = "([^"]+)"', file.read(), re.M).group(1)


def _package_files():
    """Every file of every package under kestrovin/, by its path in the
    archive, in a stable order; no compiled-code cache."""
    files = []
    for folder, folders, names in os.walk(os.path.join(HERE, NAME)):
        folders[:] = sorted(name for name in folders
                            if os.path.exists(os.path.join(folder, name, "__init__.py")))
        for name in sorted(names):
            if name.endswith((".py", ".pyi", ".typed")) or name == LIBRARY:
                path = os.path.join(folder, name)
                files.append((os.path.relpath(path, HERE).replace(os.sep, "/"), path))
    return files


def _license():
    """The project's licence: beside this file in an sdist or a staged copy,
    one folder up in the source tree."""
    for path in (os.path.join(HERE, "LICENSE"), os.path.join(HERE, "..", "LICENSE")):
        if os.path.exists(path):
            return path
    return None


def _tag(files):
    if any(name.endswith("/" + LIBRARY) for name, _ in files):
        machine = platform.machine().lower()
        return "py3-none-linux_" + machine, False
    return "py3-none-any", True


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def _add(archive, name, data, mode=0o644):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    files = _package_files()
    tag, pure = _tag(files)
    name = "%s-%s-%s.whl" % (NAME, version, tag)
    info = "%s-%s.dist-info" % (NAME, version)
    contents = []
    for archived, path in files:
        with open(path, "rb") as file:
            contents.append((archived, file.read(), 0o755 if archived.endswith(LIBRARY) else 0o644))
    licence = _license()
    if licence:
        with open(licence, "rb") as file:
            contents.append((info + "/LICENSE", file.read(), 0o644))
    contents.append((info + "/METADATA", METADATA.format(version=version).encode(), 0o644))
    contents.append((info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: kestrovin build_backend\n"
                                       "Root-Is-Purelib: %s\nTag: %s\n"
                                       % ("true" if pure else "false", tag)).encode(), 0o644))
    contents.append((info + "/top_level.txt", (NAME + "\n").encode(), 0o644))
    record = "".join(_record_line(archived, data) for archived, data, _ in contents)
    record += info + "/RECORD,,\n"
    target = os.path.join(wheel_directory, name)
    with zipfile.ZipFile(target + ".part", "w") as archive:
        for archived, data, mode in contents:
            _add(archive, archived, data, mode)
        _add(archive, info + "/RECORD", record.encode())
    os.replace(target + ".part", target)
    return name


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    base = "%s-%s" % (NAME, version)
    name = base + ".tar.gz"
    members = [(archived, path) for archived, path in _package_files()
               if not archived.endswith(LIBRARY)]
    members += [(extra, os.path.join(HERE, extra)) for extra in SDIST_FILES]
    licence = _license()
    if licence:
        members.append(("LICENSE", licence))
    target = os.path.join(sdist_directory, name)
    with tarfile.open(target + ".part", "w:gz", format=tarfile.PAX_FORMAT) as archive:
        def add(archived, data):
            member = tarfile.TarInfo(base + "/" + archived)
            member.size, member.mode, member.mtime = len(data), 0o644, int(time.time())
            archive.addfile(member, io.BytesIO(data))
        add("PKG-INFO", METADATA.format(version=version).encode())
        for archived, path in members:
            with open(path, "rb") as file:
                add(archived, file.read())
    os.replace(target + ".part", target)
    return name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []
