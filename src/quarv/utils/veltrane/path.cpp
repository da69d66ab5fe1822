// Path: key paths whose equality lets wildcards match, unwraps Optional keys and reads texts as
// patterns, and the expansion of their wildcards against known key paths.
#include <optional>

#include "veltrane.hpp"

namespace veltrane {

namespace {

// The elements of a key path, held in a tuple: a tuple itself, anything else copied. User code run
// meanwhile (an element's __eq__, a pattern compile) may change or empty a list, but not this.
class Items {
public:
    explicit Items(handle seq) : tuple_(PyTuple_Check(seq.ptr()) ? borrow(seq.ptr()) : tuple_copy(seq)) {}
    // checked: type checked above: tuple_ is a tuple, checked or made in the constructor, and held
    Py_ssize_t size() const { return PyTuple_GET_SIZE(tuple_.ptr()); }
    // Item i (0 <= i < size()), which lives as long as the held, immutable tuple.
    handle operator[](Py_ssize_t i) const {
        if (i < 0 || i >= size()) [[unlikely]]
            raise(PyExc_IndexError, "tuple index out of range");
        return PyTuple_GET_ITEM(tuple_.ptr(), i);  // checked: type checked above, and the index too
    }
    const object& tuple() const { return tuple_; }

private:
    object tuple_;
};

// Whether iterating `seq` gives the items its tuple storage holds: a tuple whose class keeps the
// iteration of tuple.
bool iterates_storage(handle seq) {
    return PyTuple_Check(seq.ptr()) && Py_TYPE(seq.ptr())->tp_iter == PyTuple_Type.tp_iter;
}

// The elements of a path as `for element in path` gives them, in a tuple: read from the storage of
// a tuple whose class iterates it, else taken from the path's own iterator (its length not asked).
object iterated(handle seq) {
    if (iterates_storage(seq)) return borrow(seq.ptr());
    std::vector<object> items;
    for_each(seq, [&](handle item) { items.push_back(borrow(item.ptr())); });
    object result = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    return result;
}

// `seq[:length]`, through the object's own __getitem__.
object head_of(handle seq, Py_ssize_t length) {
    object stop = integer(length);
    object key = steal(PySlice_New(nullptr, stop.ptr(), nullptr));
    return steal(PyObject_GetItem(seq.ptr(), key.ptr()));
}

// The items of a known path up to `length`, as `entry[:length]` gives them: an exact tuple or list is
// read directly (the items past `length` are left unread), anything else is sliced through its own
// __getitem__.
Items entry_head(handle entry, Py_ssize_t length) {
    if (PyTuple_CheckExact(entry.ptr()) || PyList_CheckExact(entry.ptr())) return Items(entry);
    return Items(tuple_copy(head_of(entry, length)));
}

bool pair_matches(Frame& f, handle left, handle right) {
    object a = unwrap_optional(f, left);
    object b = unwrap_optional(f, right);
    bool match;
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
        object pattern = call_method(NATIVE_GLOBAL(f, "re"), "compile", a);
        match = !call_method(pattern, "match", b).is_none();
    } else {
        match = equal(a, b);
    }
    return match || is_wildcard(f, a) || is_wildcard(f, b);
}

// `Path(left[:left_size]) == Path(right[:right_size])`.
bool items_equal(Frame& f, const Items& left, Py_ssize_t left_size, const Items& right, Py_ssize_t right_size) {
    if (left_size != right_size) return false;
    for (Py_ssize_t i = 0; i < left_size; ++i)
        if (!pair_matches(f, left[i], right[i])) return false;
    return true;
}

// Whether the first `length` elements of two paths are the very same objects.
bool same_elements(const Items& a, const Items& b, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i)
        if (a[i].ptr() != b[i].ptr()) return false;
    return true;
}

// A known key that would fill a wildcard with a wildcard (also behind Optional wrappers): the
// expansion would never end.
bool wildcard_behind_wrappers(Frame& f, handle element) {
    object current = borrow(element.ptr());
    for (int depth = 0; depth < 1000; ++depth) {
        object inner = unwrap_optional(f, current);
        if (inner.ptr() == current.ptr()) return is_wildcard(f, current);
        current = inner;
    }
    return true;
}

