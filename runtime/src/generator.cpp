// The generator type that drives C++ coroutines through the interpreter's generator protocol.
#include "tarnis/generator.h"

#include "tarnis/errors.h"

#include <structmember.h>

namespace tarnis {

// Wraps a C++ coroutine as a Python generator object. Iteration, send, throw and close all funnel
// into resume(), which leaves a value or an exception in the coroutine's promise, runs the body to
// its next suspension and turns what it finds there into a yielded object, a StopIteration or an
// error. Inside the body, await_resume picks up what was left, rethrowing a pending exception at
// the suspension point. The object owns the coroutine frame, and finish() destroys it once,
// whether the body ended, was closed or was never started.
py::object Generator::Resume::await_resume() const {
    if (PyObject* exc = promise->pending) {
        promise->pending = nullptr;
        PyErr_SetRaisedException(exc);
        throw_error();
    }
    return std::move(promise->sent);
}

namespace {

// The flags move one way, from not started to started to finished, while running is true only
// during a resume. A generator can be finished without ever having started. Once finished, h is
// empty and must not be touched.
struct GeneratorObject {
    PyObject_HEAD
    Generator::handle_type h;
    bool started;
    bool running;
    bool finished;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
};

PyTypeObject* g_generator_type = nullptr;

// Safe to repeat: a second call finds h empty and only sets the flag again.
void finish(GeneratorObject* g) {
    g->finished = true;
    if (g->h) {
        Generator::handle_type h = g->h;
        // Emptied before destroy(), because destructors of the body's locals can run Python code
        // that comes back to this object; it then sees a finished generator instead of a frame
        // half torn down.
        g->h = {};
        // pending is a raw owned pointer, so one the body never took must be released by hand.
        Py_XDECREF(h.promise().pending);
        h.promise().pending = nullptr;
        h.destroy();
    }
}

// Resumes the body with a value or an exception (owned); returns the yielded
// value, or null with StopIteration or the body's error set.
PyObject* resume(GeneratorObject* g, PyObject* value, PyObject* exc) {
    // Reached when the body, directly or through code it calls, resumes its own generator. exc is
    // owned here, so this refusal has to release it.
    if (g->running) {
        Py_XDECREF(exc);
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (g->finished) {
        if (exc) PyErr_SetRaisedException(exc);
        else PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    if (!g->started) {
        // The body has not reached any suspension point that could catch the exception, so it is
        // dropped without running and the exception goes straight to the caller.
        if (exc) {
            finish(g);
            PyErr_SetRaisedException(exc);
            return nullptr;
        }
        // No yield is waiting to receive the value. The generator stays unstarted, so a later
        // next() still works.
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
            return nullptr;
        }
    }
    auto& p = g->h.promise();
    p.sent = py::reinterpret_borrow<py::object>(value ? value : Py_None);
    p.pending = exc;
    g->running = true;
    g->started = true;
    g->h.resume();
    g->running = false;
    // Suspended at a yield: release() hands the promise's reference to the caller.
    if (!g->h.done()) return p.yielded.release().ptr();
    // The promise lives inside the frame, so error and result are taken out before finish()
    // destroys it.
    std::exception_ptr error = p.error;
    py::object result = std::move(p.result);
    finish(g);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            set_error_from_current_exception();
        }
        // A StopIteration escaping the body would look like normal exhaustion to the caller, so it
        // becomes a RuntimeError with the original as its cause.
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject* cause = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
            PyObject* rt = PyErr_GetRaisedException();
            // Steals the reference to cause, so no decref follows.
            PyException_SetCause(rt, cause);
            PyErr_SetRaisedException(rt);
        }
        return nullptr;
    }
    if (!result || result.is_none()) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        // The instance is built first because PyErr_SetObject would unpack a tuple: a result of
        // (1, 2) would become StopIteration(1, 2), whose value is 1 rather than the pair.
        PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result.ptr());
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
    }
    return nullptr;
}

