# A sequence whose import fails.
raise ValueError("broken at import")
