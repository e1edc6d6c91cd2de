// How a run ended, read once from the exit status, the slot's markers, the
// timeline and the wrapper's log, so that the headline and the lines under
// it tell the same story.
#include "run_reports.h"

#include "log_lines.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool log_has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

// True when the simulated client sent exactly this message; the text is compared whole, tags
// included.
bool sent(const SimResult& r, const char* message) {
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::sent && e.text == message) return true;
    }
    return false;
}

// The signal of the wrapper's own "wrapper ended by signal N" line, 0 without one.
int wrapper_signal_of(const std::string& log) {
    // Searched from the end, because the log may hold more than one such line and the last one is
    // nearest to how the run ended.
    size_t at = log.rfind(LOG_ENDED_BY_SIGNAL);
    if (at == std::string::npos) return 0;
    return atoi(log.c_str() + at + strlen(LOG_ENDED_BY_SIGNAL));
}

}  // namespace

// The tests run from the strongest evidence to the weakest, and the first that fits decides. A
// signal that killed the wrapper comes first, since there is then no exit status to read; log
// lines mostly serve to tell apart endings that share a status.
RunEnding classify_run_end(const SimResult& r, const std::string& log) {
    RunEnding e;
    if (r.term_signal) {
        e.kind = RunEnding::KILLED;
        e.signal = r.term_signal;
        return e;
    }
    int sig = wrapper_signal_of(log);
    // The log line alone is not enough, as it may stem from an earlier run. The status must agree
    // with it: signal 15 needs 143.
    if (sig > 0 && r.exit_status == 128 + sig) {
        e.kind = RunEnding::WRAPPER_SIGNAL;
        e.signal = sig;
        return e;
    }
    if (r.exit_status == 0) {
        // Status 0 only says that the wrapper left in good order. The finish marker outranks
        // everything else here, so a job that finished after a quit or abort request still counts
        // as finished.
        if (r.finish_called) {
            e.kind = log_has(log, LOG_REACHED_TIME_LIMIT) ? RunEnding::FINISHED_AFTER_TIME_LIMIT
                                                          : RunEnding::FINISHED;
        } else if (r.temporary_exit) {
            e.kind = log_has(log, LOG_LOCK_REFUSED) ? RunEnding::NO_LOCK : RunEnding::TEMPORARY_EXIT;
        } else if (log_has(log, LOG_ABORT_CARRIED_OUT) || sent(r, "<abort/>")) {
            // The log or the timeline suffices. Abort is tested before quit, so a run that saw
            // both is called aborted.
            e.kind = RunEnding::ABORTED;
        } else if (log_has(log, LOG_LOCK_REFUSED)) {
            e.kind = RunEnding::NO_LOCK;
        } else if (log_has(log, LOG_QUIT_CARRIED_OUT) || sent(r, "<quit/>")) {
            e.kind = RunEnding::QUIT;
        } else if (log_has(log, LOG_NO_HEARTBEAT) || log_has(log, LOG_CLIENT_GONE)) {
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
    } else if (log_has(log, LOG_JOB_NOT_STARTED)) {
        e.kind = RunEnding::COMMAND_LINE_REFUSED;
    } else if (log_has(log, LOG_CANT_PARSE_JOB_FILE)) {
        e.kind = RunEnding::JOB_FILE_REFUSED;
    } else {
        e.kind = RunEnding::OTHER;
    }
    return e;
}

// Words the kinds for which the log tells more than the exit status does. The others, among them
// KILLED, FINISHED and TASK_FAILED, fall to describe_exit, which gets the raw result.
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
        // sigabbrev_np gives the name without its prefix ("TERM" for 15) and null for a number it
        // does not know, which is printed as "SIG?".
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