PyObject* gen_iternext(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    PyObject* r = resume(g, Py_None, nullptr);
    // The iterator protocol accepts null with no error set as the end, so a StopIteration carrying
    // None is dropped. One with a real value is put back, since the caller may want the body's
    // return value.
    if (!r && PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* value = PyObject_GetAttrString(exc, "value");
        if (value == Py_None) {
            Py_DECREF(value);
            Py_DECREF(exc);
            return nullptr;  // plain exhaustion
        }
        Py_XDECREF(value);
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    return r;
}

PyObject* gen_send(PyObject* self, PyObject* value) { return resume(reinterpret_cast<GeneratorObject*>(self), value, nullptr); }

// Returns a new reference to an exception instance, or null with an error set. With ValueError as
// the type, a value of (1, 2) gives ValueError(1, 2), 5 gives ValueError(5), and an existing
// ValueError instance is used as it is.
PyObject* make_exception(PyObject* type_or_value, PyObject* value, PyObject* tb) {
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(type_or_value)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(type_or_value);
    } else if (PyExceptionClass_Check(type_or_value)) {
        if (!value || value == Py_None) exc = PyObject_CallNoArgs(type_or_value);
        else if (PyExceptionInstance_Check(value) && PyObject_IsInstance(value, type_or_value) == 1)
            exc = Py_NewRef(value);
        else if (PyTuple_Check(value)) exc = PyObject_Call(type_or_value, value, nullptr);
        else exc = PyObject_CallOneArg(type_or_value, value);
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type_or_value)->tp_name);
        return nullptr;
    }
    if (tb && tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    // Built before the generator is touched, so bad arguments leave its state unchanged.
    PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    return resume(reinterpret_cast<GeneratorObject*>(self), nullptr, exc);
}

PyObject* gen_close(PyObject* self, PyObject*) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    // With no suspended body to notify, destroying the frame is enough, and closing twice is
    // harmless.
    if (!g->started || g->finished) {
        finish(g);
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* r = resume(g, nullptr, exit);
    // The body caught GeneratorExit and yielded again. The yielded value is discarded and the
    // frame destroyed where it stands.
    if (r) {
        Py_DECREF(r);
        finish(g);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    // Either the exit passed through the body or the body returned; both count as a clean close.
    // Other errors reach the caller.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

void gen_finalize(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    if (!g->started || g->finished) return;
    // Finalization can happen while an exception is propagating, so that one is set aside and
    // restored afterwards.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* r = gen_close(self, nullptr);
    if (!r) PyErr_WriteUnraisable(self);
    Py_XDECREF(r);
    PyErr_SetRaisedException(exc);
}

void gen_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // A negative result means the finalizer revived the object, which must then be left intact.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    if (g->weakreflist) PyObject_ClearWeakRefs(self);
    finish(g);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    type->tp_free(self);
    // Instances of a heap type hold a reference to it, dropped only after tp_free has been used.
    Py_DECREF(type);
}

PyObject* gen_get_running(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<GeneratorObject*>(self)->running); }
PyObject* gen_get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<GeneratorObject*>(self)->name); }
PyObject* gen_get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<GeneratorObject*>(self)->qualname); }
PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", reinterpret_cast<GeneratorObject*>(self)->qualname, self);
}

// throw uses the fastcall signature, which differs from PyCFunction, hence its double cast;
// METH_FASTCALL tells the interpreter how to call it.
PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};
PyGetSetDef gen_getset[] = {
    {"gi_running", gen_get_running, nullptr, nullptr, nullptr},
    {"__name__", gen_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", gen_get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr} /* sentinel */
};
// Type creation reads this special member to learn where the weak reference list lives.
PyMemberDef gen_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(GeneratorObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr} /* sentinel */
};
PyType_Slot gen_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_methods, gen_methods},
    {Py_tp_getset, gen_getset},
    {Py_tp_members, gen_members},
    {0, nullptr} /* sentinel */
};
PyType_Spec gen_spec = {"tarnis_runtime.tarnis_generator", sizeof(GeneratorObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, gen_slots};

}  // namespace

py::object make_generator(Generator body, const char* name, const char* qualname) {
    if (!g_generator_type) g_generator_type = reinterpret_cast<PyTypeObject*>(steal(PyType_FromSpec(&gen_spec)).release().ptr());
    // PyObject_New leaves the fields after the header uninitialized, so all of them are set before
    // anything can deallocate the object.
    auto* g = PyObject_New(GeneratorObject, g_generator_type);
    if (!g) throw_error();
    g->h = body.release();
    g->started = g->running = g->finished = false;
    g->name = PyUnicode_FromString(name);
    g->qualname = PyUnicode_FromString(qualname);
    g->weakreflist = nullptr;
    // Ownership is taken before the name check, so a throw there runs gen_dealloc, which frees the
    // frame and tolerates null names.
    py::object result = steal(reinterpret_cast<PyObject*>(g));
    if (!g->name || !g->qualname) throw_error();
    return result;
}

}  // namespace tarnis
