// The wrapper's driver: start-up sequence and the task loop.
#include "driver.h"

#include <cerrno>
#include <cmath>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive_threads.h"
#include "checkpoint.h"
#include "containment.h"
#include "ending_signals.h"
#include "filesys.h"
#include "init_data.h"
#include "job_file.h"
#include "isolation_job.h"
#include "job_marks.h"
#include "log_lines.h"
#include "nubra_api.h"
#include "proc_control.h"
#include "slot_lock.h"
#include "util.h"
#include "wrapper_exit.h"
#include "wrapper_log.h"
#include "zip_io.h"

double trickle_period = 0;
double runtime = 0;

// Version reported in the start-up line.
static const int WRAPPER_MAJOR = 7;
static const int WRAPPER_MINOR = 5;
static const int WRAPPER_RELEASE = 26011;

static bool takes_value(const char* option) {
    return !strcmp(option, "--nthreads") || !strcmp(option, "--device") ||
           !strcmp(option, "--trickle");
}

bool is_own_isolate_word(int argc, char** argv, int index) {
    for (int i = 1; i < argc && i <= index; i++) {
        if (takes_value(argv[i])) {
            i++;  // the value, whatever it says, is no option
            continue;
        }
        if (i == index) return !strcmp(argv[i], "--isolate");
    }
    return false;
}

std::string appended_arguments(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; i++) {
        if (is_own_isolate_word(argc, argv, i)) continue;  // the wrapper's word, not the job's
        text += ' ';
        text += argv[i];
    }
    return text;
}

void parse_wrapper_options(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* option = argv[i];
        if (is_own_isolate_word(argc, argv, i)) job_isolation.forced = true;  // as <isolate/> in job.xml
        if (!takes_value(option)) continue;
        // An option without its value would read past the argument list.
        if (i + 1 >= argc) {
            fprintf(stderr, "%s option %s has no value; ignored\n", wrapper_msg_prefix(),
                    option);
            break;
        }
        const char* value = argv[++i];
        if (!strcmp(option, "--nthreads")) {
            nthreads = atoi(value);
            nthreads_given = true;
        } else if (!strcmp(option, "--device")) {
            gpu_device_num = atoi(value);
        } else {
            trickle_period = atof(value);
        }
    }
}

void read_early_init_data() {
    APP_INIT_DATA cleared;
    cleared.clear();
    aid = cleared;
    FILE* f = nubra_fopen_regular("init_data.xml", "r");
    if (!f) return;
    APP_INIT_DATA parsed;
    parsed.clear();
    // A rejected file leaves the cleared record: the macros then fall
    // back to "." and the --device value.
    if (parse_init_data_file(f, parsed) == 0) aid = parsed;
    fclose(f);
}

int start_daemons(int argc, char** argv) {
    for (size_t d = 0; d < daemons.size(); d++) {
        TASK& daemon = daemons[d];
        daemon.origin_mark = origin_mark_of(true, (int)d + 1);
        int retval = daemon.run(argc, argv);
        if (retval) return retval;
    }
    return 0;
}

void end_daemons_with_job(bool (*stop_waiting)()) {
    std::vector<int> pids;
    for (const TASK& daemon : daemons) {
        if (daemon.pid) pids.push_back(daemon.pid);
    }
    kill_all(pids);
    // Whatever of the job still runs (a daemon that ignores SIGTERM, what a
    // task left behind) is ended too: nothing outlives the job.
    end_all_descendants(10, stop_waiting);
    // Ended daemons may have been reaped meanwhile, their ids free for
    // other programs: none is signalled again.
    for (TASK& daemon : daemons) {
        int status;
        if (daemon.pid && wait_own_child(daemon.pid, status) == daemon.pid) daemon.pid = 0;
    }
}

// Stops or continues the task when the client's state says so.
static void follow_suspend_state(TASK& task, const NUBRA_STATUS& status) {
    if (status.suspended) {
        if (!task.suspended) task.stop();
    } else if (task.suspended) {
        task.resume();
    }
}

