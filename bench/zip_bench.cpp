// Archives: create and extract a fixed generated corpus (500 files, 200 MB)
// with nubra_zip (in a process of its own, as the wrapper runs it) against
// the Info-ZIP zip and unzip commands, creation on 1, 2, 4 and 8 threads also
// against pigz -9 -p N on a tar of the same files, and the peak memory of
// nubra_zip on a single 1 GB member.
//
// bench_zip [--corpus-mb N] [--big-mb N] [benchmark flags]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "collect.h"
#include "corpus.h"

namespace {

// Result of one command. Times and sizes start at -1, meaning not measured. A command that ran but
// failed still gets both figures, so ok has to be checked before they are used.
struct Measured {
    double seconds = -1;
    double peak_rss = -1;  // bytes
    bool ok = false;
};

// Runs argv[0] (a path) with its output to /dev/null and measures its wall
// time and peak resident size.
Measured run_measured(const std::vector<std::string>& args) {
    Measured m;
    // The pointers borrow the strings of args, so args must stay unchanged until the child has
    // called exec. The null entry ends the list for execvp.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The clock starts before the fork, so the time includes creating the process and loading the
    // program, for our tool and its peers alike.
    double start = bench::now();
    pid_t pid = fork();
    if (pid < 0) return m;
    if (pid == 0) {
        // Only standard output is silenced; the command's error messages still reach the terminal.
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 1);
        // A bare name such as zip or sh is looked up in PATH, while a name with a slash is used as
        // it stands. If exec fails, status 127 makes ok false, and _exit keeps the child from
        // flushing stdio buffers copied from the parent.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    // wait4 reports the usage of this child and the descendants it waited for. getrusage with
    // RUSAGE_CHILDREN would instead give the largest peak of all children reaped so far, so one
    // big command would hide the later, smaller ones.
    if (wait4(pid, &status, 0, &ru) != pid) return m;
    m.seconds = bench::now() - start;
    // Linux gives ru_maxrss in KiB: 2048 becomes 2097152 bytes.
    m.peak_rss = (double)ru.ru_maxrss * 1024.0;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// Size in bytes, or -1 if the file can't be examined; the result rows rely on that to fail when an
// archive is missing.
long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// With -f a path that doesn't exist is no error, so the first run needs no special case. The
// quotes allow spaces in the path, but not a single quote.
void remove_tree(const std::string& path) {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "can't remove %s\n", path.c_str());
}

// Set by main before the benchmarks are registered; corpus holds the full paths of the generated
// files.
std::string dir, zipper;
std::vector<std::string> corpus;
// Highest resident size in bytes seen for each slot of the enum below, zero until a run succeeds.
// The enum has 14 slots, so more than two new ones need a larger array.
double peak_of[16];
enum {
    CREATE_OURS, CREATE_ZIP, EXTRACT_OURS, EXTRACT_UNZIP, BIG_CREATE, BIG_EXTRACT,
    CREATE_OURS_2, CREATE_OURS_4, PIGZ_1, PIGZ_2, PIGZ_4, BIG_CREATE_4, CREATE_OURS_8, PIGZ_8
};

// Thread counts of the creation rows, with their measurement slots.
const int THREAD_COUNTS[] = {1, 2, 4, 8};
// Both slot tables run parallel to THREAD_COUNTS: index 2 means 4 threads, CREATE_OURS_4 and
// PIGZ_4. A new count needs an entry in all three and a larger THREAD_ROWS.
const int OURS_SLOT[] = {CREATE_OURS, CREATE_OURS_2, CREATE_OURS_4, CREATE_OURS_8};
const int PIGZ_SLOT[] = {PIGZ_1, PIGZ_2, PIGZ_4, PIGZ_8};
const int THREAD_ROWS = 4;

// Used both to register a benchmark and to look up its time afterwards, so the two can't drift
// apart. One thread keeps the plain name, which main also looks up literally.
std::string ours_name(int threads) {
    return threads == 1 ? "create/nubra_zip" : "create/nubra_zip " + std::to_string(threads) + " threads";
}
std::string pigz_name(int threads) { return "create/pigz -9 -p " + std::to_string(threads); }

// cmp exits with 0 only for identical files, so a missing file counts as different.
bool same_bytes(const std::string& a, const std::string& b) {
    std::string cmd = "cmp -s '" + a + "' '" + b + "'";
    return system(cmd.c_str()) == 0;
}

// Body of every benchmark here. A non-empty prepare_dir is emptied and made again before each run,
// so that extraction never meets files of an earlier one.
void timed(benchmark::State& state, int which, const std::vector<std::string>& args,
           const std::string& prepare_dir) {
    for (auto _ : state) {
        if (!prepare_dir.empty()) {
            remove_tree(prepare_dir);
            mkdir(prepare_dir.c_str(), 0755);
        }
        Measured m = run_measured(args);
        if (!m.ok) {
            state.SkipWithError("command failed");
            return;
        }
        // Only the command's own time is reported; clearing the directory above stays out of it
        // because the benchmarks use manual time.
        state.SetIterationTime(m.seconds);
        if (m.peak_rss > peak_of[which]) peak_of[which] = m.peak_rss;
    }
    state.counters["peak_rss_MB"] = peak_of[which] / 1048576.0;
}

std::vector<std::string> with_corpus(std::vector<std::string> head) {
    head.insert(head.end(), corpus.begin(), corpus.end());
    return head;
}

// Every extracted file equals its original.
bool same_as_corpus(const std::string& out_dir) {
    for (const std::string& path : corpus) {
        // The slash is kept: /tmp/c/a.dat gives /a.dat, which is appended straight to out_dir.
        // This expects archives that store bare file names, and extra files in out_dir go
        // unnoticed.
        std::string name = path.substr(path.rfind('/'));
        std::string cmd = "cmp -s '" + path + "' '" + out_dir + name + "'";
        if (system(cmd.c_str()) != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long long corpus_mb = 200, big_mb = 1024;
    // Arguments not taken here are passed on to the benchmark library, after the program name it
    // expects first.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--corpus-mb") && i + 1 < argc) corpus_mb = atoll(argv[++i]);
        else if (!strcmp(argv[i], "--big-mb") && i + 1 < argc) big_mb = atoll(argv[++i]);
        else rest.push_back(argv[i]);
    }
    bench::TempDir temp("zip");
    dir = temp.path();
    zipper = bench::self_dir() + "/nubra_bench_zipper";
    std::string corpus_dir = dir + "/corpus";
    mkdir(corpus_dir.c_str(), 0755);
    corpus = bench::make_corpus(corpus_dir, 500, corpus_mb * 1000000);
    std::string big = dir + "/big_member.dat";
    // The shift counts in MiB, so 1024 gives 1073741824 bytes, whereas the corpus size above is in
    // units of 1000000 bytes.
    if (corpus.empty() || !bench::make_big_file(big, big_mb << 20)) {
        fprintf(stderr, "can't write the corpus\n");
        return 1;
    }
    std::string ours = dir + "/ours.zip", theirs = dir + "/theirs.zip", big_zip = dir + "/big.zip";
    // pigz compresses one stream: a tar of the same files, made before the runs.
    std::string tar = dir + "/corpus.tar";
    std::string tar_cmd = "tar -cf '" + tar + "' -C '" + corpus_dir + "' .";
    if (system(tar_cmd.c_str()) != 0) {
        fprintf(stderr, "can't write the tar of the corpus\n");
        return 1;
    }
    auto ours_zip = [&](int threads) { return threads == 1 ? ours : dir + "/ours_" + std::to_string(threads) + ".zip"; };
    auto pigz_out = [&](int threads) { return dir + "/corpus_" + std::to_string(threads) + ".tar.gz"; };

    // The inner lambda copies its captures, since it runs only later, inside run_benchmarks, when
    // the arguments of reg are gone.
    auto reg = [](const char* name, int which, std::vector<std::string> args, std::string prep) {
        benchmark::RegisterBenchmark(name, [=](benchmark::State& s) { timed(s, which, args, prep); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    };
    // Registered first because both extraction rows read the archive it writes.
    reg("create/zip -j9q", CREATE_ZIP, with_corpus({"zip", "-j9q", theirs}), "");
    for (int i = 0; i < THREAD_ROWS; i++) {
        int n = THREAD_COUNTS[i];
        reg(ours_name(n).c_str(), OURS_SLOT[i],
            with_corpus({zipper, "--threads", std::to_string(n), "zip", ours_zip(n)}), "");
        // The shell is needed for the redirection, which replaces the /dev/null output set by
        // run_measured.
        reg(pigz_name(n).c_str(), PIGZ_SLOT[i],
            {"sh", "-c", "pigz -9 -p " + std::to_string(n) + " -c '" + tar + "' > '" + pigz_out(n) + "'"}, "");
    }
    // Both extractors read zip's archive, so they decode the same input.
    reg("extract/nubra_zip", EXTRACT_OURS, {zipper, "unzip", theirs, dir + "/out_ours"}, dir + "/out_ours");
    reg("extract/unzip -oq", EXTRACT_UNZIP, {"unzip", "-oq", theirs, "-d", dir + "/out_theirs"},
        dir + "/out_theirs");
    reg("big_member/create", BIG_CREATE, {zipper, "zip", big_zip, big}, "");
    reg("big_member/create 4 threads", BIG_CREATE_4, {zipper, "--threads", "4", "zip", dir + "/big_4.zip", big}, "");
    // Reads the archive left by big_member/create, so it has to come after it.
    reg("big_member/extract", BIG_EXTRACT, {zipper, "unzip", big_zip, dir + "/out_big"}, dir + "/out_big");

    int rest_argc = (int)rest.size();
    bench::CollectingReporter reporter;
    if (!bench::run_benchmarks(rest_argc, rest.data(), reporter)) return 2;

    // Compared after all timed runs; a difference fails the extraction row however fast it was.
    bool extracted_ok = same_as_corpus(dir + "/out_ours");
    if (!extracted_ok) fprintf(stderr, "nubra_zip's extraction differs from the corpus\n");
    double c_ours = reporter.seconds("create/nubra_zip");
    double c_zip = reporter.seconds("create/zip -j9q");
    double e_ours = reporter.seconds("extract/nubra_zip");
    double e_unzip = reporter.seconds("extract/unzip -oq");
    double s_ours = (double)file_size(ours), s_zip = (double)file_size(theirs);
    std::string corpus_text = "500 files, " + std::to_string(corpus_mb) + " MB";
    bench::emit({"4", "create archive (" + corpus_text + ")", bench::fmt("%.2f s", c_ours),
                 bench::fmt("zip -j9q %.2f s", c_zip), c_ours > 0 ? c_zip / c_ours : 0,
                 "time <= zip's", c_ours > 0 && c_zip > 0 && c_ours <= c_zip});
    // The ratio is zip's size over ours, above 1 when ours is smaller. If zip's archive is
    // missing, its size of -1 makes the limit negative and the row fails.
    bench::emit({"4", "archive size", bench::fmt("%.2f MB", s_ours / 1e6),
                 bench::fmt("zip %.2f MB", s_zip / 1e6), s_ours > 0 ? s_zip / s_ours : 0,
                 "at most 1 % larger than zip's", s_ours > 0 && s_ours <= s_zip * 1.01});
    // Creation on N threads: against zip -j9q (4 threads: at least 3.5
    // times faster at no more than 1.005 times its size) and pigz -p N.
    bool same_archives = true;
    // Index 0 is the one-thread archive itself, the reference for the others.
    for (int i = 1; i < THREAD_ROWS; i++) same_archives = same_archives && same_bytes(ours, ours_zip(THREAD_COUNTS[i]));
    // Covers 2 and 4 threads only; one thread has its row above, and 8 appears in the pigz rows.
    // At 4 threads, a zip time of 35 s allows at most 10 s.
    for (int i = 1; i < 3; i++) {
        int n = THREAD_COUNTS[i];
        double t = reporter.seconds(ours_name(n));
        double size = (double)file_size(ours_zip(n));
        bool fast = n == 4 ? t > 0 && c_zip > 0 && c_zip / t >= 3.5 : t > 0 && c_zip > 0 && t <= c_zip;
        bench::emit({"4", "create archive on " + std::to_string(n) + " threads (" + corpus_text + ")",
                     bench::fmt("%.2f s", t), bench::fmt("zip -j9q %.2f s", c_zip), t > 0 ? c_zip / t : 0,
                     n == 4 ? ">= 3.5x faster than zip's, size <= 1.005x zip's" : "time <= zip's",
                     fast && (n != 4 || (size > 0 && size <= s_zip * 1.005))});
    }
    // Against pigz at every count: at least as fast, the same bytes for
    // every count, and within 0.5 % of zip's size (one stream per member).
    for (int i = 0; i < THREAD_ROWS; i++) {
        int n = THREAD_COUNTS[i];
        double t = reporter.seconds(ours_name(n)), p = reporter.seconds(pigz_name(n));
        double size = (double)file_size(ours_zip(n)), p_size = (double)file_size(pigz_out(n));
        // One differing archive fails the rows of all four thread counts, because same_archives is
        // shared.
        bench::emit({"4", "create on " + std::to_string(n) + " thread" + (n == 1 ? "" : "s") + " vs pigz -9 -p " +
                              std::to_string(n) + " (tar of the corpus), with sizes",
                     bench::fmt("%.2f s", t) + bench::fmt(", %.2f MB", size / 1e6),
                     bench::fmt("pigz %.2f s", p) + bench::fmt(", %.2f MB", p_size / 1e6), t > 0 ? p / t : 0,
                     "time <= pigz's; same bytes with 1, 2, 4, 8 threads; size <= 1.005x zip's",
                     same_archives && t > 0 && p > 0 && t <= p && size > 0 && size <= s_zip * 1.005});
    }
    bench::emit({"4", "extract archive (" + corpus_text + ", zip's archive)",
                 bench::fmt("%.2f s", e_ours), bench::fmt("unzip -oq %.2f s", e_unzip),
                 e_ours > 0 ? e_unzip / e_ours : 0, "time <= unzip's",
                 e_ours > 0 && e_unzip > 0 && e_ours <= e_unzip && extracted_ok});
    bench::emit({"4", "peak RSS, create / extract of the corpus",
                 bench::fmt("%.1f", peak_of[CREATE_OURS] / 1048576.0) +
                     bench::fmt(" / %.1f MiB", peak_of[EXTRACT_OURS] / 1048576.0),
                 bench::fmt("zip %.1f", peak_of[CREATE_ZIP] / 1048576.0) +
                     bench::fmt(" / unzip %.1f MiB", peak_of[EXTRACT_UNZIP] / 1048576.0),
                 0, "(no target)", true});
    // The worst of the three runs is judged against 16777216 bytes; zero means that none of them
    // recorded a peak, and the row is not met.
    double big_peak = std::max({peak_of[BIG_CREATE], peak_of[BIG_EXTRACT], peak_of[BIG_CREATE_4]});
    bench::emit({"4", "peak RSS, one " + std::to_string(big_mb) + " MiB member, create / on 4 threads / extract",
                 bench::fmt("%.1f", peak_of[BIG_CREATE] / 1048576.0) +
                     bench::fmt(" / %.1f", peak_of[BIG_CREATE_4] / 1048576.0) +
                     bench::fmt(" / %.1f MiB", peak_of[BIG_EXTRACT] / 1048576.0),
                 "-", 0, "< 16 MiB, not growing with size", big_peak > 0 && big_peak < 16 * 1048576.0});
    return 0;
}