object base_case(KnownPaths& known, handle elements) {
    object probe = tuple_copy(elements);
    object result = new_list();
    if (!known.contains(probe)) append(result, probe);
    return result;
}

// The expansion of a path's wildcards: every wildcard is filled from one and the same known path, so
// that a concrete path comes out only where the data holds its keys up to the last wildcard; filling
// each wildcard from a different known path would invent key paths the data never had.
struct Expansion {
    Frame& f;
    KnownPaths& known;
    bool untouched;
    const Items& path;  // the path's elements, as iterating it gives them
    // The path itself when its class may slice it otherwise than its storage (a subclass, or the
    // module's Path changed since): its prefix is then what its own slicing gives. Null for the
    // module's own, untouched Path, whose prefix is that of `path`.
    handle source;
    bool plain_keys = false;
    std::vector<object> unwrapped;  // the path's elements, Optional keys unwrapped
    std::vector<Py_ssize_t> wild;   // the wildcards' positions among them
    object found = steal(PySet_New(nullptr));
    std::optional<Items> sliced;  // `source[:length]`, sliced once, when the first known path is compared

    // The path's own prefix of `length` elements and its size.
    const Items& head(Py_ssize_t length, Py_ssize_t& size) {
        if (!source) {
            size = length;
            return path;
        }
        if (!sliced) sliced.emplace(tuple_copy(head_of(source, length)));
        size = sliced->size();
        return *sliced;
    }

    // `Path(entry[:length]) == Path(path[:length])`, the entry's head as entry_head gives it.
    bool prefixes_equal(const Items& entry_items, Py_ssize_t length) {
        Py_ssize_t taken = entry_items.size() < length ? entry_items.size() : length;
        if (plain_keys) {
            if (taken != length) return false;
            for (Py_ssize_t i = 0; i < length; ++i)
                if (!keys_match(f, entry_items[i], path[i])) return false;
            return true;
        }
        Py_ssize_t size = 0;
        const Items& mine = head(length, size);
        if (untouched) return items_equal(f, entry_items, taken, mine, size);
        object path_cls = NATIVE_GLOBAL(f, "Path");
        // an exact list's items are those of the copy made before its size was read (the
        // interpreter's slice reads it first, and its allocation may run a finalizer that empties it)
        object left = call(path_cls, steal(PyTuple_GetSlice(entry_items.tuple().ptr(), 0, taken)));
        object right = call(path_cls, steal(PyTuple_GetSlice(mine.tuple().ptr(), 0, size)));
        return equal(left, right);
    }

    // The concrete path the entry fills in, or an empty object when one of its keys is a wildcard
    // itself. `same_keys` tells whether the keys read are the entry's items as compared.
    object filled(handle entry, const Items& entry_items, bool& same_keys) {
        std::vector<object> keys = unwrapped;
        same_keys = true;
        for (Py_ssize_t position : wild) {
            // read afresh: the comparison may have run user code that changed the entry
            object key = steal(PySequence_GetItem(entry.ptr(), position));
            same_keys = same_keys && position < entry_items.size() && key.ptr() == entry_items[position].ptr();
            if (wildcard_behind_wrappers(f, key)) return object();
            keys[static_cast<size_t>(position)] = std::move(key);
        }
        object result = steal(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
        for (size_t j = 0; j < keys.size(); ++j)
            PyTuple_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(j), keys[j].release().ptr());
        return result;
    }

    // What a concrete path adds: itself unless known, as the module's own Path finds it; through a
    // Path that is not, `Path(keys).missing_from(paths)`, read as that class reads it.
    void add(handle concrete) {
        if (untouched) {
            if (!known.contains(concrete)) check(PySet_Add(found.ptr(), concrete.ptr()));
            return;
        }
        object path_obj = call(NATIVE_GLOBAL(f, "Path"), list_copy(concrete));
        for_each(call_method(path_obj, "missing_from", known.list()),
                 [&](handle more) { check(PySet_Add(found.ptr(), more.ptr())); });
    }

