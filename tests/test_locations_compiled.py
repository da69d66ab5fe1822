"""quarv.utils.locations: LocSafeLoader on libyaml's parser gives the data, records and errors of the
pure parser."""

import io
import re
import textwrap
import time

import pytest
import yaml
from fresh import run_fresh

from quarv.utils.locations import LocSafeLoader, Location

pytestmark = pytest.mark.skipif(not yaml.__with_libyaml__, reason="PyYAML was built without libyaml")


class PureLoader(LocSafeLoader):
    """Overrides a scanner method, so it keeps the pure parser."""

    def scan_plain(self):
        return super().scan_plain()


class FramelessPureLoader(LocSafeLoader):
    """Keeps the pure parser without adding a frame to its scanning (for the recursion limit)."""

    DEFAULT_TAGS = dict(yaml.parser.Parser.DEFAULT_TAGS)


def took_compiled_path(loader):
    """Whether libyaml's parser read the loader's documents: the pure scanner handed out no token."""
    return loader.tokens_taken == 0


def shape_of_tree(tree):
    if isinstance(tree, dict):
        return (type(tree).__name__, getattr(tree, "file", None), getattr(tree, "line", None),
                getattr(tree, "column", None), [(repr(k), shape_of_tree(v)) for k, v in tree.items()])
    return repr(tree)


def shape_of_error(error):
    shape = [type(error).__name__, str(error)]
    for name in ("context_mark", "problem_mark"):
        mark = getattr(error, name, None)
        if mark is not None:
            shape.append((name, type(mark), mark.name, mark.index, mark.line, mark.column, mark.buffer, mark.pointer))
    if hasattr(error, "position"):
        shape.append(("position", error.position, error.name))
    return shape


def outcome(loader_class, source, mode):
    """What a caller sees: the data or the error, and the filled tree."""
    root = Location()
    try:
        loader = loader_class(source() if callable(source) else source, locations=root, file_name="conf.yaml")
    except Exception as error:  # the reader refuses while being made, on both paths
        return ("init", shape_of_error(error)), shape_of_tree(root), None
    try:
        if mode == "single":
            result = ("data", repr(loader.get_single_data()))
        else:
            documents = []
            while loader.check_data():
                documents.append(loader.get_data())
            result = ("data", repr(documents))
    except RecursionError:
        result = ("RecursionError",)
    except Exception as error:
        result = ("error", shape_of_error(error))
    finally:
        compiled = took_compiled_path(loader)
        loader.dispose()
    return result, shape_of_tree(root), compiled


class PieceStream(io.StringIO):
    """A seekable stream that hands out at most three characters a read, and fails once `fail_at` of
    them are out."""

    def __init__(self, text, fail_at=None):
        super().__init__(text)
        self.fail_at = fail_at

    def read(self, size=-1):
        if self.fail_at is not None and self.tell() >= self.fail_at:
            raise OSError("device gone")
        return super().read(3 if size < 0 else min(size, 3))


INPUTS = {
    "str": lambda text: text,
    "bytes": lambda text: text.encode("utf-8"),
    "utf-16": lambda text: text.encode("utf-16"),
    "text stream": lambda text: lambda: io.StringIO(text),
    "byte stream": lambda text: lambda: io.BytesIO(text.encode("utf-8")),
    "pieces": lambda text: lambda: PieceStream(text),
}

# An empty key of a flow sequence followed by ',' or ':': libyaml takes that token for the key's end
EMPTY_FLOW_KEYS = [f"[? ,{brk}, 1]\n" for brk in ("\n", "\r", "\r\n", "\x85", "\u2028")] + [
    "[? , \n]\n", "[? , ,]", "[? : : ]", "[? , ]", "[? : ]", "[? # c\n , 1]", "- [?, x]\n", "a: [? :]\n"]
# A comment that ends in an indicator, between an empty flow value and the token after it
COMMENTED_EMPTY_VALUES = ["{d #x :\n}", "[a: # c:\n]", "x: [k: # see:\n ]\n", "{? a #y ?\n: b}", "{a: #z:\n, b}"]

