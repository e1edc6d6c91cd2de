// Command line of the restart check.
#include "restart_check_cli.h"

#include "restart_check.h"
#include "restart_schedule.h"
#include "str_util.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Reads the command line into one RestartCheckConfig, hands it to run_restart_check and turns the
// report into text, an optional JSON file and an exit status. wants_restart_check only looks for
// the switch, so it can be asked before restart_check_main parses anything. Parsing goes left to
// right with one index that the value lambda also moves, and a refused word ends it with status 2
// before any run starts. The progress callback prints while the check runs; the report follows
// once the check has returned.
const char kUsageHead[] =
    "usage: nubra_client_sim --restart-check [options] JOB_DIR [-- WRAPPER_ARGS...]\n"
    "\n"
    "Runs the job twice undisturbed (the reference; outputs that differ between the\n"
    "two are the job's own noise and end the check), then N times, each in a fresh\n"
    "slot, with interruptions drawn from a seed, and checks each run from outside:\n"
    "the outputs equal the reference's byte for byte, the same exit status, no\n"
    "process of the job left after each end of the wrapper, the wrapper\n"
    "checkpoint's task count and CPU time never falling, no task started again\n"
    "once recorded complete, never two instances of a task at once, fraction done\n"
    "within [0, 1] and CPU time never falling within one start of the wrapper.\n"
    "\n"
    "options:\n"
    "  --runs N            disturbed runs (default 12)\n"
    "  --seed S            run i draws its schedule with seed S+i-1 (default 1)\n"
    "  -j N                runs at once (default 6)\n"
    ;

// The kinds after --kinds come from their table.
const char kUsageTail[] =
    "  --schedule TEXT     one run with exactly this schedule, as a report prints\n"
    "                      it (\"3.2:kill,5.0:suspend_short/1.5\")\n"
    "  --compare CMD       compare each pair of outputs with CMD REF RUN (words\n"
    "                      separated by blanks; exit status 0: equal) instead of\n"
    "                      byte for byte\n"
    "  --ignore REGEX      leave out outputs whose names match (may repeat)\n"
    "  --ignore-lines FILE_REGEX:LINE_REGEX\n"
    "                      in outputs whose names match FILE_REGEX, leave out the\n"
    "                      lines matching LINE_REGEX (may repeat); patterns are\n"
    "                      the wrapper's own, as in job.xml's <filename>\n"
    "  --time-limit S      start no run after S seconds (default 300)\n"
    "  --dir DIR           make the check's directory in DIR (default /tmp)\n"
    "  --keep              keep the slots of passing runs too\n"
    "  --json FILE         every run's schedule and findings as JSON\n"
    "  --wrapper PATH, --emulator CMD, --nthreads N, --checkpoint-period S,\n"
    "  --isolate:\n"
    "                      as for a single run\n"
    "  --quiet             no progress lines\n"
    "\n"
    "The exit status is 0 only when every run passed; 1 when any failed or was\n"
    "not run; 2 when the check could not be done (no job, a bad pattern, a\n"
    "reference that did not finish, outputs that differ undisturbed).\n";

// The list of kinds is put in when the help is asked for, so it follows restart_kind_names. The 22
// is the width of the label, the column where the other options' descriptions begin; a longer
// label needs both changed.
std::string restart_usage() {
    return kUsageHead +
           fold_words("  --kinds K,K...      ", 22,
                      "draw only these kinds: " + restart_kind_names() + " (default all)", 80) +
           kUsageTail;
}

// Names are appended as they are accepted, so on false out can already hold the ones before the
// bad name, and a second --kinds adds to the first. "kill," gives one name, since getline yields
// nothing after a final comma; an empty text gives none and is refused.
bool split_list(const std::string& text, std::vector<std::string>& out) {
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!is_restart_kind(item)) return false;
        out.push_back(item);
    }
    return !out.empty();
}

bool positive_int(const char* text, int& out) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // end == text catches a text without digits and *end a tail such as the x of "12x". A number
    // too big for long comes back as the largest long, so the upper limit refuses it too; out
    // keeps its old value on every refusal.
    if (*end != '\0' || end == text || v < 1 || v > 100000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

bool wants_restart_check(int argc, char** argv) {
    // Stops at "--" because the words after it belong to the wrapper, which may have an argument
    // spelt the same.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--restart-check") == 0) return true;
    }
    return false;
}

