// Task processes: start, poll, kill, stop/resume and CPU time of one TASK.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "containment.h"
#include "driver.h"
#include "error_numbers.h"
#include "filename_resolve.h"
#include "filesys.h"
#include "init_data.h"
#include "host_policy.h"
#include "isolation.h"
#include "isolation_job.h"
#include "job_bound.h"
#include "job_marks.h"
#include "job_file.h"
#include "log_lines.h"
#include "proc_control.h"
#include "procinfo.h"
#include "signal_defaults.h"
#include "start_report.h"
#include "str_util.h"
#include "wrapper_exit.h"
#include "wrapper_log.h"

extern char** environ;

namespace {

// CPU seconds, user and system, of the wrapper's ended (reaped) children:
// the same measure as the samples of a running task's tree.
double children_cpu() {
    struct rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru)) return 0;
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
           (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
}

// One standard stream of the new process, prepared before fork.
struct REDIRECTION {
    int fd;           // 0, 1 or 2
    int open_flags;
    std::string path;
    std::string failure_msg;  // written when the file cannot be opened
};

// Everything the new process needs, built in the wrapper so that between
// fork and exec it only makes system calls (the runtime's timer thread may
// hold locks of the allocator or of stdio at the moment of the fork).
struct CHILD_PLAN {
    std::vector<REDIRECTION> redirections;
    std::vector<char*> argv;
    std::vector<std::string> env;  // the program's environment, marks included
    std::vector<char*> envp;       // pointers into env, null-terminated
    std::string exec_dir;
    std::string chdir_failure_msg;  // after the child's own log prefix
    long utc_offset = 0;            // local time's seconds east of UTC, at the fork
    const char* path = nullptr;
    int parent_pid = 0;  // the wrapper, read before the fork
    const ISOLATED_START* isolation = nullptr;  // a confined job's start
    int start_report = -1;  // write end of the error pipe (start_report.h), or -1
};

void write_text(int fd, const std::string& s) { nubra_write_all(fd, s.data(), s.size()); }

// Appends the decimal digits of value (at least width of them) to out.
char* put_digits(char* out, long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < (int)sizeof digits);
    while (n < width) digits[n++] = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

// Writes the log prefix "%H:%M:%S (pid): " of the new process itself, with
// async-signal-safe calls only: localtime could take a lock that another
// thread held at the fork, so the offset from UTC is taken before it.
void write_child_prefix(int fd, long utc_offset) {
    long day_seconds = (long)(((long long)time(nullptr) + utc_offset) % 86400);
    if (day_seconds < 0) day_seconds += 86400;
    char buf[64];
    char* p = buf;
    p = put_digits(p, day_seconds / 3600, 2);
    *p++ = ':';
    p = put_digits(p, day_seconds / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, day_seconds % 60, 2);
    *p++ = ' ';
    *p++ = '(';
    p = put_digits(p, (long)getpid(), 1);
    *p++ = ')';
    *p++ = ':';
    *p++ = ' ';
    nubra_write_all(fd, buf, (size_t)(p - buf));
}

// Seconds east of UTC of the local time now; 0 when it cannot be read.
long local_utc_offset() {
    time_t now = time(nullptr);
    struct tm local;
    return localtime_r(&now, &local) ? local.tm_gmtoff : 0;
}

// After an exec failed with ENOENT on a file that is there: when it starts
// with "#!", the missing file is its interpreter, which this line names.
// System calls only (it runs between fork and exec). False when the
// program is no such script.
bool wrote_missing_interpreter(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char head[256];
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n < 3 || head[0] != '#' || head[1] != '!') return false;
    ssize_t from = 2;
    while (from < n && (head[from] == ' ' || head[from] == '\t')) from++;
    ssize_t to = from;
    while (to < n && head[to] != ' ' && head[to] != '\t' && head[to] != '\n') to++;
    if (to == from) return false;
    // A line ending in a carriage return names an interpreter whose name ends in one.
    bool carriage_return = head[to - 1] == '\r';
    auto put = [](const char* text) { nubra_write_all(2, text, strlen(text)); };
    put(LOG_CANT_RUN_PROGRAM);
    put(path);
    put(LOG_ITS_INTERPRETER);
    nubra_write_all(2, head + from, (size_t)(to - from - (carriage_return ? 1 : 0)));
    if (carriage_return) put("\\r (a Windows line end)");
    put(", named in its first line, does not exist\n");
    return true;
}

