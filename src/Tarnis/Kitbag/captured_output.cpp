// Captured output: a file descriptor redirected into a temporary file for a block, and printing it back.
#include "kitbag.h"

#include "tarnis/generator.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace kitbag {

namespace {

// The interpreter's own streams that write to descriptor `fd` are flushed, so
// that what they buffered before the block stays out of the capture and what
// they buffered inside it is not left behind.
void flush_streams_for(handle fd) {
    Private& p = priv();
    std::vector<PyObject*> done;
    for (handle name : {S(strs::stdout_), S(strs::stderr_), S(strs::__stdout__), S(strs::__stderr__)}) {
        object stream = optional_attr(p.sys, name);
        if (!stream || stream.is_none()) continue;
        if (std::find(done.begin(), done.end(), stream.ptr()) != done.end()) continue;
        done.push_back(stream.ptr());
        object fileno;
        try {
            fileno = stream.attr(S(strs::fileno))();
        } catch (py::error_already_set& e) {
            if (is(e, PyExc_OSError) || is(e, PyExc_ValueError) || is(e, PyExc_AttributeError)) continue;
            throw;
        }
        if (equal(fileno, fd)) stream.attr(S(strs::flush))();
    }
}

object exception_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (...) {
        tarnis::set_error_from_current_exception();
        return tarnis::steal(PyErr_GetRaisedException());
    }
}

// A later failure replaces the pending one, which becomes its context, as in a finally clause.
void replace_error(std::exception_ptr& pending, std::exception_ptr newer) {
    if (pending && pending != newer) {
        object older = exception_of(pending);
        object current = exception_of(newer);
        if (older.ptr() != current.ptr()) PyException_SetContext(current.ptr(), older.release().ptr());
    }
    pending = newer;
}

object read_output(Call& c) {
    auto* s = scope_of<CapturedFdScope>(c.closure());
    handle output = c[0];
    if (!truth(s->temp_file.attr(S(strs::closed)))) {
        s->temp_file.attr(S(strs::seek))(0);
        object data = s->temp_file.attr(S(strs::read))();
        tarnis::check(PyObject_SetItem(output.ptr(), py::int_(0).ptr(), data.ptr()));
    }
    return tarnis::steal(PyObject_GetItem(output.ptr(), py::int_(0).ptr()));
}

object get_output(Call& c) {
    auto* s = scope_of<CapturedFdScope>(c.closure());
    object result = s->read_output();
    if (truth(s->encoding)) return result.attr(S(strs::decode))(s->encoding);
    return result;
}

tarnis::Generator captured_fd_body(object scope_obj) {
    auto* s = scope_of<CapturedFdScope>(scope_obj);
    Private& p = priv();
    Module& m = tarnis::this_module();
    flush_streams_for(s->stream);
    s->orig_stream = p.os.attr(S(strs::dup))(s->stream);
    std::exception_ptr error;
    bool entered = false;
    try {
        object manager = p.tempfile.attr(S(strs::TemporaryFile))(py::arg("mode") = S(strs::a_plus_b));
        s->saved_exit = manager.attr(S(strs::__exit__));
        s->temp_file = manager.attr(S(strs::__enter__))();
        entered = true;
        object defaults = defaults_record(py::list(py::make_tuple(m.empty_bytes)));
        object reader = local_function(p.read_output_spec, scope_obj);
        reader.attr(S(strs::__defaults__)) = py::make_tuple(reinterpret_cast<DefaultsRecord*>(defaults.ptr())->default_value);
        s->read_output = reader;
        p.os.attr(S(strs::dup2))(s->temp_file.attr(S(strs::fileno))(), s->stream);
        s->get_output = local_function(p.get_output_spec, scope_obj);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        try {
            co_yield s->get_output;
        } catch (...) {
            error = std::current_exception();  // the generator was closed or thrown into
        }
        try {
            flush_streams_for(s->stream);
        } catch (...) {
            replace_error(error, std::current_exception());
        }
        try {
            p.os.attr(S(strs::dup2))(s->orig_stream, s->stream);
            s->read_output();
        } catch (...) {
            replace_error(error, std::current_exception());
        }
    }
    if (entered) {
        try {
            if (error) {
                object exc = exception_of(error);
                object tb = tarnis::steal(PyException_GetTraceback(exc.ptr()) ? PyException_GetTraceback(exc.ptr())
                                                                             : Py_NewRef(Py_None));
                object type = py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
                if (truth(s->saved_exit(type, exc, tb))) error = nullptr;
            } else {
                s->saved_exit(py::none(), py::none(), py::none());
            }
        } catch (...) {
            replace_error(error, std::current_exception());
        }
        s->saved_exit = py::none();
    }
    try {
        p.os.attr(S(strs::close))(s->orig_stream);
    } catch (...) {
        replace_error(error, std::current_exception());
    }
    if (error) std::rethrow_exception(error);
    co_return py::none();
}

object captured_fd(handle stream, handle encoding) {
    object scope = new_scope<CapturedFdScope>(priv().scope_captured_fd);
    auto* s = scope_of<CapturedFdScope>(scope);
    s->stream = py::reinterpret_borrow<object>(stream);
    s->encoding = py::reinterpret_borrow<object>(encoding);
    return tarnis::make_generator(captured_fd_body(scope), "captured_fd", "captured_fd");
}

object prepare_captured(handle captured_in) {
    object captured = captured_in.attr(S(strs::strip))();
    if (!truth(captured)) return py::none();
    object candidates = global(S(strs::get_encoding_candidates))();
    for (handle encoding : candidates) {
        try {
            return captured.attr(S(strs::decode))(encoding);
        } catch (py::error_already_set& e) {
            if (!is(e, PyExc_UnicodeDecodeError)) throw;
        }
    }
    return captured.attr(S(strs::decode))(S(strs::latin_1));
}

void print_captured(handle captured, handle output, handle header_line) {
    object text = global(S(strs::prepare_captured))(captured);
    if (!truth(text)) return;
    if (truth(header_line)) output.attr(S(strs::write))(header_line);
    output.attr(S(strs::write))(text);
}

void print_bytes(handle s, handle header_text, handle end, handle file, handle flush) {
    if (truth(header_text)) file.attr(S(strs::write))(header_text);
    file.attr(S(strs::flush))();
    object out = file.attr(S(strs::buffer));
    out.attr(S(strs::write))(s);
    if (truth(end)) out.attr(S(strs::write))(end);
    if (truth(flush)) out.attr(S(strs::flush))();
}

}  // namespace

void bind_captured_fd(Module& m) {
    bind_decorated(m, S(strs::try_finally_contextmanager), "captured_fd",
                   m.function("captured_fd(stream=2, encoding=None)", "", captured_fd));
    priv().read_output_spec = m.make_spec("read_output(_output)", "captured_fd.<locals>.", read_output, nullptr);
    priv().get_output_spec = m.make_spec("get_output()", "captured_fd.<locals>.", get_output, nullptr);
}

void bind_captured_printing(Module& m) {
    m.def_function("prepare_captured(captured, /)", prepare_captured);
    m.def_function("print_captured(captured, output, header_line=None)", print_captured);
    object record = defaults_record(priv().sys.attr(S(strs::stdout_)));
    object f = m.function("print_bytes(s, header_text=None, end=b'\\n', file=None, flush=True)", "", print_bytes, nullptr,
                          record);
    f.attr(S(strs::__defaults__)) = py::make_tuple(py::none(), py::bytes("\n"),
                                                   reinterpret_cast<DefaultsRecord*>(record.ptr())->default_value, true);
    m.set("print_bytes", f);
}

}  // namespace kitbag
