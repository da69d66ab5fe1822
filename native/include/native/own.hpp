// "Is this still the module's own method?": the one answer every fast path asks for before it calls
// C++ directly instead of looking a method up on an object and calling what it finds.
//
// A module records, once its class is made, what attribute look-up finds for each of a list of
// names on that class (`OwnMethods::record`). Asked about a class later, it answers which of those
// names the class still resolves to the recorded entries along its MRO: a subclass that overrides
// one, or an assignment to the class attribute, takes that name out. The answer is kept per class
// while the class's version tag is unchanged (every change of the class or of one of its bases
// renews the tag), so a repeated question costs two comparisons. Asked about an instance, it also
// drops the names that the instance's own __dict__ shadows (functions are no data descriptors, so
// an instance attribute wins over them).
//
// The kept verdicts rely on the GIL: they are read and written only by the thread that holds it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/object.hpp"

namespace native {

// Whether every class on `type`'s MRO is `type` or one of its bases, directly or further up. Only
// then does a change of any of them renew `type`'s tag: the interpreter renews the tags of a changed
// class's subclasses, which it knows through their bases, while a metaclass's own mro() may put
// other classes on the MRO.
bool mro_follows_bases(PyTypeObject* type);

// One value per class, kept while the class's version tag is unchanged: `get(type, make)` returns the
// kept value when `type` is the class it was made for and its tag has not changed since, else
// `make(type)`'s, which it keeps. `make` may run Python code (a look-up in a class dict runs a
// colliding key's __eq__, which may change the class): the tag is read before and after it, and
// the value kept only when both readings are the same valid tag; otherwise it is made again, and a
// class that changes at every attempt gets `Value{}`, which each user makes the answer that takes
// no fast path (no own names, "not eligible", "ask super()"). A class without a valid tag is asked
// afresh every time, and so is a class whose MRO holds classes that are not its bases (a metaclass's
// own mro() can make one), whose changes leave its tag as it was.
//
// The memo owns nothing, so a caller's class it was last asked about is freed once the caller drops
// it: the class is known again by its address and tag, which 3.11 never gives out twice (a class
// made later at the same address gets a new tag, and a changed class too). An `object` value is kept
// borrowed, as the interpreter's own method cache keeps what look-up finds: it has to be an entry of
// a class dict along the class's MRO, which the class holds while its tag is unchanged.
template <typename Value>
class ClassMemo {
    // what is kept of the value: itself, or an object's address
    using Kept = std::conditional_t<std::is_same_v<Value, object>, PyObject*, Value>;

public:
    // The kept value is `type`'s: value() may be read without making it.
    [[gnu::always_inline]] bool holds(PyTypeObject* type) const {
        return version_ != 0 && type_ == type && internals::type_version(type) == version_;
    }
    [[gnu::always_inline]] Value value() const {
        if constexpr (std::is_same_v<Value, object>)
            return py::reinterpret_borrow<object>(kept_);
        else
            return kept_;
    }

    template <typename Make>
    [[gnu::always_inline]] Value get(PyTypeObject* type, Make&& make) {
        if (holds(type)) [[likely]]
            return value();
        return make_again(type, make);
    }
    void forget() {
        version_ = 0;
        type_ = nullptr;
        kept_ = Kept{};
    }

private:
    template <typename Make>
    [[gnu::noinline]] Value make_again(PyTypeObject* type, Make& make) {
        for (int attempt = 0;; ++attempt) {
            // a first look-up along the MRO is what gives a class its tag: the tag read before the
            // first attempt may be 0, and the second attempt then finds it valid
            unsigned int before = internals::type_version(type);
            Value made = make(type);
            unsigned int after = internals::type_version(type);
            if (before != 0 && before == after) {
                if (!mro_follows_bases(type)) {  // a tag that would not tell of every change: this use only
                    forget();
                    return made;
                }
                version_ = after;
                type_ = type;
                if constexpr (std::is_same_v<Value, object>)
                    kept_ = made.ptr();
                else
                    kept_ = made;
                return made;
            }
            if (before == 0 && after == 0) {  // no tag to keep it under: this use only
                forget();
                return made;
            }
            if (attempt == 2) {
                forget();
                return Value{};
            }
        }
    }

