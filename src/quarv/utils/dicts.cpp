// quarv.utils.dicts: merges, casts and key-path setting of nested dictionaries, the duplicate-free
// merge, key and value length limits, and the text-to-dictionary loaders.
#include "list_extend.hpp"
#include "native/collections.hpp"

namespace {
using namespace native;

// LIST_EXTEND_PATTERN as this module's body compiled it, when list-extending keys may be matched
// natively while the module-level name still holds it.
struct State {
    object list_extend_pattern;
    template <typename Visit>
    void visit(Visit& v) {
        v(list_extend_pattern);
    }
};

namespace doc {
const char* recursive_update = R"(recursive_update
Recursively updates on nested dictionary a with dictionary b.

Every mapping of b is merged into the mapping that a holds under the same key (a new mapping of
b's type when a holds none); every other value of b replaces a's value. With list_extend true, a
key "%EXTEND_LIST{name}" whose value is a list extends the list that a holds under name.

Returns a, changed in place, or b itself when a or b is not a mapping.)";

const char* recursive_setdefault = R"(recursive_setdefault
Recursively calls setdefault on nested dictionary a with dictionary b.

Only what a lacks is added; values already in a are kept. Returns a, changed in place.)";

const char* recursive_cast = R"(recursive_cast
Recursively cast a nested dictionary to the provided class type

Returns type_(d), with every mapping reached through mappings converted the same way.)";

const char* set_dict_by_key_path = R"(set_dict_by_key_path
Utility to set an element in a nested dictionary by indexing it with a list of keys, creating any keys that don't exist.

Example
-------
>>> d = {}
>>> set_dict_by_key_path(d, ['a', 'b', 'c'], 1)
1
>>> d
{'a': {'b': {'c': 1}}}

Arguments
---------
d: the nested dictionary to set the element in
keys: a list of keys
val: the value to set
append_list: append val to a list found at the key, inserting a list when there is none;
    raises a ValueError when the element found is not a list

Returns
-------
the value which was set, or None if no value was set)";

const char* create_extended_dict = R"(create_extended_dict
Merge source_dict into a copy of dest_dict without overwriting anything.

A key already present with a different value is stored again under a generated name (the key,
"_" and a number) when rename_keys is true, and dropped otherwise. Returns a new dict.)";

const char* generate_unique_key_name = R"(generate_unique_key_name
Find the first name "<key>_<n>" (n = 1, 2, ...) that dictionary does not hold.

Returns None when a name on the way already holds an equal value and allow_match is false.)";

const char* enforce_max_key_value_length = R"(enforce_max_key_value_length
Check every key and value of a nested dictionary, or of a list of dictionaries, against the
maximum key and value lengths; raise an Exception for the first one that is too long.)";

const char* load_dict_from_json_string = R"(load_dict_from_json_string
Load a dictionary from a JSON object text, optionally URL-safe base64 encoded.)";

const char* load_dict_from_kv_string = R"(load_dict_from_kv_string
Load a dictionary from "key=value" words separated by white space (shell quoting applies),
optionally URL-safe base64 encoded. Keys and values are texts.)";

const char* load_dict_from_list = R"(load_dict_from_list
Load a dictionary from the text of a list literal whose items are JSON object texts, merged
without overwriting (see create_extended_dict).)";
}  // namespace doc

// ----- recursive_update(a, b, *, list_extend=False) ------------------------------------------

object recursive_update(Frame& f, handle a, handle b, handle list_extend);

// The native body is entered directly only while the module's global recursive_update is still
// this function. A replaced global is called instead, with list_extend passed by keyword, so
// nested levels follow whatever that name holds.
object call_recursive_update(Frame& f, handle a, handle b, handle list_extend) {
    if (NATIVE_GLOBAL_IS(f, "recursive_update", f.function())) return recursive_update(f, a, b, list_extend);
    return call_kw(NATIVE_GLOBAL(f, "recursive_update"), {a, b}, {{"list_extend", list_extend}});
}

