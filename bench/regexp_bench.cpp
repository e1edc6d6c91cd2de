// Output-file name patterns matched over 100,000 generated file names:
// this system's engine against regcomp/regexec (POSIX extended) and
// std::regex (ECMAScript), same patterns, same names, same binary. Then
// patterns whose plain backtracking explodes on one name, each engine timed
// in a child process that is stopped when it takes too long.
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "collect.h"
#include "regexp.h"

namespace {

struct Pattern {
    const char* label;
    const char* ours;    // this system's dialect and ECMAScript
    const char* posix;   // the same set of names in POSIX extended syntax
};

// The position in this table is the benchmark argument: it indexes the matched_ arrays and forms
// the "/0" to "/5" suffixes main looks up. The POSIX column spells \d and \w as bracket
// expressions, because POSIX extended syntax does not define them.
const Pattern kPatterns[] = {
    {"literal", "result", "result"},
    {"^res", "^res", "^res"},
    {"\\.txt$", "\\.txt$", "\\.txt$"},
    {"out|err", "out|err", "out|err"},
    {"[0-9]+\\.dat$", "[0-9]+\\.dat$", "[0-9]+\\.dat$"},
    {"\\d+_\\w+", "\\d+_\\w+", "[0-9]+_[[:alnum:]_]+"},
};
constexpr int kPatternCount = sizeof kPatterns / sizeof kPatterns[0];

// File names as a slot holds them: results, logs, checkpoints, tables.
const std::vector<std::string>& names() {
    // Built once, on the first call. main makes that call before the benchmarks run, so no timing
    // includes the building.
    static std::vector<std::string> list = [] {
        static const char* stems[] = {"result", "res", "output", "stderr", "stdout",
                                      "checkpoint", "frame", "table", "summary", "trace"};
        static const char* exts[] = {".txt", ".dat", ".log", ".csv", ".bin", "", ".out", ".h5"};
        std::vector<std::string> out;
        out.reserve(100000);
        unsigned x = 12345;
        for (int i = 0; i < 100000; i++) {
            // Unsigned arithmetic wraps modulo 2^32, and the seed is fixed, so each run gets the
            // same names. The shift drops the low bits, which repeat with short periods under such
            // a modulus.
            x = x * 1103515245u + 12345u;
            unsigned r = x >> 8;
            std::string name;
            // The remainder by 5 picks the shape of the name; other divisors pick stem, number and
            // extension from the same r. The first r is 13884438: r % 5 is 3, r / 13 % 10 is 3
            // (stderr) and r / 17 % 8 is 3 (.csv), so the list starts with "stderr.csv".
            switch (r % 5) {
                case 0: name = std::string(stems[r / 5 % 10]) + "_" + std::to_string(r % 9973); break;
                case 1: name = std::to_string(r % 100000) + "_" + stems[r / 7 % 10]; break;
                case 2: name = std::string("run") + std::to_string(r % 500) + "-" + stems[r / 11 % 10]; break;
                case 3: name = std::string(stems[r / 13 % 10]); break;
                default: name = std::string("wu_") + std::to_string(r % 77) + "_part" + std::to_string(r % 9); break;
            }
            name += exts[r / 17 % 8];
            out.push_back(name);
        }
        return out;
    }();
    return list;
}

// Patterns and names that make plain backtracking take exponential (or,
// for the last, high polynomial) time.
struct Hard {
    const char* label;
    const char* ours;
    const char* posix;
    std::string subject;
    const char* subject_label;
};

std::string long_name() {
    std::string name;
    while (name.size() < 191) name += "simulationresults";
    // Twelve copies of the 17-letter word make 204 characters, which are cut to 191; the 9 of the
    // suffix bring the name to 200.
    name.resize(191);
    return name + ".2024.dat";  // 200 bytes; the match is "2024.dat"
}

const std::vector<Hard>& hard_cases() {
    // In the first case each a can be taken by either branch, so 30 of them give 2^30 paths to try
    // before the c rules them all out; the final b still matches on its own. The third subject has
    // no y at all. The fourth has one, but the z parts it from the x run, so finding a y is not
    // enough to settle the answer, which is again no match.
    static const std::vector<Hard> cases = {
        {"(a|a)*b", "(a|a)*b", "(a|a)*b", std::string(30, 'a') + "cb", "30 a, then cb"},
        {"(\\w+-?)*\\.dat", "(\\w+-?)*\\.dat", "([[:alnum:]_]+-?)*\\.dat", long_name(), "a 200-byte name"},
        {"(x+x+)+y", "(x+x+)+y", "(x+x+)+y", std::string(5000, 'x'), "5,000 x"},
        {"(x+x+)+y", "(x+x+)+y", "(x+x+)+y", std::string(5000, 'x') + "zy", "5,000 x, then zy"},
    };
    return cases;
}

// One engine's time on one name, measured in a child process.
struct Timed {
    bool finished;     // within the limit
    bool crashed;      // ended by a signal of its own (stack overflow)
    double per_call;   // CPU seconds per call
    int answer;        // 1 for a match, 0 for none
};

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Wall-clock time for all the calls of one child together, as poll measures it, while per_call is
// CPU time.
constexpr int kHardLimitSeconds = 3;

// Calls call in a child for about 0.2 s of CPU (at least once); stops the
// child after kHardLimitSeconds.
Timed time_in_child(const std::function<int()>& call) {
    // What the caller gets if pipe or fork fails, or if the child sends nothing: not finished, and
    // an answer of -1 that is neither match nor no match.
    Timed result{false, false, 0, -1};
    int fds[2];
    if (pipe(fds) != 0) return result;
    // Leaves no pending output in the stdio buffers that the child inherits.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        double start = process_cpu_seconds();
        // The first call supplies the answer and is part of the timed span, as start was read
        // before it. The answers of later calls are dropped.
        Timed r{true, false, 0, call()};
        int calls = 1;
        double spent;
        // The clock is read after each call, so the last value of spent covers all of them. A call
        // of 60 ms is made four times and divided by 4; one of 0.2 s or more is made once.
        while ((spent = process_cpu_seconds() - start) < 0.2) {
            call();
            calls++;
        }
        r.per_call = spent / calls;
        // The struct crosses the pipe as raw bytes, so it must stay trivially copyable: a
        // std::string member would arrive as a pointer into the child's memory.
        ssize_t n = write(fds[1], &r, sizeof r);
        _exit(n == (ssize_t)sizeof r ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies without writing gives end of file.
    // poll then returns at once and read yields 0, instead of the full limit being waited out.
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, kHardLimitSeconds * 1000) == 1 && read(fds[0], &result, sizeof result) == (ssize_t)sizeof result) {
        result.finished = true;
    } else {
        // Reached both when the limit has passed and when the child died early. Until waitpid
        // reaps it, the pid cannot be reused, and the signal does not change the status of a child
        // that is already dead.
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    // SIGKILL is taken as the parent's own stop, so a different signal, such as SIGSEGV, marks a
    // crash.
    if (!result.finished) result.crashed = WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL;
    return result;
}

std::string describe(const Timed& t, const char* engine) {
    if (t.finished) {
        // From 1 ms up the time is shown in milliseconds, below that in microseconds: 0.0025 s
        // gives " 2.5 ms", 0.00025 s gives " 250.00 us". The leading space parts it from the
        // engine's name.
        return std::string(engine) + (t.per_call >= 1e-3 ? bench::fmt(" %.1f ms", t.per_call * 1e3)
                                                         : bench::fmt(" %.2f us", t.per_call * 1e6));
    }
    if (t.crashed) return std::string(engine) + " crashed";
    return std::string(engine) + " stopped after " + std::to_string(kHardLimitSeconds) + " s";
}

void hard_rows() {
    for (const Hard& h : hard_cases()) {
        const char* subject = h.subject.c_str();
        tag_regexp* ours_re = nullptr;
        regex_t posix_re;
        if (re_comp_w(&ours_re, h.ours) != 0 || regcomp(&posix_re, h.posix, REG_EXTENDED) != 0) {
            fprintf(stderr, "pattern %s does not compile\n", h.label);
            continue;
        }
        // The children inherit the compiled patterns through fork, so both must stay allocated
        // until the last child has been timed.
        Timed ours = time_in_child([&] {
            regmatch m[1];
            return re_exec_w(ours_re, subject, 1, m);
        });
        Timed posix = time_in_child([&] {
            regmatch_t m[1];
            return regexec(&posix_re, subject, 1, m, 0) == 0 ? 1 : 0;
        });
        // The pattern is compiled inside the call, so this time includes construction. An
        // exception from std::regex ends the child with SIGABRT and is reported as a crash, while
        // the benchmark goes on.
        Timed cxx = time_in_child([&] {
            std::regex re(h.ours);
            std::cmatch m;
            return std::regex_search(subject, m, re) ? 1 : 0;
        });
        regfree(&posix_re);
        re_free(ours_re);
        std::string what = std::string("hard case `") + h.label + "` on " + h.subject_label;
        // The empty engine name leaves describe's leading space in front, which substr(1) removes.
        std::string mine = ours.finished ? describe(ours, "").substr(1) + "/name" : describe(ours, "ours");
        for (const Timed* peer : {&posix, &cxx}) {
            const char* name = peer == &posix ? "regexec" : "std::regex";
            // A peer that did not finish has no answer to compare, so it is not counted as
            // disagreeing.
            bool agree = !peer->finished || peer->answer == ours.answer;
            bench::Row row{"3",
                           what + " vs " + name + (agree ? "" : " (answers differ)"),
                           mine,
                           describe(*peer, name),
                           ours.finished && peer->finished && ours.per_call > 0 ? peer->per_call / ours.per_call : 0,
                           "(no target; bounded time, same answer)",
                           ours.finished && ours.answer >= 0 && agree};
            bench::emit(row);
        }
    }
}

// Carry the match counts from the benchmarks to main, which compares the engines. An entry stays 0
// if its benchmark did not run.
int matched_ours[kPatternCount], matched_posix[kPatternCount], matched_std[kPatternCount];

void BM_match_nubra(benchmark::State& state) {
    const Pattern& p = kPatterns[state.range(0)];
    tag_regexp* re = nullptr;
    if (re_comp_w(&re, p.ours) != 0) {
        state.SkipWithError("re_comp_w failed");
        return;
    }
    const std::vector<std::string>& list = names();
    int count = 0;
    for (auto _ : state) {
        // Reset for each pass, so count ends as the matches of one pass over the names, however
        // many iterations the library chooses.
        count = 0;
        regmatch m[1];
        for (const std::string& name : list) count += re_exec_w(re, name.c_str(), 1, m) == 1;
        benchmark::DoNotOptimize(count);
    }
    matched_ours[state.range(0)] = count;
    state.counters["matched"] = count;
    re_free(re);
}

void BM_match_regexec(benchmark::State& state) {
    const Pattern& p = kPatterns[state.range(0)];
    regex_t re;
    if (regcomp(&re, p.posix, REG_EXTENDED) != 0) {
        state.SkipWithError("regcomp failed");
        return;
    }
    const std::vector<std::string>& list = names();
    int count = 0;
    for (auto _ : state) {
        count = 0;
        // Room for the whole match makes regexec report its position as well, as the other two
        // engines are asked to do.
        regmatch_t m[1];
        for (const std::string& name : list) count += regexec(&re, name.c_str(), 1, m, 0) == 0;
        benchmark::DoNotOptimize(count);
    }
    matched_posix[state.range(0)] = count;
    state.counters["matched"] = count;
    regfree(&re);
}

void BM_match_std_regex(benchmark::State& state) {
    const Pattern& p = kPatterns[state.range(0)];
    // Compiled before the timed loop, as in the two benchmarks above, so only the searching is
    // measured.
    std::regex re(p.ours);
    const std::vector<std::string>& list = names();
    int count = 0;
    for (auto _ : state) {
        count = 0;
        std::cmatch m;
        for (const std::string& name : list) count += std::regex_search(name.c_str(), m, re);
        benchmark::DoNotOptimize(count);
    }
    matched_std[state.range(0)] = count;
    state.counters["matched"] = count;
}

// One iteration compiles the whole table, so main divides the time by kPatternCount. The same
// holds for the two compile benchmarks below.
void BM_compile_nubra(benchmark::State& state) {
    for (auto _ : state) {
        for (const Pattern& p : kPatterns) {
            tag_regexp* re = nullptr;
            re_comp_w(&re, p.ours);
            re_free(re);
        }
    }
}

void BM_compile_regcomp(benchmark::State& state) {
    for (auto _ : state) {
        for (const Pattern& p : kPatterns) {
            regex_t re;
            if (regcomp(&re, p.posix, REG_EXTENDED) == 0) regfree(&re);
        }
    }
}

void BM_compile_std_regex(benchmark::State& state) {
    for (auto _ : state) {
        for (const Pattern& p : kPatterns) {
            std::regex re(p.ours);
            // Passing the address out keeps the compiler from dropping an object that is otherwise
            // unused.
            benchmark::DoNotOptimize(&re);
        }
    }
}

void all_patterns(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < kPatternCount; i++) b->Arg(i);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_match_nubra)->Apply(all_patterns);
BENCHMARK(BM_match_regexec)->Apply(all_patterns);
BENCHMARK(BM_match_std_regex)->Apply(all_patterns);
BENCHMARK(BM_compile_nubra)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_compile_regcomp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_compile_std_regex)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    names();
    bench::CollectingReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 2;
    const double n = (double)names().size();
    for (int i = 0; i < kPatternCount; i++) {
        std::string arg = "/" + std::to_string(i);
        // One iteration covers the whole list, so a pass of 2 ms comes to 20 ns per name.
        double ours = reporter.cpu_seconds("BM_match_nubra" + arg) / n;
        double posix = reporter.cpu_seconds("BM_match_regexec" + arg) / n;
        double cxx = reporter.cpu_seconds("BM_match_std_regex" + arg) / n;
        // A speed-up counts only if the engines match equally many names: same is part of the pass
        // condition in both rows.
        bool same = matched_ours[i] == matched_posix[i] && matched_ours[i] == matched_std[i];
        if (!same) {
            fprintf(stderr, "pattern %s: matches differ: ours %d, regexec %d, std::regex %d\n",
                    kPatterns[i].label, matched_ours[i], matched_posix[i], matched_std[i]);
        }
        std::string what = std::string("match `") + kPatterns[i].label + "` (" +
                           std::to_string(matched_ours[i]) + " of 100,000 names" +
                           (same ? "" : ", counts differ") + ")";
        // The test of ours > 0 comes first in both places, so a missing or zero time gives ratio 0
        // and a failed row, not a division by zero.
        bench::Row r1{"3", what + " vs regexec", bench::fmt("%.0f ns/name", ours * 1e9),
                      bench::fmt("regexec %.0f ns", posix * 1e9), ours > 0 ? posix / ours : 0,
                      ">= 3x faster", ours > 0 && posix / ours >= 3 && same};
        bench::Row r2{"3", what + " vs std::regex", bench::fmt("%.0f ns/name", ours * 1e9),
                      bench::fmt("std::regex %.0f ns", cxx * 1e9), ours > 0 ? cxx / ours : 0,
                      ">= 10x faster", ours > 0 && cxx / ours >= 10 && same};
        bench::emit(r1);
        bench::emit(r2);
    }
    double c_ours = reporter.cpu_seconds("BM_compile_nubra") / kPatternCount;
    double c_posix = reporter.cpu_seconds("BM_compile_regcomp") / kPatternCount;
    double c_std = reporter.cpu_seconds("BM_compile_std_regex") / kPatternCount;
    // The ratio is to regcomp alone; std::regex appears only in the text. With no target set, the
    // row is marked as met whatever the times are.
    bench::Row rc{"3", "compile one pattern (mean of the six)", bench::fmt("%.2f us", c_ours * 1e6),
                  bench::fmt("regcomp %.2f us", c_posix * 1e6) + bench::fmt(", std::regex %.2f us", c_std * 1e6),
                  c_ours > 0 ? c_posix / c_ours : 0, "(no target; ratio to regcomp)", true};
    bench::emit(rc);
    // The variable's presence is what counts, even with an empty value. The hard cases can take
    // about 36 s: four cases, three engines, up to 3 s each.
    if (getenv("NUBRA_BENCH_NO_HARD") == nullptr) hard_rows();
    return 0;
}