    const PyTypeObject* type_ = nullptr;  // compared by address only, never dereferenced
    unsigned int version_ = 0;
    Kept kept_{};
};

namespace detail {
// Renewed by every assignment to a native function's __defaults__ or __kwdefaults__: a verdict
// about own methods, which holds only for their defaults as recorded, is made again after one.
inline uint64_t defaults_epoch = 0;
}  // namespace detail

// A native function's __defaults__ tuple and __kwdefaults__ dict as they stand (null for None):
// borrowed, for comparing identities only.
std::pair<PyObject*, PyObject*> function_defaults(handle fn);

// Whether an instance attribute named `name` (an interned text) shadows a non-data descriptor of
// the class: obj's own __dict__ holds the name.
bool instance_shadows(handle obj, PyObject* name);

class OwnMethods {
public:
    static constexpr uint32_t all = ~uint32_t{0};

    // Records what look-up on `cls` finds for each name now, in order: bit i stands for names[i].
    // A name the class defines itself is the entry its class statement made (a function, a
    // classmethod object...); one it inherits is what the base gives (`__new__` finds
    // `object.__new__`). At most 32 names; SystemError when a name is found nowhere.
    void record(handle cls, std::initializer_list<Name> names) { record(cls, std::span<const Name>(names)); }
    // The same for names kept in a table of the module's own (an array of them).
    void record(handle cls, std::span<const Name> names);

    // The bits of the names that look-up on instances of `type` still finds as recorded, unless an
    // instance attribute shadows them. A class whose __getattribute__ is not object's own keeps none.
    // A recorded native function (or one a recorded classmethod or staticmethod wraps) counts only
    // while its __defaults__ and __kwdefaults__ are still the recorded ones, the latter unchanged.
    [[gnu::always_inline]] uint32_t class_bits(PyTypeObject* type, uint32_t wanted = all) {
        if (epoch_ == detail::defaults_epoch && verdict_.holds(type)) [[likely]] {
            uint32_t bits = verdict_.value() & wanted;
            return (bits & watched_bits_) ? unwatched(bits) : bits;
        }
        return class_bits_afresh(type) & wanted;
    }
    uint32_t class_bits(handle cls) { return class_bits(reinterpret_cast<PyTypeObject*>(cls.ptr())); }
    // Every name of `bits` is still the recorded entry on `type`.
    [[gnu::always_inline]] bool class_has(PyTypeObject* type, uint32_t bits) {
        return (class_bits(type) & bits) == bits;
    }

    // The bits of `wanted` that hold for this instance: those its class still has and whose name
    // its own __dict__ does not shadow.
    [[gnu::always_inline]] uint32_t instance_bits(handle obj, uint32_t wanted = all) {
        uint32_t bits = class_bits(Py_TYPE(obj.ptr()), wanted);
        if (!bits || !Py_TYPE(obj.ptr())->tp_dictoffset) return bits;
        // checked: no call into Python between reading the slot and testing whether the dict is empty
        PyObject** slot = internals::instance_dict_slot(obj.ptr());
        if (!slot || !*slot || PyDict_GET_SIZE(*slot) == 0) return bits;
        // the names the dict holds, kept for the one dict asked last while its version is unchanged
        // (a version is unique to one dict in one state, so the address is never dereferenced)
        if (*slot == shadow_dict_ && internals::dict_version(*slot) == shadow_version_) [[likely]]
            return bits & ~shadowed_;
        return bits & ~shadowed(obj);
    }
    bool instance_has(handle obj, uint32_t bits) { return (instance_bits(obj, bits) & bits) == bits; }

    // The names whose recorded function has a __kwdefaults__ dict, which may change in place without
    // renewing any tag, and `bits` less those whose dict did change: a caller that keeps a verdict of
    // its own applies this to it at each use.
    uint32_t watched_bits() const { return watched_bits_; }
    uint32_t unwatched(uint32_t bits) const {
        for (const Watched& w : watched_)
            if ((bits & w.bit) && w.kwdefaults && internals::dict_version(w.kwdefaults.ptr()) != w.version)
                bits &= ~w.bit;
        return bits;
    }

