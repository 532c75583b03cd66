// Whole dicts watched for any change, for a fast path that depends on every entry of many dicts
// (a table compiled from them), where noting entries one by one in a Guard (tarnis/guard.h)
// cannot serve.  The records are the guard's own (WatchedEntry, with no key), kept by the same one
// dict watcher of the process.
//
//     WatchedEntry* r = tarnis::watch_dict(d);       // r->changes rises with every change to d
//     const uint64_t* all = tarnis::whole_dict_changes();
//     ... while *all keeps the value read when the records were last compared, none has changed.
#pragma once

#include "tarnis/guard.h"

#include <cstdint>

namespace tarnis {

// watch_dict(dict) (tarnis/guard.h) gives the record of a whole dict.

// A count, shared by every module of the process, that rises with every change to any dict watched
// whole: while it keeps the value read when records of watch_dict were last compared, none of them
// has changed, so that a path depending on many of them compares one number per use.  Null when
// there is no watcher (then watch_dict gives no records either).
const uint64_t* whole_dict_changes() noexcept;

}  // namespace tarnis
