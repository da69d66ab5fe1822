// The requirement R and the comparison operators Operator, Not, Contains and NotExists.
#include "objects.hpp"

namespace objects {
namespace {

namespace doc {
const char* requirement = "Requirements class";
const char* operator_ = R"( basic find operator

    Takes a requirement value and uses to match laterly. The value may be a regular expression (a
    text opening with "("), a text or any object:

        find(devices, R(['interfaces', Operator('(Eth.*)'), 'status', 'up']))
        find(devices, R(name=Operator('(leaf-.*)')))
    )";
const char* operator_init = "Operator class";
const char* operator_eq = "dunder function to match regex or object comparison";
const char* not_ = R"( Not operator

    Matches what the expected value (a regular expression, a text or any object) does not match:

        find(devices, R(['status', Not('down')]))
    )";
const char* negation_eq = "dunder function to check whether no value or they dont match ";
const char* contains = R"( Contains operator

    Matches a container that holds the expected value: among the values or the keys of a
    dictionary, among the items of a list, or as a part of a text:

        find(devices, R(['vlans', Contains(100)]))
    )";
const char* not_exists = R"( Key does not exists in dictionary and object

    Matches where the container examined holds no key, and no true attribute, named by the value:

        find(devices, R(['interfaces', 'Ethernet1', NotExists('shutdown')]))
    )";
}  // namespace doc

// ----- R -------------------------------------------------------------------------------------------------

object requirement_init(Frame&, handle self, handle args, handle kwargs) {
    // R keeps its positional arguments as the tuple `args` and its keywords as the dict `kwargs`;
    // the value search reads `args` from each requirement.
    set_attr(self, "args", args);
    set_attr(self, "kwargs", kwargs);
    return py::none();
}

// ----- Operator ------------------------------------------------------------------------------------------

object operator_init(Frame& f, handle self, handle value) {
    set_attr(self, "value", value);
    // `regex` and `parent` are set before any compiling so both exist even when the pattern fails;
    // NotExists.__eq__ reads `parent`.
    set_attr(self, "regex", handle(Py_None));
    set_attr(self, "parent", handle(Py_None));
    if (is_pattern_text(value)) {
        try {
            // A compile failure of the Exception family is swallowed and `regex` stays None, so
            // the value is then compared by plain equality; anything outside that family
            // propagates.
            set_attr(self, "regex", compile_pattern(f, attr(self, "value")));
        } catch (...) {
            Caught failure;
            if (!failure.matches_verdict(PyExc_Exception)) failure.rethrow();
        }
    }
    return py::none();
}

// Hashes by the value, so two operators on equal values land in the same set or dict bucket.
object operator_hash(Frame&, handle self) { return call(attr(attr(self, "value"), "__hash__")); }

// The base rule: the pattern's match on the text of a true `other`, else `value == other`.
object operator_rule(handle self, handle other) {
    object regex = attr(self, "regex");
    // The result is the pattern's match object or None, not a bool; e.g. Operator('(Eth.*)')
    // against 'Ethernet1' gives a match, while against '' (false) it falls through to '(Eth.*)' ==
    // ''.
    if (truth(regex) && truth(other)) return call_method(regex, "match", str_of(other));
    return steal(PyObject_RichCompare(attr(self, "value").ptr(), other.ptr(), Py_EQ));
}

object operator_eq(Frame&, handle self, handle other) { return operator_rule(self, other); }

object operator_match(Frame&, handle self, handle other) {
    // `match` goes through `==`, so a subclass's own __eq__ decides, e.g. Not's inverted rule.
    return steal(PyObject_RichCompare(self.ptr(), other.ptr(), Py_EQ));
}

object operator_deepcopy(Frame& f, handle self, handle memo) {
    // The memo is keyed by id(self), as copy.deepcopy's protocol expects, so an operator reached
    // twice is copied once.
    object id_self = steal(PyLong_FromVoidPtr(self.ptr()));
    object copied = call_method(memo, "get", id_self);
    if (copied.is_none()) {
        object deepcopy = attr(NATIVE_GLOBAL(f, "copy"), "deepcopy");
        // The copy is a fresh instance of self's type built from a deep copy of the value:
        // __init__ compiles its regex again and its `parent` starts as None.
        copied = call(type_of(self), call(deepcopy, attr(self, "value"), memo));
        set_item(memo, id_self, copied);
    }
    return copied;
}