    // The recorded entry of name i.
    handle member(int i) const { return members_[static_cast<size_t>(i)]; }
    size_t size() const { return members_.size(); }

    template <typename Visit>
    void visit(Visit& v) {
        v(members_);
        v(functions_);
        v(defaults_);
        v(kwdefaults_);
        for (Watched& w : watched_) v(w.kwdefaults);
    }

private:
    uint32_t compute(PyTypeObject* type) const;
    bool defaults_kept(size_t i) const;
    uint32_t shadowed(handle obj);
    uint32_t class_bits_afresh(PyTypeObject* type);

    // a recorded __kwdefaults__ dict, which may be changed in place, and the version it had
    struct Watched {
        object kwdefaults;
        uint64_t version;
        uint32_t bit;
    };

    std::vector<Name> names_;
    std::vector<PyObject*> interned_;  // the names' interned texts, kept for the process by intern()
    std::vector<object> members_;
    std::vector<object> functions_;  // the native function of each member, or empty
    std::vector<object> defaults_;   // its __defaults__ and __kwdefaults__ when recorded
    std::vector<object> kwdefaults_;
    std::vector<Watched> watched_;
    uint32_t watched_bits_ = 0;
    uint64_t epoch_ = 0;
    ClassMemo<uint32_t> verdict_;
    const PyObject* shadow_dict_ = nullptr;  // compared by address only
    uint64_t shadow_version_ = 0;
    uint32_t shadowed_ = 0;
};

// OwnMethods' answer for one object, kept by a walk while nothing it rests on changed: the object's
// class (the same object, the same version tag), the defaults of the recorded functions (their
// epoch), and its own __dict__ (the same dict, held, in the same version; versions are unique to one
// dict in one state). User code that changes any of them renews what is compared, so the answer is
// made again after it, at the cost of these comparisons when nothing changed. The recorded
// functions' __kwdefaults__ dicts, which change in place, are read at each use.
class InstanceVerdict {
public:
    InstanceVerdict(OwnMethods& own, handle obj) : own_(own), obj_(obj), watched_(own.watched_bits()) {}
    InstanceVerdict(const InstanceVerdict&) = delete;  // slot_ may point into the object itself
    InstanceVerdict& operator=(const InstanceVerdict&) = delete;

    // Every name of `wanted` is still the recorded entry on the object. `quiet` (when given) tells
    // whether the answer came from the kept verdict, with no user code run to reach it: making it
    // afresh may run a colliding key's __eq__, which may change any of the names.
    [[gnu::always_inline]] bool has(uint32_t wanted, bool* quiet = nullptr) {
        bool kept_now = kept();
        if (quiet) *quiet = kept_now;
        uint32_t bits = kept_now ? bits_ & wanted : afresh(wanted);
        if (bits & watched_) [[unlikely]]
            bits = own_.unwatched(bits);
        return bits == wanted;
    }

private:
    [[gnu::always_inline]] bool kept() const {
        PyTypeObject* type = Py_TYPE(obj_.ptr());
        if (type != type_ || internals::type_version(type) != tag_ || epoch_ != detail::defaults_epoch) return false;
        PyObject* dict = *slot_;
        return dict == dict_.ptr() && (!dict || internals::dict_version(dict) == dict_version_);
    }
    uint32_t afresh(uint32_t wanted);

    OwnMethods& own_;
    handle obj_;
    PyTypeObject* type_ = nullptr;  // none while no verdict is kept
    unsigned int tag_ = 0;
    uint64_t epoch_ = 0;
    PyObject* no_dict_ = nullptr;  // what slot_ points to for a class whose instances have no __dict__
    PyObject** slot_ = &no_dict_;  // the object's __dict__ slot; its address is fixed by the class
    object dict_;
    uint64_t dict_version_ = 0;
    uint32_t bits_ = 0;
    uint32_t watched_;
};

}  // namespace native
