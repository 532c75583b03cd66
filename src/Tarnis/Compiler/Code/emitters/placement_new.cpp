// Construction of a C++ object in place, with the utility code that defines the construction helper.
#include "../writer.h"

namespace code {

void bind_placement_new(Module& m) {
    // The default utility code is loaded once, here; the default is evaluated from this temporary global.
    object utility = tarnis::call_method(global(S(strs::UtilityCode)), S(strs::load), S(strs::DefaultPlacementNew),
                                         S(strs::Zendrick_cpp));
    m.set(S(strs::_placement_new_utility), utility);
    writer_method(m, "put_cpp_placement_new(self, target, _utility_code=_placement_new_utility)",
                  [](WriterObject* self, Call& c) {
                      tarnis::call_method(self->globalstate, S(strs::use_utility_code), c[2]);
                      slot::putln(self, join({S(strs::placement_construct_open), text_of(c[1]), S(strs::placement_close)}));
                  });
    tarnis::check(PyDict_DelItem(m.dict.ptr(), S(strs::_placement_new_utility).ptr()));
}

}  // namespace code
