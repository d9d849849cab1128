"""The test suite. A package so that every driver and tool imports the shared harness as
tests.support and a case table as tests.e2e.cases; the source tree is on the import path
(PYTHONPATH, which CMake sets for every test, or a script's one bootstrap line)."""
