// Connection.bulk_copy: loading rows with DB-Library's bulk-copy interface.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

// Loads rows into a table through the bulk-copy calls of the link connection. The entry point
// fills in the options, lets a Python override take over, and reads the table's column catalogue
// to learn which columns hold Unicode text and which are identity columns. It then starts the
// copy, passes the rows on and ends the copy, also when sending them raises a Python error. This
// pointer is set while the connection type is being built and is used in the search for an
// override.
const tarnis::FunctionSpec* bulk_copy_spec = nullptr;

namespace {

const char* const kColumnsQuery =
    "SELECT column_id, TYPE_NAME(system_type_id) AS system_type_name, is_identity FROM sys.columns WHERE object_id = OBJECT_ID(%s)";
// Temporary tables are catalogued in tempdb, so the current database's sys.columns would not list
// them.
const char* const kTempColumnsQuery =
    "SELECT column_id, TYPE_NAME(system_type_id) AS system_type_name, is_identity FROM tempdb.sys.columns WHERE object_id = OBJECT_ID(%s)";

// The link calls report failure as a null result with the Python error set. This turns it into a
// C++ exception, and otherwise drops the result, which nobody needs.
void check(PyObject* result) {
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
}

void send_rows(Conn* c, py::handle elements, py::handle column_ids, py::handle batch_size, py::handle unicode_ids,
               py::handle tablock, py::handle check_constraints, py::handle fire_triggers, bool keep_identity) {
    harrowlink::VTable* vt = c->vtab;
    Private& p = priv();
    // The identity setting and the hints go out after bcp_init and before the first row, so that
    // they cover the whole copy.
    if (keep_identity) check(vt->bcp_keep_identity(c));
    auto hint = [&](py::handle text, int32_t len) {
        check(vt->bcp_hint(c, reinterpret_cast<BYTE*>(PyBytes_AS_STRING(text.ptr())), len));
    };
    if (tarnis::truth(tablock)) hint(p.tablock, p.tablock_len);
    if (tarnis::truth(check_constraints)) hint(p.check_constraints, p.check_constraints_len);
    if (tarnis::truth(fire_triggers)) hint(p.fire_triggers, p.fire_triggers_len);
    int32_t count = 0;
    for_each_item(elements, [&](py::object row) {
        // A full batch is committed only when another row arrives. With batch_size 2 and five
        // rows, bcp_batch runs before the third and the fifth, and the last row is left to
        // bcp_done. None never equals the count, so all rows then form one batch.
        if (tarnis::equal(py::int_(count), batch_size)) {
            check(vt->bcp_batch(c));
            count = 0;
        }
        OptParams opt{1, unicode_ids.ptr()};
        check(vt->bcp_sendrow(c, row.ptr(), column_ids.ptr(), 0, &opt));
        count += 1;
        return true;
    });
}

}  // namespace

