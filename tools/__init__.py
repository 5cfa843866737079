"""The host tools written in Python, imported from the checkout's root: the report summary (reports),
the image tools (pe_trim, size_report) and the measuring scripts below bench/."""
