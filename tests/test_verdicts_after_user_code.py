"""Whether a collaborator is still the module's own is asked again after user code runs: a requirement's
callable, a validator, the __eq__ of a key that collides with a looked-up name. Each case runs in a
fresh interpreter, as it changes the module's classes."""

import pytest
import yaml

from fresh import run_fresh

from quarv.utils.locations import LocSafeLoader

CASES = {
    "a callable replaces Find._match mid-search": ("""
        from quarv.utils.objects import Find, R
        f = Find()
        def spy(*a, **k): return False
        def patch(value):
            f._match = spy
            return True
        print(f.find([{"a": 1}, {"a": 2}, {"a": 3}], R(a=patch)))
    """, "[{'a': 1}]"),
    "a validator replaces Schema.validate inside And": ("""
        from quarv.utils.veltrane import And, Schema
        def patched(self, data, *a, **k): return "patched"
        def patcher(value):
            Schema.validate = patched
            return True
        print(And(patcher, int).validate(5))
    """, "patched"),
    "changed __defaults__ of an own method": ("""
        from quarv.utils.objects import Find, R
        Find._match.__defaults__ = (False, True)
        print(Find().find([{"a": {"b": 1}}, {"a__b": 1}], R(a__b=1)))
    """, "[{'a__b': 1}]"),
    "__defaults__ given back as they were": ("""
        from quarv.utils.objects import Find, R
        saved = Find._match.__defaults__
        Find._match.__defaults__ = (False, True)
        Find().find([{"a": 1}], R(a=1))
        Find._match.__defaults__ = saved
        print(Find().find([{"a": {"b": 1}}, {"a__b": 1}], R(a__b=1)))
    """, "[{'a': {'b': 1}}]"),
    "a class-dict key's __eq__ replaces the method being looked up": ("""
        from quarv.utils.objects import Find, R
        def spy(self, *a, **k): return False
        class Key:
            def __hash__(self): return hash("_match")
            def __eq__(self, other):
                if not hasattr(Sub, "patched"):
                    Sub.patched = True
                    Sub._match = spy
                return False
        Sub = type("Sub", (Find,), {Key(): 1})
        print(Sub().find([{"a": 1}], R(a=1)), Sub().find([{"a": 1}], R(a=1)))
    """, "[] []"),
    # the use that ran the __eq__ gets the built-in, as the interpreter's own look-up gives it; every
    # later use finds the module's binding
    "a built-ins key's __eq__ binds the name in the module": ("""
        import builtins
        import quarv.utils.veltrane as veltrane
        from quarv.utils.veltrane import Schema
        Schema.priority = classmethod(lambda cls, key: 1)   # the walk then orders keys with sorted()
        calls = []
        def spy(keys, key=None):
            calls.append(len(keys))
            return list(keys)
        class Key:
            armed = False
            def __hash__(self): return hash("sorted")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    veltrane.sorted = spy
                return False
        space = vars(builtins)
        original = space.pop("sorted")
        space[Key()] = None          # probed before the real entry, which goes back in after it
        space["sorted"] = original
        Key.armed = True
        print(Schema({"a": int, "b": int}).validate({"a": 1, "b": 2}), calls)
        print(Schema({"a": int, "b": int}).validate({"a": 1, "b": 2}), calls)
    """, "{'a': 1, 'b': 2} []\n{'a': 1, 'b': 2} [2]"),
    # the walk's step below matches in place while _match is its own; a key met while R or the verdict
    # is looked up afresh may replace _match just before that step
    "a module key's __eq__ replaces Find._match as a step below is entered": ("""
        import quarv.utils.objects as objects
        from quarv.utils.objects import Find, R
        class Key:
            armed = False
            def __hash__(self): return hash("R")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    Find._match = lambda self, obj, wanted, use__syntax=True, filter_=True: ("patched", [])
                return False
        space = vars(objects)
        original = space.pop("R")
        space[Key()] = None          # probed before the real entry, which goes back in after it
        space["R"] = original
        def arm(value):
            objects.touched = value  # the namespace changes: R is looked up afresh at the next child
            Key.armed = True
            return True
        print(Find().find([{"a1": {"b": 1}, "a2": {"b": 2}}], R(["(a.*)", "b", arm]), filter_=False))
    """, "[(1, ['a1', 'b']), ('patched', ['a2'])]"),
    "an instance-dict key's __eq__ shadows _match as a step below is entered": ("""
        from quarv.utils.objects import Find, R
        class Key:
            armed = False
            def __hash__(self): return hash("_normalize_r")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    f.__dict__["_match"] = lambda obj, wanted, use__syntax=True, filter_=True: ("patched", [])
                return False
        f = Find()
        f.__dict__[Key()] = 1
        def arm(value):
            f.__dict__["touched"] = value  # the verdict is made afresh at the next child
            Key.armed = True
            return True
        print(f.find([{"a1": {"b": 1}, "a2": {"b": 2}}], R(["(a.*)", "b", arm]), filter_=False))
    """, "[(1, ['a1', 'b']), ('patched', ['a2'])]"),
    # a step down a path walked in place stands for a search of its own, which ends with these methods
    "a walked value's __eq__ replaces Find._unhashable_intersection within a step below": ("""
        from quarv.utils.objects import Find, R
        class T:
            fired = False
            def __init__(self, v): self.v = v
            def __eq__(self, other):
                if not T.fired:
                    T.fired = True
                    Find._unhashable_intersection = lambda self, lists: [e for e in lists[0] if len(e[1]) > 1]
                return self.v == other
            __hash__ = None
        print(Find().find([{"sub": {"name": T("y")}}, {"sub": {"name": "y"}}], R(["sub", "name", "y"]),
                          filter_=False))
    """, "[]"),
    "a property over what Schema's wrappers store": ("""
        from quarv.utils.veltrane import And, Schema
        Schema.schema = property(lambda s: int, lambda s, v: None)
        print(And(str).validate(5), Schema(str, []).validate(5, False))
    """, "5 5"),
    "hashing a hit replaces Find._unhashable_intersection": ("""
        from quarv.utils.objects import Find
        class V:
            def __hash__(self):
                Find._unhashable_intersection = lambda self, lists: ["replaced"]
                return 1
        print(Find().find([(V(), [])]))
    """, "['replaced']"),
}


