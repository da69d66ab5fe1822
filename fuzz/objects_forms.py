"""The forms of the object finder (quarv.utils.objects) on generated
collections: find with requirement paths and keyword requirements (R), the
"__" syntax, patterns with named groups, the operators Not, Contains and
NotExists as keys and as expected values, callables, type_, index, filter_
and all_keys; and the steps the search is made of (_match, _populate_path,
_formalize_loopable, GroupKeys.group_keys, operator equality).

Checked: every call returns or raises an ordinary error (never SystemError);
the searched collection is not changed; the same input built twice gives the
same outcome."""

import copy
import logging
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import atheris  # noqa: E402
from _harness import run_twice  # noqa: E402

from quarv.utils.objects import Contains, Find, GroupKeys, Not, NotExists, Operator, R, find  # noqa: E402

logging.disable(logging.CRITICAL)

# what the finder may raise on bad requirements or data; anything else is a fault
EXPECTED = (TypeError, ValueError, KeyError, AttributeError, IndexError, AssertionError, RecursionError, re.error)
NAMES = ["a", "b", "name", "intf", "status", "a__b", "b__a", "x__", "__y", "callable_", "mtu", "Eth1", "Eth2", "{uut}"]
PATTERNS = ["(a.*)", "(Eth.*)", "(?P<intf>Eth.*)", "(?P<g>.*)", "(?P<n>[0-9]+)", "(", "(a", "(?P<g>", "()", "(.*)|x"]
TEXTS = ["up", "down", "1", "x", "", "Eth1", "a__b", "é"]


