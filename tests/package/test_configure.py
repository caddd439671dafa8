"""What configuring the tree decides, each case in a copy of the tree made
in a folder of its own.

The Python that the build runs is Debian's, /usr/bin/python3, wherever it
runs Python (FindPython3, and in a cross build GoogleTest's FindPython),
whatever python3 comes first on the PATH; one that the builder names
(-DPython3_EXECUTABLE=...) is the one that runs.

A folder whose path holds a space, where rpmbuild cannot work:
  - a preset that makes the packages refuses it when it is configured, be it
    the source folder or the build folder, with a message naming it, rather
    than failing in cpack after the .deb;
  - the README's first command (Vorlix alone, no package) builds there, and
    the program it builds answers."""

import os
import re
import shutil
import subprocess

import pytest

from suite import TOP, needs

LEFT_OUT = shutil.ignore_patterns(".git", "build", "dist")
REFUSAL = "rpmbuild cannot make the .rpm in a folder whose path holds a space"


def copy_of_tree(folder):
    """A copy of the tree, in folder/vorlix."""
    tree = os.path.join(folder, "vorlix")
    shutil.copytree(TOP, tree, ignore=LEFT_OUT, symlinks=True)
    return tree


def run(command, cwd, env=None):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=env)


def cache(build):
    """The cache variables of a configured build folder."""
    variables = {}
    with open(os.path.join(build, "CMakeCache.txt")) as file:
        for line in file:
            found = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line)
            if found:
                variables[found.group(1)] = found.group(2)
    return variables


# The Pythons that a configured tree runs: the project's, and in a cross
# build the one that GoogleTest's CMake files find.
PYTHON_VARIABLES = {"program": ["Python3_EXECUTABLE", "_Python3_EXECUTABLE"],
                    "linux-arm64": ["Python3_EXECUTABLE", "_Python3_EXECUTABLE", "Python_EXECUTABLE",
                                    "_Python_EXECUTABLE"]}


@pytest.mark.parametrize("preset", sorted(PYTHON_VARIABLES))
@pytest.mark.parametrize("named", [False, True], ids=["by default", "named by the builder"])
def test_the_python_of_a_build_is_debians_or_the_one_named(tmp_path, preset, named):
    needs("cmake", "/usr/bin/python3")
    if preset == "linux-arm64":
        needs("aarch64-linux-gnu-g++")
    tree = copy_of_tree(str(tmp_path))
    # Another python3 first on the PATH, which says when it runs.
    other = tmp_path / "other-python"
    other.mkdir()
    ran = tmp_path / "other-python-ran"
    (other / "python3").write_text('#!/bin/sh\ntouch "%s"\nexec /usr/bin/python3 "$@"\n' % ran)
    (other / "python3").chmod(0o755)
    environment = dict(os.environ, PATH="%s:%s" % (other, os.environ.get("PATH", "/usr/bin:/bin")))
    build = str(tmp_path / "build")
    command = ["cmake", "--preset", preset, "-B", build]
    if preset != "program":
        # Which Python runs does not hang on the C library: the system's, which
        # the cross compiler brings, spares musl for the target's machine.
        command.append("-DVORLIX_MUSL=OFF")
    if named:
        command.append("-DPython3_EXECUTABLE=%s" % (other / "python3"))
    configured = run(command, tree, environment)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    wanted = str(other / "python3") if named else "/usr/bin/python3"
    variables = cache(build)
    # Each Python the configuration found is that one (a GoogleTest whose
    # CMake looks for none, Debian 13's, finds none of its own).
    assert variables.get("Python3_EXECUTABLE") == wanted, variables.get("Python3_EXECUTABLE")
    for variable in PYTHON_VARIABLES[preset]:
        if variable in variables:
            assert variables[variable] == wanted, (variable, variables[variable])
    assert ran.exists() == named, "the python3 first on the PATH ran" if not named else "the Python named never ran"


@pytest.mark.parametrize("spaced", ["source", "build"])
def test_a_preset_that_makes_the_rpm_refuses_the_folder_naming_it(tmp_path, spaced):
    needs("cmake", "rpmbuild")
    tree = copy_of_tree(str(tmp_path / ("source folder" if spaced == "source" else "source")))
    build = str(tmp_path / ("build folder" if spaced == "build" else "build"))
    configured = run(["cmake", "--preset", "default", "-B", build], tree)
    said = configured.stdout + configured.stderr
    assert configured.returncode != 0, "configured in %s:\n%s" % ({"source": tree, "build": build}[spaced], said)
    # CMake wraps a long message: the words are compared, not the lines.
    words = " ".join(said.split())
    assert REFUSAL in words, said
    assert '"%s"' % {"source": tree, "build": build}[spaced] in words, said
    assert not os.path.exists(os.path.join(build, "CPackConfig.cmake")), "the tree was configured for cpack"


def test_the_first_command_of_the_readme_builds_vorlix_alone_there(tmp_path):
    needs("cmake", "c++")
    tree = copy_of_tree(str(tmp_path / "a folder with spaces"))
    with open(os.path.join(TOP, "README.md")) as file:
        readme = file.read()
    command = "cmake --workflow --preset program && build/program/Vorlix 22:00 06:00"
    assert command in readme, "the README's first command is no longer the one this case runs"
    built = run(["sh", "-c", command], tree)
    assert built.returncode in (0, 2), built.stdout + built.stderr
    for arguments, code, output in ((["00:00", "23:59"], 0, b""), (["23:59", "00:00"], 2, b"Time is not in interval\r\n")):
        answered = subprocess.run([os.path.join(tree, "build", "program", "Vorlix")] + arguments,
                                  capture_output=True, stdin=subprocess.DEVNULL)
        assert (answered.returncode, answered.stdout) == (code, output), arguments
    if shutil.which("rpmbuild"):
        assert "No .rpm: rpmbuild cannot work in a folder whose path holds a space" in built.stdout, built.stdout
        # ... and cpack, were it run there, would make no .rpm.
        with open(os.path.join(tree, "build", "program", "CPackConfig.cmake")) as file:
            generators = re.search(r'^set\(CPACK_GENERATOR "([^"]*)"\)$', file.read(), re.M).group(1)
        assert "RPM" not in generators.split(";"), generators