@pytest.mark.parametrize("name", CASES)
def test_the_verdict_follows_user_code(name):
    code, expected = CASES[name]
    assert run_fresh(code).stdout.strip() == expected


# A value met deep in a path replaces one of the methods that end each search below it. The same search
# through a Find whose find is not its own, where every step below is a call of find, is the reference.
# Each replacement notes what it was given; one gives every hit twice, the other drops the first.
ENDINGS = {
    "_unhashable_intersection": "lambda self, lists: (log.append(repr(lists)), lists[0] * 2)[1]",
    "_unhashable_remove": "lambda self, hits: (log.append(repr(hits)), list(hits)[1:])[1]",
}
PATHS = {
    "three steps": ("['sub', 'name', 'y']", "{'name': value}"),
    "a pattern step": ("['sub', '(n.*)', 'v', 'y']", "{'n1': {'v': value}, 'n2': {'v': 'y'}, 'n3': {'v': 'y'}}"),
    "five steps": ("['sub', 'mid', '(n.*)', 'v', 'y']", "{'mid': {'n1': {'v': value}, 'n2': {'v': 'y'}}}"),
}


@pytest.mark.parametrize("filter_", [True, False])
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("method", ENDINGS)
def test_a_method_replaced_within_a_step_below_ends_that_search(method, path, filter_):
    steps, sub = PATHS[path]
    code = f"""
        from quarv.utils.objects import Find, R
        class Calling(Find):
            def find(self, *args, **kwargs):
                return super().find(*args, **kwargs)
        own = Find.{method}
        class T:
            fired = False
            def __init__(self, v): self.v = v
            def __repr__(self): return f"T({{self.v!r}})"
            def __eq__(self, other):
                if not T.fired:
                    T.fired = True
                    Find.{method} = {ENDINGS[method]}
                return self.v == other
            __hash__ = None
        def search(cls):
            Find.{method} = own
            T.fired = False
            global log
            log = []
            data = []
            for value in (T("y"), "y", "y"):
                data.append({{"sub": {sub}}})
            print(cls().find(data, R({steps}), filter_={filter_}))
            print(log)
        search(Find)
        search(Calling)
    """
    result, calls, expected_result, expected_calls = run_fresh(code).stdout.splitlines()
    assert (result, calls) == (expected_result, expected_calls)
    assert expected_calls != "[]"


