"""Test stand-in for the outer compiler module Tulvane (imported at load)."""
