// Job isolation as the wrapper applies it: the <isolate> element of
// job.xml, the --isolate option, and the start of a confined task.
//
// A confined task reaches only the system's directories (read and
// execute), the usual device files, its slot (read and write, with a
// temporary directory "tmp" there as TMPDIR) and the project directory
// (read only), plus the paths the job names; no TCP unless the job allows
// network; signals only within the job. Where the host lets us, it runs
// in its own user, PID, mount and network namespaces, under an init of
// ours that ends with the wrapper. The wrapper itself stays outside.
#ifndef NUBRA_WRAPPER_ISOLATION_JOB_H
#define NUBRA_WRAPPER_ISOLATION_JOB_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "isolation.h"

class XML_PARSER;

struct JOB_ISOLATION {
    bool wanted = false;                        // <isolate> in job.xml
    bool forced = false;                        // --isolate: kept when job.xml is read again
    bool network = false;                       // <network/>: TCP and the host's network allowed
    std::vector<std::string> read_only_paths;   // <read_only_path>
    std::vector<std::string> read_write_paths;  // <read_write_path>
};

extern JOB_ISOLATION job_isolation;

// Whether the job runs confined (job.xml or the option asks for it).
bool isolation_wanted();

// Clears what job.xml set, before it is read.
void isolation_clear_job_settings();

// Name of the temporary directory made in the slot for a confined job.
extern const char* const ISOLATION_TMP_DIR;

// Reads the isolate element, the parser at its start tag ("isolate", or
// "isolate/" for the empty element), up to "/isolate". Paths go through
// the macros of job.xml. 0; ERR_UNEXPECTED_XML_TAG when the input ends
// first; ERR_BUFFER_OVERFLOW when a path does not fit JOB_TEXT_LEN.
int parse_isolate(XML_PARSER& xp);

// What a confined start needs, made in the wrapper before the fork.
struct ISOLATED_START {
    int ns = 0;   // NS_* namespaces to make
    int abi = 0;  // Landlock ABI of the ruleset, 0: none
    int ruleset_fd = -1;        // for a start without a network namespace (TCP rule)
    int ruleset_netns_fd = -1;  // for one in the job's own network namespace
    ROOT_PLAN root;             // the task's own root, for NS_ROOT
    int status_read = -1;  // the init's report of the task's wait status
    int status_write = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> env;  // the task's environment, TMPDIR set
    std::vector<char*> envp;
};

// The one place where the wrapper decides a job's confinement: which NS_*
// layers a confined start asks for (the fullest set, until a start has
// shown what the host allows) and whether the job may use the network.
// A host policy narrows or widens the job here.
struct ISOLATION_DECISION {
    int ns = 0;
    bool network = false;
};
ISOLATION_DECISION isolation_decide();

// Prepares s for a task whose environment would be envp (null: the
// wrapper's own): the temporary directory, the environment (TMPDIR and
// HOME in the slot's temporary directory), the Landlock rulesets, the plan
// of the task's own root. written: the slot's names the task's
// redirections write (they stay writable). 0; ERR_MKDIR_FAILED (logged)
// when the temporary directory cannot be made in the slot.
int isolation_prepare(ISOLATED_START& s, char** envp, const std::vector<std::string>& written);

// Forks for s: into the fullest set of its namespaces the kernel allows,
// fewer layer by layer as it refuses them (the child reports its set-up
// before the wrapper goes on), a plain fork when none will do. The first
// start of a run logs, once, the layers applied and those the host lacks.
// 0 in the child, the id in the wrapper, -1 when no process could be made.
// In the wrapper the descriptors the child alone needs are closed.
pid_t isolation_fork(ISOLATED_START& s);

// Child, first thing: parent-death signal, namespaces set up. 0, or -1
// (the reason written to descriptor 2) when the process must end.
int isolation_child_begin(const ISOLATED_START& s, int parent_pid);

// Child, last thing before exec: no_new_privs, Landlock, and in a PID
// namespace the init, which stays behind while this returns in the task;
// then the task's capabilities dropped. 0, or -1 (reason written to
// descriptor 2).
int isolation_child_enter(const ISOLATED_START& s);

// In poll, once pid has been reaped with status: a task in a PID
// namespace gets its own wait status in place of its init's.
void isolation_task_ended(int pid, int& status);

// A task with its own root started by the wrapper's child pid (in NS_*
// namespaces ns), its set-up done and not yet let go on: the child's user
// and mount namespaces held for isolation_rebind_trusted until
// isolation_release_namespaces(pid), called once pid is reaped.
void isolation_hold_namespaces(pid_t pid, int ns);
void isolation_release_namespaces(pid_t pid);

// Before the wrapper renames its new file name (in the slot, st as the
// wrapper wrote it) over a trusted file while such a task runs: the file
// bound read only over its name in the task's namespaces. The mount stays
// on the file through the rename (the kernel drops only the one on the
// file replaced), so the trusted name is never writable to the task; only
// while the wrapper writes the file could the task open it and keep that
// descriptor. false (logged once) when the name holds another file than
// st, one the task put there: the caller must not rename it. Any other
// failure is logged once and returns true, the name then unprotected.
bool isolation_rebind_trusted(const char* name, const struct stat& st);

// Once a task that ran confined has failed: one log line saying so and what
// its confinement refuses (network, paths), so a refusal the task met is
// not taken for a fault of the program. Nothing for an unconfined task;
// once per run.
void isolation_log_failed_task();

// Stops (resume false) or continues every process of the confined job
// whose root is pid. false when pid does not root a PID namespace (the
// caller then signals it as usual).
bool isolation_suspend_job(int pid, bool resume);

#endif
