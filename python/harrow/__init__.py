"""Harrow: a client for Microsoft SQL Server over FreeTDS DB-Library."""