int restart_check_main(int argc, char** argv) {
    RestartCheckConfig cfg;
    std::string json_path;
    bool quiet = false;
    int i = 1;
    auto value = [&](const char* opt) -> const char* {
        // Moves the loop's own index onto the value, so the loop's i++ then goes to the next
        // option: with "--runs" at 3 and "5" at 4, i becomes 4 here and 5 at the next turn. The
        // next word is taken whatever it looks like, even with a leading dash.
        if (i + 1 < argc) return argv[++i];
        fprintf(stderr, "nubra_client_sim: %s needs a value\n", opt);
        return nullptr;
    };
    for (; i < argc; i++) {
        std::string a = argv[i];
        const char* v = nullptr;
        if (a == "--") {
            // Steps past "--" so that i stands on the first wrapper argument for the loop after
            // this one.
            i++;
            break;
        } else if (a == "--help" || a == "-h") {
            fputs(restart_usage().c_str(), stdout);
            return 0;
        } else if (a == "--restart-check") {
        } else if (a == "--keep") {
            cfg.keep_all = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--runs" || a == "-j" || a == "--nthreads") {
            // Three options share the range check; the conditional below picks the member itself,
            // not a copy, so the assignment lands in cfg.
            int n;
            if (!(v = value(a.c_str()))) return 2;
            if (!positive_int(v, n)) {
                fprintf(stderr, "nubra_client_sim: %s wants a whole number from 1: %s\n", a.c_str(), v);
                return 2;
            }
            (a == "--runs" ? cfg.runs : a == "-j" ? cfg.jobs : cfg.sim.nthreads) = n;
        } else if (a == "--seed") {
            if (!(v = value("--seed"))) return 2;
            cfg.seed = static_cast<unsigned>(strtoul(v, nullptr, 10));
        } else if (a == "--kinds") {
            if (!(v = value("--kinds"))) return 2;
            if (!split_list(v, cfg.kinds)) {
                fprintf(stderr, "nubra_client_sim: bad --kinds value: %s (see --help)\n", v);
                return 2;
            }
        } else if (a == "--schedule") {
            if (!(v = value("--schedule"))) return 2;
            cfg.schedule = v;
        } else if (a == "--compare") {
            if (!(v = value("--compare"))) return 2;
            // Split at blanks only, with no quoting: "cmp -s" gives two words, and a word that
            // holds a blank cannot be written.
            std::istringstream words(v);
            for (std::string w; words >> w;) cfg.compare_command.push_back(w);
        } else if (a == "--ignore") {
            if (!(v = value("--ignore"))) return 2;
            cfg.ignore.push_back(v);
        } else if (a == "--ignore-lines") {
            if (!(v = value("--ignore-lines"))) return 2;
            LineIgnore li;
            if (!parse_ignore_lines(v, li)) {
                fprintf(stderr, "nubra_client_sim: --ignore-lines wants FILE_REGEX:LINE_REGEX: %s\n", v);
                return 2;
            }
            cfg.ignore_lines.push_back(li);
        } else if (a == "--isolate") {
            cfg.sim.isolate = true;
        } else if (a == "--time-limit") {
            if (!(v = value("--time-limit"))) return 2;
            cfg.time_limit = atof(v);
        } else if (a == "--dir") {
            if (!(v = value("--dir"))) return 2;
            cfg.work_dir = v;
        } else if (a == "--json") {
            if (!(v = value("--json"))) return 2;
            json_path = v;
        } else if (a == "--wrapper") {
            if (!(v = value("--wrapper"))) return 2;
            cfg.sim.wrapper_path = v;
        } else if (a == "--emulator") {
            if (!(v = value("--emulator"))) return 2;
            std::istringstream words(v);
            for (std::string w; words >> w;) cfg.sim.emulator.push_back(w);
        } else if (a == "--checkpoint-period") {
            if (!(v = value("--checkpoint-period"))) return 2;
            cfg.sim.checkpoint_period = atof(v);
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is too short to count as an option and is taken as the job directory.
            fprintf(stderr, "nubra_client_sim: unknown option %s with --restart-check (see --restart-check --help)\n",
                    a.c_str());
            return 2;
        } else if (cfg.sim.job_dir.empty()) {
            cfg.sim.job_dir = a;
        } else {
            fprintf(stderr, "nubra_client_sim: more than one job directory: %s\n", a.c_str());
            return 2;
        }
    }
    // Without a "--" the index already equals argc and this adds nothing.
    for (; i < argc; i++) cfg.sim.wrapper_args.push_back(argv[i]);
    // Tested only after all words are read, since the directory may stand before, between or after
    // the options.
    if (cfg.sim.job_dir.empty()) {
        fprintf(stderr, "nubra_client_sim: no job directory given (see --restart-check --help)\n");
        return 2;
    }
    if (!quiet) {
        // With --compare the outputs are judged once every run has ended:
        // until then the count says so, and a last line gives the verdict.
        bool compare = !cfg.compare_command.empty();
        // Counts the reports made with every run done. It lives on the heap because the lambda's
        // own captures are const and std::function may copy it; all copies must see one count.
        // With --compare and 12 runs, the first 12/12 report makes it 1 and prints "so far", the
        // second makes it 2 and prints the verdict. The && order keeps earlier reports from
        // raising it.
        auto shown = std::make_shared<int>(0);
        cfg.progress = [compare, shown](int done, int total, int failing) {
            if (done == 0) {
                printf("restart check: reference run done; %d disturbed runs to go\n", total);
            } else if (compare && done == total && ++*shown > 1) {
                printf("restart check: %d/%d runs done, %d failing once the compare command judged the outputs\n",
                       done, total, failing);
            } else {
                printf("restart check: %d/%d runs done, %d failing so far%s\n", done, total, failing,
                       compare ? " (outputs not compared yet)" : "");
            }
            // Into a pipe or file stdout is buffered in blocks, so without this the lines would
            // arrive late and in lumps.
            fflush(stdout);
        };
    }
    // A write to a pipe whose reader has gone then fails with EPIPE instead of ending this process
    // in the middle of the check. An ignored signal stays ignored across exec, so programs started
    // from here inherit it unless it is set back.
    signal(SIGPIPE, SIG_IGN);
    RestartReport report;
    int rc = run_restart_check(cfg, report);
    // Printed whatever rc is, so that a check that could not be done is reported too; the JSON
    // below follows the same rule.
    fputs(restart_report_text(report, cfg, argv[0]).c_str(), stdout);
    if (!json_path.empty()) {
        std::ofstream out(json_path);
        out << restart_report_json(report);
        // Closed before the test because buffered bytes may only reach the disk here, and a full
        // disk would show no earlier. A failure is told on stderr and leaves the exit status
        // alone.
        out.close();
        if (!out) fprintf(stderr, "nubra_client_sim: can't write %s\n", json_path.c_str());
    }
    // rc goes first: 2 means there is no verdict on the job, while 1 is a verdict that some run
    // failed or did not run.
    if (rc != 0) return 2;
    return report.passed() ? 0 : 1;
}
