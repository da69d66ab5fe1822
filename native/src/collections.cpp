// Mapping and sequence helpers with exact-type fast paths.
#include "native/collections.hpp"

#include <vector>

namespace native {

namespace detail {

void unpack_into(handle item, object* values, int count) {
    // checked: type checked above: the exact-tuple test comes first in the condition
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == count) {
        // checked: type checked above: an exact tuple of `count` items, taken as strong references
        for (int i = 0; i < count; ++i) values[i] = borrow(PyTuple_GET_ITEM(item.ptr(), i));
        return;
    }
    PyObject* raw_iterator = PyObject_GetIter(item.ptr());
    if (!raw_iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item.ptr())->tp_iter && !PySequence_Check(item.ptr())) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item.ptr())->tp_name);
        }
        throw_error();
    }
    object iterator = steal(raw_iterator);
    for (int i = 0; i < count; ++i) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw_error();
            raise_format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, i);
        }
        values[i] = steal(next);
    }
    PyObject* extra = PyIter_Next(iterator.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_format(PyExc_ValueError, "too many values to unpack (expected %d)", count);
    }
    if (PyErr_Occurred()) throw_error();
}

}  // namespace detail

namespace {

// A new tuple or list (make(n)) of the items an exact list or tuple holds now. The allocation may
// run the collector, and so finalizers that change the list: the size is read again after it, and
// the items copied with nothing in between that can run Python code. When a finalizer did change
// it, the items are first taken as strong references into memory no Python code can reach (the C++
// heap, whose allocation runs no collector), and the copy made from those. store(copy, i, item)
// places a new reference.
template <typename Make, typename Store>
object copy_items(handle seq, Make make, Store store) {
    Py_ssize_t size = Py_SIZE(seq.ptr());
    object copy = steal(make(size));
    if (Py_SIZE(seq.ptr()) == size) {
        // the size was read after the allocation; nothing below allocates or frees
        // checked: no call into Python between taking the item arrays and filling the copy
        PyObject** from = PySequence_Fast_ITEMS(seq.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) store(copy.ptr(), i, Py_NewRef(from[i]));
        return copy;
    }
    copy = object();
    size = Py_SIZE(seq.ptr());
    std::vector<object> held;
    held.reserve(static_cast<size_t>(size));
    // the vector's memory is reserved for `size` items, so the loop neither allocates nor frees, and
    // each item is held as a strong reference
    // checked: no call into Python between
    for (Py_ssize_t i = 0; i < size; ++i) held.push_back(borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    copy = steal(make(size));
    for (Py_ssize_t i = 0; i < size; ++i) store(copy.ptr(), i, held[static_cast<size_t>(i)].release().ptr());
    return copy;
}

}  // namespace

object tuple_copy(handle seq) {
    if (PyTuple_CheckExact(seq.ptr())) return borrow(seq.ptr());
    if (!PyList_CheckExact(seq.ptr())) return steal(PySequence_Tuple(seq.ptr()));
    return copy_items(seq, PyTuple_New,
                      [](PyObject* t, Py_ssize_t i, PyObject* item) { PyTuple_SET_ITEM(t, i, item); });
}

object list_copy(handle seq) {
    if (!PyList_CheckExact(seq.ptr()) && !PyTuple_CheckExact(seq.ptr())) return steal(PySequence_List(seq.ptr()));
    return copy_items(seq, PyList_New, [](PyObject* l, Py_ssize_t i, PyObject* item) { PyList_SET_ITEM(l, i, item); });
}

Snapshot::Snapshot(handle iterable)
    : tuple_(tuple_copy(iterable)),
      size_(PyTuple_GET_SIZE(tuple_.ptr())) {}  // checked: made here, a tuple no other code has seen

void Snapshot::out_of_range() { raise(PyExc_IndexError, "tuple index out of range"); }

Py_ssize_t slice_position(handle position, Py_ssize_t length, bool as_stop) {
    object slice = as_stop ? steal(PySlice_New(nullptr, position.ptr(), nullptr))
                           : steal(PySlice_New(position.ptr(), nullptr, nullptr));
    Py_ssize_t start = 0, stop = 0, step = 1;
    check(PySlice_Unpack(slice.ptr(), &start, &stop, &step));
    PySlice_AdjustIndices(length, &start, &stop, step);
    return as_stop ? stop : start;
}

std::pair<Py_ssize_t, Py_ssize_t> span_within(handle span, Py_ssize_t length) {
    auto [start, end] = unpack<2>(span);
    // slicing takes None and integers, and anything else with __index__
    for (handle position : {handle(start), handle(end)}) {
        if (!position.is_none() && !PyIndex_Check(position.ptr()))
            raise_format(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    }
    // one slice of both, as `text[start:end]` reads them: a missing end is the text's end
    object slice = steal(PySlice_New(start.ptr(), end.ptr(), nullptr));
    Py_ssize_t first = 0, last = 0, step = 1;
    check(PySlice_Unpack(slice.ptr(), &first, &last, &step));
    PySlice_AdjustIndices(length, &first, &last, step);
    return {first, last};
}

object mapping_get(handle mapping, handle key, handle default_) {
    if (uses_dict_method(mapping, "get")) {
        // checked: no call into Python between the look-up's return and holding the value
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return borrow(value);
        if (PyErr_Occurred()) throw_error();
        return borrow(default_.ptr());
    }
    return call_method(mapping, "get", key, default_);
}

object mapping_get_or_new_dict(handle mapping, handle key) {
    if (uses_dict_method(mapping, "get")) {
        // checked: no call into Python between the look-up's return and holding the value
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return borrow(value);
        if (PyErr_Occurred()) throw_error();
        return steal(PyDict_New());
    }
    return call_method(mapping, "get", key, steal(PyDict_New()));
}

object mapping_setdefault(handle mapping, handle key, handle default_) {
    // checked: no call into Python between the look-up's return and holding the value
    if (uses_dict_method(mapping, "setdefault"))
        return borrow(PyDict_SetDefault(mapping.ptr(), key.ptr(), default_.ptr()));
    return call_method(mapping, "setdefault", key, default_);
}

namespace {

handle cache_token_function() {
    constinit static InterpreterValue token_fn;
    return token_fn.get([] { return attr(steal(PyImport_ImportModule("abc")), "get_cache_token"); });
}

long long current_token() { return check_value(PyLong_AsLongLong(call(cache_token_function()).ptr())); }

handle abc_meta() {
    constinit static InterpreterValue meta;
    return meta.get([] { return attr(steal(PyImport_ImportModule("abc")), "ABCMeta"); });
}

// Whether isinstance() against a class of this metaclass is ABCMeta's own: answered by registrations
// and caches that the cache token tells of. A metaclass's own __instancecheck__ or __subclasscheck__
// may answer otherwise at each call.
bool answers_as_abc(PyTypeObject* meta) {
    auto* abc = reinterpret_cast<PyTypeObject*>(abc_meta().ptr());
    PyObject* instancecheck = intern("__instancecheck__");
    PyObject* subclasscheck = intern("__subclasscheck__");
    // checked: no call into Python between the look-ups and comparing what they found
    return internals::type_lookup(meta, instancecheck) == internals::type_lookup(abc, instancecheck) &&
           internals::type_lookup(meta, subclasscheck) == internals::type_lookup(abc, subclasscheck);
}

// The four ABCs of collections.abc, kept for the process as the interpreter keeps them: the main
// interpreter's (a sub-interpreter has ABCs of its own, which the table never matches).
void load_abc_table() {
    detail::AbcTable& table = detail::abc_table;
    if (table.abcs[0] || !in_main_interpreter()) return;
    object module = steal(PyImport_ImportModule("collections.abc"));
    object abcs[4] = {attr(module, "Mapping"), attr(module, "MutableMapping"), attr(module, "Sequence"),
                      attr(module, "MutableSequence")};
    if (table.abcs[0]) return;  // another thread made it meanwhile
    for (auto& row : table.confirmed)
        for (long long& token : row) token = -1;
    for (int i = 0; i < 4; ++i) table.abcs[i] = abcs[i].release().ptr();
}

}  // namespace

namespace detail {

bool isinstance_abc_slow(handle obj, handle cls) {
    load_abc_table();
    AbcTable& table = abc_table;
    int abc_index = -1;
    for (int i = 0; i < 4; ++i)
        if (cls.ptr() == table.abcs[i]) abc_index = i;
    int type_index = abc_index < 0 ? -1 : builtin_index(Py_TYPE(obj.ptr()));
    if (type_index < 0) return is_instance(obj, cls);
    if (builtin_is(type_index, abc_index)) return true;
    long long token = abc_snapshot_token >= 0 ? abc_snapshot_token : current_token();
    long long& confirmed = table.confirmed[type_index][abc_index];
    if (token == confirmed) return false;
    bool result = is_instance(obj, cls);
    if (!result) confirmed = token;
    return result;
}

}  // namespace detail

bool AbcMemo::isinstance(handle obj, handle cls) {
    int type_index = detail::builtin_index(Py_TYPE(obj.ptr()));
    if (type_index < 0 || !PyType_Check(cls.ptr())) return is_instance(obj, cls);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // the metaclass answers isinstance(): the class's own tag does not change with it, nor with an
    // assignment to the class's __class__
    PyTypeObject* meta = Py_TYPE(cls.ptr());
    unsigned int version = internals::type_version(type);
    unsigned int meta_version = internals::type_version(meta);
    bool taggable = version != 0 && meta_version != 0;
    if (!taggable || type != cls_ || version != version_ || meta != meta_ || meta_version != meta_version_) {
        cls_ = type;
        version_ = version;
        meta_ = meta;
        meta_version_ = meta_version;
        abc_own_ = taggable && answers_as_abc(meta);
        for (long long& token : confirmed_) token = -1;
    }
    taggable = taggable && abc_own_;
    long long token = detail::abc_snapshot_token >= 0 ? detail::abc_snapshot_token : current_token();
    if (taggable && confirmed_[type_index] == token) return false;
    bool result = is_instance(obj, cls);
    // kept for the class as it was before the call (which may change it, or give it its first tag)
    if (!result && taggable && cls_ == type && version_ == version && meta_ == meta && meta_version_ == meta_version &&
        internals::type_version(type) == version && Py_TYPE(cls.ptr()) == meta &&
        internals::type_version(meta) == meta_version)
        confirmed_[type_index] = token;
    return result;
}

AbcSnapshot::AbcSnapshot() : previous_(detail::abc_snapshot_token) {
    // nested snapshots (a recursive walk) keep the outermost one's reading
    if (detail::abc_snapshot_token < 0) detail::abc_snapshot_token = current_token();
}

AbcSnapshot::~AbcSnapshot() { detail::abc_snapshot_token = previous_; }

}  // namespace native
