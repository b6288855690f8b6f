"""Zephrun's host package for sequences, shipped in the standard-library archive.

variablemanager_const: the numbers of the TRZ variable description that the board's
    variable manager takes at start-up (the host's TRZ writer uses the same file).
dynamicvariable: dynamic variables, Float64 values a sequence publishes to the host.
can: CAN messages sent and received through the model's CAN multi-message blocks.
"""