def test_a_matcher_replaced_within_a_step_below_has_its_hits_ended_as_that_search_ends_them():
    # the replacement gives one pair for every child: the search below keeps it once, and its key
    # goes in front of the path once
    code = """
        from quarv.utils.objects import Find, R
        class Calling(Find):
            def find(self, *args, **kwargs):
                return super().find(*args, **kwargs)
        own = Find._match
        shared = []
        def patched(self, obj, wanted, use__syntax=True, filter_=True):
            if not shared:
                shared.append(("patched", []))
            return shared[0]
        def arm(value):
            Find._match = patched
            return True
        for cls in (Find, Calling):
            Find._match = own
            shared.clear()
            print(cls().find([{"a": {"b1": {"c": 1}, "b2": {"c": 2}, "b3": {"c": 3}}}], R(["a", "(b.*)", "c", arm]),
                             filter_=False))
    """
    assert run_fresh(code).stdout.splitlines() == ["[(1, ['a', 'b1', 'c']), ('patched', ['a', 'b3', 'b2'])]"] * 2


def test_keys_replaced_during_a_walk_raise_as_iterating_the_items_does():
    # one key replaced by another while the walk is in the dict (its size unchanged)
    code = """
        import quarv.utils.locations as loc
        original = loc.location_deepcopy
        d = {"a": {}, "b": {}, "c": {}}
        def copy(value):
            if d.pop("a", None) is not None:
                d["z"] = {}
            return original(value)
        loc.location_deepcopy = copy
        try:
            original(d)
        except RuntimeError as error:
            print(error)
        try:
            for k, v in {"a": 1}.items():
                pass
            e = {"a": {}, "b": {}, "c": {}}
            for k, v in e.items():
                if e.pop("a", None) is not None:
                    e["z"] = {}
        except RuntimeError as error:
            print(error)
    """
    assert run_fresh(code).stdout.splitlines() == ["dictionary keys changed during iteration"] * 2


# Look-ups whose colliding keys clear or replace the dict searched, and copies of lists that a
# finalizer changes while the collector runs: each ends with a result or an exception.
CRASHES = {
    "a": 'from quarv.utils.objects import Find\nclass D(dict): pass\nd = D(k=[object(), object()]); junk = []\nclass K:\n    def __hash__(self): return hash("__getitem__")\n    def __eq__(self, other):\n        if d: d.clear()\n        junk.append(bytearray(159)); return False\nd.__dict__[K()] = 1\ntry: print("a", Find()._match(d, {"k": 5}, use__syntax=False))\nexcept Exception as e: print("a raised", repr(e))\n',
    "b": 'from quarv.utils.objects import Find, R\njunk = []\nclass K:\n    def __hash__(self): return hash("_match")\n    def __eq__(self, other):\n        victim.__dict__ = {}; junk.append(bytearray(159)); return False\nvictim = Find(); victim.__dict__ = {K(): 1}\ntry: print("b", victim.find([{"a": 1}, {"a": 2}], R(a=1)))\nexcept Exception as e: print("b raised", repr(e))\n',
    "c": 'from quarv.utils.objects import Find\njunk = []\nclass W(dict): pass\nwanted = W(a=1)\nclass K:\n    def __hash__(self): return hash("items")\n    def __eq__(self, other):\n        wanted.__dict__ = {}; junk.append(bytearray(159)); return False\nwanted.__dict__[K()] = 1\ntry: print("c", Find()._match({"a": 1}, wanted))\nexcept Exception as e: print("c raised", repr(e))\n',
    "d": 'from quarv.utils.locations import recursive_location_setdefault\njunk = []\nclass NL(dict): pass\nclass K:\n    def __hash__(self): return hash("__getitem__")\n    def __eq__(self, other):\n        if new_locations: new_locations.clear()\n        junk.append(bytearray(159)); return False\ndata = {}\nlocations = {}\nnew_locations = NL(k={"line": 1})\nnew_locations.__dict__[K()] = 1\ntry: print("d", recursive_location_setdefault(data, {"k": 1}, locations, new_locations), data, locations)\nexcept Exception as e: print("d raised", repr(e))\n',
    "e": 'import gc\nfrom quarv.utils.veltrane import And, Or\nouter = And(Or(int)); armed = [False]\nclass Cycle:\n    def __init__(self): self.me = self\n    def __del__(self):\n        if armed[0]: armed[0] = False; outer.path.clear()\n        Cycle()\nCycle()\nfor threshold in range(1, 60):\n    outer.path[:] = [f"key{i}" for i in range(64)]\n    gc.collect(); gc.set_threshold(threshold); armed[0] = True\n    try: outer.validate(5)\n    except Exception: pass\n    gc.set_threshold(700)\nprint("e done")\n',
    "f": 'import gc\nfrom quarv.utils.objects import find, R\nclass Bomb:\n    def __init__(self): self.me = self\n    def __del__(self):\n        global fires\n        if fires < 4:\n            fires += 1\n            path.extend([bytearray(64) for _ in range(50)])\n            Bomb()\ncoll = [{"data": {"100": {"status": "up"}}}]\nfor k in range(1, 61):\n    path = ["data", "100", "status", "up"]; fires = 0\n    gc.collect(); Bomb(); gc.set_threshold(k)\n    try: find(coll, R(path))\n    except Exception: pass\n    gc.set_threshold(700); fires = 99; gc.collect()\nprint("f done")\n',
}


