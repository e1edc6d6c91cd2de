// A tiny program to run under the NUBRA wrapper. It knows nothing of NUBRA:
// it works in steps of one second, writes its progress to a file after each
// step, rewrites a checkpoint file (which the wrapper watches) and, at the
// end, writes a result file. Started again after an interruption, it goes
// on from the step named in its checkpoint file.
//
//   example_worker --name NAME --steps N [--threads T] [--settings FILE]
//                  [--progress FILE] [--checkpoint FILE] [--result FILE]
//   example_worker --daemon --result FILE   (appends a line a second until killed)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct OPTIONS {
    std::string name = "worker";
    int steps = 3;
    int threads = 1;
    std::string progress_file;
    std::string checkpoint_file;
    std::string result_file;
    std::string settings_file;
    bool daemon = false;
};

volatile sig_atomic_t stop_requested = 0;

void on_terminate(int) { stop_requested = 1; }

bool parse_options(int argc, char** argv, OPTIONS& opt) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--daemon") {
            opt.daemon = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "example_worker: %s needs a value\n", arg.c_str());
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--name") {
            opt.name = value;
        } else if (arg == "--steps") {
            opt.steps = atoi(value);
        } else if (arg == "--threads") {
            opt.threads = atoi(value);
        } else if (arg == "--progress") {
            opt.progress_file = value;
        } else if (arg == "--checkpoint") {
            opt.checkpoint_file = value;
        } else if (arg == "--result") {
            opt.result_file = value;
        } else if (arg == "--settings") {
            opt.settings_file = value;
        } else {
            fprintf(stderr, "example_worker: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

// Writes text to path whole, replacing what was there: into a temporary
// file first, then renamed over it, so that a reader (the wrapper, or this
// program started again after an interruption) never sees it half-written.
bool write_text(const std::string& path, const std::string& text) {
    if (path.empty()) return true;
    std::string temp = path + ".new";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f) {
        perror(temp.c_str());
        return false;
    }
    bool ok = fputs(text.c_str(), f) >= 0;
    ok = fclose(f) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        perror(path.c_str());
        ok = false;
    }
    return ok;
}

// The step to start from: the one after the checkpointed step, or 0.
int resume_step(const OPTIONS& opt) {
    if (opt.checkpoint_file.empty()) return 0;
    FILE* f = fopen(opt.checkpoint_file.c_str(), "r");
    if (!f) return 0;
    int done = 0;
    if (fscanf(f, "%d", &done) != 1) done = 0;
    fclose(f);
    return done;
}

// The first line of the settings file (unpacked from the job's input
// archive), or "defaults" without one.
std::string read_settings(const OPTIONS& opt) {
    if (opt.settings_file.empty()) return "defaults";
    FILE* f = fopen(opt.settings_file.c_str(), "r");
    if (!f) {
        perror(opt.settings_file.c_str());
        return "defaults";
    }
    char line[256] = "";
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "defaults" : text;
}

int run_daemon(const OPTIONS& opt) {
    FILE* log = fopen(opt.result_file.empty() ? "/dev/null" : opt.result_file.c_str(), "a");
    if (!log) {
        perror(opt.result_file.c_str());
        return 1;
    }
    for (int beat = 1; !stop_requested; beat++) {
        fprintf(log, "%s: alive %d\n", opt.name.c_str(), beat);
        fflush(log);
        sleep(1);
    }
    fprintf(log, "%s: stopped\n", opt.name.c_str());
    fclose(log);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS opt;
    if (!parse_options(argc, argv, opt)) return 2;
    signal(SIGTERM, on_terminate);
    if (opt.daemon) return run_daemon(opt);

    std::string settings = read_settings(opt);
    int first = resume_step(opt);
    if (first > 0) {
        printf("%s: resuming after step %d\n", opt.name.c_str(), first);
        // The progress file was deleted when the task started again: written
        // now, the progress shown goes on from here instead of dropping to 0
        // until the next step ends.
        char text[64];
        snprintf(text, sizeof text, "%f\n", (double)first / opt.steps);
        if (!write_text(opt.progress_file, text)) return 1;
    }
    for (int step = first; step < opt.steps && !stop_requested; step++) {
        sleep(1);  // the "work" of one step
        char text[64];
        snprintf(text, sizeof text, "%f\n", (double)(step + 1) / opt.steps);
        if (!write_text(opt.progress_file, text)) return 1;
        snprintf(text, sizeof text, "%d\n", step + 1);
        if (!write_text(opt.checkpoint_file, text)) return 1;
        printf("%s: step %d of %d done (%d threads)\n", opt.name.c_str(), step + 1, opt.steps,
               opt.threads);
        fflush(stdout);
    }
    if (stop_requested) return 1;
    char result[512];
    snprintf(result, sizeof result, "%s finished %d steps with %d threads (settings: %s)\n",
             opt.name.c_str(), opt.steps, opt.threads, settings.c_str());
    return write_text(opt.result_file, result) ? 0 : 1;
}
