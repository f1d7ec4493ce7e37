// Invariant checks for the fuzz targets: a broken invariant prints what was expected and aborts, so
// libFuzzer saves the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "jovNetStartUp.h"

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);                \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

// The library's start-up, run once by the first input.
inline void FuzzStartUp() {
    static const bool started = [] {
        jov::NetLibraryStartUp();
        return true;
    }();
    (void)started;
}
