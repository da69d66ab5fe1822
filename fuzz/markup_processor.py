"""The whole markup processor (quarv.utils.yaml.markup.Processor) on generated
documents: nested mappings, lists, tuples and sets whose texts and keys hold
references, stored references, list extensions, environment, command-line,
encoded-secret and callable markups, with or without the location tree that
loading the same document records. Prompts and file inclusion stay off, and
the callable markups reach only the harmless functions below: the import
service the processor looks up is replaced by one that knows nothing else.

Checked: a call returns a tree or raises one MarkupError (never another
exception); two processors on two copies of the same document agree; a
document without markups comes back equal to itself."""

import copy
import logging
import os
import re
import sys
import types

sys.path.insert(0, os.path.dirname(__file__))
import atheris  # noqa: E402
from _harness import run  # noqa: E402

import yaml  # noqa: E402

from quarv.utils.locations import Location, LocSafeLoader  # noqa: E402
from quarv.utils.mirrane import SecretString  # noqa: E402
from quarv.utils.yaml import markup  # noqa: E402
from quarv.utils.yaml.exceptions import MarkupError  # noqa: E402
from quarv.utils.yaml.markup import Processor  # noqa: E402

logging.disable(logging.CRITICAL)
# A reference to a list from inside that list is written back into the document and makes it hold
# itself: the walk then ends in a RecursionError (wrapped). The documents made here are a few levels
# deep, so a low limit ends such walks early instead of thousands of levels down.
sys.setrecursionlimit(300)


class Boom(Exception):
    pass


def count(*args, **kwargs):
    return len(args) + len(kwargs)


def kinds(*args, **kwargs):
    return [type(a).__name__ for a in args] + sorted(kwargs)


def nothing(*args, **kwargs):
    return None


def mapping(*args, **kwargs):
    return {"n": len(args), "k": len(kwargs)}


def fail(*args, **kwargs):
    raise Boom(len(args))


def fail_key(*args, **kwargs):
    raise KeyError(len(args))


CALLABLES = {f"fz.{f.__name__}": f for f in (count, kinds, nothing, mapping, fail, fail_key)}


def import_from_name(name):
    # only the functions above can be called, whatever text reaches a callable markup
    try:
        return CALLABLES[name]
    except (KeyError, TypeError):
        raise ImportError(f"fuzz: no callable {name!r}") from None


markup.import_utils = types.SimpleNamespace(import_from_name=import_from_name)
Processor.argv = ["prog", "--k1", "v1", "--k2", "[1, 2]", "--k3={'a': 1}", "--flag"]
os.environ.update({"FZ_A": "alpha", "FZ_B": "%{a.b}", "FZ_C": "", "FZ_D": "%ENV{FZ_A}"})

KEYS = ["a", "b", "l", "e", "s", "x y", "0", "1", "k1", "%ENV{FZ_A}", "%{a.b}", "%EXTEND_LIST{l}", "%CLI{k1}"]
MARKUPS = [
    "%{a.b}", "%{ a.b }", "%{l}", "%{l.0}", "%{l.9}", "%{e}", "%{s}", "%{a}", "%{nope}", "%{a.b.c}", "%{ }",
    "${a.b}", "${l}", "%ENV{FZ_A}", "%ENV{FZ_B}", "%ENV{FZ_C}", "%ENV{FZ_D}", "%ENV{NO_SUCH_FZ}",
    "%CLI{k1}", "%CLI{k2}", "%CLI{k3}", "%CLI{flag}", "%CLI{none,default=5}", "%CLI{none, default = x}",
    "%ENC{secret}", "%ENC{}", "%ENC{s, prefix = p1}", "%EXTEND_LIST{l}", "%EXTEND_LIST{l, e}", "%EXTEND_LIST{a.b}",
    "%CALLABLE{fz.count}", "%CALLABLE{fz.count()}", "%CALLABLE{fz.count(1, 'x', None)}", "%CALLABLE{fz.kinds(${a.b}, 1)}",
    "%CALLABLE{fz.kinds(1, ${a.b})}", "%CALLABLE{fz.mapping(k=v, j=2)}", "%CALLABLE{fz.nothing([1], {'k': 2})}",
    "%CALLABLE{fz.fail(1)}", "%CALLABLE{fz.fail_key}", "%CALLABLE{fz.count(-1, (1, 2))}", "%CALLABLE{fz.kinds(x=[1])}",
    "%CALLABLE{fz.count(${l})}", "%CALLABLE{fz.other}", "%ASK{q}", "%INCLUDE{x}", "%FOO{x}", "%{}",
]
PIECES = ["%", "{", "}", "$", "(", ")", ",", " ", "a", ".", "b", "l", "0", "ENV", "CLI", "=", "'", '"', "\n", "é"]