// An empty mapping of the value's own type, built by calling that type without arguments.
object empty_like(handle value) { return call(type_of(value)); }

// Whether k is a list-extending key ("%EXTEND_LIST{name}"): the match of LIST_EXTEND_PATTERN,
// whose first group is stored in `name`.
bool is_list_extending_key(Frame& f, handle k, object& name) {
    // Non-text keys fail the PyUnicode_Check and never reach the pattern; name is written only on
    // a match.
    return PyUnicode_Check(k.ptr()) && shared::match_list_extend_key(f.state<State>().list_extend_pattern,
                                                                     NATIVE_GLOBAL(f, "LIST_EXTEND_PATTERN"), k, name);
}

void extend_listed(Frame& f, handle a, handle key, handle v) {
    // A missing name gets an empty list first, so the first extending key of a name creates the
    // list it then extends.
    object existing = mapping_setdefault(a, key, new_list());
    if (NATIVE_ISINSTANCE_ABC(f, existing, "MutableSequence")) {
        // The value is read from a again, not taken from setdefault's result. Example: a = {'x':
        // [1]}, v = [2, 3] gives a['x'] == [1, 2, 3].
        call_method(get_item(a, key), "extend", v);
    } else {
        // A value that is no mutable sequence gives way to the list itself: a = {'x': 1}, v = [2]
        // leaves a['x'] as that very list v.
        set_item(a, key, v);
    }
}

object recursive_update(Frame& f, handle a, handle b, handle list_extend) {
    object Mapping = NATIVE_GLOBAL(f, "Mapping");
    // A non-mapping argument on either side returns b unchanged, so at a nested level a's
    // non-mapping value gives way to b's own mapping object.
    if (!isinstance_abc(a, Mapping)) return borrow(b.ptr());
    if (!isinstance_abc(b, Mapping)) return borrow(b.ptr());
    RecursionGuard guard;
    AbcSnapshot abc_state;
    for_each_item(b, [&](handle k, handle v) {
        if (NATIVE_ISINSTANCE_ABC(f, v, "Mapping")) {
            // for an exact dict v, building an empty dict that a's own get would not return is not
            // observable, and is skipped
            object target =
                PyDict_CheckExact(v.ptr()) ? mapping_get_or_new_dict(a, k) : mapping_get(a, k, empty_like(v));
            // The recursion's result is stored back, which matters where a held no mapping: a =
            // {'k': 5}, b = {'k': {'z': 1}} leaves a['k'] as b's inner dict itself.
            set_item(a, k, call_recursive_update(f, target, v, list_extend));
            return;
        }
        // Extension applies only to mutable sequences with list_extend true; a tuple, or a key the
        // pattern does not match, falls through to plain assignment below.
        if (NATIVE_ISINSTANCE_ABC(f, v, "MutableSequence") && truth(list_extend)) {
            object name;
            if (is_list_extending_key(f, k, name)) {
                extend_listed(f, a, name, v);
                return;
            }
        }
        // With list_extend false, a key such as '%EXTEND_LIST{x}' is stored literally under that
        // text.
        set_item(a, k, v);
    });
    // a is returned as the same object, changed in place.
    return borrow(a.ptr());
}

// ----- recursive_setdefault(a, b) --------------------------------------------------------------

