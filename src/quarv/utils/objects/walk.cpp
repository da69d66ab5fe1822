// Find.find, the search walk: requirement paths followed step by step, keyword requirements tested by
// the matcher, the requirements' results combined; then merged through their named groups (merge.cpp)
// and projected (projection.cpp).
#include "objects.hpp"

namespace objects {
namespace {

// A search: the Find object it runs on, the mode, and the patterns compiled for it. Whether its
// collaborators are still this module's own is asked at each use, after whatever user code ran.
struct Search {
    Finder finder;
    handle filter_;
    bool filter;
    handle all_keys;
    std::vector<std::pair<object, object>> matchers;

    handle own_R;  // the module's own R, which its state holds

    Search(Frame& f, handle self, handle filter_arg, handle all_keys_arg)
        : finder(f, self),
          filter_(filter_arg),
          filter(truth(filter_arg)),
          all_keys(all_keys_arg),
          own_R(f.state<State>().R) {}
    Frame& f() { return finder.f; }
    handle self() { return finder.self; }

    // self.find and _normalize_r are this module's, and so is R: a step down a path is then walked here
    // instead of by a call of find on a one-item list. _match is asked with them; `match_asked` tells
    // whether that answer still holds when the step below matches: it does when no user code ran to
    // reach it, and the step below, which runs none before it matches, need not ask again. Where the
    // verdict was made afresh or R looked up afresh, a colliding key's __eq__ may have replaced _match
    // after it was judged, and the step below asks for it again (a search whose _match is not its own
    // goes through find, which then asks for itself). The result-set methods, which find calls last,
    // are asked when the step below has ended (hits_kept).
    [[gnu::always_inline]] bool own_recursion(bool& match_asked) {
        bool quiet;
        if (!finder.has(own_find | own_normalize_r | own_match, &quiet)) return false;
        GlobalSlot& slot = NATIVE_GLOBAL_SLOT("R");
        if (PyObject* r = f().global_peek(slot)) {
            match_asked = quiet;
            return r == own_R.ptr();
        }
        match_asked = false;
        return f().global(slot).ptr() == own_R.ptr();
    }

    // Whether `re.compile` is the standard library's own: asked at each use, and answered again only
    // when the module bound to `re` or its namespace changed since.
    object re_module;
    uint64_t re_version = 0;
    bool re_own = false;
    bool own_re_compile() {
        object re = NATIVE_GLOBAL(f(), "re");
        if (!PyModule_Check(re.ptr())) return attr(re, "compile").ptr() == f().state<State>().re_compile.ptr();
        uint64_t version = internals::dict_version(PyModule_GetDict(re.ptr()));
        if (re.ptr() == re_module.ptr() && version == re_version) return re_own;
        bool own = attr(re, "compile").ptr() == f().state<State>().re_compile.ptr();
        // kept only if the look-up itself changed nothing
        if (internals::dict_version(PyModule_GetDict(re.ptr())) == version) {
            re_module = re;
            re_version = version;
            re_own = own;
        }
        return own;
    }