def text(fdp):
    parts = []
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        kind = fdp.ConsumeIntInRange(0, 5)
        if kind <= 2:
            parts.append(MARKUPS[fdp.ConsumeIntInRange(0, len(MARKUPS) - 1)])
        elif kind <= 4:
            parts.append("".join(PIECES[b % len(PIECES)] for b in fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4))))
        else:
            parts.append(fdp.ConsumeUnicodeNoSurrogates(8))
    return "".join(parts)


def value(fdp, depth):
    kind = fdp.ConsumeIntInRange(0, 9 if depth < 4 else 4)
    if kind <= 2:
        return text(fdp)
    if kind == 3:
        return fdp.PickValueInList([0, 1, -1, 2.5, True, None, b"by"])
    if kind == 4:
        return fdp.PickValueInList(KEYS)
    if kind <= 6:
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if kind == 7:
        return tuple(value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 2)))
    return mapping_value(fdp, depth + 1)


def mapping_value(fdp, depth):
    out = {}
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        key = fdp.PickValueInList(KEYS) if fdp.ConsumeBool() else text(fdp)
        if fdp.ConsumeProbability() > 0.95:
            key = fdp.ConsumeIntInRange(0, 3)
        out[key] = value(fdp, depth)
    return out


def document(fdp):
    doc = {"a": {"b": fdp.PickValueInList(["x", [1, 2], {"c": 1}, "%{l}", "%ENV{FZ_A}"])},
           "l": ["p", "q"], "e": [], "s": "text"}
    doc.update(mapping_value(fdp, 0))
    return doc


NO_MARKUP = re.compile(r"%\w*{")


def has_markup(data):
    if isinstance(data, str):
        return bool(NO_MARKUP.search(data))
    if isinstance(data, dict):
        return any(has_markup(k) or has_markup(v) for k, v in data.items())
    if isinstance(data, (list, tuple)):
        return any(map(has_markup, data))
    return False


def loaded(doc):
    """The document through YAML and the position-recording loader: the tree and its records."""
    try:
        source = yaml.safe_dump(doc, default_flow_style=bool(len(doc) % 2), allow_unicode=True)
    except yaml.YAMLError:
        return None
    tree = Location()
    loader = LocSafeLoader(source, locations=tree, file_name="doc.yaml")
    try:
        return loader.get_single_data(), tree
    except yaml.YAMLError:
        return None
    finally:
        loader.dispose()


ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def outcome(data, locations, flags):
    try:
        result = Processor(**flags)(data, locations=locations)
    except MarkupError as exc:
        return ("err", MarkupError, type(exc.__cause__).__name__)
    except RecursionError:
        return ("err", RecursionError, None)
    return ("ok", shape(result), result)


def shape(data):
    """A comparable form of a result: an encoded secret differs from run to run (its cipher text is
    salted), so it stands as its plain text."""
    if isinstance(data, SecretString):
        return ("secret", data.plaintext)
    if isinstance(data, dict):
        return (type(data).__name__, [(shape(k), shape(v)) for k, v in data.items()])
    if isinstance(data, (list, tuple)):
        return (type(data).__name__, [shape(v) for v in data])
    return ADDRESS.sub("", repr(data))


def test_one_input(data):
    # the first byte decides whether the document goes through YAML and the recording loader, so that
    # inputs that run out of bytes do not all take that slower road
    with_locations = bool(data) and data[0] < 64
    fdp = atheris.FuzzedDataProvider(data[1:])
    doc = document(fdp)
    flags = {name: fdp.ConsumeProbability() < 0.85
             for name in ("reference", "callable", "env_var", "encode", "cli_var", "extend_list")}
    flags.update(ask=False, include_file=False)
    locations = None
    if with_locations:
        got = loaded(doc)
        if got is not None:
            doc, locations = got
    pristine, twin = copy.deepcopy(doc), copy.deepcopy(doc)
    first = outcome(doc, locations, flags)
    second = outcome(twin, locations, flags)
    assert first[:2] == second[:2], (pristine, first[:2], second[:2])
    if first[0] == "ok" and not has_markup(pristine):
        assert first[2] == _plain(pristine), (pristine, first[1])


def _plain(data):
    """What the walk makes of data without markups: mappings kept, bytes unchanged, other iterables
    as lists."""
    if isinstance(data, str):
        return data
    if isinstance(data, dict):
        return {k: _plain(v) for k, v in data.items()}
    if isinstance(data, (list, tuple, set)):
        return [_plain(v) for v in data]
    return data


if __name__ == "__main__":
    run(test_one_input)