# (text, whether libyaml's parser keeps it to the end of the load)
CORPUS = [
    ("a: 1\nb: [x, y]\n", True),
    ("plain: text\nsq: 'quo''ted'\ndq: \"d\\tq \\x41 \\u00e9 \\U0001F600\"\n", True),
    ("lit: |\n  line1\n  line2\nfold: >\n  a\n  b\n\n  c\nkeep: |+\n  x\n\nstrip: >-\n  y\nind: |2\n    z\n", True),
    ("flow: {a: 1, b: [2, 3], c: {d: e}}\nseq:\n- a\n-\n- - n1\n  - n2\n", True),
    ("base: &b {x: 1, y: [2]}\nd:\n  <<: *b\n  z: 3\nm:\n  <<: [*b, {w: 4}]\nref: *b\ns: !!set {p, q}\n", True),
    ("--- a\n--- b\n...\n--- [c, {d: e}]\n", True),
    ("a: 1\r\nb: [x,\r\n  y]\r\nc: |\r\n  l1\r\n  l2\r\n", True),
    ("ключ: значение\nk2: [ä, 😀x, '😀']\n😀k: v\n", True),
    ("\ufeffa: 1\nb: 2\n", True),
    ("? complex key\n: value\n? [a, b]\n: seq key\nempty:\nnull: ~\n", True),
    ("- !!str 1\n- !foo bar\n- !<tag:x> y\n- ! 12\n- !\n- [! , ! ]\n", True),
    ("- [!, a]\n", False),  # the pure scanner reads '!,' as one tag
    ("%TAG !e! tag:example.com,2000:\n--- !e!foo x\n", True),
    ("a: 2001-12-14t21:59:43.10-05:00\nb: 0x1f\nc: .inf\nd: yes\ne: !!binary aGVsbG8=\nf: 1_000\n", True),
    ("a: 'multi\n  line'\nb: \"fold\\\n  ed\"\nplain: multi\n  line\n", True),
    ("plain multi\n  line: x\n", False),  # refused by both: a key over two lines
    ("c: {d: , e:  , ? f}\nh: [i: , j:  ]\n", True),  # empty scalars of flow mappings
    ("c: {? : g}\n", False),  # an empty key: libyaml reads it apart inside a flow sequence
    ("c: {? , d}\ne: [? , f]\n", None),  # libyaml places the empty key past the next token
    ("c: {d: #note\n  , e: f}\n", False),  # a comment between ':' and its empty value
    ("? a", True),  # no final line break: the empty value ends the text
    ("--- #c", True),
    ("a: x\u2028b: [1,\x85 2]\rc: 3", True),
    ("a:\t1\n", False),  # tabs: libyaml separates with them, the pure scanner refuses them
    ("k: 'a\tb'\n", False),
    ("a: |#x\n  y\n", False),  # a comment straight after block scalar indicators
    ("- [!!*x,]\n", False),  # a tag running into a flow indicator
    ("- !a?b!c x\n", False),
    ("[a?b, c]\n", False),  # '?' inside a plain scalar of a flow collection
    ("[a\ufeffb, c]\n", False),  # a byte order mark inside the text
    ("a: [1\n", False),  # refused by both
    ("a: 'unclosed\n", False),
    ("key: value\n  bad: indent\n", False),
    ("a: *undefined\n", False),
    ("a: &x 1\nb: &x 2\n", False),
    ("a: 1\n--- b\n", None),  # a second document: get_single_data refuses it on both paths
    ("%FOO bar\n--- x\n", False),  # libyaml refuses a directive the pure parser ignores
    ("a: \"\\uD800\"\n", False),
    ("[a:]\n", False),
    ("a: !foo x\nb: [1, 2]\n", True),  # refused by the constructor, with the pure reader's marks
    ("? [a, b]\n: 1\n", True),
    ("a:\n  <<: [1]\n", True),
    ("a: !!int nope\n", True),
    ("", True),
    ("# only a comment\n", True),
    ("x" * 1100 + ": v\n", False),
    ("!!str ! [---?\r!!", False),  # what follows the first document cannot be read
    ("!foo ! [---?\r!!", False),
    ("- !a%00b x\n- !<c%00> y\n", False),  # an escaped NUL in a tag: libyaml's tag text ends there
    ("%TAG !e! tag:a%00b\n--- !e!x y\n", False),
    ("- !a%41b%c3%a9 x\n", True),
] + [(text, False) for text in EMPTY_FLOW_KEYS + COMMENTED_EMPTY_VALUES]


@pytest.mark.parametrize("mode", ["single", "all"])
@pytest.mark.parametrize("kind", INPUTS)
@pytest.mark.parametrize("text, stays", CORPUS)
def test_both_paths_give_the_same_data_records_and_errors(text, stays, kind, mode):
    source = INPUTS[kind](text)
    compiled = outcome(LocSafeLoader, source, mode)
    pure = outcome(PureLoader, source, mode)
    assert pure[2] is False
    assert compiled[:2] == pure[:2]


