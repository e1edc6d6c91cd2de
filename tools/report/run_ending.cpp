// How a run ended, read once from the exit status, the slot's markers, the
// timeline and the wrapper's log, so that the headline and the lines under
// it tell the same story.
#include "run_reports.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool log_has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

bool sent(const SimResult& r, const char* message) {
    for (const SimEvent& e : r.timeline) {
        if (e.type == "sent" && e.text == message) return true;
    }
    return false;
}

// The signal of the wrapper's own "wrapper ended by signal N" line, 0 without one.
int wrapper_signal_of(const std::string& log) {
    size_t at = log.rfind("wrapper ended by signal ");
    if (at == std::string::npos) return 0;
    return atoi(log.c_str() + at + strlen("wrapper ended by signal "));
}

}  // namespace

RunEnding classify_run_end(const SimResult& r, const std::string& log) {
    RunEnding e;
    if (r.term_signal) {
        e.kind = RunEnding::KILLED;
        e.signal = r.term_signal;
        return e;
    }
    int sig = wrapper_signal_of(log);
    if (sig > 0 && r.exit_status == 128 + sig) {
        e.kind = RunEnding::WRAPPER_SIGNAL;
        e.signal = sig;
        return e;
    }
    if (r.exit_status == 0) {
        if (r.finish_called) {
            e.kind = log_has(log, " reached time limit ") ? RunEnding::FINISHED_AFTER_TIME_LIMIT
                                                          : RunEnding::FINISHED;
        } else if (r.temporary_exit) {
            e.kind = log_has(log, "Can't acquire lockfile") ? RunEnding::NO_LOCK : RunEnding::TEMPORARY_EXIT;
        } else if (log_has(log, "abort request carried out") || sent(r, "<abort/>")) {
            e.kind = RunEnding::ABORTED;
        } else if (log_has(log, "Can't acquire lockfile")) {
            e.kind = RunEnding::NO_LOCK;
        } else if (log_has(log, "quit request carried out") || sent(r, "<quit/>")) {
            e.kind = RunEnding::QUIT;
        } else if (log_has(log, "No heartbeat from client") || log_has(log, "client no longer exists")) {
            e.kind = RunEnding::CLIENT_LOST;
        } else {
            e.kind = RunEnding::STOPPED;
        }
        return e;
    }
    if (r.exit_status == 195) {
        e.kind = RunEnding::TASK_FAILED;
    } else if (r.exit_status == 194) {
        e.kind = RunEnding::ABORTED;
    } else if (log_has(log, "; the job is not started")) {
        e.kind = RunEnding::COMMAND_LINE_REFUSED;
    } else if (log_has(log, "can't parse job file: ")) {
        e.kind = RunEnding::JOB_FILE_REFUSED;
    } else {
        e.kind = RunEnding::OTHER;
    }
    return e;
}

std::string describe_run_end(const SimResult& r, const std::string& log) {
    RunEnding e = classify_run_end(r, log);
    char buf[160];
    switch (e.kind) {
    case RunEnding::FINISHED_AFTER_TIME_LIMIT:
        return "finished: every task ran, but one was ended at its time limit";
    case RunEnding::ABORTED:
        return "aborted: the abort request ended the job";
    case RunEnding::QUIT:
        return "stopped without finishing: the quit request ended the job (a client starts it again)";
    case RunEnding::CLIENT_LOST:
        return "stopped without finishing: the wrapper lost the client";
    case RunEnding::NO_LOCK:
        return "stopped without finishing: the wrapper could not take the slot's lock";
    case RunEnding::WRAPPER_SIGNAL: {
        const char* name = sigabbrev_np(e.signal);
        snprintf(buf, sizeof buf, "ended by signal %d (SIG%s) sent to the wrapper, which ended the job",
                 e.signal, name ? name : "?");
        return buf;
    }
    case RunEnding::COMMAND_LINE_REFUSED:
        return "refused before its first task: a command line does not fit (error -112)";
    case RunEnding::JOB_FILE_REFUSED:
        return "refused before its first task: job.xml could not be read (error -112)";
    default:
        return describe_exit(r.exit_status, r.term_signal, r.finish_called, r.temporary_exit,
                             r.temporary_exit_text);
    }
}
