// Shared declarations of Tarnis.Compiler.Merrow: the module state and the method groups of FusedCFuncDefNode.
#pragma once

#include "module_strings.h"
#include "tarnis/cached_reads.h"
#include "tarnis/classes.h"
#include "tarnis/errors.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"
#include "tarnis/overrides.h"

namespace tarnis::merrow {

using py::handle;
using py::object;
using tarnis::Call;
using tarnis::Module;

// A method of FusedCFuncDefNode that the node's own methods call by name on self, so that an override
// (in a subclass, by a change to the class, or as an instance attribute) is honoured.
using tarnis::OwnMethod;

// The dispatcher's methods that are called by name.
struct OwnMethods {
    OwnMethod split_fused_types, unpack_argument, fused_instance_checks, buffer_declarations, buffer_checks,
        buffer_check_numpy_dtype, buffer_check_numpy_dtype_setup_cases, buffer_parse_format_string_check,
        dtype_name, dtype_type, sizeof_dtype;
};

// Values the module keeps for itself; the imported modules and classes are module globals,
// read through global() at each use as the class body's code reads them.
struct Private {
    object node_class;   // FusedCFuncDefNode, once made
    object class_cell;   // the __class__ cell of __init__ and generate_execution_code
    object super_, sum, zip;  // builtins looked up once at load
    OwnMethods own;
};
Private& priv();

inline Module& mod() { return this_module(); }
// A module global (then a builtin), looked up now.
inline object global(handle name) { return mod().global(name); }
// The assertion switch: __debug__ as read when the module loaded.
inline bool assertions_on() { return mod().debug; }

using tarnis::by_name;

// Fills the specs of OwnMethods from the class just made (dispatch.cpp).
void find_own_methods(handle cls);

// copy.deepcopy(node), with copy read from the module globals now (deep_copy.cpp).
object deep_copy(handle node);
// Notes the copy module's parts as loaded, for deep_copy.
void load_deep_copy(handle copy_module);

// Method groups of FusedCFuncDefNode; the class creation calls each once and then puts the
// methods into their table order.
void add_node_methods(ClassBuilder& cb);            // __init__, base types, argument types, local scopes
void add_copy_methods(ClassBuilder& cb);            // copy_def, copy_cdef, specialize_copied_def, pruning
void add_dispatch_methods(ClassBuilder& cb);        // the dispatcher source: argument, buffer and dtype checks
void add_fused_function_methods(ClassBuilder& cb);  // update_fused_defnode_entry, synthesize_defnodes, attach
void add_analysis_methods(ClassBuilder& cb);        // analyse_expressions
void add_codegen_methods(ClassBuilder& cb);         // generate_function_definitions, generate_execution_code, annotate

}  // namespace tarnis::merrow
