"""Test stand-in for the outer compiler's debug switches."""

# True: failures inside a tree walk reach the caller unchanged instead of becoming compiler crashes.
debug_no_exception_intercept = False

# True: the code writer comments every allocation and release of a temporary.
debug_temp_code_comments = False
