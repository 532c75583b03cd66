// OrvelCodeWriter: indented lines, one blank a level, straight into a file it opened itself.
#include "code.h"
#include "writer.h"

namespace code {

namespace {

// Writes lines of text straight to a file that the constructor opens through Kitbag. The level
// starts at 0, indent and dedent move it by one, and putln puts that many blanks before the text.
// The type must be created before its methods are bound, since the binding step takes it from the
// private module state.
struct OrvelWriterObject : tarnis::ObjectBase {
    object f;
    Py_ssize_t level = 0;
};

PyObject* get_level(PyObject* self, void*) {
    return PyLong_FromSsize_t(reinterpret_cast<OrvelWriterObject*>(self)->level);
}

void putln(OrvelWriterObject* self, handle code) {
    object text = text_of(code);
    // A level of zero or below gives no indentation. dedent does not stop at zero, so a dedent at
    // level 0 leaves -1 and the next indent only returns to 0.
    object line = self->level > 0
                      ? join({tarnis::steal(PySequence_Repeat(S(strs::blank).ptr(), self->level)), text, S(strs::newline)})
                      : concat(text, S(strs::newline));
    tarnis::call_method(self->f, S(strs::write), line);
}

}  // namespace

void create_orvel_writer_type(Module& m) {
    tarnis::TypeBuilder<OrvelWriterObject> t(m, "OrvelCodeWriter");
    t.subclassable()
        .gc_fields(&OrvelWriterObject::f)
        .field("f", &OrvelWriterObject::f, {}, true)
        .getset("level", get_level)
        .init("__init__(self, outfile_name)", [](OrvelWriterObject* self, Call& c) {
            self->f = tarnis::call_method(priv().Kitbag, S(strs::open_new_file), c[1]);
            self->level = 0;
        });
    priv().orvel_writer_type = t.create();
}

void bind_orvel_writer_methods(Module& m) {
    PyTypeObject* type = priv().orvel_writer_type;
    add_method<OrvelWriterObject>(m, type, "putln(self, code, /)",
                                  [](OrvelWriterObject* self, Call& c) { putln(self, c[1]); });
    add_method<OrvelWriterObject>(m, type, "indent(self)", [](OrvelWriterObject* self, Call&) { self->level += 1; });
    add_method<OrvelWriterObject>(m, type, "dedent(self)", [](OrvelWriterObject* self, Call&) { self->level -= 1; });
}

}  // namespace code
