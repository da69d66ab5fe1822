"""Path: wildcard equality, hashing, is_dynamic and the expansion of wildcards by missing_from."""

import re
import textwrap

import pytest
from fresh import run_fresh

from quarv.utils import veltrane
from quarv.utils.veltrane import Any, Default, Optional, Schema

Path = veltrane.Path
W = Any()


@pytest.mark.parametrize("left, right, equal", [
    ((1, W, 3), (1, 2, 3), True),
    ((1, 2, 3), (1, W, 3), True),
    ((1, W), (1, 2, 3), False),
    ((Optional("a"),), ("a",), True),
    ((Optional(Optional("a")),), ("a",), False),
    ((Default(int, 1),), (1,), False),
    (("ab",), ("abc",), True),
    (("abc",), ("ab",), False),
    (("a.c",), ("abc",), True),
    (("1",), (1,), False),
    ((Optional(W),), ("x",), True),
    ((), (), True),
])
def test_equality(left, right, equal):
    assert (Path(left) == Path(right)) is equal


def test_equality_against_other_types_and_patterns():
    assert not Path((1, 2)) == (1, 2) and not (1, 2) == Path((1, 2)) and not Path((1, 2)) == [1, 2]
    assert not (Path((1, 2)) != (1, 2))
    odd = Path(("a(b)",))
    assert not odd == Path(("a(b)",)) and odd in {odd} and Path(("a(b)",)) not in {odd}
    with pytest.raises(re.error):
        Path(("a[",)) == Path(("x",))
    special = Default(int, 1)
    assert Path((special,)) == Path((special,))


def test_hash_follows_the_plain_elements():
    assert hash(Path((1, W, 3))) == hash((1, W, 3)) and hash(Path((1, 2))) == hash((1, 2))
    assert len({Path((1, W, 3)), Path((1, 2, 3))}) == 2 and len({Path((1, 2)), (1, 2)}) == 2
    assert Path((1, 2, 3)) in [Path((1, W, 3))] and [Path((1, W, 3))].index(Path((1, 2, 3))) == 0
    with pytest.raises(TypeError):
        hash(Path(([1],)))
    assert type(Path((1, 2))[:1]) is tuple and tuple(Path((1, 2))) == (1, 2)


def test_is_dynamic():
    assert Path((1, W)).is_dynamic() is True
    assert Path(()).is_dynamic() is False and Path((Optional(W),)).is_dynamic() is False


def test_is_dynamic_stops_at_the_first_wildcard():
    class Lazy(Path):
        def __iter__(self):
            yield 1
            yield W
            raise AssertionError("read past the first wildcard")

    assert Lazy(()).is_dynamic() is True


@pytest.mark.parametrize("path, known, expected", [
    ((1, W, 2), [(1, 2, 3), (2, 3, 4)], [(1, 2, 2)]),
    ((1, 2), [(1, 2)], []),
    ((1, 2), [[1, 2]], [(1, 2)]),
    ((1, 2), [Path((1, 2))], [(1, 2)]),
    ((1, W), [(2, 5)], []),
    ((1, W), [(1, 5, 9)], [(1, 5)]),
    # every wildcard is filled from one known path: the present (1, 2) and (3, 4) give nothing, and
    # no (1, 4) or (3, 2) is made up from pieces of both
    ((W, W), [(1, 2), (3, 4)], []),
    ((W, W, "z"), [(1, 2), (3, 4)], [(1, 2, "z"), (3, 4, "z")]),
    ((W, 2, W, "z"), [(1, 2, 3, "q"), (1, 5, 4, "q"), (6, 2)], [(1, 2, 3, "z")]),
    (("abc", W), [("ab", 1)], [("abc", 1)]),
    (("abc", W), [("abcd", 1)], []),
    ((Optional("a"), W), [("a", 1, "z")], [("a", 1)]),
])
def test_missing_from(path, known, expected):
    found = Path(path).missing_from(known)
    assert type(found) is list and sorted(found, key=repr) == sorted(expected, key=repr)
    assert all(type(p) is tuple for p in found)
    assert found == [] or type(found[0][0]) is not Optional


@pytest.mark.parametrize("known", [[(W,)], [(1, W)], [(W, W)], [(Optional(W), 1)], [(Optional(Optional(W)),)],
                                   [(1, 2), (W, 3)]])
def test_missing_from_ends_with_wildcards_among_known_paths(known):
    for path in [(W,), (W, 1), (W, W), (1, W)]:
        found = Path(path).missing_from(known)
        assert all(not any(isinstance(e, Any) for e in p) for p in found)


def test_validating_output_that_holds_a_wildcard_key_again():
    wildcard = Any()
    schema = Schema({wildcard: {"b": Default(str, "x")}})
    first = schema.validate(None)
    assert first == {wildcard: {"b": "x"}}
    assert schema.validate(first) == {wildcard: {"b": "x"}}


