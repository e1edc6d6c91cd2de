// The command line of nubra_client_sim: the usage text and the reading of
// the options.
#include "sim_options.h"
#include "sim_internal.h"

#include "str_util.h"

#include <cstdlib>
#include <sstream>

namespace {

// Builds the help text and turns the command line into a SimOptions. The help is two fixed blocks
// with the action list, taken from the action table, folded in between. Parsing is one pass from
// left to right that stores each option as it is met and stops at the first problem, returning its
// reason; an empty string means success or a request for help. Job directory and options may come
// in any order before "--", and whether the named files exist is not looked at here.
const char kUsageHead[] =
    "usage: nubra_client_sim [options] JOB_DIR [-- WRAPPER_ARGS...]\n"
    "       nubra_client_sim --check [options] JOB_DIR [-- WRAPPER_ARGS...]\n"
    "\n"
    "Runs the job in JOB_DIR (a job.xml and the job's files) exactly as a NUBRA\n"
    "client would: the files and subfolders go into a project directory, the slot\n"
    "gets job.xml, one soft-link file per other top-level file, init_data.xml and\n"
    "the message block; the wrapper is started in the slot, gets a heartbeat every\n"
    "second, and its status messages, trickle-ups and upload requests are read and\n"
    "answered. At the end it says what went wrong, in words.\n"
    "\n"
    "options:\n"
    "  --check               run nothing: read job.xml as the wrapper will and list\n"
    "                        every problem (file:line: level: element: text); exit\n"
    "                        status 1 when any is an error, else 0\n"
    "  --dir DIR             put project/ and slot/ in DIR, made with its parents\n"
    "                        (default: a new /tmp dir); a slot that already holds\n"
    "                        job.xml is restarted as it is\n"
    "  --wrapper PATH        the wrapper to start (default: nubra_wrapper beside this);\n"
    "                        checked, and made absolute, before the slot is made\n"
    "  --emulator CMD        start the wrapper through CMD (words separated by\n"
    "                        blanks), such as qemu-aarch64 for a foreign wrapper;\n"
    "                        its first word is looked up in PATH\n"
    "  --sysv                use a System V segment instead of nubra_mmap_file\n"
    "  --client-pid          give the wrapper our process id to watch\n"
    "  --checkpoint-period S minimum seconds between checkpoints (default 60)\n"
    "  --cpu-time S          CPU time of earlier runs (default 0)\n"
    "  --fraction-range A B  map the job's fraction done into [A, B] (default 0 1)\n"
    "  --nthreads N          CPUs given to the job: init_data.xml's ncpus, and\n"
    "                        --nthreads N passed to the wrapper ($NTHREADS) unless\n"
    "                        WRAPPER_ARGS name it (default 1, nothing passed)\n"
    ;

// The actions' words come from their table, after the options before --at.
const char kUsageTail[] =
    "  --when FILE:ACTION    the same action, once FILE (a path in the slot, such as\n"
    "                        a program's checkpoint file) first exists\n"
    "  --timeout S           kill the job after S seconds (default: none)\n"
    "  --isolate             run the job confined, as <isolate/> in job.xml would;\n"
    "                        (--check also says which layers this host has)\n"
    "  --policy FILE         the host's job policy: copied (with its mode) into the\n"
    "                        client's data directory (the work directory), the slot\n"
    "                        made slots/0 in it; with --check, what the policy does\n"
    "                        to this job\n"
    "  --no-restart          do not restart after a temporary exit\n"
    "  --json FILE           write the result, explanations and timeline to FILE\n"
    "  --plot FILE.svg       draw fraction done and CPU time against wall time, with\n"
    "                        suspends, resumes, checkpoints, kills and restarts\n"
    "  --quiet               no progress lines\n"
    "  --restart-check       check that the job gives the same outputs after any\n"
    "                        interruption (see --restart-check --help)\n"
    "  --help                this text\n"
    "\n"
    "On a terminal one live line shows elapsed time, fraction done, CPU time,\n"
    "checkpoint CPU time and state; keys s, r, q and a send suspend, resume, quit\n"
    "and abort. Otherwise a plain line is printed every 5 s and on every change.\n"
    "\n"
    "The exit status is the wrapper's; 2 means the simulator itself failed, 3 that\n"
    "the job ended well but processes of it outlived it (listed, then killed).\n"
    "\n"
    "examples, from the project's root after make build (build/example_job is\n"
    "the example job, laid out by the build):\n"
    "  build/bin/nubra_client_sim --check build/example_job\n"
    "  build/bin/nubra_client_sim --nthreads 2 build/example_job\n"
    "  build/bin/nubra_client_sim --at 2:suspend --at 4:resume --at 9:kill \\\n"
    "      --json run.json --plot run.svg build/example_job\n";

// Whether the option at i has a value after it; error says so when not.
bool need_value(int i, int argc, const char* opt, std::string& error) {
    // Checks only that another word follows, not what it looks like: a value may itself begin with
    // a dash. The caller then takes it with ++i.
    if (i + 1 < argc) return true;
    error = std::string(opt) + " needs a value";
    return false;
}

}  // namespace

std::string sim_usage() {
    // 24 is the length of the --at label and the column where the other options' descriptions
    // begin, so the two must change together.
    return kUsageHead +
           fold_words("  --at SECONDS:ACTION   ", 24,
                      "at that second: " + sim_action_usage() +
                          "; may be given many times; a control message waits for a full channel to empty",
                      80) +
           kUsageTail;
}

