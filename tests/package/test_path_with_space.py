"""A folder whose path holds a space, where rpmbuild cannot work:

  - a preset that makes the packages refuses it when it is configured, be it
    the source folder or the build folder, with a message naming it, rather
    than failing in cpack after the .deb;
  - the README's first command (Vorlix alone, no package) builds there, and
    the program it builds answers.

Each case configures a copy of the tree, made in a folder of its own."""

import os
import re
import shutil
import subprocess

import pytest

from suite import TOP, needs

LEFT_OUT = shutil.ignore_patterns(".git", "build", "dist")
REFUSAL = "rpmbuild cannot make the .rpm in a folder whose path holds a space"


def copy_of_tree(folder):
    tree = os.path.join(folder, "vorlix")
    shutil.copytree(TOP, tree, ignore=LEFT_OUT, symlinks=True)
    return tree


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL)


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
