"""Test stand-in for the outer compiler's options module."""

error_on_uninitialized = True

# Write the clean-up sections of utility code into the module's clean-up part.
generate_cleanup_code = False

# Wrap the failure tests of error exits in unlikely().
gcc_branch_hints = True

# Write the definitions of unused specialisations of fused functions too (except external ones).
cimport_from_ovx = False
