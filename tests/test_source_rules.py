"""Rules of the C++ sources that a compiler cannot enforce, checked over the tree."""

import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted(p for folder in ("native", "src", "tests/runtime") for p in (ROOT / folder).rglob("*.[ch]pp"))
MODULE_SOURCES = [p for p in SOURCES if p.is_relative_to(ROOT / "src")]
INTERNALS = ROOT / "native/include/native/internals.hpp"

# The interpreter's private API and the struct fields whose meaning is tied to one version.
PRIVATE = re.compile(r"\b_Py[A-Za-z]\w*|\b(ma_version_tag|tp_version_tag|d_member|co_argcount|co_posonlyargcount"
                     r"|co_kwonlyargcount|co_flags)\b")


def code_of(path):
    """The source without its comments and string literals, so that prose does not count."""
    text = path.read_text()
    text = re.sub(r'R"\((.|\n)*?\)"', '""', text)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"//.*", "", text)
    return re.sub(r"/\*(.|\n)*?\*/", "", text)


def offending_lines(paths, pattern):
    return [f"{p.relative_to(ROOT)}:{n}: {line.strip()}" for p in paths
            for n, line in enumerate(code_of(p).splitlines(), 1) if pattern.search(line)]


def test_private_interpreter_api_only_in_the_internals_header():
    assert offending_lines([p for p in SOURCES if p != INTERNALS], PRIVATE) == []


def test_modules_raise_and_catch_through_the_runtime():
    # error_already_set normalises the error when made, which needs Python calls (and recursion
    # headroom); modules throw native::Error and take errors with native::Caught
    assert offending_lines(MODULE_SOURCES, re.compile(r"error_already_set")) == []


def test_the_runtime_takes_only_reference_holders_of_pybind11():
    # pybind11's shared state is made through the GIL-state API, which knows only the main interpreter
    # (a sub-interpreter's import waits for the GIL forever) and fails when memory runs out: the
    # runtime and the modules use pybind11's object, handle and the constructors that need none of it
    used = re.compile(r"\bpy(bind11)?::(?!(object|handle|reinterpret_steal|reinterpret_borrow|none|bool_|tuple)\b"
                      r"|error_already_set\b|builtin_exception\b)\w+")
    runtime = [p for p in SOURCES if not p.is_relative_to(ROOT / "tests")]
    assert offending_lines(runtime, used) == []


def test_modules_keep_no_state_in_cpp_statics():
    # a module imported afresh must get state of its own, and a dropped one must be freed: Python
    # objects live in the module state; standard-library objects needed while an interpreter runs are InterpreterValues
    static_variable = re.compile(r"\bstatic\s+(?!constexpr\b|const\s+char\b|inline\b)(const\s+)?[\w:]+(<[^;(]*>)?"
                                 r"\s*\**\s*\w+\s*(=|;|\{|\[)")
    once = re.compile(r"\bInterpreterValue\b")
    found = [line for line in offending_lines(MODULE_SOURCES, static_variable) if not once.search(line)]
    assert found == []


@pytest.mark.skipif(shutil.which("clang-format") is None, reason="clang-format is not installed")
def test_sources_follow_the_format_file():
    result = subprocess.run(["clang-format", "--dry-run", "-Werror", *map(str, SOURCES)], cwd=ROOT,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr[:4000]


# Raw item access and borrowed-reference getters: each use in the runtime and in module code says why
# nothing it reads can be changed or freed before it is used, at the use: on the access's own line, or
# on the comment line directly above its statement. Besides the item getters, that covers the
# pointers the interpreter gives into objects: an instance's __dict__ slot, entries of a class's dict
# (tp_dict, a look-up along the MRO), and setdefault's borrowed result.
RAW_ACCESS = re.compile(r"\b(PyList_GET_ITEM|PyTuple_GET_ITEM|PyList_GET_SIZE|PyTuple_GET_SIZE|PySequence_Fast_ITEMS"
                        r"|PySequence_Fast_GET_ITEM|PySequence_Fast_GET_SIZE|PyDict_Next|PyList_GetItem"
                        r"|PyTuple_GetItem|PyDict_GetItem\w*|PyDict_SetDefault|instance_dict_slot|_PyObject_GetDictPtr"
                        r"|type_lookup|_PyType_Lookup|tp_dict)\b")
# The only reasons that count: the function made the object and no user code has seen it; its type
# (and size) was checked just above; no call into Python runs between taking the item and using it.
# "No call into Python" is meant strictly: a dict look-up runs a stored key's __eq__ when its hash
# collides with the one looked for (whatever type the key looked for has), an allocation of a
# container or an instance may run the collector and so any finalizer or weakref callback, a
# Py_DECREF may free a user object and run its finalizer, and every helper that does one of these
# counts as a call too.
CHECKED_REASON = re.compile(r"//\s*checked:\s*(made here|type checked above|no call into Python between)\b")
# the one file that defines the getters
GETTER_DEFINITIONS = INTERNALS


def code_lines_of(path):
    """code_of, line by line, each at its own line number (raw strings and block comments become as
    many empty lines as they span)."""
    text = path.read_text()
    keep_lines = lambda match: "\n" * match.group(0).count("\n")
    text = re.sub(r'R"\((.|\n)*?\)"', lambda m: '""' + keep_lines(m), text)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"//.*", "", text)
    return re.sub(r"/\*(.|\n)*?\*/", keep_lines, text).splitlines()


