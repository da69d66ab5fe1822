// Small helpers of the markup handlers: messages, texts, the write-back into the caller's data and
// the import of the framework's credentials class.
#include <algorithm>
#include <cstring>

#include "markup.hpp"

namespace markup {

object key_path_text(handle index) {
    object pieces = new_list();
    for_each(index, [&](handle item) { append(pieces, str_of(item)); });
    return steal(PyUnicode_Join(intern("."), pieces.ptr()));
}

object short_message(handle index, handle markup) {
    object path = key_path_text(index);
    object shown = str_of(markup);
    return steal(PyUnicode_FromFormat("Caught error while processing markups: \nIndex:  %U\nMarkup: %U\n", path.ptr(),
                                      shown.ptr()));
}

void raise_short(Frame& f, handle index, handle markup, handle cause) {
    object error = call(NATIVE_GLOBAL(f, "MarkupError"), short_message(index, markup));
    if (cause) raise_from(error, cause);
    raise(error);
}

namespace {

// The texts are of one byte a character, as the C library's byte search reads them.
bool bytewise(PyObject* data, PyObject* part) {
    return PyUnicode_KIND(data) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(part) == PyUnicode_1BYTE_KIND;
}

// `data.find(part, start)`.
Py_ssize_t found_text(PyObject* data, PyObject* part, Py_ssize_t start) {
    Py_ssize_t at = PyUnicode_Find(data, part, start, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw_error();
    return at;
}

// The first copy of `part` (not empty) in `data` at or after `start`, or -1. A short part (a markup,
// ".keys()") is looked for by its first character, a long one by the interpreter's linear search.
Py_ssize_t byte_find(PyObject* data, PyObject* part, Py_ssize_t start) {
    const char* base = static_cast<const char*>(PyUnicode_DATA(data));
    const char* wanted = static_cast<const char*>(PyUnicode_DATA(part));
    Py_ssize_t length = PyUnicode_GET_LENGTH(data), size = PyUnicode_GET_LENGTH(part);
    if (start > length - size) return -1;
    if (size > 32) return found_text(data, part, start);
    const char* last = base + (length - size);  // the last place a copy can begin
    for (const char* at = base + start; at <= last; ++at) {
        at = static_cast<const char*>(std::memchr(at, wanted[0], static_cast<size_t>(last - at + 1)));
        if (!at) return -1;
        if (std::memcmp(at + 1, wanted + 1, static_cast<size_t>(size - 1)) == 0) return at - base;
    }
    return -1;
}

// How many copies of `part` (not empty) `data` holds, without overlaps, as str.count counts them.
Py_ssize_t byte_count(PyObject* data, PyObject* part) {
    Py_ssize_t count = 0, step = PyUnicode_GET_LENGTH(part);
    for (Py_ssize_t at = byte_find(data, part, 0); at >= 0; at = byte_find(data, part, at + step)) ++count;
    return count;
}

}  // namespace

bool text_contains(handle data, handle part) {
    if (!PyUnicode_CheckExact(data.ptr()) || !PyUnicode_CheckExact(part.ptr())) return contains(data, part);
    if (bytewise(data.ptr(), part.ptr()) && PyUnicode_GET_LENGTH(part.ptr()) > 0)
        return byte_find(data.ptr(), part.ptr(), 0) >= 0;
    return found_text(data.ptr(), part.ptr(), 0) >= 0;
}

Py_ssize_t text_count(handle data, handle part) {
    if (bytewise(data.ptr(), part.ptr()) && PyUnicode_GET_LENGTH(part.ptr()) > 0)
        return byte_count(data.ptr(), part.ptr());
    return check_value(PyUnicode_Count(data.ptr(), part.ptr(), 0, PY_SSIZE_T_MAX));
}

object replaced(handle data, handle old, handle new_) {
    if (PyUnicode_CheckExact(data.ptr()) && PyUnicode_Check(old.ptr()) && PyUnicode_Check(new_.ptr())) {
        PyObject* from = data.ptr();
        // texts of ASCII alone: the new text is ASCII too, made here by the C library's search and copy
        if (PyUnicode_IS_ASCII(from) && PyUnicode_IS_ASCII(old.ptr()) && PyUnicode_IS_ASCII(new_.ptr()) &&
            PyUnicode_GET_LENGTH(old.ptr()) > 0) {
            Py_ssize_t count = byte_count(from, old.ptr());
            if (count == 0) return borrow(from);
            Py_ssize_t step = PyUnicode_GET_LENGTH(old.ptr()), put = PyUnicode_GET_LENGTH(new_.ptr());
            Py_ssize_t length = PyUnicode_GET_LENGTH(from);
            if (put > step && (put - step) > (PY_SSIZE_T_MAX - length) / count)
                raise(PyExc_OverflowError, "replace string is too long");
            object result = steal(PyUnicode_New(length + count * (put - step), 127));
            const char* source = static_cast<const char*>(PyUnicode_DATA(from));
            const char* inserted = static_cast<const char*>(PyUnicode_DATA(new_.ptr()));
            char* target = static_cast<char*>(PyUnicode_DATA(result.ptr()));
            Py_ssize_t done = 0;
            for (Py_ssize_t at = byte_find(from, old.ptr(), 0); at >= 0; at = byte_find(from, old.ptr(), at + step)) {
                std::memcpy(target, source + done, static_cast<size_t>(at - done));
                target += at - done;
                std::memcpy(target, inserted, static_cast<size_t>(put));
                target += put;
                done = at + step;
            }
            std::memcpy(target, source + done, static_cast<size_t>(length - done));
            return result;
        }
        return steal(PyUnicode_Replace(from, old.ptr(), new_.ptr(), -1));
    }
    return call_method(data, "replace", old, new_);
}

void raise_expansion(Frame& f, handle index, handle markup, Limit limit) {
    object path = key_path_text(index);
    const char* what = "characters for one value";
    Py_ssize_t most = max_expanded_length;
    switch (limit) {
        case Limit::text:
            break;
        case Limit::characters:
            what = "characters of texts made in one call";
            most = max_call_characters;
            break;
        case Limit::copied:
            what = "characters copied in one call";
            most = max_call_copied;
            break;
        case Limit::elements:
            what = "elements of containers made in one call";
            most = max_call_elements;
            break;
    }
    object message;
    if (markup) {
        object shown = str_of(markup);
        message =
            steal(PyUnicode_FromFormat("Markup expansion exceeded the limit of %zd %s: \nIndex:  %U\nMarkup: %U\n",
                                       most, what, path.ptr(), shown.ptr()));
    } else {
        message = steal(PyUnicode_FromFormat("Markup expansion exceeded the limit of %zd %s: \nIndex:  %U\n", most,
                                             what, path.ptr()));
    }
    raise(call(NATIVE_GLOBAL(f, "MarkupError"), message));
}

BudgetScope::BudgetScope(State& state, PyObject* processor) : state_(state), budget_(&own_) {
    unsigned long thread = PyThread_get_thread_ident();
    for (auto it = state.active_calls.rbegin(); it != state.active_calls.rend(); ++it) {
        if (it->thread == thread) {
            budget_ = it->budget;
            break;
        }
    }
    state.active_calls.push_back(ActiveCall{processor, thread, budget_});
}

BudgetScope::~BudgetScope() {
    // the scopes of other threads may stand after this one
    std::vector<ActiveCall>& active = state_.active_calls;
    for (auto it = active.end(); it != active.begin();) {
        --it;
        if (it->budget == budget_ && it->thread == PyThread_get_thread_ident()) {
            active.erase(it);
            break;
        }
    }
}

void charge_elements(Frame& f, Budget& budget, Py_ssize_t count, handle index) {
    budget.elements += count;
    if (budget.elements > max_call_elements) raise_expansion(f, index, handle(), Limit::elements);
}

namespace {

// `\w` of a text pattern: a letter, a digit or "_" as the pattern engine tells them.
bool is_word(Py_UCS4 c) { return c == '_' || Py_UNICODE_ISALNUM(c); }

Py_ssize_t found_char(PyObject* text_obj, Py_UCS4 c, Py_ssize_t start, Py_ssize_t end) {
    // a text of one byte per character is searched by the C library (the common case, and the
    // interpreter's own search costs a call through its general path for each character looked for)
    if (PyUnicode_KIND(text_obj) == PyUnicode_1BYTE_KIND && c < 0x80) {
        if (start >= end) return -1;
        const char* base = static_cast<const char*>(PyUnicode_DATA(text_obj));
        const void* found = std::memchr(base + start, static_cast<int>(c), static_cast<size_t>(end - start));
        return found ? static_cast<const char*>(found) - base : -1;
    }
    Py_ssize_t at = PyUnicode_FindChar(text_obj, c, start, end, 1);
    if (at == -2) throw_error();
    return at;
}

}  // namespace

bool holds_markup(handle text_obj) {
    PyObject* s = text_obj.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t at = 0;
    Py_ssize_t close = -1;  // the first "}" at or after `at`, once looked for
    while (at < length) {
        Py_ssize_t marker = found_char(s, '%', at, length);
        if (marker < 0) return false;
        Py_ssize_t brace = marker + 1;
        while (brace < length && is_word(PyUnicode_READ(kind, data, brace))) ++brace;
        if (brace == length) return false;
        if (PyUnicode_READ(kind, data, brace) != '{') {
            at = brace;
            continue;
        }
        if (close <= brace) close = found_char(s, '}', brace + 1, length);
        if (close < 0) return false;  // no "}" after this opening, nor after any later one
        Py_ssize_t line_end = found_char(s, '\n', brace + 1, close);
        if (line_end < 0) return true;
        // no "}" on this line after the opening: no later opening of the line has one either
        at = line_end + 1;
    }
    return false;
}

object expanded(Frame& f, handle index, handle data, handle old, handle new_) {
    if (PyUnicode_Check(data.ptr()) && PyUnicode_Check(old.ptr()) && PyUnicode_Check(new_.ptr())) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(data.ptr());
        Py_ssize_t growth = PyUnicode_GET_LENGTH(new_.ptr()) - PyUnicode_GET_LENGTH(old.ptr());
        if (growth > 0) {
            // str.replace's own count: an empty `old` matches between every two characters
            Py_ssize_t count = text_count(data, old);
            if (count > 0 && (growth > (max_expanded_length - length) / count || length > max_expanded_length))
                raise_expansion(f, index, old);
        }
    }
    object result = replaced(data, old, new_);
    if (PyUnicode_Check(result.ptr()) && PyUnicode_GET_LENGTH(result.ptr()) > max_expanded_length)
        raise_expansion(f, index, old);
    return result;
}

object group(handle match, int n) { return call_method(match, "group", integer(n)); }

std::pair<Py_ssize_t, Py_ssize_t> span_positions(handle span, Py_ssize_t length) {
    auto [start, end] = span_within(span, length);
    return {start, std::max(start, end)};
}

object spanned_part(handle data, handle span) {
    if (PyUnicode_Check(data.ptr())) {
        auto [start, end] = span_positions(span, PyUnicode_GET_LENGTH(data.ptr()));
        return steal(PyUnicode_Substring(data.ptr(), start, end));
    }
    // not a text (a handler called directly): the value's own slicing decides
    auto [start, end] = unpack<2>(span);
    object slice = steal(PySlice_New(start.ptr(), end.ptr(), nullptr));
    return steal(PyObject_GetItem(data.ptr(), slice.ptr()));
}

bool without_marker(handle text_obj) {
    if (!PyUnicode_Check(text_obj.ptr())) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text_obj.ptr());
    if (PyUnicode_KIND(text_obj.ptr()) == PyUnicode_1BYTE_KIND)
        return std::memchr(PyUnicode_1BYTE_DATA(text_obj.ptr()), '%', static_cast<size_t>(length)) == nullptr;
    return PyUnicode_FindChar(text_obj.ptr(), '%', 0, length, 1) == -1;
}

