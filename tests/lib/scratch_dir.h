// A private temporary directory per test, removed with everything in it.
#ifndef NUBRA_TESTS_SCRATCH_DIR_H
#define NUBRA_TESTS_SCRATCH_DIR_H

#include <string>

#include "common_test_support.h"

class ScratchDir : public test_support::TempDir {
public:
    // base: where the directory is made (another file system for some tests).
    explicit ScratchDir(const char* base = "/tmp") : test_support::TempDir(base) {}
};

#endif