// The task's standard streams, in the new process; ends it when one cannot
// be opened.
void open_redirections(const CHILD_PLAN& plan) {
    for (const REDIRECTION& r : plan.redirections) {
        int fd = open(r.path.c_str(), r.open_flags, 0666);
        if (fd < 0) {
            send_start_failure(plan.start_report, START_STEP::REDIRECTION, errno, r.fd);
            write_text(2, r.failure_msg);
            // The low eight bits of ERR_FOPEN_FAILED: the wrapper sees a
            // failed task; none of the wrapper's shutdown runs here.
            _exit(ERR_FOPEN_FAILED & 0xff);
        }
        if (fd != r.fd) {
            if (dup2(fd, r.fd) < 0) {
                send_start_failure(plan.start_report, START_STEP::REDIRECTION, errno, r.fd);
                write_text(2, r.failure_msg);
                _exit(ERR_FOPEN_FAILED & 0xff);
            }
            close(fd);
        }
    }
}

// Runs in the new process; never returns. The start of a task, confined or
// not, is this one sequence (the steps marked "confined" only for a job
// that runs confined):
//   1. the signal defaults;
//   2. the parent-death signal; confined: the namespaces set up and the
//      task's own root built and entered (isolation_child_begin);
//   3. nice 19;
//   4. confined: no_new_privs, Landlock, the namespace's init (the steps
//      after this run in the task under it), no capabilities
//      (isolation_child_enter);
//   5. the standard streams, opened with the task's own rights;
//   6. the working directory;
//   7. exec.
[[noreturn]] void exec_child(const CHILD_PLAN& plan) {
    // 1. Signals the wrapper's parent ignored or blocked stay so across
    // exec; a task starts with the defaults, as from a shell.
    reset_signal_defaults();
    // 2. The job's bound, before anything of the task can fork.
    job_bound_child_apply(plan.isolation && (plan.isolation->ns & NS_USER));
    // 3. Dies with the wrapper; its orphans go to the wrapper, which knows
    // them by the origin mark (the membership rule of containment.h); a
    // confined task's init plays that part inside its namespace. A wrapper
    // already gone would never send the parent-death signal: nothing is
    // started for it.
    if (plan.isolation ? isolation_child_begin(*plan.isolation, plan.parent_pid) != 0
                       : nubra_contain_new_process(plan.parent_pid) != 0) {
        send_start_failure(plan.start_report, START_STEP::CONFINEMENT, errno);
        _exit(1);
    }
    // 4. The job yields the CPU to the volunteer's own programs.
    setpriority(PRIO_PROCESS, 0, 19);
    // 5. A confined task's remaining layers, its own root among them.
    if (plan.isolation && isolation_child_enter(*plan.isolation) != 0) {
        send_start_failure(plan.start_report, START_STEP::CONFINEMENT, errno);
        _exit(1);
    }
    // 6. Once a confined task's layers apply: a link it (or an input
    // archive) planted at such a name reaches no further than the task.
    open_redirections(plan);
    // 7. After the streams: their names are the slot's.
    if (!plan.exec_dir.empty() && chdir(plan.exec_dir.c_str())) {
        send_start_failure(plan.start_report, START_STEP::CHDIR, errno);
        write_child_prefix(2, plan.utc_offset);
        write_text(2, plan.chdir_failure_msg);
        _exit(1);
    }
    // 8. The program, with the environment made for it.
    char* const* envp = plan.isolation ? plan.isolation->envp.data() : plan.envp.data();
    // A program file still open for writing elsewhere (a copy being closed,
    // or a descriptor a just-forked process holds until its own exec) is
    // refused only while that lasts; 5 s bounds the wait for a writer that
    // never lets go. nanosleep is safe here, between fork and exec.
    const int EXEC_BUSY_RETRIES = 100;
    const struct timespec exec_busy_pause = {0, 50 * 1000 * 1000};
    for (int attempt = 0;; attempt++) {
        execve(plan.path, plan.argv.data(), const_cast<char**>(envp));
        if (errno != ETXTBSY || attempt == EXEC_BUSY_RETRIES) break;
        nanosleep(&exec_busy_pause, nullptr);
    }
    int err = errno;
    send_start_failure(plan.start_report, START_STEP::EXEC, err);
    const char* desc = strerrordesc_np(err);
    // The line perror("execv() failed: ") would write, without stdio (its
    // lock may be held by another thread of the wrapper at the fork).
    nubra_write_all(2, LOG_EXEC_FAILED, sizeof LOG_EXEC_FAILED - 1);
    if (desc) nubra_write_all(2, desc, strlen(desc));
    nubra_write_all(2, "\n", 1);
    // The fixed line names no program; this one does.
    if (err == ENOENT && wrote_missing_interpreter(plan.path)) _exit(ERR_EXEC_FAILED & 0xff);
    nubra_write_all(2, LOG_CANT_RUN_PROGRAM, sizeof LOG_CANT_RUN_PROGRAM - 1);
    nubra_write_all(2, plan.path, strlen(plan.path));
    nubra_write_all(2, ": ", 2);
    if (desc) nubra_write_all(2, desc, strlen(desc));
    nubra_write_all(2, "\n", 1);
    _exit(ERR_EXEC_FAILED & 0xff);
}

