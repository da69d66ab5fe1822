"""Short, seeded run of every fuzz target in fuzz/ (tools/fuzz), plus the
inputs that once found a fault, kept as regression cases."""

import importlib.util
import os
import pathlib
import re
import runpy
import subprocess
import sys
import tomllib

import pytest

pytest.importorskip("atheris", reason="atheris is not installed (pip install ./framework '.[fuzz]')")

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGETS = sorted(p.stem for p in (ROOT / "fuzz").glob("*.py") if not p.name.startswith("_"))


@pytest.mark.parametrize("target", TARGETS)
def test_short_fuzz_run(target):
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "fuzz"), target],
                          cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-4000:]


@pytest.mark.parametrize("args, env, message", [
    (["no_such_target"], {}, "no such target: no_such_target"),
    (["--native", "ansi_escape"], {"CLANG": "no-such-clang++"}, "fuzz: no no-such-clang++"),
])
def test_the_runner_refuses_what_it_cannot_do_with_a_clear_message(args, env, message):
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "fuzz"), *args], cwd=ROOT, capture_output=True,
                          text=True, timeout=60, env={**os.environ, **env})
    assert proc.returncode != 0 and message in proc.stderr, proc.stderr


def fuzz_tool(python, *args, env=None):
    return subprocess.run([python, str(ROOT / "tools" / "fuzz"), *args], cwd=ROOT, capture_output=True, text=True,
                          timeout=120, env=env)


@pytest.fixture
def bare_python_with_atheris(tmp_path):
    """A fresh virtual environment that sees atheris and PyYAML alone: what `pip install '.[fuzz]'` gave
    before the stand-ins and the native mode's build tools were part of the set-up."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "venv")], check=True)
    shown = tmp_path / "shown"
    shown.mkdir()
    for name in ("atheris", "yaml", "_yaml"):
        (shown / name).symlink_to(importlib.util.find_spec(name).submodule_search_locations[0])
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env["PYTHONPATH"] = str(shown)
    return str(tmp_path / "venv" / "bin" / "python"), env


@pytest.mark.parametrize("args, lacking", [
    (["ansi_escape"], "the framework's stand-ins"),
    (["--native", "--build-only"], "pybind11"),
])
def test_a_missing_piece_of_the_set_up_is_named_with_the_command_that_gives_it(bare_python_with_atheris, args,
                                                                                lacking):
    python, env = bare_python_with_atheris
    proc = fuzz_tool(python, *args, env=env)
    out = proc.stdout + proc.stderr
    assert proc.returncode != 0 and "Traceback" not in out, out
    assert lacking in proc.stderr and "pip install ./framework '.[fuzz]'" in proc.stderr, out


def test_the_one_set_up_command_gives_what_both_modes_of_the_runner_need():
    tool = runpy.run_path(str(ROOT / "tools" / "fuzz"), run_name="fuzz_tool")
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]

    def name(requirement):
        return re.match(r"[A-Za-z0-9_.-]+", requirement).group(0).lower()

    given = {name(r) for r in project["dependencies"] + project["optional-dependencies"]["fuzz"]}
    needed = {what.lower() for _, what in tool["BOTH"] + tool["NATIVE_PYTHON"] + tool["NATIVE_TOOLS"]}
    assert needed <= given, needed - given
    # the rest, the stand-ins and the package itself, are the command's two paths
    assert tool["SETUP"] == "pip install ./framework '.[fuzz]'"
    assert tool["SETUP"] in (ROOT / "README.md").read_text()


INSTRUMENTED = """
import gc, os, runpy, sys, types
import atheris
runpy.run_path(sys.argv[1], run_name="fuzz_target")
# atheris marks the code it instruments with a constant, which its own code (and this) holds as well
own = (os.path.dirname(atheris.__file__), "<string>")
print(sum(1 for o in gc.get_objects()
          if isinstance(o, types.FunctionType) and not o.__code__.co_filename.startswith(own)
          and "__ATHERIS_INSTRUMENTED__" in o.__code__.co_consts))
"""


@pytest.mark.parametrize("target", TARGETS)
def test_under_the_native_build_no_python_is_instrumented(target):
    """Under the native build the modules' own coverage guides the fuzzer, and instrumented Python
    there is slowed many times over by the address sanitizer (locations_loader ran 5 inputs a second)."""
    def count(native):
        env = {k: v for k, v in os.environ.items() if k != "QUARV_FUZZ_NATIVE"}
        if native:
            env["QUARV_FUZZ_NATIVE"] = "1"
        proc = subprocess.run([sys.executable, "-c", INSTRUMENTED, str(ROOT / "fuzz" / f"{target}.py")], cwd=ROOT,
                              capture_output=True, text=True, timeout=120, env=env)
        assert proc.returncode == 0, proc.stderr[-4000:]
        return int(proc.stdout.split()[-1])

    assert count(native=True) == 0
    if target == "locations_loader":
        assert count(native=False) > 0   # the plain mode keeps the pure YAML parser's coverage


LEFTOVERS = ["crash-", "oom-", "timeout-", "slow-unit-", "leak-"]


def test_what_libfuzzer_leaves_behind_is_neither_kept_nor_seen_by_git():
    if subprocess.run(["git", "rev-parse"], cwd=ROOT, capture_output=True).returncode:
        pytest.skip("not a git checkout")
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout
    kept = [p for p in tracked.splitlines() if p.rsplit("/", 1)[-1].startswith(tuple(LEFTOVERS))]
    assert kept == []
    for where in ("", "fuzz/", "tests/"):
        for prefix in LEFTOVERS:
            path = f"{where}{prefix}c521019df6fab0b46d52d63dd69410637542a512"
            ignored = subprocess.run(["git", "check-ignore", "-q", "--no-index", path], cwd=ROOT)
            assert ignored.returncode == 0, f"{path} is not ignored"