void end_job_on_signal(TASK* task) {
    int sig = ending_signal();
    if (!sig) return;
    const char* name = sigabbrev_np(sig);
    fprintf(stderr, "%s " LOG_ENDED_BY_SIGNAL "%d (SIG%s): ending the job\n", wrapper_msg_prefix(),
            sig, name ? name : "?");
    if (task) task->kill();
    end_daemons_with_job();
    wrapper_exit_unfinished(ending_signal_exit_status(sig));
}

void follow_client_or_exit(TASK& task) {
    end_job_on_signal(&task);
    NUBRA_STATUS status;
    nubra_get_status(&status);
    if (status.client_lost || status.quit_requested || status.abort_requested) {
        // A lost client is logged by the runtime where it is found.
        if (!status.client_lost) {
            fprintf(stderr, "%s %s while task %s ran: ending the job\n", wrapper_msg_prefix(),
                    status.abort_requested ? LOG_ABORT_CARRIED_OUT : LOG_QUIT_CARRIED_OUT,
                    task.application.c_str());
        }
        task.kill();
        end_daemons_with_job();
        wrapper_exit_unfinished(0);
    }
    follow_suspend_state(task, status);
}

// A request of the client or an ending signal that ends the job now.
static bool job_ends_now() {
    if (ending_signal()) return true;
    NUBRA_STATUS status;
    nubra_get_status(&status);
    return status.client_lost || status.quit_requested || status.abort_requested;
}

// After the last task, once the daemons and what the tasks left are ended:
// a request or a signal that came meanwhile is obeyed as while a task ran,
// so neither the outputs are packed nor the finish marker written.
static void end_job_on_late_request() {
    end_job_on_signal(nullptr);
    NUBRA_STATUS status;
    nubra_get_status(&status);
    if (!status.client_lost && !status.quit_requested && !status.abort_requested) return;
    if (!status.client_lost) {
        fprintf(stderr, "%s %s after the last task: ending the job\n", wrapper_msg_prefix(),
                status.abort_requested ? LOG_ABORT_CARRIED_OUT : LOG_QUIT_CARRIED_OUT);
    }
    wrapper_exit_unfinished(0);
}

void check_trickle_period() {
    static double last_trickle_report_time = 0;
    if (trickle_period > runtime - last_trickle_report_time) return;
    last_trickle_report_time = runtime;
    char buf[256];
    snprintf(buf, sizeof buf, "<cpu_time>%f</cpu_time>", last_trickle_report_time);
    nubra_send_trickle_up("cpu_time", buf);
}

double usable_weight(double weight) {
    return std::isfinite(weight) && weight > 0 ? weight : 0;
}

double total_weight_of(const std::vector<TASK>& list) {
    double total = 0;
    for (const TASK& task : list) total += usable_weight(task.weight);
    return std::isfinite(total) ? total : 0;
}

std::string describe_wait_status(int wait_status) {
    char buf[128];
    if (WIFEXITED(wait_status)) {
        snprintf(buf, sizeof buf, "exit code %d", WEXITSTATUS(wait_status));
    } else if (WIFSIGNALED(wait_status)) {
        const char* name = sigabbrev_np(WTERMSIG(wait_status));
        snprintf(buf, sizeof buf, "killed by signal %d (SIG%s)%s", WTERMSIG(wait_status),
                 name ? name : "?", WCOREDUMP(wait_status) ? ", core dumped" : "");
    } else if (WIFSTOPPED(wait_status)) {
        const char* name = sigabbrev_np(WSTOPSIG(wait_status));
        snprintf(buf, sizeof buf, "stopped by signal %d (SIG%s)", WSTOPSIG(wait_status), name ? name : "?");
    } else {
        snprintf(buf, sizeof buf, "wait status 0x%x", wait_status);
    }
    return buf;
}

double weight_share(double weight, double total_weight) {
    if (total_weight == 0 || !std::isfinite(total_weight)) return 0;
    return usable_weight(weight) / total_weight;
}