std::string format(const char* fmt, const char* a, const char* b = nullptr) {
    char buf[2 * TASK_PATH_LEN + 512];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

pid_t fork_plain(void*) { return fork(); }

pid_t fork_isolated(void* start) { return isolation_fork(*static_cast<ISOLATED_START*>(start)); }

}  // namespace

int TASK::set_up_env_vars(char*** env, int count) {
    char** vec = new char*[(size_t)count + 1];
    for (int i = 0; i < count; i++) vec[i] = &setenv_list[(size_t)i][0];
    vec[count] = nullptr;
    *env = vec;
    return count;
}

namespace {

// CPU seconds of the orphans reaped so far that are not the task's own
// (its origin mark): helpers of other tasks and of the daemons.
double other_orphans_cpu(const std::string& origin_mark) {
    return reaped_orphans_cpu(nullptr, true) -
           (origin_mark.empty() ? 0 : reaped_orphans_cpu(origin_mark.c_str(), true));
}

// The program's path into app_path (TASK_PATH_LEN bytes), $PROJECT_DIR
// replaced. A name that does not fit the fixed buffers is refused, never
// cut, and a program that is not there ends the wrapper.
void resolve_program(const TASK& task, char* app_path) {
    const std::string& application = task.application;
    if (application.size() >= TASK_APP_NAME_LEN) {
        fprintf(stderr, "%s application name longer than %d characters; task not started\n",
                wrapper_msg_prefix(), (int)TASK_APP_NAME_LEN - 1);
        wrapper_exit_failed();
    }
    size_t macro = application.find("$PROJECT_DIR");
    if (macro != std::string::npos) {
        std::string rest = application.substr(macro + strlen("$PROJECT_DIR"));
        int n = snprintf(app_path, TASK_PATH_LEN, "%s%s", aid.project_dir, rest.c_str());
        if (n < 0 || (size_t)n >= TASK_PATH_LEN) {
            fprintf(stderr, "%s application path longer than %d characters; task not started\n",
                    wrapper_msg_prefix(), (int)TASK_PATH_LEN - 1);
            wrapper_exit_failed();
        }
    } else {
        nubra_resolve_filename(application.c_str(), app_path, TASK_PATH_LEN);
    }
    if (!nubra_file_exists(app_path)) {
        fprintf(stderr, LOG_APPLICATION "%s" LOG_MISSING "\n", app_path);
        wrapper_exit_failed();
    }
}

// Argument vector: the command line goes into its buffer, then is split.
// One that does not fit the buffer or the vector is refused with the
// status of a faulty job file: run cut, the program would get other
// arguments than the job asks for. The split cannot yield more pieces than
// bytes, so the scratch slots are bounded by the buffer.
int plan_argv(const TASK& task, CHILD_PLAN& plan) {
    const std::string& command_line = task.command_line;
    if (command_line.size() >= TASK_CMDLINE_LEN) {
        fprintf(stderr,
                "%s task %s: command line of %zu characters (after macros and appended"
                " arguments) is longer than %d; task not started\n",
                wrapper_msg_prefix(), task.application.c_str(), command_line.size(),
                (int)TASK_CMDLINE_LEN - 1);
        return ERR_UNEXPECTED_XML_TAG;
    }
    static char cmdline[TASK_CMDLINE_LEN];
    snprintf(cmdline, sizeof cmdline, "%s", command_line.c_str());
    std::vector<char*> pieces(TASK_CMDLINE_LEN + 1, nullptr);
    int nargs = parse_command_line(cmdline, pieces.data());
    if (nargs > TASK_MAX_ARGV - 2) {
        fprintf(stderr, "%s task %s has %d arguments, more than %d; task not started\n",
                wrapper_msg_prefix(), task.application.c_str(), nargs, TASK_MAX_ARGV - 2);
        return ERR_UNEXPECTED_XML_TAG;
    }
    plan.argv.push_back(const_cast<char*>(plan.path));
    for (int i = 0; i < nargs; i++) plan.argv.push_back(pieces[(size_t)i]);
    plan.argv.push_back(nullptr);
    return 0;
}

// The standard streams the job file names, resolved in the slot.
void plan_redirections(const TASK& task, CHILD_PLAN& plan) {
    struct STANDARD_STREAM {
        const std::string& logical;
        int fd;
        int flags;
        const char* what;
    } streams[] = {
        {task.stdout_filename, 1, O_WRONLY | O_CREAT | O_APPEND, "stdout"},
        {task.stdin_filename, 0, O_RDONLY, "stdin"},
        {task.stderr_filename, 2, O_WRONLY | O_CREAT | O_APPEND, "stderr"},
    };
    for (const STANDARD_STREAM& s : streams) {
        if (s.logical.empty()) continue;
        std::string resolved;
        nubra_resolve_filename_s(s.logical.c_str(), resolved);
        REDIRECTION r;
        r.fd = s.fd;
        r.open_flags = s.flags;
        r.path = resolved;
        r.failure_msg = format(LOG_CANT_OPEN "%s for %s" LOG_CANT_OPEN_END "\n", resolved.c_str(), s.what);
        plan.redirections.push_back(r);
    }
}

// The environment and the working directory. The job's entries replace the
// wrapper's environment; the marks go into either.
void plan_environment(const TASK& task, CHILD_PLAN& plan) {
    std::vector<std::string> base = task.setenv_list;
    if (base.empty()) {
        for (char** e = environ; e && *e; e++) base.push_back(*e);
    }
    add_job_marks(base, task.origin_mark, plan.env);
    for (std::string& entry : plan.env) plan.envp.push_back(&entry[0]);
    plan.envp.push_back(nullptr);
    plan.exec_dir = task.exec_dir;
    if (!task.exec_dir.empty()) {
        plan.chdir_failure_msg = format(LOG_CHDIR_TO "%s" LOG_CHDIR_FAILED "\n", task.exec_dir.c_str());
        plan.utc_offset = local_utc_offset();
    }
}

// The new process, confined when the job is, started on plan; its pid into
// pid (0 when none was made). 0, or the confinement's or the fork's error.
int fork_task(CHILD_PLAN& plan, int& pid) {
    ISOLATED_START isolation;
    if (isolation_wanted()) {
        std::vector<std::string> written;
        for (const REDIRECTION& r : plan.redirections) {
            if (r.fd != 0) written.push_back(r.path);
        }
        int retval = isolation_prepare(isolation, plan.envp.data(), written);
        if (retval) return retval;
        plan.isolation = &isolation;
    }

    fflush(stdout);
    fflush(stderr);
    plan.parent_pid = (int)getpid();
    // Its write end closes at the exec: a report there means the start failed.
    int report[2];
    open_start_report(report);
    plan.start_report = report[1];
    // A quit or a kill may reach the new process before it has dropped our
    // handlers: it waits, blocked, until the defaults are set, and ends it.
    pid = plan.isolation ? fork_with_signals_held(fork_isolated, &isolation)
                         : fork_with_signals_held(fork_plain, nullptr);
    if (pid < 0) {
        keep_start_report(pid, report);
        pid = 0;
        perror("fork(): ");
        fprintf(stderr, "%s can't create the process for %s\n", wrapper_msg_prefix(), plan.path);
        return ERR_FORK_FAILED;
    }
    if (pid == 0) exec_child(plan);
    keep_start_report(pid, report);
    // Ours to wait for (or, for a daemon, never): not an orphan to reap.
    nubra_own_child(pid);
    return 0;
}

}  // namespace