object recursive_setdefault(Frame& f, handle a, handle b) {
    RecursionGuard guard;
    AbcSnapshot abc_state;
    for_each_item(b, [&](handle k, handle v) {
        // Descends only when both b's value and what a holds under k (or a new dict where a lacks
        // it) are mappings.
        if (NATIVE_ISINSTANCE_ABC(f, v, "Mapping") &&
            NATIVE_ISINSTANCE_ABC(f, mapping_get_or_new_dict(a, k), "Mapping")) {
            object target = mapping_get_or_new_dict(a, k);
            // Same rule as call_recursive_update: a replaced global recursive_setdefault is used
            // for nested levels.
            object merged = NATIVE_GLOBAL_IS(f, "recursive_setdefault", f.function())
                                ? recursive_setdefault(f, target, v)
                                : call(NATIVE_GLOBAL(f, "recursive_setdefault"), target, v);
            // Where a lacks k, this stores the dict mapping_get_or_new_dict gave, filled from v,
            // and not b's own nested mapping.
            set_item(a, k, merged);
        } else {
            // setdefault keeps any value a already has, even where b's value is a mapping and a's
            // is not: a = {'x': 1}, b = {'x': {'y': 2}} leaves a['x'] == 1.
            mapping_setdefault(a, k, v);
        }
    });
    return borrow(a.ptr());
}

// ----- recursive_cast(d, type_) ----------------------------------------------------------------

object recursive_cast(Frame& f, handle d, handle type_) {
    RecursionGuard guard;
    AbcSnapshot abc_state;
    // Only the top level is built by type_(d); each nested mapping is then replaced under its key
    // in converted.
    object converted = call(type_, d);
    for_each_item(converted, [&](handle k, handle v) {
        // Values that are not mappings stay as type_(d) left them.
        if (!NATIVE_ISINSTANCE_ABC(f, v, "Mapping")) return;
        object value = mapping_get_or_new_dict(converted, k);
        object self = NATIVE_GLOBAL(f, "recursive_cast");
        // A replaced global recursive_cast is called for nested levels; otherwise the native body
        // recurses directly.
        set_item(converted, k, f.is_self(self) ? recursive_cast(f, value, type_) : call(self, value, type_));
    });
    return converted;
}

// ----- set_dict_by_key_path(d, keys, val, *, append_list=False) -------------------------------

// `keys[-1]`, through the object's own subscription (a sequence protocol call would turn -1 into
// len(keys) - 1 before a user's __getitem__ sees it).
object last_key(handle keys) {
    object minus_one = integer(-1);
    return steal(PyObject_GetItem(keys.ptr(), minus_one.ptr()));
}

object set_dict_by_key_path(Frame&, handle d, handle keys, handle val, handle append_list) {
    // Empty or otherwise falsy keys set nothing and return None.
    if (!truth(keys)) return py::none();
    object slice = steal(PySlice_New(nullptr, integer(-1).ptr(), nullptr));
    // keys[:-1] goes through the object's own subscription, as last_key does for keys[-1].
    object leading = steal(PyObject_GetItem(keys.ptr(), slice.ptr()));
    object level = borrow(d.ptr());
    // Each leading key is set to a new dict where missing. An existing value is walked into as it
    // is, so it must itself offer setdefault.
    for_each(leading, [&](handle key) { level = call_method(level, "setdefault", key, new_dict()); });
    if (truth(append_list)) {
        // A stored None counts as absent here and is replaced by a new one-item list.
        object existing = call_method(level, "get", last_key(keys), py::none());
        if (existing.is_none()) {
            // keys[-1] is read a second time on this path, so a custom __getitem__ runs twice.
            check(PyObject_SetItem(level.ptr(), last_key(keys).ptr(), list_of(val).ptr()));
        } else if (PyList_Check(existing.ptr())) {
            call_method(existing, "append", val);
        } else {
            object message = steal(PyUnicode_FromFormat("expected list for element given by key %U. Got %U",
                                                        format_of(keys).ptr(), format_of(type_of(existing)).ptr()));
            raise(call(handle(PyExc_ValueError), message));
        }
    } else {
        check(PyObject_SetItem(level.ptr(), last_key(keys).ptr(), val.ptr()));
    }
    // val is returned whether it was stored or appended.
    return borrow(val.ptr());
}

// ----- create_extended_dict(source_dict, dest_dict={}, rename_keys=True) ---------------------

