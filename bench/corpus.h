// A fixed, generated archive corpus: the same bytes on every run.
#ifndef NUBRA_BENCH_CORPUS_H
#define NUBRA_BENCH_CORPUS_H

#include <string>
#include <vector>

namespace bench {

// Writes `count` files of about total_bytes together into dir, a mix of
// English-like text, numeric tables and incompressible bytes, and returns
// their paths. Empty on a write failure.
std::vector<std::string> make_corpus(const std::string& dir, int count, long long total_bytes);

// Writes one file of `bytes` bytes of log-like text (compresses well and
// quickly) at path; false on a write failure.
bool make_big_file(const std::string& path, long long bytes);

}  // namespace bench

#endif
