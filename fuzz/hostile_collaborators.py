"""User objects that fight back, handed to the modules that walk user data:
keys whose __eq__ and __hash__ change the very containers being walked (all
hashing alike, so every look-up calls __eq__), dict and list subclasses whose
methods answer inconsistently or change themselves, callbacks that change the
data mid-call, and finalizers that change shared containers, run by the
collector at any allocation (its threshold is set very low, and the objects
sit in reference cycles).

Checked: every call returns or raises; it never gives SystemError (the
interpreter's sign that native code misused its API). Memory faults are the
sanitizers' to find in the native-coverage mode (tools/fuzz --native)."""

import gc
import os
import sys
from collections import OrderedDict

sys.path.insert(0, os.path.dirname(__file__))
import atheris  # noqa: E402
from _harness import run  # noqa: E402

import yaml  # noqa: E402

from quarv.utils import dicts, objects, parvix  # noqa: E402
from quarv.utils.veltrane import ListOf, Optional, Or, Schema, Use  # noqa: E402
from quarv.utils.yaml.dumper import OrderedSafeDumper  # noqa: E402
from quarv.utils.yaml.markup import Processor  # noqa: E402

gc.set_threshold(1, 1, 1)


class World:
    """The containers of one input and the mischief the hostile objects may still do."""

    def __init__(self, fdp):
        self.fdp = fdp
        self.containers = []
        self.budget = 0

    def mischief(self):
        if self.budget <= 0 or not self.containers:
            return
        self.budget -= 1
        fdp = self.fdp
        target = self.containers[fdp.ConsumeIntInRange(0, len(self.containers) - 1)]
        action = fdp.ConsumeIntInRange(0, 5)
        try:
            if isinstance(target, dict):
                if action == 0:
                    dict.clear(target)
                elif action == 1 and target:
                    dict.popitem(target)
                elif action <= 3:
                    for i in range(fdp.ConsumeIntInRange(1, 20)):
                        dict.__setitem__(target, f"new{i}", [i])
                else:
                    for k in list(dict.keys(target)):
                        dict.__setitem__(target, k, None)
            else:
                if action == 0:
                    list.clear(target)
                elif action == 1 and target:
                    list.pop(target)
                elif action <= 3:
                    list.extend(target, [{"n": i} for i in range(fdp.ConsumeIntInRange(1, 20))])
                else:
                    list.__setitem__(target, slice(None), [None])
        except Exception:
            pass


WORLD = {"now": None}


def mischief():
    if WORLD["now"] is not None:
        WORLD["now"].mischief()


class Key:
    """A key that hashes like every other Key and changes things when compared."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        mischief()
        return 7

    def __eq__(self, other):
        mischief()
        return isinstance(other, Key) and other.name == self.name

    def __repr__(self):
        return f"Key({self.name!r})"


class Finalized:
    """Changes things when the collector frees it; it sits in a cycle so only the collector can."""

    def __init__(self):
        self.me = self

    def __del__(self):
        mischief()


class MeanDict(dict):
    def items(self):
        mischief()
        return list(dict.items(self))[::-1]

    def keys(self):
        mischief()
        return dict.keys(self)

    def __iter__(self):
        mischief()
        return iter(list(dict.keys(self)))

    def __getitem__(self, key):
        mischief()
        return dict.__getitem__(self, key)

    def __contains__(self, key):
        mischief()
        return dict.__contains__(self, key)

    def get(self, key, default=None):
        mischief()
        return dict.get(self, key, default)

    def __len__(self):
        mischief()
        return dict.__len__(self)


class MeanList(list):
    def __iter__(self):
        mischief()
        return iter(list(list.__iter__(self)))

    def __len__(self):
        mischief()
        return list.__len__(self)

    def __getitem__(self, i):
        mischief()
        return list.__getitem__(self, i)


class Text(str):
    def __eq__(self, other):
        mischief()
        return str.__eq__(self, other)

    def __hash__(self):
        mischief()
        return str.__hash__(self)


def callback(*args, **kwargs):
    mischief()
    return True


def value(world, depth=0):
    fdp = world.fdp
    kind = fdp.ConsumeIntInRange(0, 9 if depth < 3 else 3)
    if kind == 0:
        return fdp.PickValueInList([0, 1, None, True, "x", "%{a}", "%EXTEND_LIST{l}"])
    if kind == 1:
        return Text(fdp.PickValueInList(["a", "b", "x"]))
    if kind == 2:
        return Finalized()
    if kind == 3:
        return Key(fdp.ConsumeIntInRange(0, 2))
    if kind <= 6:
        cls = fdp.PickValueInList([dict, MeanDict, OrderedDict, MeanDict])
        out = cls()
        for _ in range(fdp.ConsumeIntInRange(0, 4)):
            k = fdp.PickValueInList(["a", "b", "l", "%EXTEND_LIST{l}", None]) if fdp.ConsumeBool() else \
                fdp.PickValueInList([Key(0), Key(1), Text("a"), Text("b"), 1])
            dict.__setitem__(out, k, value(world, depth + 1))
        world.containers.append(out)
        return out
    cls = fdp.PickValueInList([list, MeanList])
    out = cls(value(world, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4)))
    world.containers.append(out)
    return out


def call(world, fdp, a, b):
    entry = fdp.ConsumeIntInRange(0, 10)
    if entry == 0:
        return dicts.recursive_update(a, b, list_extend=fdp.ConsumeBool())
    if entry == 1:
        return dicts.recursive_setdefault(a, b)
    if entry == 2:
        return dicts.set_dict_by_key_path(a, [fdp.PickValueInList(["a", "b", Key(0)]) for _ in range(2)], b,
                                          append_list=fdp.ConsumeBool())
    if entry == 3:
        return dicts.create_extended_dict(a, b)
    if entry == 4:
        return dicts.enforce_max_key_value_length(a, fdp.ConsumeIntInRange(0, 8), fdp.ConsumeIntInRange(0, 8))
    if entry == 5:
        return objects.find([a, b], objects.R(["a", objects.Not("x")], callable_=callback), filter_=fdp.ConsumeBool())
    if entry == 6:
        return objects.find(a, a=fdp.PickValueInList([callback, "(a.*)", objects.Contains("a"), Key(0)]))
    if entry == 7:
        schema = {Optional(str): Or(int, ListOf(Use(callback)), dict, Use(callback)), Key(0): object}
        return Schema(schema).validate(a)
    if entry == 8:
        return Processor(ask=False, include_file=False, callable=False)(a)
    if entry == 9:
        return yaml.dump(a, Dumper=OrderedSafeDumper)
    return parvix.remove_dups_from_multiple_nargs_list([a, b]) if fdp.ConsumeBool() else \
        parvix.expand_nargs_list([a, b])


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    world = World(fdp)
    a = value(world)
    b = value(world)
    world.budget = fdp.ConsumeIntInRange(0, 6)
    WORLD["now"] = world
    try:
        for _ in range(fdp.ConsumeIntInRange(1, 3)):
            try:
                call(world, fdp, a, b)
            except SystemError:
                raise
            except (Exception, RecursionError):
                pass
    finally:
        WORLD["now"] = None
    # the objects of this input are freed here, finalizers included
    del a, b, world
    gc.collect(1)


if __name__ == "__main__":
    run(test_one_input)
