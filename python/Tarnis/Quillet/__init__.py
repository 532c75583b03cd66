"""Quillet: the template language of the Tarnis compiler.

``Template(text).substitute(**variables)`` renders a template; ``sub(text,
**variables)`` does both in one call.

Templates are code: expressions and ``{{py:...}}`` blocks run with the full
power of the interpreter, ``{{inherit ...}}`` loads any path it is given, and
the command line (``fill_command``) evaluates ``py:name=value`` arguments and,
with ``--env``, copies the whole process environment into the variables.
Render only templates and arguments from a trusted source.
"""

from ._quillet import Template, TemplateError, bunch, sub

__all__ = ["Template", "TemplateError", "sub", "bunch"]
