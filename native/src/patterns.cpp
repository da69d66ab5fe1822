// Recognising compiled regular expressions.
#include "native/patterns.hpp"

namespace native {

namespace {
// Returns re.Pattern, imported on first use in each interpreter and then served from the value
// that InterpreterValue keeps.
PyObject* pattern_type() {
    constinit static InterpreterValue type;
    return type.get([] { return attr(steal(PyImport_ImportModule("re")), "Pattern"); }).ptr();
}
}  // namespace

bool is_compiled_pattern(handle pattern, const char* source) {
    // The type is compared exactly, so objects of any other type are refused before any attribute
    // is read.
    if (reinterpret_cast<PyObject*>(Py_TYPE(pattern.ptr())) != pattern_type()) return false;
    object pattern_source = attr(pattern, "pattern");
    // A bytes pattern fails the str check and is refused.
    if (!PyUnicode_Check(pattern_source.ptr()) || PyUnicode_CompareWithASCIIString(pattern_source.ptr(), source) != 0)
        return false;
    return as_long(attr(pattern, "flags")) == 32;  // re.UNICODE alone: compiled without flags
}

}  // namespace native