@pytest.mark.parametrize("name", CRASHES)
def test_user_code_in_a_lookup_or_the_collector_ends_without_a_signal(name):
    lines = run_fresh(CRASHES[name], timeout=180).stdout.splitlines()
    assert lines and not lines[-1].startswith(f"{name} raised SystemError")
    if name == "d":
        # the record, as dict's own __getitem__ (looked up on the type only) gives it
        assert lines[-1] == "d {'k': 1} {'k': 1} {'k': {'line': 1}}"


def test_an_instance_dict_built_while_a_finalizer_reads_it_is_built_once():
    # the walk's verdict reads a Find's own attributes, kept inline until asked for: the dict they are
    # then put in is made while the collector may run a finalizer that reads the same __dict__
    code = """
        import gc
        from quarv.utils.objects import Find, R
        state = {"t": None, "k": 0}
        class Bomb:
            def __init__(self): self.me = self
            def __del__(self):
                if state["t"] is not None:
                    state["k"] -= 1
                    if state["k"] == 0:
                        t, state["t"] = state["t"], None
                        t.__dict__.clear()
                Bomb()
        Bomb()
        for k in range(1, 40):
            for rep in range(20):
                f = Find()
                f.note = 1
                hold = [{} for _ in range(200)]
                state["t"], state["k"] = f, k
                gc.set_threshold(1)
                try:
                    f.find([{"a": 1}], R(["a", 1]))
                finally:
                    gc.set_threshold(700)
                state["t"] = None
                del f, hold
        print("done")
    """
    assert run_fresh(code, env={"PYTHONMALLOC": "debug"}, timeout=180).stdout.split() == ["done"]


def test_a_class_whose_mro_holds_a_class_not_among_its_bases_sees_that_class_change():
    # a metaclass's own mro() puts a class on the loader's MRO that is not among its bases: changing
    # that class leaves the loader class's version tag as it was
    calls = []

    class X:
        def construct_object(self, node, deep=False):
            calls.append("first")
            return yaml.SafeLoader.construct_object(self, node, deep)

    class Meta(type):
        def mro(cls):
            return (cls, LocSafeLoader, X, *LocSafeLoader.__mro__[1:])

    class Loader(LocSafeLoader, metaclass=Meta):
        pass

    for _ in range(2):
        assert yaml.load("a: 1\n", Loader=Loader) == {"a": 1}
    assert set(calls) == {"first"}
    first = X.__dict__["construct_object"]  # alive, so a kept reference to it would still be called

    def second(self, node, deep=False):
        calls.append("second")
        return yaml.SafeLoader.construct_object(self, node, deep)

    X.construct_object = second
    calls.clear()
    assert yaml.load("a: 1\n", Loader=Loader) == {"a": 1} and set(calls) == {"second"}
    del X.construct_object
    calls.clear()
    assert yaml.load("a: 1\n", Loader=Loader) == {"a": 1} and calls == [] and first


def test_a_module_name_rebound_during_a_search_is_read_at_its_next_use():
    # the classes the matcher tests plain values against are looked up at each use, a rebinding
    # to a built-in class included
    import quarv.utils.objects as objects_module
    from quarv.utils.objects import R, find
    data = [{"n": 1, "os": "nxos"}, {"n": 2, "os": "nxos"}]
    kept = objects_module.NotExists

    def rebind(value):
        objects_module.NotExists = str
        return True

    try:
        assert find(data, R(n=lambda v: True, os="nxos")) == data
        # a text expected value is now a NotExists, whose parent cannot be set: no item matches
        assert find(data, R(n=rebind, os="nxos")) == []
    finally:
        objects_module.NotExists = kept
    assert find(data, R(os="nxos")) == data