object create_extended_dict(Frame& f, handle source_dict, handle dest_dict, handle rename_keys) {
    // dict(dest_dict) is a shallow copy, so neither dest_dict nor the shared {} default is
    // changed.
    object unique_dict = call(handle(reinterpret_cast<PyObject*>(&PyDict_Type)), dest_dict);
    for_each_item(source_dict, [&](handle key, handle value) {
        // An equal value under the same key is simply assigned again; only a differing one is
        // renamed or dropped.
        if (contains(unique_dict, key) && not_equal(get_item(unique_dict, key), value)) {
            if (!truth(rename_keys)) return;
            // Looked up through the module global, so a replaced generate_unique_key_name is used.
            // Example: dest {'a': 1}, source {'a': 2} yields {'a': 1, 'a_1': 2}.
            object alt_key = call(f.global("generate_unique_key_name"), key, value, unique_dict);
            // None means a generated name already holds an equal value, or no name was free; the
            // value is then not stored.
            if (!alt_key.is_none()) set_item(unique_dict, alt_key, value);
        } else {
            set_item(unique_dict, key, value);
        }
    });
    return unique_dict;
}

// ----- generate_unique_key_name(key, value, dictionary, allow_match=False) -> 'str' ----------

object generate_unique_key_name(Frame& f, handle key, handle value, handle dictionary, handle allow_match) {
    // the bound of range(1, sys.maxsize), taken as range takes it
    object stop = steal(PyNumber_Index(attr(f.global("sys"), "maxsize").ptr()));
    // key_num counts from 1 and stops before sys.maxsize, as range(1, sys.maxsize) would.
    object key_num = integer(1);
    object one = integer(1);
    while (truth(steal(PyObject_RichCompare(key_num.ptr(), stop.ptr(), Py_LT)))) {
        // Candidates use str(key), so key 5 gives '5_1', '5_2' and so on; a returned name is
        // always text.
        object alt_key = steal(PyUnicode_FromFormat("%U_%U", str_of(key).ptr(), str_of(key_num).ptr()));
        // `==` itself, not the identity shortcut of a container comparison: a stored value that is the
        // very object given still decides through its own __eq__ (NaN is not equal to itself)
        if (contains(dictionary, alt_key) && equal(get_item(dictionary, alt_key), value) && !truth(allow_match)) {
            // Reached only with allow_match false; with it true, an equal value is skipped like
            // any other taken name.
            return py::none();
        }
        // The first free name is logged and returned. Example: {'a': 1, 'a_1': 2}, key 'a', value
        // 3: 'a_1' holds 2, 'a_2' is free and returned.
        if (!contains(dictionary, alt_key)) {
            object message =
                steal(PyUnicode_FromFormat("Renaming repeated key from %U to %U", str_of(key).ptr(), alt_key.ptr()));
            call_method(f.global("logger"), "debug", message);
            return alt_key;
        }
        key_num = steal(PyNumber_Add(key_num.ptr(), one.ptr()));
    }
    // Reached only when every name up to sys.maxsize - 1 is taken.
    return py::none();
}

// ----- enforce_max_key_value_length(dict_to_check, max_key_length=..., max_value_length=...) --

struct LengthLimits {
    // The current call's frame, used to read module globals during nested checks.
    Frame& frame;
    // Both limits are the call's own arguments, compared through Python, so any value comparable
    // with an int serves.
    handle max_key_length;
    handle max_value_length;

    enum class Checked { key, value };

    // Length is that of str(item), so non-text values count their printed form: 12345 has length
    // 5.
    void check_length(handle item, Checked checked) const {
        object item_text = str_of(item);
        Py_ssize_t length = check_value(PyUnicode_GetLength(item_text.ptr()));
        bool is_key = checked == Checked::key;
        const char* type_ = is_key ? "key" : "value";
        handle max_length = is_key ? max_key_length : max_value_length;
        object length_obj = steal(PyLong_FromSsize_t(length));
        // Only a strictly greater length fails: with max_key_length 40, a 40-character key passes
        // and a 41-character one raises.
        if (!truth(steal(PyObject_RichCompare(length_obj.ptr(), max_length.ptr(), Py_GT)))) return;
        object message = steal(PyUnicode_FromFormat(
            "\nThe following %s has a length that is too long.\n%s:\n %U\nMaximum length for %ss is %U characters "
            "long (yours is %zd)",
            type_, is_key ? "Key" : "Value", format_of(item).ptr(), type_, format_of(max_length).ptr(), length));
        // A plain Exception carries the message; the first offending item ends the whole check.
        raise(call(handle(PyExc_Exception), message));
    }