def statement_start(code_lines, n):
    """The index of the first line of the statement that line n belongs to: the lines before it are
    taken in while the code of the one above (its comments left out) neither ends a statement nor
    opens or closes a block, and is not empty (a blank or comment line)."""
    first = n
    while first > 0:
        above = code_lines[first - 1].strip()
        if not above or above.endswith((";", "{", "}")):
            break
        first -= 1
    return first


def unexplained_raw_access(paths):
    found = []
    for path in paths:
        raw_lines = path.read_text().splitlines()
        code_lines = code_lines_of(path)
        for n, line in enumerate(code_lines):
            if not RAW_ACCESS.search(line):
                continue
            # the reason stands at the use: on the access's own line, or as the last comment line
            # right above the statement (the first line of a statement that spans lines); longer
            # prose goes above that line, and a reason further up does not count
            first = statement_start(code_lines, n)
            explained = CHECKED_REASON.search(raw_lines[n]) or (
                first > 0 and raw_lines[first - 1].strip().startswith("//")
                and CHECKED_REASON.search(raw_lines[first - 1]))
            if not explained:
                found.append(f"{path.relative_to(ROOT)}:{n + 1}: {line.strip()}")
    return found


def test_raw_item_access_says_why_it_is_safe():
    # the runtime's helpers too: every module's safety comes from them
    assert unexplained_raw_access([p for p in SOURCES if p != GETTER_DEFINITIONS and
                                   not p.is_relative_to(ROOT / "tests")]) == []


def test_the_raw_access_check_catches_an_unexplained_use(tmp_path):
    source = tmp_path / "sample.cpp"
    source.write_text("\n".join([
        "object a = borrow(PyList_GET_ITEM(list, 0));",
        "// checked: type checked above",
        "object b = borrow(PyTuple_GET_ITEM(pair, 1));",
        "object c = borrow(PyTuple_GET_ITEM(pair, 1));  // checked: made here, no user code saw it",
        "// checked: because it looked fine",
        "object d = borrow(PyDict_GetItemWithError(d, k));",
        "// checked: no call into Python between taking the item and its use",
        "object e = f(1,",
        "             borrow(PyList_GET_ITEM(list, 0)));",
        "// checked: type checked above",
        "// the reason two lines above the use is too far from it",
        "object g = borrow(PyTuple_GET_ITEM(pair, 0));",
        "// longer prose may stand above the reason",
        "// checked: made here",
        "object h = borrow(PyTuple_GET_ITEM(pair, 0));",
        "object i = f(1,  // checked: made here",
        "             borrow(PyList_GET_ITEM(list, 0)));",
        "// checked: made here",
        "",
        "object j = borrow(PyTuple_GET_ITEM(pair, 0));",
        "object k = f(1);  // checked: made here",
        "object l = borrow(PyTuple_GET_ITEM(pair, 0));",
        "// checked: made here",
        "object m = f(1);  // a remark after the statement's end",
        "object n = borrow(PyTuple_GET_ITEM(pair, 0));",
    ]) + "\n")
    global ROOT
    saved, ROOT = ROOT, tmp_path
    try:
        assert unexplained_raw_access([source]) == [
            "sample.cpp:1: object a = borrow(PyList_GET_ITEM(list, 0));",
            "sample.cpp:6: object d = borrow(PyDict_GetItemWithError(d, k));",
            "sample.cpp:12: object g = borrow(PyTuple_GET_ITEM(pair, 0));",
            "sample.cpp:17: borrow(PyList_GET_ITEM(list, 0)));",
            "sample.cpp:20: object j = borrow(PyTuple_GET_ITEM(pair, 0));",
            "sample.cpp:22: object l = borrow(PyTuple_GET_ITEM(pair, 0));",
            "sample.cpp:25: object n = borrow(PyTuple_GET_ITEM(pair, 0));",
        ]
    finally:
        ROOT = saved