int TASK::run(int argc, char** argv) {
    if (!fraction_done_filename.empty()) {
        nubra_delete_file(fraction_done_filename.c_str());
    }
    char app_path[TASK_PATH_LEN];
    resolve_program(*this, app_path);
    if (append_cmdline_args) {
        command_line += appended_arguments(argc, argv);
    }

    CHILD_PLAN plan;
    plan.path = app_path;
    int retval = plan_argv(*this, plan);
    if (retval) return retval;
    plan_redirections(*this, plan);
    plan_environment(*this, plan);

    // The host's policy decides the job's confinement and bound first.
    int decision = host_policy_decide();
    if (decision) return decision;
    fprintf(stderr, "%s " LOG_TASK_RUNNING "%s (%s)\n", wrapper_msg_prefix(), app_path,
            command_line.c_str());
    children_cpu_at_start = children_cpu();
    other_orphans_cpu_at_start = other_orphans_cpu(origin_mark);

    retval = fork_task(plan, pid);
    if (retval) return retval;
    suspended = false;
    elapsed_time = 0;
    return 0;
}

double TASK::other_orphans_cpu_since_start() const {
    double since = other_orphans_cpu(origin_mark) - other_orphans_cpu_at_start;
    return since > 0 ? since : 0;
}

double TASK::ended_tree_cpu_time() {
    double cpu = children_cpu() - children_cpu_at_start - other_orphans_cpu_since_start();
    return cpu > current_cpu_time ? cpu : current_cpu_time;
}

