"""Builds and installs the zelstore module with the library compiled into it,
from this source tree, with the interpreter's own setuptools and Debian's
pybind11 headers (pybind11-dev), no network:

    python3 -m pip install --no-build-isolation ./python

The library's sources are those the CMake build lists (src/CMakeLists.txt),
its version that of the project (CMakeLists.txt). zel.monitor, which
delete_on_exit=True starts, is not part of the module: it comes with the
CMake build (cmake --install).
"""

import os
import re
import sysconfig
import tempfile

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def version():
    m = re.search(r"project\(ZelStore VERSION (\d+)\.(\d+)\.(\d+)", read("CMakeLists.txt"))
    if not m:
        raise SystemExit("setup.py: no project version in CMakeLists.txt")
    return m.groups()


def library_sources():
    m = re.search(r"set\(ZEL_SOURCES(.*?)\)", read("src", "CMakeLists.txt"), re.S)
    if not m:
        raise SystemExit("setup.py: no ZEL_SOURCES in src/CMakeLists.txt")
    return [os.path.join(ROOT, "src", s) for s in m.group(1).split()]


def version_header_dir(major, minor, patch):
    """A directory holding zel_version.h, made from its template as CMake makes it."""
    text = read("cmake", "zel_version.h.in")
    for name, value in (("PROJECT_VERSION_MAJOR", major), ("PROJECT_VERSION_MINOR", minor),
                        ("PROJECT_VERSION_PATCH", patch), ("PROJECT_VERSION", f"{major}.{minor}.{patch}")):
        text = text.replace(f"@{name}@", value)
    d = tempfile.mkdtemp(prefix="zelstore-build.")
    with open(os.path.join(d, "zel_version.h"), "w", encoding="utf-8") as f:
        f.write(text)
    return d


def pybind11_include():
    try:
        import pybind11  # the pip package, where it is installed
        return [pybind11.get_include()]
    except ImportError:
        return []  # Debian's pybind11-dev: /usr/include/pybind11, on the default path


major, minor, patch = version()
os.environ.setdefault("CC", sysconfig.get_config_var("CXX") or "c++")
setup(
    name="zelstore",
    version=f"{major}.{minor}.{patch}",
    description="A hash table of keys and values in memory-mapped files, shared by processes and threads",
    license="See LICENSE",
    ext_modules=[
        Extension(
            "zelstore",
            sources=[os.path.join(HERE, "zelstore.cpp")] + library_sources(),
            include_dirs=[os.path.join(ROOT, "include"), os.path.join(ROOT, "src"),
                          version_header_dir(major, minor, patch)] + pybind11_include(),
            extra_compile_args=["-std=c++20", "-O2", "-fvisibility=hidden"],
            libraries=["pthread", "m"],
            language="c++",
        )
    ],
    zip_safe=False,
)