// Sleeps out one tick, looking every 0.1 s (the timer thread's period) for
// a request that ends the job: the next tick then comes at once, so that
// the job's processes are ended within a fraction of a second of it rather
// than at the end of the second. The next tick still takes its steps in
// their order (a task that has just ended is seen ended first). A suspend
// or resume is carried out at the look that sees it, within the tick, so a
// busy host's late ticks do not delay it further.
static void sleep_tick(TASK& task) {
    const double TICK = 1.0, LOOK = 0.1;
    double end = dtime_monotonic() + TICK;
    for (bool first = true;; first = false) {
        NUBRA_STATUS status;
        nubra_get_status(&status);
        if (status.client_lost || status.quit_requested || status.abort_requested) return;
        if (ending_signal()) return;
        follow_suspend_state(task, status);
        // Within half a look of its end the tick ends at this look (the
        // interval timer's signal): sleeping out the rest would cost a
        // wake-up of its own each second, and the signal keeps the ticks
        // a second apart on average.
        double left = end - dtime_monotonic();
        if (left < LOOK / 2) return;
        // An orphan's origin can be read only while it runs; the look reads
        // /proc only when the wrapper's children changed. The first look
        // would read what the tick's reap_orphans has just read, and the
        // next tick's scan follows the last.
        if (!first) note_new_adopted_orphans();
        nubra_sleep(left < LOOK ? left : LOOK);
    }
}

// Runs task i until it ends; returns its wait status.
static int run_tick_loop(TASK& task, int i, double job_fraction_base,
                         double total_weight, double& checkpoint_cpu_time) {
    int status = 0;
    double cpu = 0;
    for (int tick_count = 0;; tick_count++) {
        if (task.poll(status)) return status;
        reap_orphans();
        follow_client_or_exit(task);
        double f = task.fraction_done();
        if (tick_count % 10 == 0) cpu = task.cpu_time();
        nubra_report_app_status(task.starting_cpu_time + cpu, checkpoint_cpu_time,
                                job_fraction_base + weight_share(task.weight * f, total_weight));
        if (task.has_checkpointed()) {
            cpu = task.cpu_time();
            checkpoint_cpu_time = task.starting_cpu_time + cpu;
            write_checkpoint(i, checkpoint_cpu_time, runtime);
        }
        if (trickle_period != 0) check_trickle_period();
        sleep_tick(task);
        if (!task.suspended) {
            task.elapsed_time += 1;
            runtime += 1;
        }
    }
}

// Asked for as the only argument, so that a job's own arguments passed on
// by append_cmdline_args never stop a run, and only where no job waits (a
// directory without job.xml, whatever stands under the name): a client
// passing that word on to a task must not lose the job. Prints before
// anything is made in the working directory.
static bool wants_usage(int argc, char** argv) {
    if (argc != 2 || (strcmp(argv[1], "--help") && strcmp(argv[1], "-h"))) return false;
    struct stat st;
    return lstat("job.xml", &st) != 0 && errno == ENOENT;
}

static const char WRAPPER_USAGE[] =
    "usage: nubra_wrapper [--nthreads N] [--device N] [--trickle S] [--isolate] [ARGS...]\n"
    "       nubra_wrapper --help | -h\n"
    "\n"
    "Runs the job described by job.xml in the current directory (a slot laid out\n"
    "by the NUBRA client: job.xml, init_data.xml, the message block and one\n"
    "soft-link file per input file), task after task, and reports to the client.\n"
    "Its log is stderr.txt in that directory. Started by the client, not by hand:\n"
    "to try a job, run it under nubra_client_sim (see its --help).\n"
    "\n"
    "  --nthreads N  CPUs the job may use ($NTHREADS in job.xml)\n"
    "  --device N    GPU device ($GPU_DEVICE_NUM in job.xml)\n"
    "  --trickle S   send the CPU time to the project every S seconds\n"
    "  --isolate     run the job confined, as <isolate/> in job.xml would\n"
    "  --help, -h    this text (alone, where no job.xml waits)\n"
    "  ARGS          passed on to tasks that have <append_cmdline_args/> (all\n"
    "                arguments, options included, but --isolate)\n";

// How far an earlier instance of this slot got: tasks done and the CPU
// time they used, as its checkpoint says.
struct JOB_PROGRESS {
    int ntasks_completed = 0;
    double checkpoint_cpu_time = 0;
    bool restarted = false;  // a checkpoint was read
};

