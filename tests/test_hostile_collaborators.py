"""User code that the modules call never takes the interpreter down. The modules look names up at
call time (module-level names, methods on `self` or on a class), call callbacks and walk the user's
own objects through their dunder methods; each such place has rows here whose substitutes return
the wrong type, empty or refill what is being walked, raise, or call the same entry point again.
Two sources of user code reach every module that reads user containers or looks names up: the
collector's finalizers (any allocation may run them: `under_collector`) and the __eq__ of a key
whose hash collides with a name or key looked up (`collide`).

The outcome of every attempt is an exception or a result: never a signal, an abort, a hang, a
sanitizer report, or a SystemError (the interpreter's sign that native code misused its API).

The rows live in tests/hostile/<module>.py, each a list ROWS of row(name, code); `code` calls
attempt(label, fn) for each case. The children run side by side, as many as there are cores."""

import os
import pathlib
import runpy
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

HERE = pathlib.Path(__file__).resolve().parent / "hostile"

# What every child starts with: the substitutes, and attempt().
PRELUDE = r'''
import sys, traceback

class StrSub(str):
    pass

class HugeIndex:
    def __index__(self):
        return 2 ** 70
    def __int__(self):
        return 2 ** 70

class HugeLen:
    def __len__(self):
        return 2 ** 62
    def __iter__(self):
        return iter(())
    def __getitem__(self, i):
        raise IndexError(i)

class HugeStrLen(str):
    def __len__(self):
        return 2 ** 62

# wrong-typed results: label -> value
WRONG = {
    "None": None, "0": 0, "-1": -1, "2**70": 2 ** 70, "empty str": "", "bytes": b"x", "object()": object(),
    "[]": [], "[1]": [1], "()": (), "(1,)": (1,), "(1, 2, 3)": (1, 2, 3), "str subclass": StrSub("x"),
    "huge __index__": HugeIndex(), "huge __len__": HugeLen(), "huge str __len__": HugeStrLen("ab"),
    "(object(), object())": (object(), object()), "(2**70, -2**70)": (2 ** 70, -(2 ** 70)),
    "(5, 1)": (5, 1), "(-100, 100)": (-100, 100),
}

def raising_factories():
    return {"ValueError": lambda: ValueError("hostile"), "KeyboardInterrupt": KeyboardInterrupt,
            "SystemExit": lambda: SystemExit(3), "RecursionError": lambda: RecursionError("hostile"),
            "MemoryError": MemoryError}

# exceptions to raise: label -> a fresh instance each time
RAISING = raising_factories()

def raiser(label):
    make = RAISING[label]
    def fn(*args, **kwargs):
        raise make()
    return fn

def dict_giving(value, *names):
    """A dict subclass whose named methods all give `value` (`__iter__` an iterator over it where it
    is a list or a tuple)."""
    def method(self, *args, **kwargs):
        return value
    def iterate(self):
        return iter(value) if isinstance(value, (list, tuple)) else value
    return type("Items", (dict,), {name: iterate if name == "__iter__" else method for name in names})

class Colliding:
    """A key that hashes as `name` does, so that a look-up of `name` in a dict holding it runs its
    __eq__, which runs `act()` (clearing or replacing the dict being searched, say) and says no."""
    def __init__(self, name, act):
        self.name, self.act = name, act
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        act, self.act = self.act, lambda: None  # once: a key that acts at every comparison only loops
        act()
        # new objects of a few sizes, so that memory just freed is reused before a stale read
        REUSED.extend(bytearray(size) for size in (8, 24, 56, 72, 159))
        return False

REUSED = []

def collide(dictionary, name, act):
    """Puts a Colliding key for `name` into `dictionary` (an instance's, a class's or a module's
    namespace, or the data); returns it, to take it out again."""
    key = Colliding(name, act)
    dictionary[key] = None
    return key

def under_collector(label, fn, mutate, thresholds=range(1, 40), fires=4, prepare=lambda: None):
    """Runs fn (as attempt does) with the collector's threshold lowered to each of `thresholds`,
    while a finalizer that re-arms itself runs `mutate()` the first `fires` times the collector runs
    it: the collector may then run during any allocation that the native code makes while it reads.
    `prepare()` runs before each threshold's collection (to put back what the last one changed).
    Nothing is allocated between lowering the threshold and calling fn."""
    import gc
    state = {"left": 0}
    class Bomb:
        def __init__(self):
            self.me = self
        def __del__(self):
            if state["left"] > 0:
                state["left"] -= 1
                try:
                    mutate()
                except Exception:
                    pass
                Bomb()
    for threshold in thresholds:
        case = f"{label} / threshold {threshold}"
        print("attempt:", case, flush=True)
        prepare()
        gc.collect()
        state["left"] = fires
        Bomb()
        gc.set_threshold(threshold)
        try:
            outcome = outcome_of(fn)
        finally:
            gc.set_threshold(700)
            state["left"] = 0
        gc.collect()
        OUTCOMES.append((case, outcome))
        print("outcome:", case, "->", outcome.splitlines()[0], flush=True)

OUTCOMES = []

def outcome_of(fn):
    """"result", the name of the exception fn() raised, or a SystemError with its traceback."""
    try:
        fn()
        return "result"
    except SystemError as error:
        return "SystemError: " + "".join(traceback.format_exception(error))
    except BaseException as error:
        return type(error).__name__

def attempt(label, fn):
    """Runs one case; its outcome is a result or an exception, never SystemError."""
    print("attempt:", label, flush=True)
    outcome = outcome_of(fn)
    OUTCOMES.append((label, outcome))
    print("outcome:", label, "->", outcome.splitlines()[0], flush=True)
'''

