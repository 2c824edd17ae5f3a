# The module's version: the project's, from the top CMakeLists.txt's
# project(... VERSION ...). python/pyproject.toml reads it from here, and a
# test holds the two equal.
__version__ = "1.0.0"