bool is_container(Frame& f, handle value) {
    return isinstance_abc(value, NATIVE_GLOBAL(f, "MutableMapping")) ||
           is_instance(value, NATIVE_GLOBAL(f, "Iterable"));
}

object quiet_copy(Frame& f, handle index) {
    handle quiet = f.state<State>().quiet_key_path;
    if (Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(quiet.ptr())) return borrow(index.ptr());
    return call(quiet, index);
}

bool is_quiet(Frame& f, handle index) {
    return Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(f.state<State>().quiet_key_path.ptr());
}

namespace {

// `container[item]`, or an empty object when the caller's data has no such entry.
object entry_of(handle container, handle item) {
    if (PyUnicode_Check(container.ptr()) || PyBytes_Check(container.ptr()) || PyByteArray_Check(container.ptr()))
        return object();  // the path names a character: no place for a value
    try {
        return get_item(container, item);
    } catch (...) {
        Caught failure;
        if (failure.matches(PyExc_KeyError) || failure.matches(PyExc_IndexError) || failure.matches(PyExc_TypeError))
            return object();
        failure.rethrow();
    }
}

}  // namespace

void write_back(Frame& f, handle self, handle index, handle result) {
    if (is_quiet(f, index)) return;
    Snapshot items(index);
    Py_ssize_t size = items.size();
    if (size == 0) return;  // the root has no place in a container
    object container = attr(self, "original");
    for (Py_ssize_t i = 0; i < size - 1; ++i) {
        container = entry_of(container, items[i]);
        if (!container) return;
    }
    handle last = items[size - 1];
    if (!entry_of(container, last)) return;
    set_item(container, last, result);
}

// ----- from quarv.topology.credentials import Credentials ----------------------------------------

object import_credentials(Frame& f) {
    return f.state<State>().credentials.get(f.globals(), "quarv.topology.credentials", "Credentials");
}

}  // namespace markup