EPILOGUE = '''
print("done", flush=True)
'''

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "Fatal Python error")


def row(name, code, timeout=240):
    return name, textwrap.dedent(code), timeout


# The two rows every module that reads user containers or looks names up gets, made from what its
# file names: `setup` (code that defines CALLS, label -> a call of an entry point; containers(), the
# lists and dicts those calls read as they stand now; NAMESPACES, label -> a function giving a dict in
# which the native code looks names up, with the names it looks up there; CLASSES, if any, label -> a
# class whose own dict the native code searches, with the names).
SOURCE_ROWS = r"""
import copy, random

def mutate(how):
    for c in containers():
        if isinstance(c, list):
            if how == "clear":
                c.clear()
            elif how == "grow":
                c.extend([bytearray(64) for _ in range(50)])
            else:
                c[:] = [object() for _ in range(len(c))]
        elif isinstance(c, dict):
            if how == "clear":
                c.clear()
            elif how == "grow":
                c.update({f"grown{i}": bytearray(64) for i in range(50)})
            elif c:
                # the same size, other keys
                c.pop(next(iter(c)))
                c[f"other{random.random()}"] = object()

def collector_rows():
    # each threshold starts from the containers as they are now (a clear would leave the later ones
    # nothing to read)
    kept = [(c, list(c) if isinstance(c, list) else dict(c)) for c in containers()]
    def put_back():
        for c, items in kept:
            if isinstance(c, list):
                c[:] = items
            else:
                c.clear()
                c.update(items)
    for label, call in CALLS.items():
        for how in ("clear", "grow", "replace"):
            under_collector(f"{label} / finalizer {how}s", call, lambda: mutate(how), thresholds=range(1, 30),
                            prepare=put_back)

def colliding_rows():
    # NAMESPACES: label -> (the dict searched, the names looked up there[, the object that owns it])
    for where, (namespace, names, *owner) in NAMESPACES.items():
        owner = owner[0] if owner else None
        acts = ["clear", "rebind"] + (["replace the owner's __dict__"] if owner is not None else []) + \
               (["empty the owner"] if isinstance(owner, dict) else [])
        for name in names:
            for how in acts:
                for label, call in CALLS.items():
                    space = namespace()
                    saved = dict(space)
                    def act(space=space, how=how, name=name):
                        if how == "clear":
                            space.clear()
                        elif how == "rebind":
                            space[name] = object()
                        elif how == "empty the owner":
                            owner.clear()  # its values freed: the copy below holds others
                        else:
                            owner.__dict__ = {}
                    owner_saved = copy.deepcopy(dict(owner)) if isinstance(owner, dict) else {}
                    collide(space, name, act)
                    attempt(f"{label} / {name} colliding in {where}, __eq__: {how}", call)
                    if owner is not None:
                        owner.__dict__ = {}
                        vars(owner).update(saved)
                        if owner_saved:
                            owner.update(owner_saved)
                    else:
                        space.clear()
                        space.update(saved)
    class_colliding_rows()

def class_dict(cls):
    # the dict behind vars(cls), where a key of any type may stand, as type() puts it there
    import gc
    return next(r for r in gc.get_referents(vars(cls)) if type(r) is dict)

def touch(cls):
    # a change through the class, so that its look-ups search its dict again
    setattr(cls, "_hostile_touched", None)
    delattr(cls, "_hostile_touched")

def class_colliding_rows():
    # CLASSES (optional): label -> (a class whose dict the native code searches, the names looked up
    # there). The class is changed only through setattr and delattr, as its look-up cache asks.
    for where, (cls, names) in globals().get("CLASSES", {}).items():
        saved = {k: v for k, v in vars(cls).items() if k not in ("__dict__", "__weakref__")}
        for name in names:
            for how in ("delete the names", "rebind"):
                for label, call in CALLS.items():
                    def act(how=how, name=name):
                        for n in (names if how == "delete the names" else [name]):
                            if how == "rebind":
                                setattr(cls, n, object())
                            elif n in vars(cls):
                                delattr(cls, n)
                    key = collide(class_dict(cls), name, act)
                    touch(cls)
                    attempt(f"{label} / {name} colliding in {where}, __eq__: {how}", call)
                    class_dict(cls).pop(key, None)
                    for n in names:
                        if n in saved:
                            setattr(cls, n, saved[n])
                        elif n in vars(cls):
                            delattr(cls, n)
                    touch(cls)
"""


