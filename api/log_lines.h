// Fixed pieces of the log lines that the run reports (tools/report) read
// back to explain a run. The runtime and the wrapper write them, the
// reports look for them: both sides spell them through these names, so a
// changed line cannot silently stop an explanation. Macros, so that they
// join the format strings of fprintf.
#ifndef NUBRA_API_LOG_LINES_H
#define NUBRA_API_LOG_LINES_H

// --- Written by the runtime (api/) ---

// "Can't acquire lockfile (N) - waiting Ns", then "... (N) - exiting".
#define LOG_LOCK_REFUSED "Can't acquire lockfile ("
#define LOG_LOCK_GIVEN_UP " - exiting"
// The client's process is gone, or sent no heartbeat: the job is ended.
#define LOG_CLIENT_GONE "NUBRA client no longer exists"
#define LOG_NO_HEARTBEAT "No heartbeat from client for 30 sec"
// "quit request carried out as a checkpoint's critical section ended",
// and the wrapper's "... carried out while task ...": the request acted on.
#define LOG_QUIT_CARRIED_OUT "quit request carried out"
#define LOG_ABORT_CARRIED_OUT "abort request carried out"

// --- Written by the wrapper (wrapper/) ---

// "wrapper: running PATH (COMMAND LINE)": a task starts.
#define LOG_TASK_RUNNING "wrapper: running "
// "app exit status: 0xHEX": a task ended with that wait status.
#define LOG_TASK_EXIT_STATUS "app exit status: 0x"
// "can't run program PATH: its interpreter ... ": a script's #! is missing.
#define LOG_CANT_RUN_PROGRAM "can't run program "
#define LOG_ITS_INTERPRETER ": its interpreter "
// "execv() failed: : REASON", as perror would write it.
#define LOG_EXEC_FAILED "execv() failed: : "
// "Can't open FILE for stdin; exiting": a redirection failed.
#define LOG_CANT_OPEN "Can't open "
#define LOG_CANT_OPEN_END "; exiting"
// "chdir() to DIR failed": the task's exec_dir cannot be entered.
#define LOG_CHDIR_TO "chdir() to "
#define LOG_CHDIR_FAILED " failed"
// "application PATH missing": the task's program is not there.
#define LOG_APPLICATION "application "
#define LOG_MISSING " missing"
// "task APP reached time limit N": the task was killed at its limit.
#define LOG_REACHED_TIME_LIMIT " reached time limit "
// "wrapper ended by signal N (SIGNAME): ending the job", or "... (SIGNAME)
// before the job started".
#define LOG_ENDED_BY_SIGNAL "wrapper ended by signal "
#define LOG_BEFORE_JOB_STARTED "before the job started"
// "... (APP): WHAT; the job is not started": refused before its first task.
#define LOG_JOB_NOT_STARTED "; the job is not started"
// "can't parse job file: CODE".
#define LOG_CANT_PARSE_JOB_FILE "can't parse job file: "
// "re_comp_w() failed: CODE": an output pattern does not compile.
#define LOG_PATTERN_FAILED "re_comp_w() failed: "

#endif