    // A known path whose prefix holds the very same key objects as the one before gives the same
    // answer. The one before is held, so that none of its keys can be freed and another object take
    // its place.
    void run() {
        Py_ssize_t length = wild.back() + 1;
        std::optional<Items> previous;  // the last entry whose answer a same prefix repeats
        for (const object& entry : known.entries()) {
            Items entry_items = entry_head(entry, length);
            bool long_enough = entry_items.size() >= length;
            if (untouched && long_enough && previous && same_elements(*previous, entry_items, length)) continue;
            previous.reset();
            if (!prefixes_equal(entry_items, length)) {
                if (long_enough) previous = entry_items;
                continue;
            }
            bool same_keys = false;
            object concrete = filled(entry, entry_items, same_keys);
            if (long_enough && same_keys) previous = entry_items;
            if (concrete) add(concrete);
        }
    }
};

// The concrete key paths that the wildcards of `path` stand for among the known paths.
object expand_wildcards(Frame& f, KnownPaths& known, bool untouched, const Items& path, bool plain_keys,
                        handle source = handle()) {
    Expansion expansion{f, known, untouched, path, source, plain_keys};
    for (Py_ssize_t i = 0; i < path.size(); ++i) {
        object element = unwrap_optional(f, path[i]);
        if (is_wildcard(f, element)) expansion.wild.push_back(i);
        expansion.unwrapped.push_back(std::move(element));
    }
    if (!expansion.wild.empty()) expansion.run();
    return list_copy(expansion.found);
}

}  // namespace

bool elements_dynamic(Frame& f, handle elements) {
    // true at the first wildcard, with no look at the elements after it
    return !for_each(elements, [&](handle element) { return !is_wildcard(f, element); });
}

object missing_from(Frame& f, handle elements, KnownPaths& known, bool untouched, bool plain_keys) {
    RecursionGuard guard;
    if (!elements_dynamic(f, elements)) return base_case(known, elements);
    return expand_wildcards(f, known, untouched, Items(elements), untouched && plain_keys);
}

object path_hash(Frame&, handle self) {
    RecursionGuard guard;  // the elements' hashes may be those of paths inside it
    return steal(PyLong_FromSsize_t(check_value(PyTuple_Type.tp_hash(self.ptr()))));
}

object path_eq(Frame& f, handle self, handle other) {
    RecursionGuard guard;
    if (!is_instance(other, NATIVE_GLOBAL(f, "Path"))) return py::bool_(false);
    if (length(self) != length(other)) return py::bool_(false);
    if (iterates_storage(self) && iterates_storage(other)) {
        Items left(self);
        Items right(other);
        Py_ssize_t size = left.size() < right.size() ? left.size() : right.size();
        return py::bool_(items_equal(f, left, size, right, size));
    }
    // `zip(self, other)`: the pairs as the paths' own iteration gives them, up to the shorter one, and
    // no element read past the first pair that fails
    object left = steal(PyObject_GetIter(self.ptr()));
    object right = steal(PyObject_GetIter(other.ptr()));
    while (object a = next_of(left)) {
        object b = next_of(right);
        if (!b) break;
        if (!pair_matches(f, a, b)) return py::bool_(false);
    }
    return py::bool_(true);
}

object path_is_dynamic(Frame& f, handle self) { return py::bool_(elements_dynamic(f, self)); }

object path_missing_from(Frame& f, handle self, handle paths) {
    RecursionGuard guard;  // a Path that is not the module's own expands through missing_from again
    KnownPaths known(f, paths);
    bool untouched = path_class_untouched(f, NATIVE_GLOBAL(f, "Path"));
    bool own_type = untouched && reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == f.state<State>().own.Path.ptr();
    bool dynamic = own_type ? elements_dynamic(f, self) : truth(call_method(self, "is_dynamic"));
    if (!dynamic) return base_case(known, self);
    if (own_type) return missing_from(f, self, known, true);
    // A subclass, or this class changed since: its elements as its iteration gives them and its
    // prefixes as its slicing does, the rest through the module's Path.
    return expand_wildcards(f, known, untouched, Items(iterated(self)), false, self);
}

}  // namespace veltrane