def source_rows(module, setup):
    """The collector-finalizer row and the colliding-key row of a module."""
    code = textwrap.dedent(setup) + SOURCE_ROWS
    return [row(f"{module}.collector-finalizers", code + "collector_rows()\n"),
            row(f"{module}.colliding-keys", code + "colliding_rows()\n")]


def load_rows():
    rows = []
    for path in sorted(HERE.glob("*.py")):
        rows += runpy.run_path(str(path), init_globals={"row": row, "source_rows": source_rows})["ROWS"]
    return rows


ROWS = load_rows()


def run_child(code, timeout):
    try:
        return subprocess.run([sys.executable, "-c", PRELUDE + code + EPILOGUE], capture_output=True, text=True,
                              timeout=timeout, env=dict(os.environ, PYTHONFAULTHANDLER="1"))
    except subprocess.TimeoutExpired as expired:
        return expired


@pytest.fixture(scope="module")
def outcomes():
    with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        done = pool.map(lambda r: run_child(r[1], r[2]), ROWS)
        return {name: result for (name, _, _), result in zip(ROWS, done)}


def test_the_rows_have_distinct_names():
    names = [name for name, _, _ in ROWS]
    assert len(names) == len(set(names))


@pytest.mark.parametrize("name", [name for name, _, _ in ROWS])
def test_hostile_collaborator_gives_an_exception_or_a_result(outcomes, name):
    result = outcomes[name]
    if isinstance(result, subprocess.TimeoutExpired):
        out = result.stdout.decode() if isinstance(result.stdout, bytes) else (result.stdout or "")
        pytest.fail(f"no outcome after {result.timeout} s; last attempts:\n{out[-2000:]}")
    last = "\n".join(result.stdout.splitlines()[-3:])
    if result.returncode < 0:
        pytest.fail(f"killed by {signal.Signals(-result.returncode).name} after:\n{last}\n{result.stderr[-3000:]}")
    assert result.returncode == 0, f"{last}\n{result.stderr[-3000:]}"
    for mark in SANITIZER_MARKS:
        assert mark not in result.stderr, f"{last}\n{result.stderr[-3000:]}"
    assert result.stdout.rstrip().endswith("done"), result.stdout[-2000:]
    system_errors = [line for line in result.stdout.splitlines() if "-> SystemError" in line]
    assert system_errors == [], "\n".join(system_errors)