// ----- Not -----------------------------------------------------------------------------------------------

object negation_eq(Frame& f, handle self, handle other) {
    // The parent rule is Operator's; Not('down') against 'up' gives 'down' == 'up', false, so Not
    // answers True.
    bool base = truth(f.super_call(self, "__eq__", other));
    return py::bool_(!base);
}

object shown_as(const char* cls, handle self) {
    // Shown as e.g. Not('down'), the value formatted inside quotes.
    object value = format_of(attr(self, "value"));
    return steal(PyUnicode_FromFormat("%s('%U')", cls, value.ptr()));
}

object not_repr(Frame&, handle self) { return shown_as("Not", self); }

// ----- Contains ------------------------------------------------------------------------------------------

object contains_eq(Frame& f, handle self, handle other) {
    object value = attr(self, "value");
    // None on either side never contains or is contained.
    if (value.is_none() || other.is_none()) return py::bool_(false);
    if (PyDict_Check(other.ptr())) {
        // A dict is searched by its values first; the iterable test below then searches its keys,
        // since `in` on a dict tests keys.
        object values = call_method(other, "values");
        if (contains(values, value)) return py::bool_(true);
    }
    // For a text `in` tests for a substring, so Contains('Eth') matches 'Ethernet1'.
    if (is_iterable(f, other) && contains(other, value)) return py::bool_(true);
    // Falls back to Operator's rule, so Contains(100) also matches 100 itself.
    return f.super_call(self, "__eq__", other);
}

// ----- NotExists -----------------------------------------------------------------------------------------

object not_exists_eq(Frame&, handle self, handle) {
    // The compared object is ignored: only `parent` decides.
    object parent = attr(self, "parent");
    object value = attr(self, "value");
    // A dict parent holding the key fails even when its value is false, e.g. {'shutdown': False}.
    if (PyDict_Check(parent.ptr()) && contains(parent, value)) return py::bool_(false);
    object name = str_of(value);
    // The attribute is looked up under str(value); one that exists but is false still counts as
    // absent.
    object found = optional_attr(parent, name);
    if (found && truth(found)) return py::bool_(false);
    return py::bool_(true);
}

object not_exists_repr(Frame&, handle self) { return shown_as("NotExists", self); }

}  // namespace

void define_requirement(ModuleBody& m) {
    ClassBuilder c = m.class_("R");
    c.def("__init__", "(self, *args, **kwargs)", &requirement_init, doc::requirement);
    // Kept in the module state so R can be recognised while its module-level name still refers to
    // it.
    m.state<State>().R = c.create();
}

void define_operators(ModuleBody& m) {
    ClassBuilder base = m.class_("Operator", {}, handle(), doc::operator_);
    base.def("__init__", "(self, value=None)", &operator_init, doc::operator_init);
    // Each subclass that defines __eq__ gives __hash__ again, keeping its instances hashed by
    // value.
    base.def("__hash__", "(self)", &operator_hash);
    base.def("match", "(self, other)", &operator_match);
    base.def("__eq__", "(self, other)", &operator_eq, doc::operator_eq);
    base.def("__deepcopy__", "(self, memo)", &operator_deepcopy);
    object operator_cls = base.create();

    // Not, Contains and NotExists subclass Operator, so their super().__eq__ reaches operator_eq.
    ClassBuilder negation = m.class_("Not", {operator_cls}, handle(), doc::not_);
    negation.def("__hash__", "(self)", &operator_hash);
    negation.def("__eq__", "(self, other)", &negation_eq, doc::negation_eq);
    negation.def("__repr__", "(self)", &not_repr);
    negation.create();

    ClassBuilder containment = m.class_("Contains", {operator_cls}, handle(), doc::contains);
    containment.def("__hash__", "(self)", &operator_hash);
    containment.def("__eq__", "(self, other)", &contains_eq);
    containment.create();

    ClassBuilder absence = m.class_("NotExists", {operator_cls}, handle(), doc::not_exists);
    absence.def("__hash__", "(self)", &operator_hash);
    absence.def("__eq__", "(self, other)", &not_exists_eq);
    absence.def("__repr__", "(self)", &not_exists_repr);
    absence.create();
}

}  // namespace objects
