// Argument parsing for functions that must report wrong calls with the
// interpreter's own wording (the binding library's generic "incompatible
// function arguments" message would tell a caller nothing).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace pagora::py {

namespace nb = nanobind;

// Python truth value; an error of __bool__ propagates.
inline bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    // A result of -1 means __bool__ raised and the exception is already set; python_error takes it
    // up and rethrows it.
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// A callable's parameters as parse_args reads them. Parsed::values uses the same order: the
// positionals first, then the keyword-only parameters.
struct Signature {
    const char *name;
    std::vector<const char *> positional;    // positional-or-keyword parameters
    size_t required = 0;                     // leading positionals without default
    std::vector<const char *> keyword_only;  // keyword-only parameters
    bool var_keywords = false;               // unknown keywords are collected
};

struct Parsed {
    std::vector<nb::object> values;  // positional then keyword-only; invalid handle = not given
    nb::dict extra;                  // collected keywords (var_keywords only)

    bool has(size_t i) const { return values[i].is_valid(); }
    // A parameter that was not given yields a new reference to `fallback`, so the caller never
    // gets an invalid handle back.
    nb::object get(size_t i, nb::handle fallback = nb::none()) const {
        return values[i].is_valid() ? values[i] : nb::borrow(fallback);
    }
};

// Follows the interpreter's wording. With 1 required and 3 positionals, 0 given reads "at least 1
// positional argument (0 given)" and 4 given reads "at most 3 positional arguments (4 given)".
// When required equals the count, it reads "exactly".
[[noreturn]] inline void raise_positional_count(const Signature &sig, size_t given) {
    size_t max = sig.positional.size();
    size_t min = sig.required;
    const char *qualifier;
    size_t count;
    if (min == max) {
        qualifier = "exactly";
        count = min;
    } else if (given < min) {
        qualifier = "at least";
        count = min;
    } else {
        qualifier = "at most";
        count = max;
    }
    std::string msg = std::string(sig.name) + "() takes " + qualifier + " " +
                      std::to_string(count) + " positional argument" + (count == 1 ? "" : "s") +
                      " (" + std::to_string(given) + " given)";
    throw nb::type_error(msg.c_str());
}

inline Parsed parse_args(const Signature &sig, const nb::args &args, const nb::kwargs &kwargs) {
    size_t given = args.size();
    // Too many positionals fail here, before any keyword is looked at.
    if (given > sig.positional.size()) raise_positional_count(sig, given);

    Parsed out;
    out.values.resize(sig.positional.size() + sig.keyword_only.size());
    // Positionals fill the leading slots in order. Every other slot stays an invalid handle until
    // a keyword fills it.
    for (size_t i = 0; i < given; ++i) out.values[i] = nb::borrow(args[i]);

    for (auto [key, value] : kwargs) {
        if (!PyUnicode_Check(key.ptr()))
            throw nb::type_error((std::string(sig.name) + "() keywords must be strings").c_str());
        // A string that cannot be encoded gives null with an exception already set.
        const char *k = PyUnicode_AsUTF8(key.ptr());
        if (!k) throw nb::python_error();
        bool matched = false;
        // A keyword that names a positional already filled by position is a duplicate.
        // Keyword-only names are searched only when no positional matched.
        for (size_t i = 0; i < sig.positional.size() && !matched; ++i) {
            if (std::strcmp(k, sig.positional[i]) != 0) continue;
            matched = true;
            if (i < given)
                throw nb::type_error((std::string(sig.name) +
                                      "() got multiple values for keyword argument '" + k + "'")
                                         .c_str());
            out.values[i] = nb::borrow(value);
        }
        for (size_t j = 0; j < sig.keyword_only.size() && !matched; ++j) {
            if (std::strcmp(k, sig.keyword_only[j]) != 0) continue;
            matched = true;
            out.values[sig.positional.size() + j] = nb::borrow(value);
        }
        if (matched) continue;
        // Unmatched keywords go into `extra` only when var_keywords is set; otherwise they raise.
        if (!sig.var_keywords)
            throw nb::type_error(
                (std::string(sig.name) + "() got an unexpected keyword argument '" + k + "'")
                    .c_str());
        out.extra[key] = value;
    }
    // Checked after the keywords, so a required positional passed by name counts as given. The
    // message still counts only positionals, e.g. 2 required with 1 given reads "(1 given)".
    for (size_t i = 0; i < sig.required; ++i)
        if (!out.values[i].is_valid()) raise_positional_count(sig, given);
    return out;
}

// "f() takes no arguments (n given)" / "f() takes no keyword arguments".
inline void expect_no_args(const char *name, const nb::args &args, const nb::kwargs &kwargs) {
    if (args.size())
        throw nb::type_error((std::string(name) + "() takes no arguments (" +
                              std::to_string(args.size()) + " given)")
                                 .c_str());
    if (kwargs.size())
        throw nb::type_error((std::string(name) + "() takes no keyword arguments").c_str());
}

}  // namespace pagora::py