    // `re.compile(step).match`; while re.compile is the standard library's own, the same text object
    // gives the same pattern during the search.
    object matcher(handle step) {
        if (!own_re_compile()) return attr(compile_pattern(f(), step), "match");
        for (auto& [source, match] : matchers)
            if (source.ptr() == step.ptr()) return match;
        object match = attr(compile_pattern(f(), step), "match");
        if (matchers.size() < 64) matchers.emplace_back(borrow(step.ptr()), match);
        return match;
    }
};

bool is_unhashable_error(Caught& failure) {
    if (!failure.matches(PyExc_TypeError)) return false;
    object shown = str_of(failure.value());
    return truth(call_method(shown, "startswith", handle(intern("unhashable type"))));
}

// The hits every requirement returned: through the interpreter's sets, or for unhashable hits through
// _unhashable_intersection.
object combined(Search& s, handle r_return_objs) {
    object own_result;  // this module's intersection gives the same list each time it is asked
    object return_objs = item_at(r_return_objs, 0);
    // an overriding _unhashable_intersection is given the list and may change it: it is walked as
    // the list iterator walks it
    for_each(r_return_objs, [&](handle results) {
        try {
            object mine = steal(PySet_New(return_objs.ptr()));
            object theirs = steal(PySet_New(results.ptr()));
            return_objs = steal(PySequence_List(call_method(mine, "intersection", theirs).ptr()));
        } catch (...) {
            Caught failure;
            if (!is_unhashable_error(failure)) failure.rethrow();
            // asked here, after the sets were tried: hashing a hit may have replaced the method
            if (!has_own(s.f(), s.self(), own_unhashable_intersection)) {
                own_result = object();  // what it did to the lists may change what ours would give
                return_objs = call_method(s.self(), "_unhashable_intersection", r_return_objs);
            } else {
                if (!own_result) own_result = unhashable_intersection(s.f(), s.self(), r_return_objs);
                return_objs = list_copy(own_result);
            }
        }
    });
    return return_objs;
}

using Children = std::vector<std::pair<object, object>>;

// The children of an item for one step, each with the key to report for it; false when gathering
// raised an exception of the Exception family (the item then does not match this path).
bool gather(Search& s, handle item, handle step, Children& children) {
    try {
        if (PyDict_Check(item.ptr())) {
            if (is_pattern_text(step)) {
                object match = s.matcher(step);
                for_each_item(item, [&](handle k, handle v) {
                    if (matcher_accepts(match, str_of(k))) children.emplace_back(borrow(k.ptr()), borrow(v.ptr()));
                });
            } else {
                if (is_operator(s.f(), step)) set_attr(step, "parent", item);
                children.emplace_back(borrow(step.ptr()), get_item(item, step));
            }
        } else {
            children.emplace_back(borrow(step.ptr()), attr(item, step));
        }
        return true;
    } catch (...) {
        Caught failure;
        if (!failure.matches_verdict(PyExc_Exception)) failure.rethrow();
        return false;
    }
}

// `self.find([child], R(steps[offset:]), filter_=..., _first=False, all_keys=...)`.
object find_below(Search& s, handle child, const Snapshot& steps, Py_ssize_t offset) {
    object rest = steal(PySequence_List(steal(PyTuple_GetSlice(steps.tuple().ptr(), offset, PY_SSIZE_T_MAX)).ptr()));
    object requirement = call(NATIVE_GLOBAL(s.f(), "R"), rest);
    return call_kw(attr(s.self(), "find"), {list_of(child), requirement},
                   {{"filter_", s.filter_}, {"_first", handle(Py_False)}, {"all_keys", s.all_keys}});
}

// A step walked in place stands for a search of its own, which ends by combining its one list of hits
// through _unhashable_intersection and _unhashable_remove when they cannot be hashed. While both are
// this module's own, and so is _match, that gives back the hits as they are: the child alone, or the
// matcher's new pairs, which a _match of the caller's (one object for two hits, say) need not give.
// They are asked once the step below has ended, as its user code may have replaced them.
bool hits_kept(Search& s) { return s.finder.has(own_unhashable_intersection | own_unhashable_remove | own_match); }

// Filter mode: whether the item meets the rest of the path, steps[offset:]. A gathered step holds when
// at least one child meets what follows it.
bool holds(Search& s, handle item, const Snapshot& steps, Py_ssize_t offset) {
    RecursionGuard guard;
    Py_ssize_t left = steps.size() - offset;
    if (left == 2) return truth(match_one(s.finder, item, steps[offset], steps[offset + 1], s.filter_));
    Children children;
    if (!gather(s, item, steps[offset], children)) return false;
    // the step below is the last one for each child: its matcher is called here
    bool last = left == 3;
    for (auto& [key, child] : children) {
        bool found;
        bool match_asked;
        if (!s.own_recursion(match_asked)) {
            found = truth(find_below(s, child, steps, offset + 1));
        } else {
            if (last)
                found = truth(match_one(s.finder, child, steps[offset + 1], steps[offset + 2], s.filter_, match_asked));
            else
                found = holds(s, child, steps, offset + 1);
            // the search below found the child itself
            if (found && !hits_kept(s)) found = truth(combined(s, list_of(list_of(child))));
        }
        if (found) return true;
    }
    return false;
}

// Value mode: the elements from `mark` on are what a step below gave for the child reached by `key`;
// they become pairs with the key in front of their key paths (a list of pairs taken apart, anything
// else left out).
void take_found(std::vector<object>& out, size_t mark, handle key) {
    std::vector<object> found(std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(mark)),
                              std::make_move_iterator(out.end()));
    out.resize(mark);
    for (object& element : found) {
        if (PyList_Check(element.ptr())) {
            for_each(element, [&](handle entry) {
                auto [value, path] = unpack<2>(entry);
                insert_front(path, key);
                out.push_back(borrow(entry.ptr()));
            });
        } else if (PyTuple_Check(element.ptr())) {
            auto [value, path] = unpack<2>(element);
            insert_front(path, key);
            out.push_back(std::move(element));
        }
    }
}

void append_all(std::vector<object>& out, handle found) {
    for_each(found, [&](handle element) { out.push_back(borrow(element.ptr())); });
}

// Value mode: the hits below from `mark` on, as the search below ends them when its result-set methods
// are no longer this module's own.
void end_search_below(Search& s, std::vector<object>& out, size_t mark) {
    if (hits_kept(s)) return;
    object hits = new_list();
    for (size_t i = mark; i < out.size(); ++i) append(hits, out[i]);
    out.resize(mark);
    append_all(out, combined(s, list_of(hits)));
}

// Value mode: the hits of the rest of the path for the item, added to `out`; false when the step could
// not be gathered.
bool collect(Search& s, handle item, const Snapshot& steps, Py_ssize_t offset, std::vector<object>& out) {
    RecursionGuard guard;
    Py_ssize_t left = steps.size() - offset;
    if (left == 2) {
        object result = match_one(s.finder, item, steps[offset], steps[offset + 1], s.filter_);
        if (truth(result)) out.push_back(result);
        return true;
    }
    Children children;
    if (!gather(s, item, steps[offset], children)) return false;
    // the step below is the last one for each child: its matcher is called here
    bool last = left == 3;
    for (auto& [key, child] : children) {
        size_t mark = out.size();
        bool match_asked;
        if (!s.own_recursion(match_asked)) {
            append_all(out, find_below(s, child, steps, offset + 1));
        } else {
            if (last) {
                object result =
                    match_one(s.finder, child, steps[offset + 1], steps[offset + 2], s.filter_, match_asked);
                if (truth(result)) out.push_back(result);
            } else {
                collect(s, child, steps, offset + 1, out);
            }
            if (out.size() > mark) end_search_below(s, out, mark);
        }
        if (out.size() > mark) take_found(out, mark, key);
    }
    return true;
}

// The requirement path as the walk reads it, checked: its steps as they are now, whatever user code
// does to the caller's list during the walk.
Snapshot checked_path(handle path, handle args) {
    if (!PyList_Check(path.ptr()))
        raise_format(PyExc_TypeError,
                     "'args' has to be list. Instead %U in %U was provided. Examples of acceptable requirement:\n"
                     "find(iterable, R(['a','b', 1]) ",
                     str_of(path).ptr(), str_of(args).ptr());
    Snapshot steps(path);
    if (steps.size() < 2)
        raise_format(PyExc_ValueError,
                     "R object expected *args list with at least 2 values that the last one will be used as the "
                     "expected value but instead received %U within %U",
                     str_of(path).ptr(), str_of(args).ptr());
    return steps;
}

bool admitted(const std::vector<object>& types, handle item) {
    if (types.empty()) return true;
    for (const object& type : types)
        if (is_instance_of(item, type)) return true;
    return false;
}

// The hits of one requirement over the collection.
object walk_requirement(Search& s, handle from_, const std::vector<object>& types, handle req) {
    object hits = new_list();
    object args = attr(req, "args");
    if (!truth(args)) {
        object wanted = attr(req, "kwargs");
        GroupedWanted grouped;
        for_each(from_, [&](handle item) __attribute__((always_inline)) {
            if (!admitted(types, item)) return;
            object result = s.finder.match_is_own()
                                ? match_grouped(s.finder, item, wanted, grouped, s.filter_)
                                : call_kw(attr(s.self(), "_match"), {item, wanted}, {{"filter_", s.filter_}});
            if (!truth(result)) return;
            append(hits, s.filter ? borrow(item.ptr()) : result);
        });
        return hits;
    }
    Snapshot paths(args);
    std::vector<object> values;
    for_each(from_, [&](handle item) {
        if (!admitted(types, item)) return;
        bool kept = true;
        values.clear();
        for (handle path : paths) {
            Snapshot steps = checked_path(path, args);
            if (s.filter) {
                if (!holds(s, item, steps, 0)) {
                    kept = false;
                    break;
                }
            } else if (!collect(s, item, steps, 0, values)) {
                break;
            }
        }
        if (s.filter && kept) append(hits, item);
        for (object& value : values) append(hits, value);
    });
    return hits;
}

object own_or_call_reset(Frame& f, handle self) {
    if (has_own(f, self, own_reset_keys)) return find_reset_keys(f, self);
    return call_method(self, "reset_keys");
}

}  // namespace