    void check_dict(handle dict_) const {
        for_each_item(dict_, [&](handle key, handle value) {
            check_length(key, Checked::key);
            // Nested mappings go back through the module global with the same two limits, passed
            // by keyword.
            if (isinstance_abc(value, NATIVE_GLOBAL(frame, "Mapping"))) {
                call_kw(NATIVE_GLOBAL(frame, "enforce_max_key_value_length"), {value},
                        {{"max_key_length", max_key_length}, {"max_value_length", max_value_length}});
            } else if (isinstance_abc(value, NATIVE_GLOBAL(frame, "MutableSequence"))) {
                // List elements are measured as values by their str() form; a mapping inside a
                // list is not entered.
                for_each(value, [&](handle element) { check_length(element, Checked::value); });
            } else {
                check_length(value, Checked::value);
            }
        });
    }
};

object enforce_max_key_value_length(Frame& f, handle dict_to_check, handle max_key_length, handle max_value_length) {
    RecursionGuard guard;
    AbcSnapshot abc_state;
    LengthLimits limits{f, max_key_length, max_value_length};
    if (NATIVE_ISINSTANCE_ABC(f, dict_to_check, "Mapping")) {
        limits.check_dict(dict_to_check);
    } else if (NATIVE_ISINSTANCE_ABC(f, dict_to_check, "MutableSequence")) {
        // Each element of a top-level sequence is checked as a dictionary, without the Mapping
        // test made above.
        for_each(dict_to_check, [&](handle element) { limits.check_dict(element); });
    } else {
        // Anything else is only logged at debug level; the function returns None and raises
        // nothing.
        object message =
            steal(PyUnicode_FromFormat("Not a dictionary or list, got %U, skipping length enforcement check",
                                       str_of(type_of(dict_to_check)).ptr()));
        call_method(f.global("logger"), "debug", message);
    }
    return py::none();
}

// ----- the text loaders ---------------------------------------------------------------------------

object load_dict_from_json_string(Frame& f, handle loadable) {
    object decoded = call(f.global("decode_cli_string"), loadable);
    object loaded_json = call_method(f.global("json"), "loads", decoded);
    // A JSON array or scalar raises ValueError, naming its type and showing the loaded data.
    if (!PyDict_Check(loaded_json.ptr())) {
        object message = steal(PyUnicode_FromFormat(
            "The meta JSON data did not load into a dictionary. \nExpected <class 'dict'>, received %U.\n\nLoaded "
            "JSON Data:\n%U",
            str_of(type_of(loaded_json)).ptr(), str_of(loaded_json).ptr()));
        raise(call(handle(PyExc_ValueError), message));
    }
    return loaded_json;
}

object load_dict_from_kv_string(Frame& f, handle loadable) {
    object kv_dict = new_dict();
    object decoded = call(f.global("decode_cli_string"), loadable);
    // shlex.split applies shell quoting, so a="x y" becomes the single word a=x y.
    object words = call_method(f.global("shlex"), "split", decoded);
    for_each(words, [&](handle kv) {
        // Split at the first '=' only: 'a=b=c' gives key 'a' and value 'b=c'. A word without '='
        // leaves a single piece for unpack2.
        object pieces = call_kw(attr(kv, "split"), {text("=")}, {{"maxsplit", integer(1)}});
        auto [k, v] = unpack2(pieces);
        // A later word with the same key overwrites the earlier value.
        check(PyDict_SetItem(kv_dict.ptr(), k.ptr(), v.ptr()));
    });
    return kv_dict;
}

