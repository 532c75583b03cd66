"""Test stand-in for the outer compiler's options module."""

error_on_uninitialized = True
