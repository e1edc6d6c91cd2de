// Shared helpers of the regular-expression tests.
#ifndef NUBRA_TESTS_REGEXP_TEST_UTIL_H
#define NUBRA_TESTS_REGEXP_TEST_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "regexp.h"

// Deterministic generator for the random tests, independent of the standard
// library's distributions, so that a seed gives the same cases everywhere.
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed) {}
    int below(int n) {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<int>((state_ >> 8) % static_cast<uint32_t>(n));
    }
    template <size_t N>
    const char* pick(const char* const (&list)[N]) {
        return list[below(static_cast<int>(N))];
    }

private:
    uint32_t state_;
};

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
