"""Allocations that fail: over the first import of each extension module and over one ordinary call of
each, allocation number `start` fails (alone, and with every one after it), for a range of starts.
The outcome must be what the call gives otherwise, or MemoryError (an ImportError caused by it for an
import); never a signal, an abort, or a SystemError of this package's making. A later import works.

Each module and kind runs in a child process of its own (a crash fails only that case)."""

import json

import pytest

from fresh import run_fresh
from module_calls import CALLS, snippet

CHILD = r'''
import importlib, json, re, sys, _testcapi

module, kind, code, points = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# The interpreter's warnings machinery is left out: when one of its own allocations fails, its do_warn
# goes on with a context it could not make and crashes (3.11). A warning the package gives under the
# sweep (the bootstrap's ImportWarning where no legacy importer is configured) is dropped here.
import warnings
def drop_warning(message, category=None, stacklevel=1, source=None):
    pass
warnings.warn = drop_warning
# "every allocation after start" is bounded: with no bound, the interpreter's exception unwind, which
# allocates the handler's position as an int, retries that failed allocation forever
EVERY_AFTER = 100_000

# SystemErrors that are the interpreter's own, named by what they are:
INTERPRETER_FAULTS = [
    # its exception unwind: a Python function whose handler's position could not be allocated
    # returns NULL with the MemoryError lost
    re.compile(r"<(function|built-in method|method) .+ returned NULL without setting an exception$"),
    # its dict iterator and its warnings machinery report a failed allocation as an error of their own
    re.compile(r"^error return without exception set$"),
]
# The package's own texts for a failure the runtime could not report.
PACKAGE_TEXTS = ("native code failed", "error caught without", "C++ exception", "native module state", "pybind11")


def drop_module():
    for name in [name for name in sys.modules if name == module or name.startswith(module + ".")]:
        del sys.modules[name]


if kind == "import":
    # what the module imports from elsewhere is imported once: the sweep is over the module's own start
    importlib.import_module(module)
    drop_module()
    def run(outcome):
        importlib.import_module(module)
else:
    compiled = compile(code, "<call>", "exec")
    exec(compiled, {"outcome": []})
    def run(outcome):
        exec(compiled, {"outcome": outcome})


def attempt(start, stop):
    outcome = []
    _testcapi.set_nomemory(start, stop)
    try:
        run(outcome)
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        return error, outcome
    _testcapi.remove_mem_hooks()
    return None, outcome


def chain(error):
    seen = []
    while error is not None and not any(error is s for s in seen):
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


def allocations():
    # the smallest start from which failing every allocation changes nothing: the run's allocations
    low, high = 0, 1
    while attempt(high, high + EVERY_AFTER)[0] is not None:
        low, high = high, high * 2
        if kind == "import":
            drop_module()
    while high - low > 1:
        middle = (low + high) // 2
        failed = attempt(middle, middle + EVERY_AFTER)[0] is not None
        if kind == "import":
            drop_module()
        low, high = (middle, high) if failed else (low, middle)
    return high


def stops(start):
    return (start + 1, start + EVERY_AFTER)


total = allocations()
stride = max(1, total // points)
bad, seen = [], {}
for start in range(stride // 2, total + stride, stride):
    for stop in stops(start):
        error, outcome = attempt(start, stop)
        if kind == "import":
            drop_module()
        for raised in ([error] if error is not None else []) + [o for o in outcome if isinstance(o, BaseException)]:
            causes = chain(raised)
            name = type(raised).__name__
            seen[name] = seen.get(name, 0) + 1
            if not isinstance(raised, SystemError):
                continue
            text = str(raised)
            if any(isinstance(c, MemoryError) for c in causes[1:]) and not text.startswith(PACKAGE_TEXTS):
                continue   # an error raised while a MemoryError was handled
            if any(pattern.search(text) for pattern in INTERPRETER_FAULTS) and not text.startswith(PACKAGE_TEXTS):
                continue
            bad.append(f"start {start}, stop {stop}: SystemError: {text}")
# nothing is left broken: the module imports and its call gives its usual outcome
drop_module()
outcome = []
exec(code, {"outcome": outcome})
print(json.dumps({"allocations": total, "stride": stride, "seen": seen, "bad": bad[:20]}))
'''


@pytest.mark.parametrize("kind", ["import", "call"])
@pytest.mark.parametrize("module", sorted(CALLS))
def test_allocation_failures_give_memory_error(module, kind):
    result = run_fresh(CHILD, module, kind, snippet(module), 120, timeout=600)
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["bad"] == [], report
    assert report["allocations"] > 0


SHORT_RESULTS = r'''
import json, _testcapi
from quarv.utils.objects import Operator, R, find

devices = [{"name": "a", "interfaces": {"Eth1": {"status": "up"}}},
           {"name": "b", "interfaces": {"Eth2": {"status": "up"}}}]
checks = {
    # a pattern step: running out of memory while gathering an item's children is not "no match"
    "find": lambda: find(devices, R(["interfaces", "(Eth.*)", "status", "up"])),
    # an operator whose pattern could not be compiled for want of memory is not left without one
    "operator": lambda: bool(Operator("(Eth.*)") == "Eth1"),
}
bad = []
for name, check in checks.items():
    expected = check()
    for start in range(1, 3000):
        # the patterns stay in re's cache: compiling one afresh runs the parser of the standard library,
        # whose frames can lose a MemoryError and give a wrong pattern (the interpreter's own fault)
        _testcapi.set_nomemory(start, start + 1)
        try:
            got = check()
        except MemoryError:
            got = expected
        except BaseException as error:
            _testcapi.remove_mem_hooks()
            got = error
        _testcapi.remove_mem_hooks()
        if got != expected:
            bad.append(f"{name}, allocation {start}: {got!r}")
print(json.dumps(bad[:20]))
'''


def test_running_out_of_memory_is_never_taken_for_no_match():
    assert json.loads(run_fresh(SHORT_RESULTS, timeout=300).stdout.splitlines()[-1]) == []