object load_dict_from_list(Frame& f, handle loadable, handle unique_keys) {
    object loaded_json = new_dict();
    // literal_eval reads the text as a Python literal; each item is then loaded through the
    // module's JSON loader.
    object loadable_list = call(f.global("literal_eval"), loadable);
    for_each(loadable_list, [&](handle loadable_str) {
        object source = call(f.global("load_dict_from_json_string"), loadable_str);
        // The dict built so far is the destination, so earlier items keep their values: '{"a": 1}'
        // then '{"a": 2}' gives {'a': 1, 'a_1': 2}, or {'a': 1} with unique_keys false.
        loaded_json = call_kw(f.global("create_extended_dict"), {source, loaded_json}, {{"rename_keys", unique_keys}});
    });
    return loaded_json;
}

// ----- the module body -------------------------------------------------------------------------

void body(ModuleBody& m) {
    m.import_("re");
    m.import_("sys");
    m.import_("json");
    m.import_("shlex");
    m.import_("logging");
    m.from_("ast").import_("literal_eval");
    m.from_("collections.abc").import_("Mapping", "MutableSequence");
    m.from_("quarv.utils.strings").import_("decode_cli_string");
    m.from_("quarv.configuration").import_as("configuration", "cfg");
    // The logger is named after the module.
    m.set("logger", call_method(m.get("logging"), "getLogger", m.name()));
    object pattern = call_method(m.get("re"), "compile", text(shared::list_extend_source));
    // The compiled pattern is kept in State only when shared::is_list_extend_pattern accepts it;
    // the global is set either way.
    if (shared::is_list_extend_pattern(pattern)) m.state<State>().list_extend_pattern = pattern;
    m.set("LIST_EXTEND_PATTERN", pattern);
    // The limits are read from the configuration while the module body runs, with 40 and 512 as
    // the defaults cfg.get is given.
    m.set("MAX_KEY_LENGTH", call_method(m.get("cfg"), "get", text("limits.dicts.max_key_length"), integer(40)));
    m.set("MAX_VALUE_LENGTH", call_method(m.get("cfg"), "get", text("limits.dicts.max_value_length"), integer(512)));

    m.def("recursive_update", "(a, b, *, list_extend=False)", &recursive_update, doc::recursive_update);
    m.def("recursive_setdefault", "(a, b)", &recursive_setdefault, doc::recursive_setdefault);
    m.def("recursive_cast", "(d, type_)", &recursive_cast, doc::recursive_cast);
    m.def("set_dict_by_key_path", "(d, keys, val, *, append_list=False)", &set_dict_by_key_path,
          doc::set_dict_by_key_path);
    m.def("create_extended_dict", "(source_dict, dest_dict={}, rename_keys=True)", &create_extended_dict,
          doc::create_extended_dict);
    m.def("generate_unique_key_name", "(key, value, dictionary, allow_match=False) -> 'str'", &generate_unique_key_name,
          doc::generate_unique_key_name);
    // The default limits are named by the module globals set above.
    m.def("enforce_max_key_value_length",
          "(dict_to_check, max_key_length=MAX_KEY_LENGTH, max_value_length=MAX_VALUE_LENGTH)",
          &enforce_max_key_value_length, doc::enforce_max_key_value_length);
    m.def("load_dict_from_json_string", "(loadable) -> 'dict'", &load_dict_from_json_string,
          doc::load_dict_from_json_string);
    m.def("load_dict_from_kv_string", "(loadable) -> 'dict'", &load_dict_from_kv_string, doc::load_dict_from_kv_string);
    m.def("load_dict_from_list", "(loadable, unique_keys=True) -> 'dict'", &load_dict_from_list,
          doc::load_dict_from_list);
}
}  // namespace

// The module is created from body, with State as the state that f.state<State>() and
// m.state<State>() reach.
QUARV_MODULE(dicts, "quarv.utils.dicts", body, State)
