// ClosureTempAllocator: temporaries and C arrays declared as members of a closure class.
#include "code.h"

#include "tarnis/classes.h"

namespace code {

namespace {

object member_name(handle prefix_name, handle counter) {
    object prefix = text_of(tarnis::attr(priv().Quelvast, prefix_name));
    return tarnis::steal(PyUnicode_Format(S(strs::name_number_format).ptr(), py::make_tuple(prefix, counter).ptr()));
}

void declare(handle self, handle pos, handle name, handle type) {
    object klass = tarnis::attr(self, S(strs::klass));
    tarnis::attr(klass, S(strs::declare_var))(py::arg("pos") = pos, py::arg("name") = name, py::arg("cname") = name,
                                               py::arg("type") = type, py::arg("is_cdef") = true);
}

void advance(handle self, handle counter_name) {
    object n = tarnis::attr(self, counter_name);
    tarnis::set_attr(self, counter_name, tarnis::steal(PyNumber_Add(n.ptr(), py::int_(1).ptr())));
}

object allocate_temp(handle self, handle type) {
    object allocated = tarnis::attr(self, S(strs::temps_allocated));
    object free = tarnis::attr(self, S(strs::temps_free));
    if (tarnis::contains(allocated, type)) {
        object names = tarnis::steal(PyObject_GetItem(free.ptr(), type.ptr()));
        if (tarnis::truth(names)) return tarnis::call_method(names, S(strs::pop), py::int_(0));
    } else {
        tarnis::check(PyObject_SetItem(allocated.ptr(), type.ptr(), py::list().ptr()));
        tarnis::check(PyObject_SetItem(free.ptr(), type.ptr(), py::list().ptr()));
    }
    object cname = member_name(S(strs::codewriter_temp_prefix), tarnis::attr(self, S(strs::temps_count)));
    declare(self, py::none(), cname, type);
    tarnis::call_method(tarnis::steal(PyObject_GetItem(allocated.ptr(), type.ptr())), S(strs::append), cname);
    advance(self, S(strs::temps_count));
    return cname;
}

object allocate_carray(handle self, handle array_type, handle pos) {
    object cname = member_name(S(strs::carray_literal_prefix), tarnis::attr(self, S(strs::carray_count)));
    declare(self, pos, cname, array_type);
    advance(self, S(strs::carray_count));
    object scope = text_of(tarnis::attr(priv().Quelvast, S(strs::cur_scope_cname)));
    return join({scope, S(strs::arrow), cname});
}

void reset(handle self) {
    object free = tarnis::attr(self, S(strs::temps_free));
    object items = tarnis::call_method(tarnis::attr(self, S(strs::temps_allocated)), S(strs::items));
    object it = tarnis::steal(PyObject_GetIter(items.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        object kv = tarnis::steal(next);
        PyObject* pair[2];
        object keep = tarnis::unpack_sequence(kv, 2, pair);
        tarnis::check(PyObject_SetItem(free.ptr(), pair[0], tarnis::steal(PySequence_List(pair[1])).ptr()));
    }
    if (PyErr_Occurred()) tarnis::throw_error();
}

}  // namespace

void bind_closure_temp_allocator(Module& m) {
    tarnis::ClassBuilder cb(m, "ClosureTempAllocator");
    cb.method("__init__(self, klass)", [](Call& c) {
        tarnis::set_attr(c[0], S(strs::klass), c[1]);
        tarnis::set_attr(c[0], S(strs::temps_allocated), py::dict());
        tarnis::set_attr(c[0], S(strs::temps_free), py::dict());
        tarnis::set_attr(c[0], S(strs::temps_count), py::int_(0));
        tarnis::set_attr(c[0], S(strs::carray_count), py::int_(0));
    });
    cb.method("reset(self)", [](Call& c) { reset(c[0]); });
    cb.method("allocate_temp(self, type)", [](Call& c) { return allocate_temp(c[0], c[1]); });
    cb.method("allocate_carray(self, array_type, pos)", [](Call& c) { return allocate_carray(c[0], c[1], c[2]); });
    cb.create();
}

}  // namespace code
