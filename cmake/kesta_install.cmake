# The system's version, which every program tells with --version.
include_guard(GLOBAL)

set(KESTA_VERSION 0.1.0)
