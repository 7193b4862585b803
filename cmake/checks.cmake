# The checks preset's tree: the package and release suites, as ctest tests.
enable_testing()