// Start-up, before the runtime: the early log, the ending signals, the
// slot's lock, the options and the job file, whose faults end the job here.
static void start_up(int argc, char** argv) {
    // Standard error goes into stderr.txt, what comes back from the hosts,
    // from here on: also what is said before the runtime opens the log.
    hold_early_messages();
    catch_ending_signals();
    // Nothing of the job's state in the slot (its archives, checkpoint, file
    // list, markers) is read or written before the slot is ours: a second
    // instance waits here, its lock lines already in the log. Holding
    // nothing while it waits, it may end at once on a signal.
    end_at_once_on_signal(true);
    take_slot_lock_or_exit();
    end_at_once_on_signal(false);
    parse_wrapper_options(argc, argv);
    read_early_init_data();

    int retval = parse_job_file();
    if (retval) {
        fprintf(stderr, "%s " LOG_CANT_PARSE_JOB_FILE "%d\n", wrapper_msg_prefix(), retval);
        if (!job_file_failure().empty()) {
            fprintf(stderr, "%s %s\n", wrapper_msg_prefix(), job_file_failure().c_str());
        }
        open_wrapper_log();
        wrapper_exit_finished(retval);
    }
    // A command line that cannot be started fails the job now, not after
    // the tasks before it have run.
    retval = check_command_lines(argc, argv);
    if (!retval) retval = check_progress_patterns();
    if (retval) {
        open_wrapper_log();
        wrapper_exit_finished(retval);
    }
}

// The inputs unpacked, the checkpoint read (or the first one written), then
// the runtime started and the wrapper's starting line logged.
static JOB_PROGRESS start_runtime() {
    do_unzip_inputs();

    JOB_PROGRESS progress;
    int retval = read_checkpoint(progress.ntasks_completed, progress.checkpoint_cpu_time, runtime);
    progress.restarted = retval == 0;
    if (retval && !zip_filename.empty()) {
        // The list first: a checkpoint without it would make a restart
        // take the inputs for outputs.
        get_initial_file_list();
        write_checkpoint(0, 0, 0);
    }

    NUBRA_OPTIONS options;
    memset(&options, 0, sizeof options);
    options.is_job_main = 1;
    options.watch_client = 1;
    options.read_control_msgs = 1;
    // Any exit of the runtime's own (a quit or abort carried out when a
    // checkpoint's critical section ends, a lost client) then also ends
    // the task's tree and the daemons instead of leaving them running.
    options.multi_process = 1;
    open_wrapper_log();
    nubra_init_options(&options);

    fprintf(stderr, "%s wrapper (%d.%d.%d): starting\n", wrapper_msg_prefix(), WRAPPER_MAJOR,
            WRAPPER_MINOR, WRAPPER_RELEASE);

    nubra_get_init_data(aid);
    return progress;
}

// The restart report: where the job goes on, or the end of a checkpoint
// that counts more tasks than the job has.
static void report_restart(const JOB_PROGRESS& progress) {
    if (progress.ntasks_completed > (int)tasks.size()) {
        fprintf(stderr, "%s Checkpoint file: ntasks_completed too large: %d > %d\n",
                wrapper_msg_prefix(), progress.ntasks_completed, (int)tasks.size());
        wrapper_exit_finished(1);
    }
    // Counted from 1 in the log, as a reader counts the job file's tasks.
    if (progress.restarted && progress.ntasks_completed < (int)tasks.size()) {
        fprintf(stderr, "%s restarting at task %d of %d (%s); CPU time so far %f\n",
                wrapper_msg_prefix(), progress.ntasks_completed + 1, (int)tasks.size(),
                tasks[(size_t)progress.ntasks_completed].application.c_str(),
                progress.checkpoint_cpu_time);
    } else if (progress.restarted) {
        fprintf(stderr, "%s restarting with all %d tasks done\n", wrapper_msg_prefix(),
                (int)tasks.size());
    }
}

