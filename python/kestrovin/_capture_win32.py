"""A call's standard output on Windows: not captured.

The library's C runtime keeps its own table of descriptors, apart from
Python's, so pointing Python's descriptor 1 elsewhere doesn't reach the
library's printf. Its lines go to the process's standard output as they
always did, and a failure's reason is the system's (rows 1-8 of the table)
or none.
"""
from __future__ import annotations

from typing import Callable, List, Tuple


def open_standard_descriptors() -> None:
    """Nothing to do: the C runtime's descriptors are its own."""


def call(function: Callable[[str, str], int], input: str, output: str) -> Tuple[int, List[str]]:
    """Runs function(input, output); returns its status and no lines."""
    return function(input, output), []