// Returns a new reference to None, or null with an exception set. A null opt means that all
// options keep their defaults.
PyObject* bulk_copy(Connection* self, PyObject* table_name, PyObject* elements, int skip_dispatch, BulkOpt* opt) {
    return tarnis::boundary([&]() -> PyObject* {
        py::handle me(reinterpret_cast<PyObject*>(self));
        py::object column_ids = py::none(), batch_size = py::int_(1000);
        py::object tablock = py::bool_(false), check_constraints = py::bool_(false), fire_triggers = py::bool_(false);
        if (opt) {
            py::object* slots[] = {&column_ids, &batch_size, &tablock, &check_constraints, &fire_triggers};
            PyObject* given[] = {opt->column_ids, opt->batch_size, opt->tablock, opt->check_constraints, opt->fire_triggers};
            // n tells how many options are filled in, counted from column_ids: with n equal to 2,
            // only column_ids and batch_size replace their defaults.
            for (int i = 0; i < opt->n && i < 5; ++i) *slots[i] = tarnis::borrow(given[i]);
        }
        // A call from C must still reach a bulk_copy defined in a Python subclass. The Python
        // method passes 1 here; without that, an override calling the base method would be sent
        // back to itself.
        if (!skip_dispatch) {
            py::object override = tarnis::find_override(me, priv().connection_type, S(strs::bulk_copy), bulk_copy_spec);
            if (override)
                return tarnis::release(tarnis::call(override, table_name, elements, column_ids, batch_size, tablock,
                                                    check_constraints, fire_triggers));
        }
        py::object conn_obj = connection_conn(me);
        tarnis::expect_instance(conn_obj, priv().link_conn_type, false);
        Conn* c = reinterpret_cast<Conn*>(conn_obj.ptr());
        py::object unicode_ids = tarnis::steal(PySet_New(nullptr));
        py::object identity_ids = tarnis::steal(PySet_New(nullptr));
        py::object full_name = tarnis::borrow(table_name);
        py::handle name(table_name);
        bool temporary = tarnis::truth(tarnis::call_method(name, S(strs::startswith), py::str("#")));
        // A name such as #t becomes tempdb..#t for OBJECT_ID, which would otherwise look in the
        // current database. bcp_init still gets the name as the caller wrote it.
        if (temporary) full_name = py::str("tempdb..") + py::reinterpret_borrow<py::object>(name);
        py::object query = py::str(temporary ? kTempColumnsQuery : kColumnsQuery);
        OptParams qp{1, full_name.ptr()};
        check(c->vtab->execute_query(c, query.ptr(), 0, &qp));
        const char* unicode_names[] = {"nchar", "ntext", "nvarchar", "xml"};
        // The loop reads the query's rows to the end before the same connection is switched to
        // bulk copy.
        for (py::handle row : conn_obj) {
            py::object type_name = py::reinterpret_borrow<py::object>(row)["system_type_name"];
            bool is_unicode = false;
            for (const char* u : unicode_names)
                if (tarnis::equal(type_name, py::str(u))) {
                    is_unicode = true;
                    break;
                }
            py::object column_id = py::reinterpret_borrow<py::object>(row)["column_id"];
            if (is_unicode) tarnis::check(PySet_Add(unicode_ids.ptr(), column_id.ptr()));
            if (tarnis::truth(py::reinterpret_borrow<py::object>(row)["is_identity"]))
                tarnis::check(PySet_Add(identity_ids.ptr(), column_id.ptr()));
        }
        check(c->vtab->bcp_init(c, table_name));
        try {
            bool keep_identity = false;
            // Without column_ids, any identity column turns the setting on. With them, only a
            // listed one does: if column 1 is the identity and the ids are 2 and 3, the server
            // goes on generating its values.
            if (column_ids.is_none()) keep_identity = PySet_GET_SIZE(identity_ids.ptr()) != 0;
            else
                for_each_item(column_ids, [&](py::object id) {
                    if (tarnis::contains(identity_ids, id)) {
                        keep_identity = true;
                        return false;
                    }
                    return true;
                });
            send_rows(c, elements, column_ids, batch_size, unicode_ids, tablock, check_constraints, fire_triggers,
                      keep_identity);
        } catch (py::error_already_set& e) {
            // End the copy so the connection leaves bulk mode and runs
            // queries again; batches already committed stay.
            e.restore();
            // The first error is taken off the indicator so that bcp_done runs with none pending.
            // If bcp_done fails as well, its error becomes the context of the first, which is
            // still the one raised.
            PyObject* original = PyErr_GetRaisedException();
            PyObject* finished = c->vtab->bcp_done(c);
            if (finished) Py_DECREF(finished);
            else PyException_SetContext(original, PyErr_GetRaisedException());
            PyErr_SetRaisedException(original);
            throw py::error_already_set();
        }
        check(c->vtab->bcp_done(c));
        return Py_NewRef(Py_None);
    });
}

}  // namespace harrow
