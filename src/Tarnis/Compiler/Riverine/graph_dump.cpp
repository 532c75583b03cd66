// GVContext and GV: the control-flow graphs of a module written as one Graphviz DOT file.
#include "Riverine/riverine.h"

namespace tarnis::riverine {

namespace {

// Writes control-flow graphs as Graphviz DOT text. A GV pairs a name with a flow, and a GVContext
// collects such children and renders them as subgraphs of one digraph, passing itself to each
// child's render. Block ids and cached source lines live on the context, so all subgraphs share
// one numbering and a source is read once. The subgraph code calls back into the context through
// attribute lookup, so a subclass can replace nodeid, extract_sources or escape.
object replaced(handle text, handle old, handle with) {
    if (!PyUnicode_Check(text.ptr())) return call_method(text, S(strs::replace), old, with);
    return steal(PyUnicode_Replace(text.ptr(), old.ptr(), with.ptr(), -1));
}
void write(handle fp, handle piece) { call_method(fp, S(strs::write), piece); }
// Each piece goes through str, so line numbers can be passed as they are, and nothing is put
// between the pieces.
object joined(std::initializer_list<handle> pieces) {
    object list = steal(PyList_New(0));
    for (handle p : pieces) check(PyList_Append(list.ptr(), py::str(p).ptr()));
    return steal(PyUnicode_Join(mod().empty_str.ptr(), list.ptr()));
}

// Backslashes, double quotes and line feeds made safe inside a double-quoted
// DOT string: the label then shows the text exactly, a line feed as a line break.
object escape(handle text) {
    // Backslashes must go first. Done after the quotes, this step would double the backslash that
    // had just been put before a quote, and the quote would then end the DOT string early.
    object s = replaced(text, S(strs::backslash), S(strs::double_backslash));
    s = replaced(s, S(strs::quote), S(strs::escaped_quote));
    return replaced(s, S(strs::newline), S(strs::escaped_newline));
}

// A graph or subgraph name as a quoted DOT string.
object quoted_name(handle ctx_escape, handle name) { return joined({S(strs::quote), call(ctx_escape, py::str(name)), S(strs::quote)}); }

// The first new block takes number 0, the next 1, and a known block gets its stored id back. Node
// lines and edges therefore agree on the id, whichever asks first.
object nodeid(handle self, handle block) {
    object ids = attr(self, S(strs::blockids));
    if (!contains(ids, block)) {
        object next = attr(self, S(strs::nextid));
        // The remainder operator on a string is Python's % formatting, so the number is placed
        // into the id pattern.
        object id = steal(PyNumber_Remainder(S(strs::block_id_format).ptr(), next.ptr()));
        check(PyObject_SetItem(ids.ptr(), block.ptr(), id.ptr()));
        // The counter moves on only after the id is stored, so a block that cannot be a dictionary
        // key uses up no number.
        set_attr(self, S(strs::nextid), steal(PyNumber_Add(next.ptr(), py::int_(1).ptr())));
    }
    return steal(PyObject_GetItem(ids.ptr(), block.ptr()));
}

// Returns the source lines from the block's smallest to its largest position, including lines
// between them that were never marked. Positions are the (source, line) pairs that mark_position
// stores.
object extract_sources(handle self, handle block) {
    object positions = attr(block, S(strs::positions));
    // min and max raise ValueError on an empty set, so a block without positions leaves here with
    // empty text.
    if (!truth(positions)) return mod().empty_str;
    object first = call(mod().builtin("min"), positions);
    object last = call(mod().builtin("max"), positions);
    object source = steal(PySequence_GetItem(first.ptr(), 0));
    object sources = attr(self, S(strs::sources));
    // get_lines is called only for a source not seen before; the result is copied into a list so
    // that it can be sliced, whatever kind of iterable it was.
    if (!contains(sources, source))
        check(PyObject_SetItem(sources.ptr(), source.ptr(),
                               steal(PySequence_List(call_method(source, S(strs::get_lines)).ptr())).ptr()));
    object lines = steal(PyObject_GetItem(sources.ptr(), source.ptr()));
    object start = steal(PyNumber_Subtract(steal(PySequence_GetItem(first.ptr(), 1)).ptr(), py::int_(1).ptr()));
    object stop = steal(PySequence_GetItem(last.ptr(), 1));
    object range = steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    // Stripping each line drops its indentation, so nesting is not visible in the label.
    object stripped = steal(PyList_New(0));
    for (handle line : steal(PyObject_GetItem(lines.ptr(), range.ptr())))
        check(PyList_Append(stripped.ptr(), call_method(line, S(strs::strip)).ptr()));
    return steal(PyUnicode_Join(S(strs::newline).ptr(), stripped.ptr()));
}

void render_context(handle self, handle fp, handle name, handle annotate_defs) {
    // Taken from the object, not called directly, so that an escape defined in a subclass also
    // applies to the graph name.
    object esc = attr(self, S(strs::escape));
    write(fp, joined({S(strs::digraph_open), quoted_name(esc, name), S(strs::brace_open_line)}));
    write(fp, S(strs::node_shape_line));
    py::dict kwargs;
    kwargs[S(strs::annotate_defs)] = annotate_defs;
    for (handle child : attr(self, S(strs::children))) {
        // Any object with a suitable render method can be a child. It receives the file and this
        // context by position and annotate_defs by keyword, so it must use that parameter name.
        object render = attr(child, S(strs::render));
        steal(PyObject_Call(render.ptr(), py::make_tuple(fp, self).ptr(), kwargs.ptr()));
    }
    write(fp, S(strs::brace_close_line));
}

// Gives the extra label line for one record, with the entry's name and the line number from its
// position. Other records yield an empty object, which the caller tests for.
object annotation(handle stat) {
    if (is_instance(stat, priv().name_assignment)) {
        NameAssignmentObject* a = as_assignment(stat);
        // Assignments and deletions share this branch; the flag on the record selects the word.
        handle kind = a->is_deletion ? S(strs::deletion) : S(strs::definition);
        return joined({S(strs::newline), S(strs::space), attr(a->entry, S(strs::name)), S(strs::space_bracket), kind,
                       S(strs::space), steal(PySequence_GetItem(a->pos.ptr(), 1)), S(strs::bracket_close)});
    }
    // The check is needed because PyObject_IsInstance returns -1 on failure, which would otherwise
    // count as true.
    if (check(PyObject_IsInstance(stat.ptr(), mod().global(S(strs::NameReference)).ptr()))) {
        object entry = attr(stat, S(strs::entry));
        if (!truth(entry)) return {};
        object pos = attr(stat, S(strs::pos));
        return joined({S(strs::newline), S(strs::space), attr(entry, S(strs::name)), S(strs::reference_open),
                       steal(PySequence_GetItem(pos.ptr(), 1)), S(strs::bracket_close)});
    }
    return {};
}

// Writes a line for each member of flow.blocks, then the edges. An edge may lead to a child
// outside that set; nodeid still numbers it, and Graphviz creates the node from the edge, without
// a label from here.
void render_subgraph(handle self, handle fp, handle ctx, handle annotate_defs) {
    object esc = attr(ctx, S(strs::escape));
    write(fp, joined({S(strs::subgraph_open), quoted_name(esc, attr(self, S(strs::name))), S(strs::brace_open_line)}));
    object blocks = attr(attr(self, S(strs::flow)), S(strs::blocks));
    bool annotate = truth(annotate_defs);
    for (handle block : blocks) {
        object label = py::str(call_method(ctx, S(strs::extract_sources), block));
        if (annotate)
            for (handle stat : attr(block, S(strs::stats)))
                if (object extra = annotation(stat)) label = py::str(label) + py::str(extra);
        // A block with neither source text nor annotations gets a substitute label.
        if (!truth(label)) label = borrow(S(strs::empty).ptr());
        // Escaping comes last, on the finished label, so the line feeds added by annotations also
        // become line breaks.
        write(fp, joined({S(strs::two_spaces), call_method(ctx, S(strs::nodeid), block), S(strs::label_open),
                          call(esc, label), S(strs::label_close)}));
    }
    for (handle block : blocks) {
        // The id is fetched once per block and reused for all its outgoing edges.
        object id = call_method(ctx, S(strs::nodeid), block);
        for (handle child : attr(block, S(strs::children)))
            write(fp, joined({S(strs::two_spaces), id, S(strs::arrow), call_method(ctx, S(strs::nodeid), child),
                              S(strs::edge_end)}));
    }
    write(fp, S(strs::subgraph_close_line));
}

}  // namespace

void create_graph_dump_classes(Module& m) {
    {
        ClassBuilder cb(m, "GVContext", py::tuple(), "Graphviz DOT renderer.");
        // The other methods read these four attributes, so a subclass with its own __init__ must
        // still set them up.
        cb.method("__init__(self)", [](handle self) {
            set_attr(self, S(strs::blockids), steal(PyDict_New()));
            set_attr(self, S(strs::nextid), py::int_(0));
            set_attr(self, S(strs::children), steal(PyList_New(0)));
            set_attr(self, S(strs::sources), steal(PyDict_New()));
        });
        cb.method("add(self, child)",
                  [](handle self, handle child) { call_method(attr(self, S(strs::children)), S(strs::append), child); });
        cb.method("nodeid(self, block)", [](handle self, handle block) { return nodeid(self, block); });
        cb.method("extract_sources(self, block)", [](handle self, handle block) { return extract_sources(self, block); });
        cb.method("render(self, fp, name, annotate_defs=False)",
                  [](handle self, handle fp, handle name, handle annotate) { render_context(self, fp, name, annotate); });
        cb.method("escape(self, text)", [](handle, handle text) { return escape(text); });
        cb.create();
    }
    {
        ClassBuilder cb(m, "GV", py::tuple(), "Graphviz subgraph object.");
        // Only the reference to the flow is kept. Its blocks are read when render runs, so changes
        // made to the graph after this point, such as normalize, appear in the output.
        cb.method("__init__(self, name, flow)", [](handle self, handle name, handle flow) {
            set_attr(self, S(strs::name), name);
            set_attr(self, S(strs::flow), flow);
        });
        cb.method("render(self, fp, ctx, annotate_defs=False)",
                  [](handle self, handle fp, handle ctx, handle annotate) { render_subgraph(self, fp, ctx, annotate); });
        cb.create();
    }
}

}  // namespace tarnis::riverine
