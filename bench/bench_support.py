"""What the Python benchmarks share: the library they measure and the
machine they ran on."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def release_library(library=None):
    """The absolute path of library, or, when it is None, of the release
    build's libkestrovin.so.1, built first (quietly) with CMake."""
    if library is None:
        build = os.path.join(ROOT, "build", "release")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DKESTROVIN_BUILD_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL)
        library = os.path.join(build, "libkestrovin.so.1")
    return os.path.abspath(library)


def cpu_model():
    """The processor's name as /proc/cpuinfo gives it, or "unknown"."""
    with open("/proc/cpuinfo") as f:
        return next((line.split(":", 1)[1].strip() for line in f
                     if line.startswith("model name")), "unknown")
