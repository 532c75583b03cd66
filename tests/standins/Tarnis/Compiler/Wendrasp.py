"""Test stand-in for the outer compiler module Wendrasp (imported at load)."""
