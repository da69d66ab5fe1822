"""Schemas and data of quarv.utils.veltrane: generated schema trees (types,
literals, mappings with plain, Optional, Any, Default and Fallback keys, the
combinators Or, And, ListOf and Use, pattern keys) validated against
generated data, with and without the location tree that loading the data
records, and the text of every error.

Checked: validation returns or raises an ordinary error (never SystemError);
the data is not changed; the same input built twice gives the same outcome;
a schema made only of types, literals and mappings whose keys are plain,
Optional or Any gives back data equal to what it was given (None aside)."""

import copy
import os
import re
import sys
from collections import OrderedDict

sys.path.insert(0, os.path.dirname(__file__))
import atheris  # noqa: E402
from _harness import run_twice  # noqa: E402

import yaml  # noqa: E402

from quarv.utils.locations import Location, LocSafeLoader  # noqa: E402
from quarv.utils.veltrane import And, Any, Default, Fallback, ListOf, Optional, Or, Schema, Use  # noqa: E402

TYPES = [int, str, list, dict, bool, float, set, tuple, chr]
NAMES = ["a", "b", "c", "port", "host", "a.b", "(a.*)", "(p|h).*", "[", "0", "é"]
SCALARS = [0, 1, -1, 30, 2.5, True, False, None, "", "a", "80", "x y", "é"]


class Gen:
    def __init__(self, fdp):
        self.fdp = fdp
        self.pure = True  # no callable, Default or Fallback so far

    def pick(self, seq):
        return self.fdp.PickValueInList(seq)

    def schema(self, depth=0):
        fdp = self.fdp
        kind = fdp.ConsumeIntInRange(0, 12 if depth < 3 else 2)
        if kind == 0:
            return self.pick(TYPES)
        if kind == 1:
            return self.pick(SCALARS)
        if kind == 2:
            return Any() if fdp.ConsumeBool() else Schema(self.pick(TYPES))
        if kind <= 5:
            return self.mapping(depth + 1)
        if kind == 6:
            self.pure = False
            return Or(*[self.schema(depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))])
        if kind == 7:
            self.pure = False
            return And(*[self.schema(depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))])
        if kind == 8:
            self.pure = False
            return ListOf(self.schema(depth + 1))
        if kind == 9:
            self.pure = False
            return Use(self.pick([int, str, len, lambda v: v, lambda v: 1 / 0, sorted]))
        if kind == 10:
            self.pure = False
            return Default(self.schema(depth + 1), self.data(depth + 1))
        if kind == 11:
            return Optional(self.schema(depth + 1))
        return [self.schema(depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 2))]

    def key(self, depth):
        fdp = self.fdp
        kind = fdp.ConsumeIntInRange(0, 7)
        name = self.pick(NAMES)
        if kind <= 2:
            return name
        if kind == 3:
            return Optional(name)
        if kind == 4:
            return Any()
        if kind == 5:
            return self.pick(TYPES[:2])
        if kind == 6:
            self.pure = False
            return Default(name, self.data(depth + 1))
        self.pure = False
        return Fallback(name, self.pick(["a", "a.b", "b.c", "host", ""]))

    def mapping(self, depth):
        out = OrderedDict() if self.fdp.ConsumeProbability() > 0.9 else {}
        for _ in range(self.fdp.ConsumeIntInRange(0, 4)):
            out[self.key(depth)] = self.schema(depth)
        return out

    def data(self, depth=0):
        fdp = self.fdp
        kind = fdp.ConsumeIntInRange(0, 5 if depth < 4 else 1)
        if kind <= 1:
            return self.pick(SCALARS)
        if kind <= 3:
            out = OrderedDict() if fdp.ConsumeProbability() > 0.9 else {}
            for _ in range(fdp.ConsumeIntInRange(0, 4)):
                out[self.pick(NAMES) if fdp.ConsumeProbability() < 0.9 else fdp.ConsumeIntInRange(0, 2)] = self.data(depth + 1)
            return out
        if kind == 4:
            return [self.data(depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
        return self.pick([(1, 2), {1, 2}, frozenset(), b"b"])


def build(data):
    fdp = atheris.FuzzedDataProvider(data)
    gen = Gen(fdp)
    schema = gen.schema()
    value = gen.data()
    options = {"advanced_datatypes": fdp.ConsumeProbability() < 0.8}
    if fdp.ConsumeProbability() > 0.9:
        options["top"] = False
    with_locations = fdp.ConsumeProbability() > 0.75
    return schema, value, options, with_locations, gen.pure


ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def loaded(value):
    try:
        source = yaml.safe_dump(value, allow_unicode=True)
    except yaml.YAMLError:
        return value, None
    tree = Location()
    loader = LocSafeLoader(source, locations=tree, file_name="data.yaml")
    try:
        return loader.get_single_data(), tree
    except yaml.YAMLError:
        return value, None
    finally:
        loader.dispose()


def outcome(data):
    schema, value, options, with_locations, pure = build(data)
    locations = None
    if with_locations:
        value, locations = loaded(value)
    before = copy.deepcopy(value)
    try:
        result = Schema(schema).validate(value, locations=locations, **options)
    except RecursionError:
        got = ("err", "RecursionError", "")
    except Exception as exc:
        if isinstance(exc, SystemError):
            raise
        try:
            text = str(exc)
        except Exception as inner:  # the text of an error may fail as its parts' texts fail
            text = f"<{type(inner).__name__}>"
        got = ("err", type(exc).__name__, ADDRESS.sub("", text))
    else:
        got = ("ok", ADDRESS.sub("", repr(result)))
        # (at the top level None stands for an empty mapping under a mapping schema)
        if pure and value is not None:
            assert result == value, (schema, value, result)
    assert value == before or repr(value) == repr(before), (schema, before, value)
    return got


if __name__ == "__main__":
    run_twice(outcome)
