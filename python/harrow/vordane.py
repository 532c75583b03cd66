"""Database-interface exception classes of the harrow client."""


class Warning(Exception):  # noqa: A001 - the name the database interface prescribes
    """Important warnings such as data truncation."""


class Error(Exception):
    """Base class of every database-interface error."""


class InterfaceError(Error):
    """An error of the database interface rather than of the database."""


class DatabaseError(Error):
    """An error reported by the database."""


class DataError(DatabaseError):
    """A problem with the processed data."""


class OperationalError(DatabaseError):
    """An error in the database's operation, not necessarily under the programmer's control."""


class IntegrityError(DatabaseError):
    """The relational integrity of the database is affected."""


class InternalError(DatabaseError):
    """The database met an internal error."""


class ProgrammingError(DatabaseError):
    """A programming error: a missing table, a syntax error, wrong parameters."""


class NotSupportedError(DatabaseError):
    """A method or database API that the database does not support."""


class ColumnsWithoutNamesError(InterfaceError):
    """Rows were asked for as dictionaries, but some result columns have no name."""

    def __init__(self, columns_without_names):
        self.columns_without_names = columns_without_names
        super().__init__(columns_without_names)

    def __str__(self):
        return "Specified as_dict=True and there are columns with no names: %r" % (self.columns_without_names,)
