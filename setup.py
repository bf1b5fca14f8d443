"""Installs the daveve package with its native part: the c_sdk extension
module and, beside it, the client library devadedav.so it links against;
and the top-level module devadedav_sim, that library's control surface.

Both are built by the project's own CMake build (the same one `make` runs),
in a directory of its own under the setuptools build base, then placed in
daveve/csdk. Usage, with the 2.7 interpreter:

    python -m pip install --no-index .
    make install PREFIX=/some/prefix
"""
import multiprocessing
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info

ROOT = os.path.dirname(os.path.abspath(__file__))
NATIVE = ("c_sdk.so", "devadedav.so")


class CMakeBuild(build_ext):
    """Builds the native files with CMake instead of compiling sources."""

    def run(self):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        if not os.path.isdir(build_dir):
            os.makedirs(build_dir)
        jobs = os.environ.get("JOBS") or str(multiprocessing.cpu_count())
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build_dir,
                               "-DPython2_EXECUTABLE=" + sys.executable,
                               "-DCMAKE_BUILD_TYPE=Release",
                               "-DDAVEVE_BUILD_TESTS=OFF"])
        subprocess.check_call(["cmake", "--build", build_dir, "-j", jobs,
                               "--target", "c_sdk", "devadedav"])
        built = os.path.join(build_dir, "python", "daveve", "csdk")
        package = os.path.join(ROOT, "python") if self.inplace else self.build_lib
        dest = os.path.join(package, "daveve", "csdk")
        if not os.path.isdir(dest):
            os.makedirs(dest)
        for name in NATIVE:
            # The module finds the library beside itself (run path $ORIGIN).
            shutil.copy2(os.path.join(built, name), os.path.join(dest, name))

    def get_outputs(self):
        return [os.path.join(self.build_lib, "daveve", "csdk", name) for name in NATIVE]


class EggInfo(egg_info):
    """Makes its directory (setup.cfg's egg_base) when it runs, which
    setuptools would otherwise refuse as missing."""

    def finalize_options(self):
        if self.egg_base and not os.path.isdir(self.egg_base):
            os.makedirs(self.egg_base)
        egg_info.finalize_options(self)


setup(
    name="daveve",
    version="0.1.0",
    description="Python face of the daveve native market-data client library",
    package_dir={"": "python"},
    packages=["daveve", "daveve.csdk"],
    # The stand-in's control surface, for tests written against it.
    py_modules=["devadedav_sim"],
    # Declared so that the distribution counts as platform-specific; the
    # files themselves come from CMakeBuild.
    ext_modules=[Extension("daveve.csdk.c_sdk", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "egg_info": EggInfo},
    zip_safe=False,
    python_requires=">=2.7, <3",
    classifiers=[
        "Programming Language :: Python :: 2.7",
        "Programming Language :: C++",
        "Operating System :: POSIX :: Linux",
    ],
)
