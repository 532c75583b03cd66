// Conversions between interpreter objects and C values.

/////////////// TypeConversions.proto ///////////////
//@substitute: quillet
static unsigned long __Ovx_PyIndex_AsUnsignedLong(PyObject *o);
{{for ctype, name, wide, convert, out_of_range in [("signed char", "signed_char", "long", "PyLong_AsLong", "value < SCHAR_MIN || value > SCHAR_MAX"), ("short", "short", "long", "PyLong_AsLong", "value < SHRT_MIN || value > SHRT_MAX"), ("int", "int", "long", "PyLong_AsLong", "value < INT_MIN || value > INT_MAX"), ("unsigned char", "unsigned_char", "unsigned long", "__Ovx_PyIndex_AsUnsignedLong", "value > UCHAR_MAX"), ("unsigned short", "unsigned_short", "unsigned long", "__Ovx_PyIndex_AsUnsignedLong", "value > USHRT_MAX"), ("unsigned int", "unsigned_int", "unsigned long", "__Ovx_PyIndex_AsUnsignedLong", "value > UINT_MAX")]}}
static {{ctype}} __Ovx_PyLong_As_{{name}}(PyObject *o);
{{endfor}}

/////////////// TypeConversions ///////////////
//@substitute: quillet
// The integer conversions of C types narrower than long: the object's __index__
// value, OverflowError outside the type's range, (type) -1 with the error set.
static unsigned long __Ovx_PyIndex_AsUnsignedLong(PyObject *o) {
    PyObject *index = PyNumber_Index(o);
    unsigned long value;
    if (!index) return (unsigned long) -1;
    value = PyLong_AsUnsignedLong(index);
    Py_DECREF(index);
    return value;
}

{{for ctype, name, wide, convert, out_of_range in [("signed char", "signed_char", "long", "PyLong_AsLong", "value < SCHAR_MIN || value > SCHAR_MAX"), ("short", "short", "long", "PyLong_AsLong", "value < SHRT_MIN || value > SHRT_MAX"), ("int", "int", "long", "PyLong_AsLong", "value < INT_MIN || value > INT_MAX"), ("unsigned char", "unsigned_char", "unsigned long", "__Ovx_PyIndex_AsUnsignedLong", "value > UCHAR_MAX"), ("unsigned short", "unsigned_short", "unsigned long", "__Ovx_PyIndex_AsUnsignedLong", "value > USHRT_MAX"), ("unsigned int", "unsigned_int", "unsigned long", "__Ovx_PyIndex_AsUnsignedLong", "value > UINT_MAX")]}}
static {{ctype}} __Ovx_PyLong_As_{{name}}(PyObject *o) {
    {{wide}} value = {{convert}}(o);
    if (value == ({{wide}}) -1 && PyErr_Occurred()) return ({{ctype}}) -1;
    if ({{out_of_range}}) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C {{ctype}}");
        return ({{ctype}}) -1;
    }
    return ({{ctype}}) value;
}
{{endfor}}