def test_missing_from_of_subclasses_and_rebound_names(monkeypatch):
    class Mine(Path):
        def is_dynamic(self):
            return False

    assert Mine((W, 1)).missing_from([(5, 1)]) == [(W, 1)]
    seen = []

    class Counting(Path):
        def __eq__(self, other):
            seen.append(1)
            return Path.__eq__(self, other)

        __hash__ = Path.__hash__

    monkeypatch.setattr(veltrane, "Path", Counting)
    assert Path((1, W)).missing_from([(1, 5, 0), (1, 6)]) == [(1, 5)] and seen


# Overrides of how a path is read. A Path subclass, or the module's Path changed in place, is read
# through them wherever the comparison and the expansion read a path: equality takes len() of both
# and zips their iteration, is_dynamic iterates, missing_from iterates the path for its elements,
# slices it (`path[:i + 1]`) for the prefix it compares, and builds the plain tuple it looks up with
# tuple(); what it compares and looks up are made with the module's Path.
def reversed_iteration(self):
    return iter(tuple.__getitem__(self, slice(None, None, -1)))


def reversed_slices(self, key):
    items = tuple.__getitem__(self, key)
    return items[::-1] if isinstance(key, slice) else items


def no_length(self):
    return 0


def refuses(*args):
    raise ValueError("refused")


# (case, dunder, override, what, its result when Path itself is changed, and for a subclass of an untouched
# Path)
READ_THROUGH_OVERRIDES = [
    # the pairs come reversed, so the failing (1, 2) ends the comparison before "a[" is compiled
    ("iter: pairs in its order", "__iter__", reversed_iteration, lambda P: P(("a[", 1)) == P(("x", 2)), False, False),
    # elements (W, 1): the wildcard sits at 0 and (1, 5)[:1] matches (1, W)[:1]; (1, 1) is looked
    # up through tuple() of a Path of that class
    ("iter: wildcard position", "__iter__", reversed_iteration,
     lambda P: P((1, W)).missing_from([(1, 5), (2, 6)]), [(1, 1)], [(1, 1)]),
    # elements (3, W, 1): (1, 7, 9)[:2] matches (1, W, 3)[:2] and gives [3, 7, 1], looked up as
    # tuple() of a Path of the module's class reads it
    ("iter: elements and the tuple looked up", "__iter__", reversed_iteration,
     lambda P: P((1, W, 3)).missing_from([(1, 7, 9)]), [(1, 7, 3)], [(3, 7, 1)]),
    ("iter: tuple() of the path", "__iter__", reversed_iteration, lambda P: P((1, 2)).missing_from([]), [(2, 1)],
     [(2, 1)]),
    ("iter: tuple() found", "__iter__", reversed_iteration, lambda P: P((1, 2)).missing_from([(2, 1)]), [], []),
    # the prefix compared is (W, 1): (5, 1) matches it and fills the wildcard at 1 with its 1
    ("getitem: sliced prefix", "__getitem__", reversed_slices,
     lambda P: P((1, W)).missing_from([(1, 5), (5, 1)]), [(1, 1)], [(1, 1)]),
    ("len: equal lengths", "__len__", no_length, lambda P: P((1, 2, 3)) == P((1,)), True, True),
    ("len: common pairs differ", "__len__", no_length, lambda P: P((1, 2)) == P((2,)), False, False),
    # the module's Path compares ("a",) with ("a", W) on their common pair and then finds no key at
    # position 1; an untouched Path compares their lengths
    ("len: short known path", "__len__", no_length, lambda P: P(("a", W)).missing_from([("a",)]), IndexError, []),
    ("iter raises: eq", "__iter__", refuses, lambda P: P((1,)) == P((1,)), ValueError, ValueError),
    ("iter raises: is_dynamic", "__iter__", refuses, lambda P: P((W,)).is_dynamic(), ValueError, ValueError),
    ("iter raises: missing_from", "__iter__", refuses, lambda P: P((1,)).missing_from([]), ValueError, ValueError),
    ("getitem raises: prefix", "__getitem__", refuses, lambda P: P((1, W)).missing_from([(1, 2)]),
     ValueError, ValueError),
    # no known path: the path is never sliced
    ("getitem raises: nothing known", "__getitem__", refuses, lambda P: P((1, W)).missing_from([]), [], []),
    ("len raises: eq", "__len__", refuses, lambda P: P((1,)) == P((1,)), ValueError, ValueError),
    # tuple() asks the length of the path it copies
    ("len raises: tuple()", "__len__", refuses, lambda P: P((1,)).missing_from([]), ValueError, ValueError),
    # only the module's Path compares the prefixes
    ("len raises: prefix comparison", "__len__", refuses, lambda P: P((1, W)).missing_from([(1, 2)]), ValueError, []),
]


@pytest.mark.parametrize("name, method, what, changed, subclass", [row[1:] for row in READ_THROUGH_OVERRIDES],
                         ids=[row[0] for row in READ_THROUGH_OVERRIDES])
