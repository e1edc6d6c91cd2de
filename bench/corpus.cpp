/*
 * Generates input files for the benchmarks: a mixed corpus of prose, CSV rows and random bytes, or
 * one large, highly repetitive log. The corpus draws both sizes and contents from one generator
 * with a fixed seed, so the order of the draws decides every later file. Each filler brings its
 * string to exactly the requested size, which is then written in one go. The large file is built
 * block by block instead, so its size is not bound by memory.
 */
#include "corpus.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

namespace {

struct Rng {
    uint64_t s;
    // The + 1 gives seed 0 a state of 1. A state of 0 would stay 0 through the shifts and xors of
    // next().
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

const char* const kWords[] = {
    "the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "was", "with", "be",
    "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but",
    "have", "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her",
    "has", "there", "been", "if", "more", "when", "will", "would", "who", "so", "no",
    "energy", "particle", "simulation", "protein", "folding", "signal", "frequency",
    "result", "model", "sample", "error", "estimate", "value", "observed", "expected"};
const int kWordCount = sizeof kWords / sizeof kWords[0];

// Appends whole words until n is reached and then cuts, so the last word may be partial. Each
// twelfth word ends a sentence and a line.
void text(Rng& r, std::string& out, size_t n) {
    int col = 0;
    while (out.size() < n) {
        const char* w = kWords[r.next() % kWordCount];
        out += w;
        col += 1;
        out += (col % 12 == 0) ? ".\n" : " ";
    }
    out.resize(n);
}

// Rows are numbered from 0 in each file, and the final cut may fall in the middle of a row.
void table(Rng& r, std::string& out, size_t n) {
    char line[160];
    long row = 0;
    while (out.size() < n) {
        double a = (double)(r.next() % 1000000) / 1000.0;
        double b = (double)(r.next() % 100000) / 7.0;
        int len = snprintf(line, sizeof line, "%ld,%.3f,%.5f,%d,%s\n", row++, a, b,
                           (int)(r.next() % 100), (r.next() & 1) ? "ok" : "retry");
        out.append(line, (size_t)len);
    }
    out.resize(n);
}

// Fills whole groups of 8 bytes, low byte first, so the result does not depend on the machine's
// byte order. The rest keeps the zeros from resize: with n = 20, 16 bytes are random and 4 are
// zero.
void noise(Rng& r, std::string& out, size_t n) {
    out.resize(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = r.next();
        for (int k = 0; k < 8; k++) out[i + k] = (char)(v >> (8 * k));
    }
}

bool write_all(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands first so that the file is closed even after a short write, and so that an
    // error in the final flush counts as a failure.
    return fclose(f) == 0 && ok;
}

}  // namespace

std::vector<std::string> make_corpus(const std::string& dir, int count, long long total_bytes) {
    std::vector<std::string> paths;
    Rng r(2026);
    // Sizes vary from a quarter to 1.75 times the mean; the last file takes
    // the rest so that the total is exact.
    long long mean = total_bytes / count, left = total_bytes;
    for (int i = 0; i < count; i++) {
        // With a mean of 1000 this gives 250 plus 0 to 1499, so 250 to 1749 bytes.
        long long size = i + 1 == count ? left : mean / 4 + (long long)(r.next() % (uint64_t)(mean * 3 / 2));
        // If earlier files have used up the total, the later ones are cut to what is left, down to
        // 0 bytes, and are still created.
        if (size > left) size = left;
        if (size < 0) size = 0;
        left -= size;
        std::string data;
        data.reserve((size_t)size);
        const char* kind;
        switch (i % 3) {
            case 0: text(r, data, (size_t)size); kind = "text"; break;
            case 1: table(r, data, (size_t)size); kind = "table"; break;
            default: noise(r, data, (size_t)size); kind = "noise"; break;
        }
        char name[64];
        // The index keeps names unique and shows the kind's turn: i = 4 gives "/table_004.csv".
        snprintf(name, sizeof name, "/%s_%03d.%s", kind, i, i % 3 == 1 ? "csv" : "dat");
        std::string path = dir + name;
        // One failed write gives an empty list, while the files written before it stay in dir.
        if (!write_all(path, data)) return {};
        paths.push_back(path);
    }
    return paths;
}

bool make_big_file(const std::string& path, long long bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::string block;
    char line[128];
    long long written = 0, n = 0;
    bool ok = true;
    while (ok && written < bytes) {
        block.clear();
        // Whole lines are added until the block reaches 1 MiB, so it usually ends slightly above
        // that. n runs on across blocks, which keeps the step numbers continuous.
        while (block.size() < (1 << 20)) {
            int len = snprintf(line, sizeof line, "step %lld: energy -1234.5678 converged residual 1e-9 ok\n", n++);
            block.append(line, (size_t)len);
        }
        // The last block is cut to the bytes still missing, so the file ends at exactly the
        // requested size, possibly inside a line.
        size_t take = (size_t)std::min<long long>((long long)block.size(), bytes - written);
        ok = fwrite(block.data(), 1, take, f) == take;
        written += (long long)take;
    }
    return fclose(f) == 0 && ok;
}

}  // namespace bench
