// The host's job policy: what the volunteer (or the host's admin) grants
// or refuses every job, whatever its job.xml asks. Two files apply, both
// outside every slot: the system-wide HOST_POLICY_SYSTEM_PATH and
// "job_policy.xml" in the client's data directory, found from the slot's
// own path (<data directory>/slots/<n>). Where both say something, the
// stricter wins. A job can only narrow what the policy gives.
//
//   <job_policy>
//     <confine_all/>                          every job runs confined
//     <network>refused</network>              or allowed (the default)
//     <read_only_path>/data/ref</read_only_path>   granted to confined jobs
//     <job_paths>no</job_paths>               yes (default) or no: job.xml's
//                                             paths outside slot and project
//     <job_paths_under>/scratch</job_paths_under>  ...only below these
//     <require_layer>pid_namespace</require_layer> not started without it
//     <max_processes>500</max_processes>      default 4096
//     <max_memory_mb>2048</max_memory_mb>     default: none
//   </job_policy>
#ifndef NUBRA_WRAPPER_HOST_POLICY_H
#define NUBRA_WRAPPER_HOST_POLICY_H

#include <string>
#include <vector>

struct ISOLATION_SUPPORT;

// The system-wide file; a build may name another (NUBRA_HOST_POLICY_PATH),
// never a setting of the run, which a job could reach.
extern const char* const HOST_POLICY_SYSTEM_PATH;
// The file's name in the client's data directory: the same name as the
// system-wide one, so that one file can be copied from one place to the other.
extern const char* const HOST_POLICY_FILE_NAME;

// Confinement layers a policy may require, by the names this wrapper
// reports them under.
enum {
    LAYER_LANDLOCK = 1,          // "landlock": Landlock file-system rules
    LAYER_LANDLOCK_NETWORK = 2,  // "landlock_network": Landlock TCP rules
    LAYER_LANDLOCK_SCOPES = 4,   // "landlock_scopes": Landlock signal scopes
    LAYER_USER_NS = 8,           // "user_namespace"
    LAYER_PID_NS = 16,           // "pid_namespace"
    LAYER_MOUNT_NS = 32,         // "mount_namespace"
    LAYER_NET_NS = 64,           // "network_namespace"
    LAYER_IPC_NS = 128,          // "ipc_namespace"
    LAYER_OWN_ROOT = 256,        // "own_root": the task's own root in its mount namespace
    LAYER_LAST = LAYER_OWN_ROOT,
};

// The name of one LAYER_* bit; "" when unknown.
const char* host_layer_name(int layer);
// The LAYER_* bit a name stands for; 0 when this wrapper knows no such layer.
int host_layer_bit(const std::string& name);

struct HOST_POLICY {
    bool confine_all = false;
    bool network_refused = false;
    std::vector<std::string> read_only_paths;  // absolute
    bool job_paths_refused = false;
    // One list per file that limits job paths to folders: a job's path is
    // honoured when it lies below a folder of every list.
    std::vector<std::vector<std::string>> job_paths_under;
    int required_layers = 0;       // LAYER_* bits
    long max_processes = 0;        // 0: not said
    long long max_memory_bytes = 0;  // 0: not said
    std::vector<std::string> files;  // the files that applied, for messages
};

// Reads one policy's text into out (a fresh policy). 0; else -1 and why
// names the element at fault.
int host_policy_parse(const char* text, HOST_POLICY& out, std::string& why);

enum HOST_POLICY_READ {
    POLICY_READ,     // out holds the file's policy
    POLICY_ABSENT,   // no file there
    POLICY_IGNORED,  // a file that carries no authority (why: the log line)
    POLICY_BAD,      // a file of authority that cannot be read or parsed (why)
};

// Reads the policy file at path without following a link at its last
// component, and takes it only when it is a regular file owned by root or
// by this process's user, writable by nobody else (group and others).
HOST_POLICY_READ host_policy_read_file(const std::string& path, HOST_POLICY& out, std::string& why);

// Folds from into into: the stricter of each setting; grants add up.
void host_policy_merge(HOST_POLICY& into, const HOST_POLICY& from);

// "<d>/job_policy.xml" for a slot "<d>/slots/<n>" (an absolute path with no
// links, as realpath gives it); "" for a slot laid out otherwise.
std::string host_policy_data_dir_file(const std::string& slot);

// Whether a job's path (absolute, no links) lies below a folder every
// limit of p allows, or is refused by p.
bool host_policy_allows_job_path(const HOST_POLICY& p, const std::string& path);

// The layers of required (LAYER_* bits) that host cannot give, by name,
// comma-separated; "" when it gives them all.
std::string host_policy_missing_layers(int required, const ISOLATION_SUPPORT& host);

// The wrapper's one decision point, before a task or daemon starts: on the
// first call reads the policy files, narrows the job's confinement
// (logging once what the policy changed), checks the required layers and
// sets up the job's bound. 0; ERR_FORK_FAILED (logged: the job cannot run
// on this host) when a required layer is missing or a policy file of
// authority cannot be read. Later calls return the first one's result.
int host_policy_decide();

// After a task's end: logs, once per kill, that the kernel ended a process
// of the job for going over the memory bound.
void host_policy_task_ended(const std::string& application);

#endif
