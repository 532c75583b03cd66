// The module functions around Template: coerce_text, file inheritance, sub, the trowel renderer, fill_command.
#include "quillet.h"

namespace quillet {

namespace {

constexpr const char* fill_command_usage =
    "%prog [OPTIONS] TEMPLATE arg=value\n"
    "\n"
    "Use py:arg=value to set a Python value; otherwise all values are\n"
    "strings.\n";

object coerce_text(handle v) {
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<object>(v);
    if (tarnis::check(PyObject_HasAttrWithError(v.ptr(), S(strs::__str__).ptr())))
        return tarnis::steal(PyObject_Str(v.ptr()));
    return tarnis::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), v.ptr()));
}

// The parent file is read with the inheriting template's encoding, so that it arrives as text.
object get_file_template(handle name, handle from_template) {
    object path_module = tarnis::attr(global(S(strs::os)), S(strs::path));
    object directory = tarnis::call_method(path_module, S(strs::dirname), tarnis::attr(from_template, S(strs::name)));
    object path = tarnis::call_method(path_module, S(strs::join), directory, name);
    object from_filename = tarnis::attr(tarnis::attr(from_template, S(strs::__class__)), S(strs::from_filename));
    return call_kw(from_filename, {path},
                   {{S(strs::namespace_), tarnis::attr(from_template, S(strs::namespace_))},
                    {S(strs::get_template), tarnis::attr(from_template, S(strs::get_template))},
                    {S(strs::encoding), tarnis::attr(from_template, S(strs::default_encoding))}});
}

object sub(handle content, handle delimiters, handle kw) {
    object name = tarnis::call_method(kw, S(strs::get), S(strs::__name));
    object delimeters = py::none();
    if (tarnis::contains(kw, S(strs::delimeters))) delimeters = tarnis::call_method(kw, S(strs::pop), S(strs::delimeters));
    object tmpl = call_kw(global(S(strs::Template)), {content},
                          {{S(strs::name), name}, {S(strs::delimiters), delimiters}, {S(strs::delimeters), delimeters}});
    return tarnis::call_method(tmpl, S(strs::substitute), kw);
}

object trowel_script_template_renderer(handle content, handle vars, handle filename) {
    object tmpl = call_kw(global(S(strs::Template)), {content}, {{S(strs::name), filename}});
    return tarnis::call_method(tmpl, S(strs::substitute), vars);
}

[[noreturn]] void usage_error(handle sys, handle message) {
    mod().builtin("print")(message);
    tarnis::call_method(sys, S(strs::exit), py::int_(2));
    tarnis::raise(PyExc_SystemExit, "2");  // exit() returned: leave all the same
}

// The template file's text, decoded with the engine's default encoding.
object read_template_file(handle template_class, handle filename) {
    object content = read_file(filename, S(strs::rb));
    object encoding = tarnis::attr(template_class, S(strs::default_encoding));
    if (tarnis::truth(encoding)) content = tarnis::call_method(content, S(strs::decode), encoding);
    return content;
}

// Encodes the whole result before the output file is opened, so a failure leaves the file as it was.
void write_output(handle template_class, handle filename, handle result) {
    object data = py::reinterpret_borrow<object>(result);
    if (PyUnicode_Check(data.ptr()))
        data = tarnis::call_method(data, S(strs::encode), tarnis::attr(template_class, S(strs::default_encoding)));
    object f = mod().builtin("open")(filename, S(strs::wb));
    try {
        tarnis::call_method(f, S(strs::write), data);
    } catch (py::error_already_set&) {
        tarnis::call_method(f, S(strs::close));
        throw;
    }
    tarnis::call_method(f, S(strs::close));
}

