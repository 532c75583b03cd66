"""Tarnis: the compiled core of the Tarnis compiler."""

__version__ = "3.3.1"
