"""The boot cases, one module per theme around the helpers they share (helpers); each case registers
itself in helpers.CASES as its module is imported."""