void fill_command(handle args_in) {
    object sys = import("sys"), optparse = import("optparse"), os = import("os");
    object args = py::reinterpret_borrow<object>(args_in);
    if (args.is_none()) args = slice(tarnis::attr(sys, S(strs::argv)), 1);
    object parser = call_kw(tarnis::attr(optparse, S(strs::OptionParser)), {},
                            {{S(strs::usage), global(S(strs::_fill_command_usage))}});
    call_kw(tarnis::attr(parser, S(strs::add_option)), {S(strs::dash_o), S(strs::dash_dash_output)},
            {{S(strs::dest), S(strs::output)}, {S(strs::metavar), S(strs::FILENAME)}, {S(strs::help), S(strs::output_help)}});
    call_kw(tarnis::attr(parser, S(strs::add_option)), {S(strs::dash_dash_env)},
            {{S(strs::dest), S(strs::use_env)}, {S(strs::action), S(strs::store_true)}, {S(strs::help), S(strs::env_help)}});
    PyObject* parsed[2];
    object parsed_owner = tarnis::unpack_sequence(tarnis::call_method(parser, S(strs::parse_args), args), 2, parsed);
    object options = tarnis::borrow(parsed[0]);
    args = tarnis::borrow(parsed[1]);
    if (tarnis::length(args) < 1) usage_error(sys, S(strs::no_template_message));
    object template_name = tarnis::steal(PySequence_GetItem(args.ptr(), 0));
    args = slice(args, 1);
    py::dict vars;
    if (tarnis::truth(tarnis::attr(options, S(strs::use_env)))) {
        for (handle pair : tarnis::call_method(tarnis::attr(os, S(strs::environ)), S(strs::items))) {
            object key = tarnis::steal(PySequence_GetItem(pair.ptr(), 0));
            vars[key] = tarnis::steal(PySequence_GetItem(pair.ptr(), 1));
        }
    }
    for (handle assignment : args) {
        if (!tarnis::contains(assignment, S(strs::equals)))
            usage_error(sys, percent("Bad argument: %r", tuple_of({assignment})));
        object halves = tarnis::call_method(assignment, S(strs::split), S(strs::equals), py::int_(1));
        PyObject* nv[2];
        object nv_owner = tarnis::unpack_sequence(halves, 2, nv);
        object name = tarnis::borrow(nv[0]), value = tarnis::borrow(nv[1]);
        if (starts_with(name, S(strs::py_colon))) {
            name = slice(name, 3);
            py::dict locals;
            locals[S(strs::args)] = args;
            locals[S(strs::name)] = name;
            locals[S(strs::options)] = options;
            locals[S(strs::optparse)] = optparse;
            locals[S(strs::os)] = os;
            locals[S(strs::parser)] = parser;
            locals[S(strs::sys)] = sys;
            locals[S(strs::template_name)] = template_name;
            locals[S(strs::value)] = value;
            locals[S(strs::vars)] = vars;
            value = mod().builtin("eval")(value, mod().dict, locals);
        }
        vars[name] = value;
    }
    object template_class = global(S(strs::Template));
    object content;
    if (is_text(template_name, S(strs::dash))) {
        content = tarnis::call_method(tarnis::attr(sys, S(strs::stdin_)), S(strs::read));
        template_name = py::reinterpret_borrow<object>(S(strs::stdin_name));
    } else {
        content = read_template_file(template_class, template_name);
    }
    object tmpl = call_kw(template_class, {content}, {{S(strs::name), template_name}});
    object result = tarnis::call_method(tmpl, S(strs::substitute), vars);
    object output = tarnis::attr(options, S(strs::output));
    if (tarnis::truth(output)) write_output(template_class, output, result);
    else tarnis::call_method(tarnis::attr(sys, S(strs::stdout_)), S(strs::write), result);
}

}  // namespace

void bind_coerce_text(Module& m) { m.def_function("coerce_text(v, /)", coerce_text); }

void bind_get_file_template(Module& m) { m.def_function("get_file_template(name, from_template)", get_file_template); }

void bind_sub_functions(Module& m) {
    m.def_function("sub(content, delimiters=None, **kw)", sub);
    m.def_function("trowel_script_template_renderer(content, vars, filename=None)", trowel_script_template_renderer);
}

void bind_fill_command(Module& m) {
    m.set(S(strs::_fill_command_usage), py::str(fill_command_usage));
    m.def_function("fill_command(args=None)", fill_command);
}

}  // namespace quillet
