// _PageCache: the document's bounded store of page wrappers (page/page_cache.h)
// over host keys and values. The owner is held weakly; its _page_is_pinned
// decides which entries stay.
#include "pdfium_bridge/binding/binding.h"

namespace pagora::bridge {

namespace {

[[noreturn]] void raise_key_error(nb::handle key) {
    // Wrapped, so that a tuple key is not taken for the error's arguments.
    nb::object args = nb::make_tuple(key);
    PyErr_SetObject(PyExc_KeyError, args.ptr());
    throw nb::python_error();
}

// Returns None when the cache has no owner. Once the owner is collected, the weak reference yields
// None as well.
nb::object cache_owner(const PyPageCache &c) {
    if (c.owner.is_none()) return nb::none();
    return nb::borrow(PyWeakref_GetObject(c.owner.ptr()));
}

// The owner is resolved once, when the test is built. A missing or dead owner pins no key;
// otherwise a key is pinned when the owner's _page_is_pinned(key) is truthy.
auto pin_test(const PyPageCache &c) {
    return [owner = cache_owner(c)](const nb::object &key) {
        if (owner.is_none()) return false;
        return py::truthy(owner.attr("_page_is_pinned")(key));
    };
}

// A new dict snapshot of the entries, in the order entries() gives them.
nb::dict items_of(const PyPageCache &c) {
    nb::dict out;
    for (const auto &[k, v] : c.cache.entries()) out[k] = v;
    return out;
}

// Returns the stored value or the given fallback; it never raises for a missing key.
nb::object lookup(PyPageCache &c, nb::handle key, nb::handle fallback) {
    nb::object *hit = c.cache.get(nb::borrow(key));
    return hit ? *hit : nb::borrow(fallback);
}

// Visits every key and value and the owner's weak reference, so cycles through cached page
// wrappers can be collected.
int cache_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    PyPageCache *c = nb::inst_ptr<PyPageCache>(self);
    for (const auto &[k, v] : c->cache.entries()) {
        Py_VISIT(k.ptr());
        Py_VISIT(v.ptr());
    }
    Py_VISIT(c->owner.ptr());
    return 0;
}

// Empties the entries; the owner reference stays.
int cache_clear_slot(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<PyPageCache>(self)->cache.clear();
    return 0;
}

PyType_Slot cache_slots[] = {{Py_tp_traverse, (void *)cache_traverse},
                             {Py_tp_clear, (void *)cache_clear_slot},
                             {0, nullptr}};

}  // namespace

// Each store builds a fresh pin test, so the owner's pins are consulted as they stand at the
// moment of storing.
void cache_store(PyPageCache &c, nb::handle key, nb::handle value) {
    c.cache.store(nb::borrow(key), nb::borrow(value), pin_test(c));
}

nb::object cache_get(PyPageCache &c, nb::handle key) { return lookup(c, key, nb::none()); }

// Returns the number of entries that evict_unpinned reports removing.
size_t cache_evict_unpinned(PyPageCache &c) { return c.cache.evict_unpinned(pin_test(c)); }

void bind_page_cache(nb::module_ &m) {
    nb::class_<PyPageCache>(m, "_PageCache", nb::type_slots(cache_slots))
        .def(
            "__init__",
            [](PyPageCache *c, nb::handle maxsize, nb::handle owner) {
                // Converted before the storage is constructed, so a bad maxsize fails with nothing
                // to undo.
                long long n = to_int(maxsize);
                nb::object ref = nb::none();
                if (!owner.is_none()) {
                    // Holding the owner weakly means the cache does not keep its document alive;
                    // an owner that cannot be weakly referenced makes PyWeakref_NewRef fail, and
                    // that error is raised.
                    ref = nb::steal(PyWeakref_NewRef(owner.ptr(), nullptr));
                    if (!ref.is_valid()) throw nb::python_error();
                }
                new (c) PyPageCache();
                c->cache.set_maxsize(n);
                c->owner = ref;
            },
            nb::arg("maxsize"), nb::arg("owner").none())
        .def_prop_ro("_items", &items_of)
        .def_prop_rw(
            "_maxsize", [](PyPageCache &c) { return c.cache.maxsize(); },
            [](PyPageCache &c, long long n) { c.cache.set_maxsize(n); })
        .def_prop_ro("_owner", &cache_owner)
        .def(
            "get",
            [](PyPageCache &c, nb::handle key, nb::handle dflt) { return lookup(c, key, dflt); },
            nb::arg("key"), nb::arg("default").none() = nb::none())
        .def("__getitem__",
             [](PyPageCache &c, nb::handle key) {
                 nb::object *hit = c.cache.get(nb::borrow(key));
                 // A missing key raises KeyError with the key kept whole.
                 if (!hit) raise_key_error(key);
                 return *hit;
             })
        .def("__setitem__",
             [](PyPageCache &c, nb::handle k, nb::handle v) { cache_store(c, k, v); })
        .def("__delitem__",
             [](PyPageCache &c, nb::handle k) {
                 if (!c.cache.erase(nb::borrow(k))) raise_key_error(k);
             })
        .def("__iter__",
             [](PyPageCache &c) {
                 // Iterates a snapshot list of the keys, so changes to the cache during iteration
                 // do not disturb it.
                 nb::list keys;
                 for (const auto &e : c.cache.entries()) keys.append(e.first);
                 return nb::iter(keys);
             })
        .def("__len__", [](PyPageCache &c) { return c.cache.size(); })
        .def("__contains__",
             [](PyPageCache &c, nb::handle k) { return c.cache.contains(nb::borrow(k)); })
        .def("values",
             [](PyPageCache &c) {
                 // Also a snapshot list, in entry order.
                 nb::list out;
                 for (const auto &e : c.cache.entries()) out.append(e.second);
                 return out;
             })
        .def("clear", [](PyPageCache &c) { c.cache.clear(); });
}

}  // namespace pagora::bridge
