// Shared helpers of the regular-expression tests.
#ifndef NUBRA_TESTS_REGEXP_TEST_UTIL_H
#define NUBRA_TESTS_REGEXP_TEST_UTIL_H

#include <string>

#include "regexp.h"

// Owns a compiled expression for the length of a test.
class CompiledRe {
public:
    CompiledRe() = default;
    explicit CompiledRe(const std::string& expression) { status_ = re_comp_w(&re_, expression.c_str()); }
    CompiledRe(const CompiledRe&) = delete;
    CompiledRe& operator=(const CompiledRe&) = delete;
    ~CompiledRe() { re_free(re_); }

    int status() const { return status_; }
    tag_regexp* get() const { return re_; }

private:
    tag_regexp* re_ = nullptr;
    int status_ = -1;
};

#endif