// An exact list, while copy.copy is still the standard library's own, is copied by the runtime,
// which allocates before it reads the items: the list's own copy reads its size and then allocates,
// and a finalizer that allocation runs may empty the list in between.
object shallow_copy(Frame& f, handle value) {
    object copy_fn = attr(NATIVE_GLOBAL(f, "copy"), "copy");
    if (PyList_CheckExact(value.ptr()) && copy_fn.ptr() == f.state<State>().copy_copy.ptr()) return list_copy(value);
    return call(copy_fn, value);
}

object find_reset_keys(Frame&, handle self) {
    for (Name name :
         {Name("found_objects"), Name("initial_object"), Name("initial_requirements"), Name("initial_found_objects")}) {
        if (optional_attr(self, name)) check(PyObject_DelAttr(self.ptr(), intern(name)));
    }
    return py::none();
}

object search_collection(Frame& f, handle self, handle from_arg, handle type_, handle filter_, handle index,
                         handle first, handle all_keys, handle requirements_arg, handle kwargs) {
    RecursionGuard guard;
    State& state = f.state<State>();
    if (truth(first)) own_or_call_reset(f, self);
    if (!truth(from_arg)) return new_list();
    object from_ = borrow(from_arg.ptr());
    if (!PyDict_Check(from_.ptr()) && !is_iterable(f, from_)) from_ = list_of(from_);
    std::vector<object> types;
    if (!type_.is_none()) {
        if (PyList_Check(type_.ptr())) {
            for_each(type_, [&](handle entry) { types.push_back(borrow(entry.ptr())); });
        } else {
            types.push_back(borrow(type_.ptr()));
        }
    }
    object requirements;
    if (length(requirements_arg) == 0) {
        object empty = steal(PyTuple_New(0));
        requirements = list_of(steal(PyObject_Call(NATIVE_GLOBAL(f, "R").ptr(), empty.ptr(), kwargs.ptr())));
    } else {
        if (PyDict_GET_SIZE(kwargs.ptr()) > 0)
            call_method(NATIVE_GLOBAL(f, "logger"), "warning",
                        text("Requirements were provided by using both *requirements and kwargs. Ignoring kwargs."));
        requirements = borrow(requirements_arg.ptr());
    }
    requirements = has_own(f, self, own_normalize_r) ? normalize_r(f, requirements)
                                                     : call_method(self, "_normalize_r", requirements);

    bool outermost = false;
    if (!optional_attr(self, "initial_object")) {
        outermost = true;
        set_attr(self, "initial_object", shallow_copy(f, from_));
        set_attr(self, "initial_requirements", requirements);
        // only a sequence is probed by position
        if (isinstance_abc(from_, state.sequence_abc)) {
            object element = steal(PyObject_GetItem(from_.ptr(), integer(0).ptr()));
            if (PyDict_Check(element.ptr())) set_attr(self, "to_find_dict", handle(Py_True));
        }
    }

    Search s(f, self, filter_, all_keys);
    object r_return_objs = new_list();
    for_each(requirements, [&](handle req) {
        if (!is_instance(req, NATIVE_GLOBAL(f, "R")))
            raise_format(PyExc_TypeError,
                         "Requirements list can only contain R objects. Another type was found: %U in %U",
                         str_of(type_of(req)).ptr(), str_of(requirements).ptr());
        append(r_return_objs, walk_requirement(s, from_, types, req));
    });

    object return_objs = new_list();
    if (length(r_return_objs) > 0) return_objs = combined(s, r_return_objs);
    if (outermost && !s.filter) record_and_merge(f, self, all_keys, requirements, r_return_objs, return_objs);
    if (filter_.ptr() == Py_False && !index.is_none() && length(from_) == 1)
        return_objs = projection(f, self, from_, return_objs, index);
    return return_objs;
}

}  // namespace objects