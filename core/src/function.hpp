#pragma once

#include "korbane/core.hpp"

namespace korbane {

struct FunctionSpec {
    std::string name;
    // The name messages give, when it is not `name`: see report_as.
    std::string reported;
    const char *message_name() const { return reported.empty() ? name.c_str() : reported.c_str(); }
    std::string qualname;
    nb::object doc;
    std::vector<Param> params;
    Impl impl;
    const char *returns = nullptr;  // return annotation
    const char *file = nullptr;     // where the function is defined, for tracebacks
    int line = 0;
    // Filled by new_function.
    std::vector<nb::object> names;
    Py_ssize_t required = 0;
    nb::object name_obj, qualname_obj;
};

// Creates a function object over `spec` (which must outlive it) reading names
// from `globals`.
nb::object new_function(FunctionSpec *spec, nb::handle globals);

}  // namespace korbane
