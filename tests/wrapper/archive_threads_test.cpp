// The output archive is compressed on the job's thread count: --nthreads
// when given, else the init data's ncpus; the archive is the same whatever
// the count.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_threads.h"
#include "init_data.h"
#include "job_file.h"
#include "nubra_zip.h"
#include "slot_support.h"

using namespace slot_support;

namespace {

struct THREADS_CASE {
    const char* what;
    bool given;
    int option;
    double ncpus;
    int expected;
};

TEST(OutputArchiveThreads, CommandLineFirstThenWholeCpusOfTheInitData) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const double INF = std::numeric_limits<double>::infinity();
    const THREADS_CASE cases[] = {
        {"neither", false, 1, 0, 1},
        {"--nthreads 6", true, 6, 2, 6},
        {"--nthreads 1 beats ncpus 4", true, 1, 4, 1},
        {"--nthreads 0", true, 0, 4, 1},
        {"--nthreads -2", true, -2, 4, 1},
        {"--nthreads beyond the layer's most", true, 5000, 0, ARCHIVE_MAX_THREADS},
        {"ncpus 4", false, 1, 4, 4},
        {"ncpus 2.9 rounds down", false, 1, 2.9, 2},
        {"ncpus 0.5 is still one thread", false, 1, 0.5, 1},
        {"ncpus negative", false, 1, -3, 1},
        {"ncpus not a number", false, 1, NaN, 1},
        {"ncpus infinite", false, 1, INF, 1},
        {"ncpus huge", false, 1, 1e18, ARCHIVE_MAX_THREADS},
    };
    for (const THREADS_CASE& c : cases) {
        nthreads_given = c.given;
        nthreads = c.option;
        aid.ncpus = c.ncpus;
        EXPECT_EQ(c.expected, output_archive_threads()) << c.what;
    }
    nthreads_given = false;
    nthreads = 1;
    aid.ncpus = 0;
}

// From outside: the built wrapper in a slot whose task leaves outputs of a
// few blocks with fixed times, started with and without --nthreads and with
// and without ncpus in init_data.xml. All runs go at once.
struct RUN_CASE {
    const char* what;
    std::vector<std::string> args;
    const char* ncpus;  // null: no init_data.xml
    const char* expected_log;
};

TEST(OutputArchiveThreads, WrapperTakesTheCountFromCommandLineOrInitData) {
    const RUN_CASE cases[] = {
        {"no option, no init data", {}, nullptr, "compressed on 1 thread\n"},
        {"--nthreads 3", {"--nthreads", "3"}, nullptr, "compressed on 3 threads\n"},
        {"ncpus 4 in init data", {}, "4.000000", "compressed on 4 threads\n"},
        {"--nthreads 2 over ncpus 4", {"--nthreads", "2"}, "4.000000", "compressed on 2 threads\n"},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::vector<SLOT> slots(count);
    std::vector<WRAPPER_RUN> runs;
    for (size_t i = 0; i < count; i++) {
        const SLOT& slot = slots[i];
        // 600 KB of numbered lines and 200 KB of zeros: several blocks each.
        slot.script("t.sh",
                    "seq 1 100000 > result_a.txt && head -c 200000 /dev/zero > result_b.dat && "
                    "touch -d @1700000000 result_a.txt result_b.dat");
        slot.write("job.xml",
                   "<job_desc>\n<task><application>t.sh</application></task>\n"
                   "<zip_output><zipfilename>out.zip</zipfilename><filename>^result_</filename></zip_output>\n"
                   "</job_desc>\n");
        if (cases[i].ncpus) {
            slot.write("init_data.xml",
                       std::string("<app_init_data>\n<ncpus>") + cases[i].ncpus + "</ncpus>\n</app_init_data>\n");
        }
        runs.push_back(start_wrapper(slot, cases[i].args));
    }
    std::string first;
    for (size_t i = 0; i < count; i++) {
        wait_wrapper(runs[i], 60);
        const SLOT& slot = slots[i];
        std::string log = wrapper_log(slot);
        ASSERT_EQ(0, runs[i].exit_code()) << cases[i].what << "\n" << log;
        EXPECT_TRUE(test_support::contains(log, cases[i].expected_log)) << cases[i].what << "\n" << log;
        std::string archive = slot.read("out.zip");
        ASSERT_FALSE(archive.empty()) << cases[i].what;
        if (first.empty()) first = archive;
        EXPECT_TRUE(archive == first) << cases[i].what << ": other bytes than with one thread";
    }
}

}  // namespace
