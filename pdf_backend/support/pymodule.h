// Module definitions for the package's extension modules.
//
// Every module initialises once per process and into one interpreter only:
// the create step refuses a second interpreter and hands back the module
// already built for this one; the exec step refuses to initialise any other
// module object from the same definition.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>

namespace pagora::py {

struct ModuleSlot {
    int64_t interpreter = -1;
    PyObject *module = nullptr;  // strong reference, kept for the process
};

inline PyObject *module_create(ModuleSlot &slot, PyObject *import_spec) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (slot.interpreter == -1) {
        slot.interpreter = id;
    } else if (slot.interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be "
                        "loaded into one interpreter per process.");
        return nullptr;
    }
    if (slot.module) return Py_NewRef(slot.module);
    PyObject *name = PyObject_GetAttrString(import_spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

inline int module_exec(ModuleSlot &slot, PyObject *module, const char *short_name,
                       void (*body)(nanobind::module_)) {
    if (slot.module) {
        if (slot.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is "
                     "not supported.",
                     short_name);
        return -1;
    }
    if (!nanobind::register_module(module)) return -1;
    // The slot keeps the module for the life of the process, so nanobind's
    // exit-time census would report its functions as leaked.
    nanobind::set_leak_warnings(false);
    try {
        body(nanobind::borrow<nanobind::module_>(module));
    } catch (nanobind::python_error &e) {
        e.restore();
        return -1;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    }
    slot.module = Py_NewRef(module);
    return 0;
}

}  // namespace pagora::py

// Defines PyInit_<init_name> for a module called `short_name` in its errors.
// The body receives the module as `var`.
#define PAGORA_MODULE_BODY(init_name, short_name, var)                                             \
    static ::pagora::py::ModuleSlot pagora_module_slot_;                                           \
    static void pagora_module_body_(::nanobind::module_ var);                                      \
    static PyObject *pagora_module_create_(PyObject *import_spec, PyModuleDef *) {                 \
        return ::pagora::py::module_create(pagora_module_slot_, import_spec);                      \
    }                                                                                              \
    static int pagora_module_exec_(PyObject *m) {                                                  \
        return ::pagora::py::module_exec(pagora_module_slot_, m, short_name, pagora_module_body_); \
    }                                                                                              \
    static PyModuleDef_Slot pagora_module_slots_[] = {                                             \
        {Py_mod_create, (void *)pagora_module_create_},                                            \
        {Py_mod_exec, (void *)pagora_module_exec_},                                                \
        {0, nullptr}};                                                                             \
    static PyModuleDef pagora_module_def_ = {                                                      \
        PyModuleDef_HEAD_INIT, short_name, nullptr, 0,      nullptr,                               \
        pagora_module_slots_,  nullptr,    nullptr, nullptr};                                      \
    extern "C" NB_EXPORT PyObject *PyInit_##init_name(void) {                                      \
        return PyModuleDef_Init(&pagora_module_def_);                                              \
    }

#define PAGORA_MODULE(init_name, short_name, var)  \
    PAGORA_MODULE_BODY(init_name, short_name, var) \
    static void pagora_module_body_(::nanobind::module_ var)
