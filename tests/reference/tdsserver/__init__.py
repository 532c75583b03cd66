"""A small TDS 7.x (SQL Server protocol) server for testing SQL Server clients.

It listens on 127.0.0.1 only, keeps its data in SQLite, understands the
T-SQL forms that clients send for connection set-up, transactions and plain
queries, decodes procedure calls and bulk loads, and can inject faults
(delays, disconnects, fatal errors, garbage).
"""

from .server import Compute, ComputeRow, Message, Result, ReturnStatus, ReturnValue, RowCount, TDSServer
from .types import Column, TypeSpec

__all__ = ["TDSServer", "Result", "Compute", "ComputeRow", "Message", "RowCount", "ReturnStatus", "ReturnValue", "Column", "TypeSpec"]
