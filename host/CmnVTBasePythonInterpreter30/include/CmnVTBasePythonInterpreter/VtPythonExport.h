// Export marker and Python include of the desktop Python host library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define VTPY_EXPORT __attribute__((visibility("default")))