@pytest.mark.parametrize("text, stays", [case for case in CORPUS if case[1] is not None])
def test_the_compiled_parser_keeps_what_it_reads_as_the_pure_parser(text, stays):
    loader = LocSafeLoader(text, locations=Location())
    try:
        while loader.check_data():
            loader.get_data()
    except (yaml.YAMLError, ValueError):
        pass
    assert took_compiled_path(loader) is stays


def test_subclasses_that_change_the_pipeline_keep_the_pure_parser():
    class Resolving(LocSafeLoader):
        pass

    Resolving.add_implicit_resolver("!shout", re.compile(r"^[A-Z]+!$"), list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    Resolving.add_constructor("!shout", lambda loader, node: node.value.lower())
    assert outcome(Resolving, "a: 1", "single")[2]  # resolving is not parsing
    assert yaml.load("a: HI!", Loader=Resolving) == {"a": "hi!"}
    assert yaml.load("a: HI!", Loader=type("P", (Resolving, PureLoader), {})) == {"a": "hi!"}

    class Mixin(yaml.SafeLoader):
        def get_node(self):
            return super().get_node()

    for cls in (PureLoader, type("M", (LocSafeLoader, Mixin), {}), type("T", (LocSafeLoader,), {"DEFAULT_TAGS": {}})):
        assert not outcome(cls, "a: 1", "single")[2]


def test_a_later_document_refused_by_libyaml_goes_back_to_the_pure_parser():
    text = "a: 1\n---\nb: [x]\n---\nc: {d: 1\n"
    for source in (text, lambda: io.StringIO(text)):
        compiled, pure = outcome(LocSafeLoader, source, "all"), outcome(PureLoader, source, "all")
        assert compiled[:2] == pure[:2] and compiled[0][0] == "error"


def test_documents_read_in_any_order_and_after_dispose_behave_as_on_the_pure_path():
    def steps(cls):
        loader, seen = cls("a: 1\n--- b\n--- [c]\n", locations=Location()), []
        for step in ("check_node", "get_node", "get_node", "check_node", "get_single_node", "dispose", "check_node"):
            try:
                node = getattr(loader, step)()
                seen.append((step, node if not isinstance(node, yaml.Node) else (node.tag, node.start_mark.line)))
            except Exception as error:
                seen.append((step, type(error).__name__, str(error)))
        return seen

    assert steps(LocSafeLoader) == steps(PureLoader)


def test_constructor_errors_carry_the_pure_readers_marks():
    text = "a: 1\nb: !nope x\n"
    with pytest.raises(yaml.constructor.ConstructorError) as compiled:
        LocSafeLoader(text, locations=Location()).get_single_data()
    with pytest.raises(yaml.constructor.ConstructorError) as pure:
        PureLoader(text, locations=Location()).get_single_data()
    assert type(compiled.value.problem_mark) is yaml.error.Mark
    assert str(compiled.value) == str(pure.value) and "    b: !nope x\n       ^" in str(compiled.value)


def test_nesting_at_the_recursion_limit_and_past_the_native_stack():
    code = textwrap.dedent("""
        import sys, threading, yaml
        from quarv.utils.locations import LocSafeLoader, Location

        class Pure(LocSafeLoader):
            DEFAULT_TAGS = dict(yaml.parser.Parser.DEFAULT_TAGS)

        def outcome(cls, text):
            try:
                cls(text, locations=Location()).get_single_node()
                return "ok"
            except RecursionError:
                return "RecursionError"

        sys.setrecursionlimit(1000)
        for depth in range(470, 500):
            for text in ("[" * depth + "]" * depth, "{a: " * depth + "1" + "}" * depth, "- " * depth + "x\\n"):
                assert outcome(LocSafeLoader, text) == outcome(Pure, text), depth
        # far past what libyaml's composer could recurse on the native stack: a thread with a small
        # stack, and a limit the interpreter's own frames never reach
        sys.setrecursionlimit(10**6)
        threading.stack_size(1 << 19)
        seen = []
        def deep():
            text = "[" * 2000 + "]" * 2000
            loader = LocSafeLoader(text, locations=Location())
            loader.get_single_node()
            seen.append((outcome(LocSafeLoader, text), outcome(Pure, text), loader.tokens_taken == 0))
        worker = threading.Thread(target=deep)
        worker.start()
        worker.join()
        print(*seen[0])
    """)
    result = run_fresh(code, timeout=600)
    assert result.stdout.split() == ["ok", "ok", "False"]  # the pure parser took the document over


def test_a_stream_given_back_to_the_pure_reader_reads_as_before(tmp_path):
    path = tmp_path / "conf.yaml"
    path.write_bytes(("a: 1\n" * 5000 + "b:\tx\n").encode())  # the tab sends it to the pure parser
    with open(path, "rb") as first, open(path, "rb") as second:
        compiled, pure = outcome(LocSafeLoader, first, "single"), outcome(PureLoader, second, "single")
    assert compiled[:2] == pure[:2] and compiled[0][0] == "error"
    path.write_bytes(b"a: 1\n" * 5000 + b"b: \xff\n")  # undecodable: the pure reader's error and position
    with open(path, "rb") as first, open(path, "rb") as second:
        compiled, pure = outcome(LocSafeLoader, first, "single"), outcome(PureLoader, second, "single")
    assert compiled[:2] == pure[:2] and "position 25003" in compiled[0][1][1]


def test_file_names_and_positions_of_a_file_stream(tmp_path):
    path = tmp_path / "named.yaml"
    path.write_text("top:\n  - a\n  - {b: c}\n")
    with open(path) as stream:
        root = Location()
        loader = LocSafeLoader(stream, locations=root)
        assert loader.get_single_data() == {"top": ["a", {"b": "c"}]}
        assert took_compiled_path(loader)
    assert str(root["top"][1]["b"]["c"]) == "named.yaml line:3 column:9"


class ReadOnlyStream:
    """A stream that can only be read, as a pipe or a socket is."""

    def __init__(self, text):
        self._inner = io.StringIO(text)
        self.reads = 0

    def read(self, size=-1):
        self.reads += 1
        return self._inner.read(size)


class FailingStream(io.BytesIO):
    """A seekable stream whose reads fail once the reader's first chunk is out."""

    def read(self, size=-1):
        if self.tell() >= 1 << 16:
            raise OSError("device gone")
        return super().read(size)


def test_streams_that_cannot_be_read_again_keep_the_pure_reader():
    # a stream the loader could not go back in is read as the pure reader reads it, as it arrives
    stream, plain = ReadOnlyStream("a: 1\n" * 20000), ReadOnlyStream("a: 1\n" * 20000)
    loader, plain_loader = LocSafeLoader(stream, locations=Location()), yaml.SafeLoader(plain)
    assert stream.reads == plain.reads < 10
    loader.get_single_data()
    plain_loader.get_single_data()
    assert not took_compiled_path(loader) and stream.reads == plain.reads
    assert outcome(LocSafeLoader, lambda: ReadOnlyStream("a: [1, 2]\n"), "all")[:2] == \
        outcome(PureLoader, lambda: ReadOnlyStream("a: [1, 2]\n"), "all")[:2]


def test_a_stream_failing_later_fails_at_the_same_step_with_the_same_error():
    text = b"a: 1\n" * 40000
    compiled, pure = (outcome(cls, lambda: FailingStream(text), "single") for cls in (LocSafeLoader, PureLoader))
    assert compiled[:2] == pure[:2] and compiled[0][0] == "error" and "device gone" in compiled[0][1][1]


def test_the_stream_stays_the_callers_when_the_pure_parser_takes_over(tmp_path):
    path = tmp_path / "conf.yaml"
    path.write_text("a: 1\n" * 20000 + "b:\tx\n")
    with open(path) as stream:
        loader = LocSafeLoader(stream, locations=Location())
        with pytest.raises(yaml.scanner.ScannerError):
            loader.get_single_data()
        assert loader.stream is stream


def test_loaded_records_stay_visible_to_the_garbage_collector():
    import gc

    root = Location()
    loader = LocSafeLoader("a: {b: [1, x]}\n", locations=root, file_name="conf.yaml")
    node = loader.get_single_node()
    loader.construct_document(node)
    records = [root["a"], root["a"]["b"], root["a"]["b"][0], root["a"]["b"][0][1], node._location]
    assert all(gc.is_tracked(record) for record in records)
    # a cycle through a record's attributes is collected like any other
    probe = root["a"]["b"][1]["x"]
    probe.owner = [probe]
    alive = __import__("weakref").ref(probe)
    del root, records, probe, node, loader
    gc.collect()
    assert alive() is None


def test_loaders_composing_on_two_threads_at_once_each_keep_their_own_step():
    # "a" begins its step first and waits in resolve until "b" has begun its own; "a" is shorter and
    # ends its step while "b" is still in its own
    import threading
    barrier = threading.Barrier(2, timeout=30)

    class Waiting(LocSafeLoader):
        def resolve(self, *args):
            try:
                barrier.wait()
            except threading.BrokenBarrierError:
                pass
            return super().resolve(*args)

    texts = {name: "".join(f"{name}{i}: [{i}, {{k: v}}]\n" for i in range(n)) for name, n in (("a", 3), ("b", 7))}
    expected = {name: outcome(LocSafeLoader, text, "single") for name, text in texts.items()}
    got = {}

    def load(name):
        try:
            got[name] = outcome(Waiting, texts[name], "single")
        finally:
            barrier.abort()  # the other one goes on alone

    first = threading.Thread(target=load, args=("a",))
    first.start()
    while barrier.n_waiting == 0 and first.is_alive():
        time.sleep(0.001)
    second = threading.Thread(target=load, args=("b",))
    second.start()
    first.join()
    second.join()
    assert got == {name: (result, tree, True) for name, (result, tree, _) in expected.items()}


@pytest.mark.parametrize("kind", ["str", "bytes", "utf-16", "pieces"])
@pytest.mark.parametrize("text", EMPTY_FLOW_KEYS + COMMENTED_EMPTY_VALUES + ["!!str ! [---?\r!!", "!foo ! [---?\r!!"])
def test_what_safeloader_refuses_is_refused_with_its_error_and_marks(text, kind):
    source = INPUTS[kind](text)
    for mode in ("single", "all"):
        alone = outcome(lambda stream, locations, file_name: LocSafeLoader(stream), source, mode)
        safe = outcome(lambda stream, locations, file_name: yaml.SafeLoader(stream), source, mode)
        assert alone[0] == safe[0]


def test_the_empty_key_family_ends_as_on_the_pure_path():
    for brk in ("\n", "\r", "\x85", "\u2028"):
        with pytest.raises(yaml.parser.ParserError, match="expected the node content, but found ','"):
            LocSafeLoader(f"[? ,{brk}, 1]\n", locations=Location()).get_single_data()
    for text, key, value in (("[? , \n]\n", (0, 2), (0, 3)), ("[? , ]", (0, 2), (0, 3)), ("[? : ]", (0, 2), (0, 4))):
        root = Location()
        assert LocSafeLoader(text, locations=root).get_single_data() == [{None: None}]
        record = root[0][None]
        assert (record.line, record.column) == key and (record[None].line, record[None].column) == value
    root = Location()
    LocSafeLoader("{d #x :\n}", locations=root).get_single_data()
    assert (root["d"][None].line, root["d"][None].column) == (1, 0)


def test_all_documents_hand_out_nothing_before_an_error_that_follows_them():
    for text in ("!!str ! [---?\r!!", "!foo ! [---?\r!!"):
        root, handed = Location(), []
        loader = LocSafeLoader(text, locations=root)
        with pytest.raises(yaml.scanner.ScannerError):
            while loader.check_data():
                handed.append(loader.get_data())
        assert handed == [] and root == {}


class WithPaths(LocSafeLoader):
    pass


class SafeWithPaths(yaml.SafeLoader):
    pass


for _cls in (WithPaths, SafeWithPaths):
    _cls.add_path_resolver("!x", [(None, "a")], yaml.nodes.ScalarNode)
    _cls.add_constructor("!x", lambda loader, node: ("x", node.value))


@pytest.mark.parametrize("text", ["[[", "a: [1\n", "a: 1\nb", "a: {b: [c, d: e\n", "a: x\n--- [y, {a: z}\n"])
def test_a_subclass_with_path_resolvers_gets_the_yaml_error(text):
    for mode in ("single", "all"):
        compiled = outcome(WithPaths, text, mode)
        assert compiled[0][0] == "error" and compiled[0][1][0] != "IndexError"
        assert compiled[:2] == outcome(type("P", (PureLoader, WithPaths), {}), text, mode)[:2]
        safe = outcome(lambda stream, locations, file_name: SafeWithPaths(stream), text, mode)
        assert outcome(lambda stream, locations, file_name: WithPaths(stream), text, mode)[0] == safe[0]
    # a document libyaml reads whole still resolves its paths on the compiled path
    assert WithPaths("a: b\nc: [a]\n", locations=Location()).get_single_data() == {"a": ("x", "b"), "c": ["a"]}


def pass_through(name, original, calls):
    def step(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    return step


REPLACEABLE = ["resolve", "descend_resolver", "ascend_resolver", "compose_node", "compose_scalar_node",
               "compose_document", "parse_node", "check_event", "get_event", "scan_plain", "check_token", "peek",
               "forward"]
STEPS_TEXT = "a: 1\nb: [x, 'y', {c: d}]\n"


@pytest.mark.parametrize("name", REPLACEABLE)
def test_a_step_set_on_the_loader_itself_is_called(name):
    root, calls = Location(), []
    loader = LocSafeLoader(STEPS_TEXT, locations=root, file_name="conf.yaml")
    setattr(loader, name, pass_through(name, getattr(loader, name), calls))
    data = loader.get_single_data()
    expected = outcome(PureLoader, STEPS_TEXT, "single")
    assert calls and (("data", repr(data)), shape_of_tree(root)) == expected[:2]


def test_an_instance_resolve_gives_what_safeloader_gives():
    def shadowing(loader):
        original = loader.resolve
        loader.resolve = lambda kind, value, implicit: (
            "tag:yaml.org,2002:str" if kind is yaml.ScalarNode else original(kind, value, implicit))
        return loader.get_single_data()

    text = "a: 1\nb: [x, 'y']\n"
    assert shadowing(LocSafeLoader(text, locations=Location())) == shadowing(yaml.SafeLoader(text)) == \
        {"a": "1", "b": ["x", "y"]}


@pytest.mark.parametrize("name", ["compose_node", "resolve", "parse_node", "scan_plain"])
def test_a_class_attribute_set_after_the_loader_was_made_is_called(name):
    class Late(LocSafeLoader):
        pass

    calls = []
    loader = Late(STEPS_TEXT, locations=Location())
    setattr(Late, name, pass_through(name, getattr(LocSafeLoader, name), calls))
    assert loader.get_single_data() == yaml.safe_load(STEPS_TEXT) and calls
    # taken away again before loading begins, the compiled path reads the document
    loader = Late(STEPS_TEXT, locations=Location())
    delattr(Late, name)
    del calls[:]
    assert loader.get_single_data() == yaml.safe_load(STEPS_TEXT) and not calls and took_compiled_path(loader)


def test_a_stream_failing_part_way_leaves_the_records_the_pure_path_leaves():
    text = "".join(f"--- {{k{i}: [v{i}, w]}}\n" for i in range(8))
    for fail_at in (0, 3, 40, 100, len(text) - 2):
        for mode in ("single", "all"):
            compiled = outcome(LocSafeLoader, lambda: PieceStream(text, fail_at), mode)
            assert compiled[:2] == outcome(PureLoader, lambda: PieceStream(text, fail_at), mode)[:2]
            assert compiled[0][0] in ("error", "init")


def freed_without_the_collector(load):
    import gc
    import weakref

    gc.disable()
    try:
        loader = load()
        alive = weakref.ref(loader)
        del loader
        return alive() is None
    finally:
        gc.enable()


def _all_documents(loader):
    while loader.check_data():
        loader.get_data()
    return loader


def _one_document_then_dispose(loader):
    loader.check_data()
    loader.get_data()
    loader.dispose()
    return loader


def _single_document(loader):
    loader.get_single_data()
    return loader


@pytest.mark.parametrize("use, text", [(_single_document, "a: {b: [c, d]}\n"),
                                       (_all_documents, "a: 1\n--- {b: [c, d]}\n"),
                                       (_one_document_then_dispose, "a: 1\n--- b\n")])
def test_a_loader_is_freed_when_its_last_reference_goes(use, text):
    assert freed_without_the_collector(lambda: use(yaml.SafeLoader(text)))
    assert freed_without_the_collector(lambda: use(LocSafeLoader(text, locations=Location())))
    assert freed_without_the_collector(lambda: use(LocSafeLoader(text)))


def test_load_and_load_all_free_the_loader_and_its_text():
    import gc
    import weakref

    seen = []

    class Watched(LocSafeLoader):
        def __init__(self, stream):
            super().__init__(stream, locations=Location())
            seen.append(weakref.ref(self))

    gc.disable()
    try:
        assert yaml.load("a: [1, 2]\n", Loader=Watched) == {"a": [1, 2]}
        assert list(yaml.load_all("a: 1\n--- b\n", Loader=Watched)) == [{"a": 1}, "b"]
        assert [alive() for alive in seen] == [None, None]
    finally:
        gc.enable()
