// Recognising a module's own methods on classes and instances (see own.hpp).
#include "native/own.hpp"

#include <algorithm>
#include <vector>

#include "native/function.hpp"

namespace native {

bool mro_follows_bases(PyTypeObject* type) {
    // checked: no call into Python between reading the tuples and comparing their classes: nothing
    // here allocates but C++ memory
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    std::vector<PyObject*> reachable{reinterpret_cast<PyObject*>(type)};
    for (size_t i = 0; i < reachable.size(); ++i) {
        // checked: no call into Python between, as said above
        PyObject* bases = reinterpret_cast<PyTypeObject*>(reachable[i])->tp_bases;
        if (!bases || !PyTuple_Check(bases)) return false;
        // checked: type checked above
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(bases); ++j) {
            // checked: type checked above
            PyObject* base = PyTuple_GET_ITEM(bases, j);
            if (std::find(reachable.begin(), reachable.end(), base) == reachable.end()) reachable.push_back(base);
        }
    }
    // checked: type checked above
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        // checked: type checked above
        PyObject* entry = PyTuple_GET_ITEM(mro, i);
        if (std::find(reachable.begin(), reachable.end(), entry) == reachable.end()) return false;
    }
    return true;
}

bool instance_shadows(handle obj, PyObject* name) {
    if (!Py_TYPE(obj.ptr())->tp_dictoffset) return false;
    // checked: no call into Python between reading the slot and holding the dict it points to
    PyObject** slot = internals::instance_dict_slot(obj.ptr());
    if (!slot || !*slot) return false;
    // held while it is searched: a colliding key's __eq__ may replace the instance's __dict__ and so
    // drop the last other reference to it; of what is found only its presence is kept
    object dict = borrow(*slot);
    // checked: no call into Python between: the value found is only tested for presence
    if (PyDict_GetItemWithError(dict.ptr(), name)) return true;
    if (PyErr_Occurred()) throw_error();
    return false;
}

void OwnMethods::record(handle cls, std::span<const Name> names) {
    if (names.size() > 32 || !PyType_Check(cls.ptr())) {
        PyErr_SetString(PyExc_SystemError, "own methods: a class and at most 32 names");
        throw_error();
    }
    std::vector<object> members;
    for (Name name : names) {
        // checked: no call into Python between the look-up's return and holding what it found
        PyObject* found = internals::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), intern(name));
        if (!found) {
            PyErr_Format(PyExc_SystemError, "class member missing: %s", name.text());
            throw_error();
        }
        members.push_back(py::reinterpret_borrow<object>(found));
    }
    std::vector<object> functions, defaults, kwdefaults;
    std::vector<Watched> watched;
    for (size_t i = 0; i < members.size(); ++i) {
        object fn = members[i];
        if (PyObject_TypeCheck(fn.ptr(), &PyClassMethod_Type) || PyObject_TypeCheck(fn.ptr(), &PyStaticMethod_Type))
            fn = attr(fn, "__func__");
        if (!is_native_function(fn)) fn = object();
        auto [d, kw] = fn ? function_defaults(fn) : std::pair<PyObject*, PyObject*>{nullptr, nullptr};
        functions.push_back(fn);
        defaults.push_back(d ? borrow(d) : object());
        kwdefaults.push_back(kw ? borrow(kw) : object());
        if (kw) watched.push_back({borrow(kw), internals::dict_version(kw), uint32_t{1} << i});
    }
    names_.assign(names.begin(), names.end());
    interned_.clear();
    for (Name name : names) interned_.push_back(intern(name));
    members_ = std::move(members);
    functions_ = std::move(functions);
    defaults_ = std::move(defaults);
    kwdefaults_ = std::move(kwdefaults);
    watched_ = std::move(watched);
    watched_bits_ = 0;
    for (const Watched& w : watched_) watched_bits_ |= w.bit;
    epoch_ = detail::defaults_epoch;
    verdict_.forget();
}

bool OwnMethods::defaults_kept(size_t i) const {
    if (!functions_[i]) return true;
    auto [d, kw] = function_defaults(functions_[i]);
    return d == defaults_[i].ptr() && kw == kwdefaults_[i].ptr();
}

uint32_t OwnMethods::compute(PyTypeObject* type) const {
    if (type->tp_getattro != PyObject_GenericGetAttr) return 0;  // a __getattribute__ decides
    uint32_t bits = 0;
    for (size_t i = 0; i < members_.size(); ++i) {
        // a look-up along the MRO may run a colliding key's __eq__ (which may change the class: the
        // memo keeps the answer only if the class's tag is unchanged afterwards); what it finds is
        // only compared with a member that members_ holds
        // checked: no call into Python between the look-up's return and the comparison
        if (internals::type_lookup(type, interned_[i]) == members_[i].ptr() && defaults_kept(i))
            bits |= uint32_t{1} << i;
    }
    return bits;
}

uint32_t OwnMethods::class_bits_afresh(PyTypeObject* type) {
    if (epoch_ != detail::defaults_epoch) {
        verdict_.forget();
        epoch_ = detail::defaults_epoch;
    }
    return unwatched(verdict_.get(type, [this](PyTypeObject* t) { return compute(t); }));
}

uint32_t OwnMethods::shadowed(handle obj) {
    // checked: no call into Python between reading the slot and reading the dict's version
    PyObject** slot = internals::instance_dict_slot(obj.ptr());
    PyObject* dict = *slot;
    uint64_t version = internals::dict_version(dict);
    uint32_t found = 0;
    for (size_t i = 0; i < interned_.size(); ++i) {
        // each look-up reads the instance's __dict__ anew: a colliding key's __eq__ may replace it
        if (instance_shadows(obj, interned_[i])) found |= uint32_t{1} << i;
    }
    // kept only if the look-ups changed nothing
    slot = internals::instance_dict_slot(obj.ptr());  // checked: no call into Python between, as above
    if (slot && *slot == dict && internals::dict_version(dict) == version) {
        shadow_dict_ = dict;
        shadow_version_ = version;
        shadowed_ = found;
    } else {
        shadow_dict_ = nullptr;
    }
    return found;
}

uint32_t InstanceVerdict::afresh(uint32_t wanted) {
    type_ = nullptr;
    PyTypeObject* type = Py_TYPE(obj_.ptr());
    // the key read before the verdict is made: making it may run user code (a colliding key's __eq__
    // in a class or instance dict), and the verdict is kept only if the key is the same afterwards
    unsigned int tag = internals::type_version(type);
    uint64_t epoch = detail::defaults_epoch;
    // checked: no call into Python between reading the slot and holding the dict it points to
    PyObject** slot = type->tp_dictoffset ? internals::instance_dict_slot(obj_.ptr()) : nullptr;
    if (!slot) slot = &no_dict_;
    object dict = py::reinterpret_borrow<object>(*slot);
    uint64_t version = dict ? internals::dict_version(dict.ptr()) : 0;
    uint32_t bits = own_.instance_bits(obj_, OwnMethods::all);
    if (tag != 0 && Py_TYPE(obj_.ptr()) == type && internals::type_version(type) == tag &&
        epoch == detail::defaults_epoch && *slot == dict.ptr() &&
        (!dict || internals::dict_version(dict.ptr()) == version)) {
        type_ = type;
        tag_ = tag;
        epoch_ = epoch;
        slot_ = slot;
        dict_ = std::move(dict);
        dict_version_ = version;
        bits_ = bits;
    }
    return bits & wanted;
}

}  // namespace native