class Obj:
    """An item read by attribute."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __eq__(self, other):
        return type(other) is Obj and vars(self) == vars(other)

    __hash__ = None

    def __repr__(self):
        return f"Obj({vars(self)!r})"


# made once: they hash by identity, and the search orders some of its work by hash (a set of the values
# at one position of the requirement paths), so the same input must meet the same objects
CALLABLES = [lambda v: v == 1, lambda v: bool(v), lambda v: 1 / 0, len, str]


def key(fdp):
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind <= 2:
        return fdp.PickValueInList(NAMES)
    if kind == 3:
        return fdp.PickValueInList(PATTERNS)
    if kind == 4:
        return fdp.ConsumeIntInRange(0, 2)
    if kind == 5:
        return fdp.PickValueInList(TEXTS)
    return fdp.ConsumeUnicodeNoSurrogates(4)


def scalar(fdp):
    return fdp.PickValueInList([0, 1, 2, -1, 1.5, True, False, None, "up", "down", "1", "Eth1", "", "x", "(a.*)"])


def item(fdp, depth=0):
    kind = fdp.ConsumeIntInRange(0, 6 if depth < 3 else 1)
    if kind <= 1:
        return scalar(fdp)
    if kind <= 3:
        return {key(fdp): item(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))}
    if kind == 4:
        return [item(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if kind == 5:
        return Obj(**{str(fdp.PickValueInList(NAMES)): item(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))})
    return (item(fdp, depth + 1),)


def operator(fdp):
    cls = fdp.PickValueInList([Not, Contains, NotExists, Operator])
    kind = fdp.ConsumeIntInRange(0, 3)
    if kind == 0:
        return cls(fdp.PickValueInList(PATTERNS))
    if kind == 1:
        return cls(scalar(fdp))
    if kind == 2:
        return cls("{uut}")
    return cls()


def expected(fdp):
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind <= 2:
        return scalar(fdp)
    if kind == 3:
        return fdp.PickValueInList(PATTERNS)
    if kind == 4:
        return operator(fdp)
    if kind == 5:
        return fdp.PickValueInList(CALLABLES)
    if kind == 6:
        return {fdp.PickValueInList(NAMES): scalar(fdp)}
    return [scalar(fdp)]


def path_element(fdp):
    kind = fdp.ConsumeIntInRange(0, 4)
    if kind <= 1:
        return fdp.PickValueInList(NAMES)
    if kind == 2:
        return fdp.PickValueInList(PATTERNS)
    if kind == 3:
        return operator(fdp)
    return fdp.ConsumeIntInRange(0, 2)


def requirement(fdp):
    if fdp.ConsumeProbability() > 0.65:
        kwargs = {}
        for _ in range(fdp.ConsumeIntInRange(0, 3)):
            kwargs[str(fdp.PickValueInList(NAMES + PATTERNS))] = expected(fdp)
        return R(**kwargs)
    paths = []
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        path = [path_element(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))]
        path.append(expected(fdp))
        paths.append(path if fdp.ConsumeProbability() < 0.8 else tuple(path))
    return R(*paths)


def build(data):
    fdp = atheris.FuzzedDataProvider(data)
    collection = [item(fdp) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    if fdp.ConsumeProbability() > 0.8:
        collection = item(fdp)
    reqs = [requirement(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    options = {}
    if fdp.ConsumeBool():
        options["filter_"] = fdp.ConsumeBool()
    if fdp.ConsumeProbability() > 0.8:
        options["type_"] = fdp.PickValueInList([dict, [dict], (int, str), Obj, list, str])
    if fdp.ConsumeProbability() > 0.8:
        options["index"] = fdp.PickValueInList([0, 1, -1, "a", None])
    if fdp.ConsumeProbability() > 0.7:
        options["all_keys"] = fdp.ConsumeBool()
    for _ in range(fdp.ConsumeIntInRange(0, 1)):
        options[str(fdp.PickValueInList(NAMES))] = expected(fdp)
    wanted = {}
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        k, v = key(fdp) if fdp.ConsumeBool() else operator(fdp), expected(fdp)
        try:
            wanted[k] = v
        except EXPECTED:
            # an operator hashes as its value, and its equality may refuse the key it meets
            pass
    step = fdp.ConsumeIntInRange(0, 4)
    flags = (fdp.ConsumeBool(), fdp.ConsumeBool())
    group_keys = [{fdp.PickValueInList(["intf", "g", "n", "x"]): scalar(fdp)} for _ in range(fdp.ConsumeIntInRange(0, 2))]
    return collection, reqs, options, wanted, step, flags, group_keys


ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def attempt(fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs)
    except EXPECTED as exc:
        return ("err", type(exc).__name__)
    except Exception as exc:
        if type(exc) is Exception:  # the finder's own plain errors
            return ("err", "Exception")
        raise
    return ("ok", ADDRESS.sub("", repr(result)))


def outcome(data):
    collection, reqs, options, wanted, step, flags, group_keys = build(data)
    before = copy.deepcopy(collection)
    results = [attempt(find, collection, *reqs, **options)]
    finder = Find()
    if step == 0:
        for element in (collection if isinstance(collection, list) else [collection]):
            results.append(attempt(finder._match, element, wanted, flags[0], filter_=flags[1]))
    elif step == 1:
        paths = [list(r.args) if hasattr(r, "args") else [] for r in reqs]
        for args in paths:
            # the order of the expanded paths is that of a set (of hashes by identity, for some elements)
            expanded = attempt(finder._populate_path, args, group_keys, device="dev")
            if expanded[0] == "ok":
                expanded = ("ok", sorted(ADDRESS.sub("", repr(p)) for p in finder._populate_path(args, group_keys, device="dev")))
            results.append(expanded)
    elif step == 2:
        results.append(attempt(finder._formalize_loopable, collection))
    elif step == 3:
        source = collection if isinstance(collection, list) else [collection]
        results.append(attempt(GroupKeys.group_keys, source, [dict(wanted)], ret_num=None, all_keys=flags[0]))
    else:
        for op in [k for k in wanted if isinstance(k, Operator)] + [v for v in wanted.values() if isinstance(v, Operator)]:
            for other in ("Eth1", "", 1, None, "a__b"):
                results.append(attempt(lambda: bool(op == other)))
                results.append(attempt(hash, op))
            results.append(attempt(repr, op))
            results.append(attempt(copy.deepcopy, op))
    assert collection == before, (before, collection)
    return results


if __name__ == "__main__":
    run_twice(outcome)
