// The handler of the short-circuit operators (and, or), walking a nested chain of them in one loop.
//
// The tree nests `a and b and c ...` one operator node inside the next, so a handler that dispatched each operand
// would recurse once per operand and meet the C recursion guard on long chains.  The loop below does the work of the
// nested handler calls itself, in their order, for each operand whose dispatch would call this very handler: the
// visitor's dispatch table maps the operand's class to this compiled method bound to the pass.  Any other operand (a
// class whose handler is another one, a metaclass that could run code on the table's look-up) is dispatched as usual.
#include "Riverine/analysis_pass.h"
#include "tarnis/function.h"

#include <vector>

namespace tarnis::riverine {

namespace {

using Self = ControlFlowAnalysisImpl;

// One operator node under way: what its handler holds while it waits for an operand.
struct Operator {
    object node;
    object flow_owner, join, parent;
    ControlFlowObject* flow = nullptr;
    int step = 0;  // 0: not begun; 1: operand1 visited; 2: operand2 visited
};

// Whether dispatching obj would run this handler: the entry the visitor's dispatch would find for its class is the
// handler bound to self.  The table is read only where its look-up runs no interpreter code.
bool runs_this_handler(Self* self, handle obj) {
    const FunctionSpec* own = priv().analysis_bool_binop;
    PyObject* table = self->dispatch_table.ptr();
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    if (!own || !PyDict_CheckExact(table) || !Py_IS_TYPE(cls, &PyType_Type)) return false;
    PyObject* handler = PyDict_GetItemWithError(table, cls);  // borrowed; keys hash and compare by identity
    if (!handler) {
        if (PyErr_Occurred()) throw_error();
        return false;
    }
    if (!PyMethod_Check(handler) || PyMethod_GET_SELF(handler) != as_ptr(self)) return false;
    PyObject* function = PyMethod_GET_FUNCTION(handler);
    return is_function(function) && reinterpret_cast<FunctionObject*>(function)->spec == own;
}

// Runs the next part of the operator's handler: up to visiting operand1, up to visiting operand2, or the rest.
// Returns the operand to visit, or a null object when the handler is done.
object advance(Self* self, Operator& op) {
    switch (op.step++) {
        case 0: {
            if (mod().debug && length(attr(op.node, S(strs::subexprs))) != 2) raise_assertion();
            HeldFlow flow = current_flow(self);
            op.flow_owner = borrow(flow.object_handle().ptr());
            op.flow = flow;
            op.join = free_block(op.flow);
            op.parent = op.flow->block;
            return attr_of<strs::operand1>(op.node);
        }
        case 1:
            next_block(op.flow);
            return attr_of<strs::operand2>(op.node);
        default:
            link(op.flow->block, op.join);
            link(op.parent, op.join);
            finish_join(op.flow, op.join);
            return {};
    }
}

// The error of a nested operator's handler, handed to the visitor's dispatch of that node as if the handler had
// raised it there: it gets the handler's traceback entry and the visitor's interception exactly as a nested call.
// Returns normally when the visitor swallows it.
void fail_as_nested(Self* self, handle node, py::error_already_set& e) {
    self->failure_to_raise = std::make_unique<py::error_already_set>(std::move(e));
    struct Clear {
        Self* self;
        ~Clear() { self->failure_to_raise.reset(); }  // should the handler not have been reached
    } clear{self};
    dispatch(self, node);
}

py::error_already_set current_failure() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return std::move(e);
    } catch (...) {
        set_error_from_current_exception();
        return py::error_already_set();
    }
}

}  // namespace

object boolean_operator(Self* self, handle top) {
    if (self->failure_to_raise) {
        py::error_already_set e = std::move(*self->failure_to_raise);
        self->failure_to_raise.reset();
        throw e;
    }
    std::vector<Operator> stack;
    stack.push_back(Operator{borrow(top.ptr())});
    while (!stack.empty()) {
        try {
            object operand = advance(self, stack.back());
            if (!operand) {
                stack.pop_back();
                continue;
            }
            if (runs_this_handler(self, operand)) stack.push_back(Operator{std::move(operand)});
            else dispatch(self, operand);
        } catch (...) {
            py::error_already_set e = current_failure();
            // Each nested handler's failure ends it; the visitor's interception decides what its caller sees.
            while (true) {
                if (stack.size() == 1) throw e;
                object node = std::move(stack.back().node);
                stack.pop_back();
                try {
                    fail_as_nested(self, node, e);
                    break;
                } catch (...) {
                    e = current_failure();
                }
            }
        }
    }
    return borrow(top.ptr());
}

}  // namespace tarnis::riverine