@pytest.mark.parametrize("how", ["Path changed", "subclass"])
def test_paths_read_through_their_overrides(monkeypatch, how, name, method, what, changed, subclass):
    if how == "Path changed":
        expected = changed
        with monkeypatch.context() as patch:
            patch.setattr(Path, name, method)
            outcome = outcome_of(what, Path)
        # restored, the class is read directly again
        assert Path((1, W)).missing_from([(1, 5, 9), (2, 6)]) == [(1, 5)]
    else:
        expected = subclass
        outcome = outcome_of(what, type("Sub", (Path,), {name: method}))
    if isinstance(expected, list):
        assert sorted(outcome) == expected and all(type(p) is tuple for p in outcome)
    else:
        assert outcome == expected


def outcome_of(what, cls):
    try:
        return what(cls)
    except Exception as error:
        return type(error)


class Rooted(Path):
    """A key path kept with the name of its root in front, and seen without it."""

    def __len__(self):
        return tuple.__len__(self) - 1

    def __getitem__(self, key):
        return tuple.__getitem__(self, slice(1, None))[key]

    def __iter__(self):
        return iter(self[:])


@pytest.mark.parametrize("what, expected", [
    (lambda: Rooted(("r", 1, 2)) == Path((1, 2)), True),
    (lambda: Path((1, 2)) == Rooted(("r", 1, 2)), True),
    (lambda: Rooted(("r", 1, 2)) == Rooted(("s", 1, 2)), True),
    (lambda: Rooted(("r", 1, 2)) == Path(("r", 1)), False),
    (lambda: Rooted((W, 1)).is_dynamic(), False),
    (lambda: Rooted(("r", 1, W)).missing_from([(1, 5, 9), (2, 6)]), [(1, 5)]),
    (lambda: Rooted((W, 1, 2)).missing_from([]), [(1, 2)]),
    (lambda: Rooted(("r", 1, 2)).missing_from([(1, 2)]), []),
    # a known path is sliced and indexed through its own class too
    (lambda: Path((1, W)).missing_from([Rooted(("r", 1, 5))]), [(1, 5)]),
    (lambda: Path(("a", W)).missing_from([Rooted(("a", "b"))]), []),
])
def test_a_subclass_is_seen_as_its_methods_show_it(what, expected):
    assert what() == expected


# User code run by the comparison of a known path empties, regrows or rewrites a known path and
# allocates right away: a walk that still read the old items, or trusted an address it saw before, would
# read freed memory or take a new object for an old one. (case, set-up binding `outcome`, what it gives)
CHANGED_DURING_WALK = [
    ("emptied", """
        entry, keep = [], []
        class Evil:
            def __eq__(self, other):
                entry.clear()
                keep.extend(bytearray(b"A" * 24) for _ in range(64))
                return True
            __hash__ = object.__hash__
        entry.extend([Evil(), 5, 6])
        outcome = lambda: Path((1, Any())).missing_from([entry])
     """, "raised IndexError"),
    ("regrown", """
        entry, keep = [], []
        class Evil:
            def __eq__(self, other):
                entry.extend(range(256))
                keep.extend(bytearray(b"A" * 24) for _ in range(256))
                return True
            __hash__ = object.__hash__
        entry.extend([Evil(), 5, 6])
        outcome = lambda: Path((1, Any())).missing_from([entry])
     """, "returned [(1, 5)]"),
    # both entries begin with the same object; the second's key is made right after the first's is
    # freed, so it likely takes that address: it must still be expanded as a key of its own
    ("key-replaced", """
        class Key:
            __slots__ = ("name",)
            def __init__(self, name):
                self.name = name
        class Rewriting:
            done = False
            def __eq__(self, other):
                if not Rewriting.done:
                    Rewriting.done = True
                    first[1] = Key("D")
                    second[1] = Key("B")
                return True
            __hash__ = object.__hash__
        head = Rewriting()
        first, second = [head, Key("C")], [head, Key("E")]
        outcome = lambda: sorted(p[1].name for p in Path((1, Any())).missing_from([first, second]))
     """, "returned ['B', 'D']"),
]


@pytest.mark.parametrize("setup, expected", [row[1:] for row in CHANGED_DURING_WALK],
                         ids=[row[0] for row in CHANGED_DURING_WALK])
def test_known_paths_changed_by_user_code_during_the_walk(setup, expected):
    code = "from quarv.utils.veltrane import Path, Any\n" + textwrap.dedent(setup) + textwrap.dedent("""
        try:
            print("returned", outcome())
        except Exception as error:
            print("raised", type(error).__name__)
    """)
    # the C allocator hands freed memory out again at once, and a crash fails this test alone
    result = run_fresh(code, env={"PYTHONMALLOC": "malloc"})
    assert result.stdout.strip() == expected
