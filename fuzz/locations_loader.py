"""LocSafeLoader on libyaml's parser against its pure parser and yaml.SafeLoader: the same data, the
same errors with the same marks, the same record tree. Texts are built from YAML's own pieces; the
input comes as str, bytes, UTF-16 or a stream read in small pieces (which may fail part-way), one
document or all of them, for the plain loader and for subclasses with implicit and path resolvers."""

import io
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import atheris  # noqa: E402
from _harness import instrument_imports, run  # noqa: E402

with instrument_imports():
    import yaml
    from quarv.utils.locations import LocSafeLoader, Location

PIECES = [
    "[", "]", "{", "}", ",", ":", "?", "-", "!", "&", "*", "#", "|", ">", "'", '"', "%", "@", "`", "\\",
    " ", " ", " ", "\n", "\n", "\r", "\r\n", "\x85", "\u2028", "\u2029", "\t", "\ufeff",
    "a", "b", "x", "1", "0x1f", "~", "null", "yes", ".inf", "2001-12-14", "<<", "=",
    "---", "...", "--- ", "!!str", "!!int", "!!map", "!!seq", "!!set", "!!binary ", "!x", "!<tag:x>", "!e!",
    "%YAML 1.1\n", "%TAG !e! tag:e.com,2000:\n", "&a ", "*a", "? ", ": ", "- ", "# c", "# c:\n", "|-\n ",
    ">+\n ", "'q''t'", '"d\\x41\\n"', "\u00e9", "\U0001F600", "é:", "k: ", "  ", "    ",
]

PureMixin = type("PureMixin", (), {"scan_plain": lambda self: super(PureMixin, self).scan_plain()})


def shout(loader, node):
    return ("shout", node.value)


def tagged(loader, node):
    return (node.tag, type(node).__name__)


def variant(base, name):
    """The same set-up on LocSafeLoader, on it with the pure parser, and on yaml.SafeLoader."""
    classes = []
    for root in (LocSafeLoader, type("Pure", (PureMixin, LocSafeLoader), {}), yaml.SafeLoader):
        cls = type(name, (root,), {})
        base(cls)
        classes.append(cls)
    return classes


def plain(cls):
    pass


def resolving(cls):
    cls.add_implicit_resolver("!shout", __import__("re").compile(r"^[A-Z]+!$"), list("ABX"))
    cls.add_constructor("!shout", shout)


def path_resolving(cls):
    cls.add_path_resolver("!x", [(None, "a")], yaml.nodes.ScalarNode)
    cls.add_path_resolver("!y", [(yaml.nodes.SequenceNode, 1)], None)
    cls.add_path_resolver("!z", [(None, "k"), (None, None)], yaml.nodes.MappingNode)
    for tag in ("!x", "!y", "!z"):
        cls.add_constructor(tag, tagged)


VARIANTS = [variant(plain, "Plain"), variant(resolving, "Resolving"), variant(path_resolving, "Paths")]


class PieceStream:
    """A seekable stream that hands out at most `piece` characters (or bytes) a read, and fails once
    `fail_at` of them are out."""

    def __init__(self, data, piece, fail_at):
        self._inner = io.BytesIO(data) if isinstance(data, bytes) else io.StringIO(data)
        self._piece, self._fail_at = piece, fail_at
        self.name = "pieces.yaml"

    def read(self, size=-1):
        if self._fail_at is not None and self._inner.tell() >= self._fail_at:
            raise OSError("device gone")
        return self._inner.read(self._piece if size < 0 else min(size, self._piece))

    def seekable(self):
        return True

    def tell(self):
        return self._inner.tell()

    def seek(self, where):
        return self._inner.seek(where)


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
            shape.append((name, type(mark).__name__, mark.name, mark.index, mark.line, mark.column, mark.buffer,
                          mark.pointer))
    return shape


def outcome(cls, source, single, recording=True):
    root = Location()
    kwargs = {"locations": root} if recording else {}
    try:
        loader = cls(source(), **kwargs)
    except Exception as error:  # the reader refuses while being made
        return ("init", shape_of_error(error)), shape_of_tree(root)
    try:
        if single:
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
        loader.dispose()
    return result, shape_of_tree(root)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    flags = fdp.ConsumeIntInRange(0, 1 << 12)
    if flags & 1:
        text = fdp.ConsumeUnicodeNoSurrogates(400)
    else:
        text = "".join(PIECES[i % len(PIECES)] for i in fdp.ConsumeIntListInRange(fdp.ConsumeIntInRange(0, 120),
                                                                                     0, 255))
    kind = (flags >> 1) % 6
    single = bool(flags & 16)
    compiled_cls, pure_cls, safe_cls = VARIANTS[(flags >> 5) % len(VARIANTS)]
    piece = 1 + (flags >> 7) % 5
    fail_at = None if (flags >> 10) % 2 == 0 else len(text) // 2
    if kind == 0:
        def source():
            return text
    elif kind == 1:
        def source():
            return text.encode("utf-8")
    elif kind == 2:
        def source():
            return text.encode("utf-16")
    elif kind == 3:
        def source():
            return PieceStream(text, piece, fail_at)
    elif kind == 4:
        def source():
            return PieceStream(text.encode("utf-8"), piece, fail_at)
    else:
        def source():
            return io.StringIO(text)

    compiled = outcome(compiled_cls, source, single)
    pure = outcome(pure_cls, source, single)
    assert compiled == pure, (text, kind, single, compiled_cls.__name__, compiled, pure)
    # constructed with the stream alone, the loader is yaml.SafeLoader set up the same way: the same
    # data, the same errors with the same marks
    alone = outcome(compiled_cls, source, single, recording=False)
    safe = outcome(safe_cls, source, single, recording=False)
    if "RecursionError" not in (alone[0][0], safe[0][0]):
        assert alone == safe, (text, kind, single, compiled_cls.__name__, alone, safe)


if __name__ == "__main__":
    run(test_one_input)
