// The run of ControlFlowAnalysis over a module and a function, statement lists, nodes without a handler,
// and the shared operations mark_position, mark_assignment and find_in_stack.
#include "Riverine/analysis_pass.h"
#include "Riverine/set_members.h"
#include "tarnis/shared_pointer.h"

namespace tarnis::riverine {

ControlFlowAnalysisImpl* analysis(handle self) {
    return self_as<ControlFlowAnalysisImpl>(self, priv().control_flow_analysis);
}

HeldFlow current_flow(ControlFlowAnalysisImpl* self) { return HeldFlow(self->flow); }

PyObject* as_ptr(ControlFlowAnalysisImpl* self) { return reinterpret_cast<PyObject*>(self); }

// The handler's result is handed back, but the callers in this pass drop it: they walk the tree
// for its effects on the graph and do not replace nodes.
object dispatch(ControlFlowAnalysisImpl* self, handle node) { return steal(self->vtab->_visit(as_ptr(self), node.ptr())); }

namespace {
visitor::VisitChildrenDropping visit_children_dropping = nullptr;  // null: slot 5 through the table

// Both routes take the same options and discard the children's results. The options hold borrowed
// pointers, so the caller's handles must outlive the call.
void visit_children_dropped(ControlFlowAnalysisImpl* self, handle node, visitor::VisitChildrenOptional& opt) {
    if (visit_children_dropping) {
        check(visit_children_dropping(as_ptr(self), node.ptr(), &opt));
        return;
    }
    steal(self->vtab->visitchildren(as_ptr(self), node.ptr(), 0, &opt));
}
}  // namespace

// The walk Visitor leaves in tarnis_runtime, when it is there as Visitor made it.
void import_visitor_exports() {
    visit_children_dropping = reinterpret_cast<visitor::VisitChildrenDropping>(tarnis::shared_pointer(
        mod(), visitor::visit_children_dropping_key, visitor::visit_children_dropping_signature));
}

void visit_all_children(ControlFlowAnalysisImpl* self, handle node, handle attrs) {
    // Without attrs the count is 0, which tells the callee that neither optional was given; the
    // None values are then mere fillers.
    visitor::VisitChildrenOptional opt{attrs ? 1 : 0, attrs ? attrs.ptr() : Py_None, Py_None};
    visit_children_dropped(self, node, opt);
}

void visit_children_except(ControlFlowAnalysisImpl* self, handle node, handle excluded) {
    // The excluded names are the second optional, so the count must be 2 and attrs must be passed
    // as an explicit None.
    visitor::VisitChildrenOptional opt{2, Py_None, excluded.ptr()};
    visit_children_dropped(self, node, opt);
}

object name_list(std::initializer_list<handle> names) {
    object list = steal(PyList_New(0));
    for (handle name : names) check(PyList_Append(list.ptr(), name.ptr()));
    return list;
}

object directive(ControlFlowAnalysisImpl* self, handle key) {
    object directives = self->current_directives;
    if (!PyDict_CheckExact(directives.ptr())) return steal(PyObject_GetItem(directives.ptr(), key.ptr()));
    // directives[key] on the built-in dict itself: the same look-up and KeyError(key), without the protocol's layers;
    // the entry where the key was found last is tried first.
    static Py_ssize_t hints[16];
    // The slot comes from the key's address: 0x1230 shifted by four is 0x123, and its low four
    // bits give slot 3. A key at 0x1330 lands in slot 3 too, and the two then overwrite each
    // other's hint.
    Py_ssize_t& hint = hints[(reinterpret_cast<uintptr_t>(key.ptr()) >> 4) & 15];
    if (PyObject* found = tarnis::item_at_hint(hint, directives.ptr(), key.ptr())) return borrow(found);
    PyObject* value = nullptr;
    // The look-up gives 1 with a new reference when the key is found, 0 when it is missing and a
    // negative number on an error. A missing key falls through to the KeyError below.
    if (check(PyDict_GetItemRef(directives.ptr(), key.ptr(), &value))) {
        tarnis::remember_item(hint, directives.ptr(), key.ptr(), value);
        return steal(value);
    }
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw_error();
}

// None stands for a point no path reaches, such as the code after a return; handlers test this
// before they add records or edges.
bool block_live(ControlFlowObject* flow) { return !flow->block.is_none(); }

object next_block(ControlFlowObject* flow) {
    return steal(flow->vtab->nextblock(flow_ptr(flow), 0, nullptr));
}

// The current block must be live. Closing it after the edge puts what follows in a block of its
// own, so the handler receives the state as it was at this point. Outside a try the list is empty
// and nothing changes.
void link_to_innermost_handler(ControlFlowObject* flow) {
    if (PyList_GET_SIZE(flow->exceptions.ptr()) == 0) return;
    object descr = borrow(PyList_GET_ITEM(flow->exceptions.ptr(), PyList_GET_SIZE(flow->exceptions.ptr()) - 1));
    block_add_child(flow->block, reinterpret_cast<ExceptionDescrObject*>(descr.ptr())->entry_point);
    next_block(flow);
}

object free_block(ControlFlowObject* flow) { return steal(flow->vtab->newblock(flow_ptr(flow), 0, nullptr)); }

object block_under(ControlFlowObject* flow, handle parent) {
    OptionalParent opt{1, parent.ptr()};
    return steal(flow->vtab->nextblock(flow_ptr(flow), 0, &opt));
}

// The source is None when its path has already ended, for example a branch that returned; such a
// path adds no edge.
void link(handle from, handle to) {
    if (!from.is_none()) block_add_child(from, to);
}

// Call this after the last edge into the join has been added, since the parents decide the
// outcome. If both branches of an if return, the join has no parent, the current block becomes
// None and visit_statements stops there.
void finish_join(ControlFlowObject* flow, handle join) {
    bool reached = PySet_GET_SIZE(as_block(join)->parents.ptr()) > 0;
    flow->block = reached ? borrow(join.ptr()) : py::none();
}

LoopBlocks open_loop(ControlFlowObject* flow) {
    // Braced initialisers run from left to right, so the condition block is opened below the
    // current block first; the join is then created without becoming current.
    LoopBlocks loop{next_block(flow), free_block(flow)};
    object descr = call(type_object(priv().loop_descr), loop.join, loop.condition_block);
    // The descriptor stays on the list when this returns; the loop's handler has to take it off
    // again.
    check(PyList_Append(flow->loops.ptr(), descr.ptr()));
    return loop;
}

void finish_with_else(ControlFlowAnalysisImpl* self, ControlFlowObject* flow, handle node, handle parent, handle join) {
    object else_clause = attr(node, S(strs::else_clause));
    if (truth(else_clause)) {
        block_under(flow, parent);
        dispatch(self, else_clause);
        // The else body may have ended its own path, so flow->block is read after the dispatch and
        // may be None, in which case the join gets no edge from it.
        link(flow->block, join);
    } else {
        link(parent, join);
    }
    finish_join(flow, join);
}

// Saves state without changing it: the caller sets self->env and self->flow afterwards. The scope
// may differ from self->env, as it does for C class bodies.
void push_scope(ControlFlowAnalysisImpl* self, handle scope) {
    expect_exact(self->stack, &PyList_Type, false);
    check(PyList_Append(self->stack.ptr(), py::make_tuple(scope, self->flow).ptr()));
}

// Restores nothing by itself. Callers that opened a new graph or switched to another assign both
// values back; those that stayed in the same graph take just the scope.
std::pair<object, object> pop_scope(ControlFlowAnalysisImpl* self) {
    object pair = call_method(self->stack, S(strs::pop));
    object scope = steal(PySequence_GetItem(pair.ptr(), 0));
    object flow = steal(PySequence_GetItem(pair.ptr(), 1));
    expect_exact(flow, priv().control_flow, true);
    return {scope, flow};
}

object folded_sum(ControlFlowAnalysisImpl* self, handle pos, handle left, handle right) {
    object sum = call(attr(priv().Sarkelin, S(strs::binop_node)), pos, S(strs::plus), left, right);
    // The folder is created by visit_module, so this works only during a module's walk.
    object folder = self->constant_folder;
    return call(folder, sum);
}

bool is_instance_of(handle obj, handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

void assertion_about(handle value) {
    // The exception is built here rather than left to PyErr_SetObject, which would spread a tuple
    // value over several arguments.
    PyErr_SetObject(PyExc_AssertionError, call(borrow(PyExc_AssertionError), value).ptr());
    throw_error();
}

void internal_error(handle message) {
    PyErr_SetObject(priv().InternalError.ptr(), call(priv().InternalError, message).ptr());
    throw_error();
}

object typed_expr(handle type, bool may_be_none, handle pos) {
    return call(priv().TypedExprNode, type, py::bool_(may_be_none), pos);
}

void check_graph(ControlFlowAnalysisImpl* self, handle flow_arg) {
    // Own references keep the graph and the directives alive through the check, even if the fields
    // they were read from are replaced meanwhile.
    object flow = borrow(flow_arg.ptr()), directives = self->current_directives;
    if (tarnis_riverine_check_definitions(flow.ptr(), directives.ptr()) < 0) throw_error();
}

void mark_position(ControlFlowAnalysisImpl* self, handle node) {
    // Positions serve the graph dump, so without an output path the graph collects none from here.
    if (!truth(directive(self, S(strs::control_flow_dot_output)))) return;
    HeldFlow flow = current_flow(self);
    steal(flow->vtab->mark_position(flow_ptr(flow), node.ptr(), 0));
}

// Records one target, or takes a sequence target apart and calls itself for its elements. An edge
// to the innermost handler is added before and after the assignment: in a try around x = f(), the
// handler can be entered with x still unbound or with x already set.
void mark_assignment(ControlFlowAnalysisImpl* self, handle lhs, handle rhs_given, handle rhs_scope,
                     handle assignment_type) {
    // Nested targets such as ((a, b), c) recurse once per level, so the depth is guarded.
    RecursionGuard guard(" while marking an assignment target");
    HeldFlow flow = current_flow(self);
    if (!block_live(flow)) return;
    link_to_innermost_handler(flow);
    // With no value given, object_expr stands in. The same object is passed down to the elements,
    // and the identity test below relies on that.
    object rhs = truth(rhs_given) ? borrow(rhs_given.ptr()) : self->object_expr;
    if (flag_of<strs::is_name>(lhs)) {
        object env = self->env;
        object entry = attr_of<strs::entry>(lhs);
        if (entry.is_none()) entry = call_method(env, S(strs::lookup), attr(lhs, S(strs::name)));
        // A name the scope does not know is not recorded, and the closing edge to the handler is
        // skipped as well.
        if (entry.is_none()) return;
        object scope = truth(rhs_scope) ? borrow(rhs_scope.ptr()) : self->env;
        // The count of 2 says that both the scope and the assignment type are given, even when the
        // type is None.
        OptionalAssignment opt{2, scope.ptr(), assignment_type.ptr()};
        steal(flow->vtab->mark_assignment(flow_ptr(flow), lhs.ptr(), rhs.ptr(), entry.ptr(), 0,
                                          &opt));
    } else if (flag_of<strs::is_sequence_constructor>(lhs)) {
        // For a, *b = v, the target a gets v's item node for index 0, while b gets a fresh
        // expression of list type that cannot be None. The index also advances past a starred
        // element.
        Py_ssize_t i = 0;
        for (handle element : members(attr(lhs, S(strs::args)))) {
            object item_rhs;
            if (truth(attr(element, S(strs::is_starred))))
                item_rhs = typed_expr(attr(priv().Wendrasp, S(strs::list_type)), false, attr(element, S(strs::pos)));
            else if (rhs.is(self->object_expr)) item_rhs = rhs;
            else item_rhs = call_method(rhs, S(strs::inferable_item_node), py::int_(i));
            mark_assignment(self, element, item_rhs, rhs_scope, assignment_type);
            ++i;
        }
    } else {
        // Other targets, such as an attribute or a subscript, bind no name; they are walked as
        // expressions so that the names inside them are seen.
        dispatch(self, lhs);
    }
    // Read again because the elements or the dispatched target may have moved the current block or
    // replaced the graph.
    flow = current_flow(self);
    if (block_live(flow)) link_to_innermost_handler(flow);
}

namespace {

using Self = ControlFlowAnalysisImpl;

// Takes ownership of the result. The error being handled is already held by the C++ exception, so
// clearing the indicator drops just the clean-up's own failure.
void quietly(PyObject* result) {
    if (!result) PyErr_Clear();
    Py_XDECREF(result);
}

// Writes the dump beside its destination and moves it into place only once it is complete; a symbolic link at the
// destination is replaced, never written through.
void write_dump(Self* self, handle dot) {
    // Read before the temporary file exists, so a failing look-up leaves nothing to clean up.
    object annotate = directive(self, S(strs::control_flow_dot_annotate_defs));
    object os = steal(PyImport_ImportModule("os"));
    object path = call(attr(os, S(strs::fspath)), dot);
    object folder = call(attr(attr(os, S(strs::path)), S(strs::dirname)), path);
    // For "out.dot" the directory part is empty and the current directory is used; for
    // "graphs/out.dot" it is "graphs". Staying in the destination's directory keeps both names on
    // one file system, which os.replace needs.
    if (!truth(folder)) folder = attr(os, S(strs::curdir));
    object tempfile = steal(PyImport_ImportModule("tempfile"));
    py::dict where;
    where[S(strs::dir)] = folder;
    object made = steal(PyObject_Call(attr(tempfile, S(strs::mkstemp)).ptr(), mod().empty_tuple.ptr(), where.ptr()));
    object fd = borrow(PyTuple_GET_ITEM(made.ptr(), 0)), temp = borrow(PyTuple_GET_ITEM(made.ptr(), 1));
    object file;
    try {
        py::dict text_mode;
        text_mode[S(strs::encoding)] = S(strs::utf_8);
        // Once open succeeds, the file object owns the descriptor. That is why the clean-up closes
        // either the file or the bare descriptor, but not both.
        file = steal(PyObject_Call(mod().builtin("open").ptr(), py::make_tuple(fd, S(strs::w)).ptr(),
                                   text_mode.ptr()));
        object context = self->gv_ctx;
        call_method(context, S(strs::render), file, S(strs::module_), annotate);
        // Closing flushes the buffered text, so a write error shows up here, before the
        // destination is touched.
        call_method(file, S(strs::close));
        call(attr(os, S(strs::replace)), temp, path);
    } catch (...) {
        // The render's error wins over any failure of the clean-up.
        if (file) quietly(PyObject_CallMethodNoArgs(file.ptr(), S(strs::close).ptr()));
        else quietly(PyObject_CallMethodOneArg(os.ptr(), S(strs::close).ptr(), fd.ptr()));
        quietly(PyObject_CallMethodOneArg(os.ptr(), S(strs::unlink).ptr(), temp.ptr()));
        throw;
    }
}

// Sets up the whole state of the pass afresh, so nothing from an earlier module carries over, then
// walks the tree, checks the module's graph and writes the dump last.
object visit_module(Self* self, handle node) {
    object dot = directive(self, S(strs::control_flow_dot_output));
    // A context exists only when a dump is wanted; visit_function takes None as the sign to skip
    // drawing its graph.
    self->gv_ctx = truth(dot) ? call(mod().global(S(strs::GVContext))) : py::none();
    object calvenor = steal(PyImport_ImportModuleLevel("Calvenor", mod().dict.ptr(), nullptr,
                                                       py::make_tuple(S(strs::ConstantFolding)).ptr(), 1));
    self->constant_folder = call(attr(calvenor, S(strs::ConstantFolding)));
    self->reductions = steal(PySet_New(nullptr));
    self->in_inplace_assignment = false;
    self->in_assignment_expression = false;
    self->env = attr(node, S(strs::scope));
    self->flow = call(type_object(priv().control_flow));
    self->stack = steal(PyList_New(0));
    // One shared expression stands for an unknown object that may be None. mark_assignment
    // recognises it by identity, so it must stay the same object for the whole walk.
    self->object_expr = typed_expr(attr(priv().Kandrel, S(strs::py_object_type)), true, py::none());
    // The module body starts in a block of its own, as a function body does, so its first records are numbered and
    // checked like every other.
    HeldFlow flow = current_flow(self);
    next_block(flow);
    visit_all_children(self, node, handle());
    check_graph(self, self->flow);
    // The dump has to wait for the walk, because the functions add their graphs to the context as
    // they are visited.
    if (truth(dot)) write_dump(self, dot);
    return borrow(node.ptr());
}

void bind_star_argument(Self* self, ControlFlowObject* flow, handle arg, const char* type_name) {
    // The type is recorded as never None: *args is bound to a tuple and **kwargs to a dict, even
    // when the call passes nothing extra.
    object type = attr(priv().Wendrasp, py::str(type_name));
    object rhs = typed_expr(type, false, py::none());
    steal(flow->vtab->mark_argument(flow_ptr(flow), arg.ptr(), rhs.ptr(),
                                    attr(arg, S(strs::entry)).ptr(), 0));
}

// Gives the function a graph of its own. What runs at definition time is walked in the enclosing
// graph first; then scope and graph are switched, the arguments and body are walked, the graph is
// closed and checked, and the enclosing pair comes back.
object visit_function(Self* self, handle node) {
    RecursionGuard guard(" while analysing a function");
    object args = attr_of<strs::args>(node);
    // Default values are evaluated where the function is defined, so they must be walked before
    // push_scope; the same goes for the decorators below.
    for (handle arg : members(args))
        if (flag_of<strs::default_>(arg)) visit_all_children(self, arg, handle());
    visit_all_children(self, node, name_list({S(strs::decorators)}));

    push_scope(self, self->env);
    object scope = attr_of<strs::local_scope>(node);
    self->env = scope;
    self->flow = call(type_object(priv().control_flow));
    HeldFlow flow = current_flow(self);
    PyObject* fp = flow_ptr(flow);
    // The tracked entries are gathered before the arguments and the body are walked, so they are
    // in place when the first record is made.
    for (handle entry : members(call_method(attr_of<strs::entries>(scope), S(strs::values)))) {
        int tracked = flow->vtab->is_tracked(fp, entry.ptr(), 0);
        // A result of 0 can mean "not tracked" or a failure, so the error indicator tells the two
        // apart.
        if (tracked < 0 || (tracked == 0 && PyErr_Occurred())) throw_error();
        if (tracked) check(PySet_Add(flow->entries.ptr(), entry.ptr()));
    }
    mark_position(self, node);
    // The arguments and body start in a new block, which keeps their records out of the entry
    // point.
    next_block(flow);
    for (handle arg : members(args)) dispatch(self, arg);
    object star = attr_of<strs::star_arg>(node);
    if (truth(star)) bind_star_argument(self, flow, star, "tuple_type");
    object starstar = attr_of<strs::starstar_arg>(node);
    if (truth(starstar)) bind_star_argument(self, flow, starstar, "dict_type");
    dispatch(self, attr_of<strs::body>(node));
    if (flag_of<strs::is_generator>(node)) dispatch(self, attr(attr(node, S(strs::gbody)), S(strs::body)));

    flow = current_flow(self);
    fp = flow_ptr(flow);
    // A body that can run off its end gets an edge to the exit point. If its paths have all ended
    // in a return or raise, the block is None and there is nothing to link.
    if (block_live(flow)) block_add_child(flow->block, flow->exit_point);
    steal(flow->vtab->normalize(fp, 0));
    check_graph(self, self->flow);
    // The entry point joins the block set after the check and before the graph is drawn.
    check(PySet_Add(flow->blocks.ptr(), flow->entry_point.ptr()));
    if (object context = self->gv_ctx; !context.is_none()) {
        object graph = self->flow;
        call_method(context, S(strs::add), call(mod().global(S(strs::GV)), attr(scope, S(strs::name)), graph));
    }

    std::tie(self->env, self->flow) = pop_scope(self);
    return borrow(node.ptr());
}

bool current_block_live(Self* self) {
    HeldFlow flow = current_flow(self);
    return block_live(flow);
}

// Walks statements until the current block dies. For x = 1; return x; y = 2 the return leaves no
// block, so it is marked as the terminator and y = 2 is not visited. On entry with a dead block
// nothing is visited or marked.
object visit_statements(Self* self, handle node) {
    if (!current_block_live(self)) return borrow(node.ptr());
    // A copy of the list, as list() makes it, held outside the interpreter's objects.
    for (const object& stat : snapshot(attr_of<strs::stats>(node))) {
        dispatch(self, stat);
        if (!current_block_live(self)) {
            set_attr(stat, S(strs::is_terminator), py::bool_(true));
            break;
        }
    }
    return borrow(node.ptr());
}

// The current scope is compared by equality and answers with the current graph; the saved pairs
// are compared by identity, innermost first. The graph returned is the one that was current when
// the scope was pushed.
object find_in_stack(Self* self, handle scope) {
    object env = self->env;
    if (equal(scope, env)) return self->flow;
    if (!self->stack.is_none()) {
        expect_exact(self->stack, &PyList_Type, false);
        for (Py_ssize_t i = PyList_GET_SIZE(self->stack.ptr()); i-- > 0;) {
            object pair = borrow(PyList_GET_ITEM(self->stack.ptr(), i));
            if (steal(PySequence_GetItem(pair.ptr(), 0)).is(scope)) return steal(PySequence_GetItem(pair.ptr(), 1));
        }
    }
    // An unknown scope raises in debug mode and otherwise gives None, so callers must test the
    // result.
    if (mod().debug) raise_assertion();
    return py::none();
}

// The count covers leading values: with n equal to 1 only rhs is read, and the scope and type are
// taken as None. A null opt means that none was given. The skip_dispatch argument is not used.
PyObject* slot_mark_assignment(PyObject* self, PyObject* lhs, int, MarkAssignmentOptional* opt) {
    return tarnis::boundary([&]() -> PyObject* {
        handle rhs = opt && opt->n > 0 ? handle(opt->rhs) : handle(Py_None);
        handle rhs_scope = opt && opt->n > 1 ? handle(opt->rhs_scope) : handle(Py_None);
        handle kind = opt && opt->n > 2 ? handle(opt->assignment_type) : handle(Py_None);
        mark_assignment(analysis(self), lhs, rhs, rhs_scope, kind);
        return Py_NewRef(Py_None);
    });
}

PyObject* slot_mark_position(PyObject* self, PyObject* node, int) {
    return tarnis::boundary([&]() -> PyObject* {
        mark_position(analysis(self), node);
        return Py_NewRef(Py_None);
    });
}

}  // namespace

void fill_analysis_slots() {
    control_flow_analysis_vtable.mark_assignment = slot_mark_assignment;
    control_flow_analysis_vtable.mark_position = slot_mark_position;
}

void bind_pass_methods(TypeBuilder<ControlFlowAnalysisImpl>& tb) {
    // Shared by nodes whose children are deliberately left unwalked: a name inside sizeof or
    // typeid is not recorded as a use, and a generator's body is reached from visit_function
    // through gbody instead.
    auto returns_node = [](Self*, Call& c) { return borrow(c[1].ptr()); };
    tb.method("find_in_stack(self, env)", [](Self* self, Call& c) { return find_in_stack(self, c[1]); });
    tb.method("visit_ModuleNode(self, node)", [](Self* self, Call& c) { return visit_module(self, c[1]); });
    tb.method("visit_FuncDefNode(self, node)", [](Self* self, Call& c) { return visit_function(self, c[1]); });
    tb.method("visit_DefNode(self, node)", [](Self* self, Call& c) {
        set_attr(c[1], S(strs::used), py::bool_(true));
        // Called by name on the object, so a subclass that replaces visit_FuncDefNode also
        // receives these nodes.
        return call_method(borrow(as_ptr(self)), S(strs::visit_FuncDefNode), c[1]);
    });
    tb.method("visit_GeneratorBodyDefNode(self, node)", returns_node);
    tb.method("visit_CTypeDefNode(self, node)", returns_node);
    priv().analysis_mark_assignment = tb.method(
        "mark_assignment(self, lhs, rhs=None, rhs_scope=None, assignment_type=None)",
        [](Self* self, Call& c) { mark_assignment(self, c[1], c[2], c[3], c[4]); });
    tb.method("mark_position(self, node)", [](Self* self, Call& c) { mark_position(self, c[1]); });
    bind_assignment_handlers(tb);
    tb.method("visit_StatListNode(self, node)", [](Self* self, Call& c) { return visit_statements(self, c[1]); });
    tb.method("visit_Node(self, node)", [](Self* self, Call& c) {
        // For nodes without a handler of their own the children come first, so the position is
        // marked in whatever block is current after them.
        visit_all_children(self, c[1], handle());
        mark_position(self, c[1]);
        return borrow(c[1].ptr());
    });
    tb.method("visit_SizeofVarNode(self, node)", returns_node);
    tb.method("visit_TypeidNode(self, node)", returns_node);
    bind_if_handler(tb);
    bind_match_handlers(tb);
    bind_assert_and_while_handlers(tb);
    bind_for_loop_handlers(tb);
    bind_generic_loop_refusal(tb);
    bind_with_target_handler(tb);
    bind_exit_handlers(tb);
    bind_scope_handlers(tb);
    bind_short_circuit_handlers(tb);
}

}  // namespace tarnis::riverine