// The wrapper becomes the reaper of what the job double-forks, ends what a
// previous instance left, and starts the daemons; a daemon that cannot be
// started ends the job.
static void start_job_daemons(int argc, char** argv) {
    // Processes that double-fork out of a task come to us, to be known by
    // their origin mark and suspended, counted and ended with it. Without
    // it they go to init.
    nubra_become_subreaper();

    // After a SIGKILL of an earlier instance, what it started may still run
    // (its double-forked helpers): ended before anything of ours starts.
    // 2 s for SIGTERM: nothing of theirs is waited for any more.
    int left = end_processes_of_previous_instance(2.0);
    if (left) {
        fprintf(stderr, "%s ended %d process%s left running by a previous instance of this slot\n",
                wrapper_msg_prefix(), left, left == 1 ? "" : "es");
    }

    int retval = start_daemons(argc, argv);
    if (retval) {
        fprintf(stderr, "%s start_daemons(): %d\n", wrapper_msg_prefix(), retval);
        // Daemons start in order: the first without a process is the one.
        for (size_t d = 0; d < daemons.size(); d++) {
            if (daemons[d].pid) continue;
            fprintf(stderr, "%s daemon %d of %d (%s) not started\n", wrapper_msg_prefix(),
                    (int)d + 1, (int)daemons.size(), daemons[d].application.c_str());
            break;
        }
        end_daemons_with_job();
        wrapper_exit_finished(retval);
    }
}

// One task, from its start to its checkpoint; a task that cannot start or
// that fails ends the job.
static void run_one_task(int argc, char** argv, size_t i, double job_fraction_base,
                         double total_weight, double& checkpoint_cpu_time) {
    TASK& task = tasks[i];
    end_job_on_signal(nullptr);
    task.starting_cpu_time = checkpoint_cpu_time;
    task.origin_mark = origin_mark_of(false, (int)i + 1);
    int retval = task.run(argc, argv);
    if (retval) wrapper_exit_finished(retval);

    int status = run_tick_loop(task, (int)i, job_fraction_base, total_weight,
                               checkpoint_cpu_time);
    // A signal sent to the whole process group (a terminal's interrupt)
    // may have ended the task too: the wrapper's own end comes first.
    end_job_on_signal(nullptr);
    if (status) {
        fprintf(stderr, "%s " LOG_TASK_EXIT_STATUS "%x\n", wrapper_msg_prefix(), status);
        fprintf(stderr, "%s task %d of %d (%s) failed: %s\n", wrapper_msg_prefix(), (int)i + 1,
                (int)tasks.size(), task.application.c_str(),
                describe_wait_status(status).c_str());
        isolation_log_failed_task();
        end_daemons_with_job();
        wrapper_exit_finished(195);
    }
    checkpoint_cpu_time = task.starting_cpu_time + task.final_cpu_time;
    nubra_report_app_status(checkpoint_cpu_time, checkpoint_cpu_time,
                            job_fraction_base + weight_share(task.weight, total_weight));
    write_checkpoint((int)i + 1, checkpoint_cpu_time, runtime);
}

// After the last task: the daemons and leftovers ended, the outputs packed,
// the job finished.
[[noreturn]] static void finish_job() {
    end_job_on_signal(nullptr);
    // Ending daemons and leftovers may take seconds: the wait ends at a
    // request or a signal, which is then carried out.
    end_daemons_with_job(job_ends_now);
    end_job_on_late_request();
    do_zip_outputs();
    wrapper_exit_finished(0);
}

int wrapper_main(int argc, char** argv) {
    if (wants_usage(argc, argv)) {
        fputs(WRAPPER_USAGE, stdout);
        return 0;
    }
    start_up(argc, argv);
    JOB_PROGRESS progress = start_runtime();
    report_restart(progress);
    double total_weight = total_weight_of(tasks);
    start_job_daemons(argc, argv);

    double weight_completed = 0;
    for (size_t i = 0; i < tasks.size(); i++) {
        if ((int)i >= progress.ntasks_completed) {
            run_one_task(argc, argv, i, weight_share(weight_completed, total_weight), total_weight,
                         progress.checkpoint_cpu_time);
        }
        weight_completed += usable_weight(tasks[i].weight);
    }
    finish_job();
}
