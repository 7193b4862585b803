"""The package suite, one module a subject; ctest runs each as `python3 -m packages.NAME` from
tests/. trees.py names the build trees they read and builds them (packages/setup)."""