bool TASK::poll(int& status) {
    if (time_limit != 0 && elapsed_time > time_limit) {
        fprintf(stderr, "%s task %s" LOG_REACHED_TIME_LIMIT "%.0f\n", wrapper_msg_prefix(),
                application.c_str(), time_limit);
        // The ended tree's CPU was used and is owed to the job: it counts
        // in the total as a task's that ended by itself, so no figure the
        // wrapper reports or records falls.
        cpu_time();
        kill();
        final_cpu_time = ended_tree_cpu_time();
        status = 0;
        return true;
    }
    int wait_status = 0;
    int r = wait_own_child(pid, wait_status);
    if (r == 0) return false;
    if (r < 0) {
        // The end of this task cannot be known (not our child, or already
        // reaped): count it as failed rather than report a success nobody saw.
        fprintf(stderr, "%s waitpid() for task %s failed: %s\n", wrapper_msg_prefix(),
                application.c_str(), strerror(errno));
        wait_status = 1 << 8;
    }
    if (r > 0) isolation_task_ended(pid, wait_status);
    if (r > 0) host_policy_task_ended(application);
    if (r > 0) log_start_failure(pid, application);
    status = wait_status;
    // A helper of the task's that ended just before it is reaped now, so
    // that its CPU time is in the total.
    reap_orphans();
    final_cpu_time = ended_tree_cpu_time();
    fprintf(stderr, "%s %s exited; CPU time %f\n", wrapper_msg_prefix(), application.c_str(),
            final_cpu_time);
    return true;
}

void TASK::kill() {
    if (pid <= 0) return;
    // A stopped process would hold the terminate signal until continued
    // and outlive the wrapper.
    if (suspended) resume();
    // Only the task's own tree, with what double-forked out of it (known
    // by its origin mark); daemons are ended where the job ends.
    end_task_processes(pid, origin_mark.c_str(), 10, SIGKILL);
    // Reap the task process (if the kill has not already) so that it does
    // not linger as a zombie.
    int wait_status;
    if (wait_own_child(pid, wait_status) == pid) isolation_task_ended(pid, wait_status);
    log_start_failure(pid, application);
}

void TASK::stop() {
    if (multi_process) {
        suspend_or_resume_descendants(false);
    } else if (!isolation_suspend_job(pid, false)) {
        suspend_or_resume_process(pid, false);
    }
    suspended = true;
}

void TASK::resume() {
    if (multi_process) {
        suspend_or_resume_descendants(true);
    } else if (!isolation_suspend_job(pid, true)) {
        suspend_or_resume_process(pid, true);
    }
    suspended = false;
}

double TASK::cpu_time() {
    // The task's tree and the orphans bearing its origin mark; nothing that
    // came to the wrapper from elsewhere (containment.h).
    double x = task_processes_cpu_time(pid, origin_mark.c_str());
    if (x > current_cpu_time) current_cpu_time = x;
    return current_cpu_time;
}