std::string parse_sim_options(int argc, char** argv, SimOptions& out) {
    // cfg refers into out, so options are stored as they are read and an error leaves those before
    // it in place. out should come in fresh: a job directory already set would make the first one
    // given here count as a second.
    SimConfig& cfg = out.cfg;
    std::string error;
    // Declared outside the loop because the copy of the wrapper's arguments goes on from where the
    // loop stopped.
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            // Steps past "--" itself, which is not passed to the wrapper.
            i++;
            break;
        }
        if (a == "--help" || a == "-h") {
            // Returns before the check for a job directory, so --help alone is accepted. The
            // caller has to test help, since the empty result looks like success. A bad option
            // earlier on the line is still reported first.
            out.help = true;
            return "";
        } else if (a == "--check") {
            out.check = true;
        } else if (a == "--plot") {
            if (!need_value(i, argc, "--plot", error)) return error;
            // The ++i here, as in the other options with a value, also keeps the loop from reading
            // the value as an option of its own.
            out.plot_path = argv[++i];
        } else if (a == "--dir") {
            if (!need_value(i, argc, "--dir", error)) return error;
            cfg.work_dir = argv[++i];
        } else if (a == "--wrapper") {
            if (!need_value(i, argc, "--wrapper", error)) return error;
            cfg.wrapper_path = argv[++i];
        } else if (a == "--emulator") {
            if (!need_value(i, argc, "--emulator", error)) return error;
            std::istringstream words(argv[++i]);
            // Splits at whitespace and knows no quoting: "qemu-aarch64 -L /x" gives three words. A
            // second --emulator adds its words to the first's, whereas a repeated option with a
            // single value replaces the earlier one.
            for (std::string w; words >> w;) cfg.emulator.push_back(w);
        } else if (a == "--sysv") {
            cfg.sysv_shm = true;
        } else if (a == "--client-pid") {
            cfg.give_client_pid = true;
        } else if (a == "--checkpoint-period") {
            if (!need_value(i, argc, "--checkpoint-period", error)) return error;
            // atof reads as far as the text is a number, so "60s" counts as 60.
            cfg.checkpoint_period = atof(argv[++i]);
        } else if (a == "--cpu-time") {
            if (!need_value(i, argc, "--cpu-time", error)) return error;
            cfg.wu_cpu_time = atof(argv[++i]);
        } else if (a == "--fraction-range") {
            // need_value looks for one word only, so the two are checked here. With
            // "--fraction-range 0.2 0.8 job", i is 1 and argc is 5: 3 is below 5, both values are
            // taken, and the loop goes on at job.
            if (i + 2 >= argc) {
                return "--fraction-range needs two values";
            }
            // Two separate statements fix the order in which i advances: the first word is the
            // start, the second the end.
            cfg.fraction_done_start = atof(argv[++i]);
            cfg.fraction_done_end = atof(argv[++i]);
        } else if (a == "--nthreads") {
            if (!need_value(i, argc, "--nthreads", error)) return error;
            // The number has two uses: write_init_data gives it to the job as ncpus, and
            // wrapper_command_args puts it before the wrapper's arguments when it is above 0 and
            // they don't name --nthreads.
            cfg.nthreads = atoi(argv[++i]);
        } else if (a == "--at") {
            if (!need_value(i, argc, "--at", error)) return error;
            SimAction act;
            // Parsed into a local, so only a complete action reaches the list. i has already moved
            // on by the time the message is built, so argv[i] there is the rejected value.
            if (!parse_sim_action(argv[++i], act)) {
                return std::string("bad --at value: ") + argv[i] + " (see --help)";
            }
            cfg.actions.push_back(act);
        } else if (a == "--when") {
            if (!need_value(i, argc, "--when", error)) return error;
            SimAction act;
            if (!parse_sim_trigger(argv[++i], act)) {
                return std::string("bad --when value: ") + argv[i] + " (see --help)";
            }
            // Triggered actions share the list with the timed ones, in the order of the command
            // line; a non-empty when_file tells them apart, as their time is 0.
            cfg.actions.push_back(act);
        } else if (a == "--timeout") {
            if (!need_value(i, argc, "--timeout", error)) return error;
            cfg.timeout = atof(argv[++i]);
        } else if (a == "--isolate") {
            cfg.isolate = true;
        } else if (a == "--policy") {
            if (!need_value(i, argc, "--policy", error)) return error;
            // Made absolute now, so that the path still names the same file if the working
            // directory changes later. A missing file is reported by lay_out_data_dir, when the
            // policy is copied.
            cfg.policy_file = sim_internal::from_cwd(argv[++i]);
        } else if (a == "--no-restart") {
            cfg.restart_after_temporary_exit = false;
        } else if (a == "--json") {
            if (!need_value(i, argc, "--json", error)) return error;
            out.json_path = argv[++i];
        } else if (a == "--quiet") {
            // Comes after the options' own branches and before the job directory's, so a mistyped
            // option is not taken for a directory. A lone "-" is not caught by the size test and
            // counts as a directory name.
            out.quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + a + " (see --help)";
        } else if (cfg.job_dir.empty()) {
            // An empty word leaves job_dir empty, and so ends in the same error as giving no
            // directory.
            cfg.job_dir = a;
        } else {
            return "more than one job directory: " + a;
        }
    }
    // Copied as they stand, even words that are also options of this program. Without "--" the
    // loop above ended at argc and nothing is added.
    for (; i < argc; i++) cfg.wrapper_args.push_back(argv[i]);
    // Can only be tested after the loop, since the directory may follow the options; words after
    // "--" never count as one.
    if (cfg.job_dir.empty()) {
        return "no job directory given (see --help)";
    }
    return "";
}
