// Confining a job's processes: Landlock rules on what they may reach, and
// user, PID, mount and network namespaces whose init is a small process of
// ours. Every layer is applied only where the kernel allows it; what the
// host lacks is reported, never a reason to fail.
//
// Functions marked "child" run in a new process between fork and exec:
// they make system calls only (no allocation, no stdio), since the
// forking process may have other threads holding locks.
#ifndef NUBRA_ISOLATION_H
#define NUBRA_ISOLATION_H

#include <sys/types.h>

#include <string>
#include <vector>

// --- Landlock (isolation_landlock.cpp) ---

// The Landlock ABI the running kernel reports; 0 when it has none (err
// then gets the errno of the refusal: ENOSYS, EOPNOTSUPP when disabled).
int landlock_abi(int& err);

// What a path rule grants.
enum LANDLOCK_GRANT {
    GRANT_READ_EXEC,    // read files and list directories, execute
    GRANT_ALL,          // every right the ruleset handles (the slot)
    GRANT_DEVICE_RW,    // a device file read, written and truncated (/dev/null)
    GRANT_DEVICE_READ,  // a device file read only (/dev/urandom)
};

// A new ruleset (close-on-exec descriptor) handling every file-system right
// abi knows, TCP bind and connect when abi >= 4 and !network, and the
// signal and abstract-socket scopes when abi >= 6. -1 (errno set) when the
// kernel refuses it.
int landlock_ruleset_new(int abi, bool network);

// Allows grant beneath path (a directory) or on path (a file). 0; -1 with
// errno when the path cannot be opened (ENOENT and the like) or the rule is
// refused. Safe in a child.
int landlock_allow(int ruleset_fd, int abi, const char* path, LANDLOCK_GRANT grant);

// Child: restricts the calling process and everything it starts afterwards
// to the ruleset. PR_SET_NO_NEW_PRIVS must be set first. 0, or -1 (errno).
int landlock_enforce(int ruleset_fd);

// --- The task's own root (isolation_root.cpp) ---

enum ROOT_ENTRY_KIND {
    ROOT_DIR_RO,   // a directory bound read only (with what is mounted below it)
    ROOT_DIR_RW,   // a directory bound read and write (the slot)
    ROOT_FILE_RO,  // a file bound read only over its own name
    ROOT_DEVICE,   // a device file bound onto an empty file
    ROOT_LINK,     // a symbolic link, source its text
    ROOT_MASK,     // a secret of the host hidden: an empty file of mode 0 over a
                   // file, an empty read-only tmpfs over a directory (source:
                   // "file" or "dir")
};

struct ROOT_ENTRY {
    ROOT_ENTRY_KIND kind;
    std::string source;  // the host's path (the link's text for ROOT_LINK)
    std::string target;  // absolute path inside the new root
};

// What a task's own root holds, made in the wrapper before the fork so the
// child only reads it.
const size_t ROOT_ENTRIES_MAX = 64;
struct ROOT_PLAN {
    std::vector<ROOT_ENTRY> entries;
    std::string work_dir;  // the working directory inside, "" to stay at /
};

// Adds an entry; false (nothing added) when the plan is full or target is
// not absolute or too long.
bool root_plan_add(ROOT_PLAN& plan, ROOT_ENTRY_KIND kind, const std::string& source,
                   const std::string& target);

// The system's directories (/usr, /etc, /bin, /sbin, /opt, /sys, /lib*)
// read only, links at the top made the same, the usual device files, and
// the host's secrets under them masked (password hashes, host keys, sudo
// rules): a task of a wrapper run as root is uid 0, their owner.
void root_plan_system(ROOT_PLAN& plan);

// Orders the entries so each lands in what is already bound (parents first).
void root_plan_sort(ROOT_PLAN& plan);

// Child, in a new user (or as root) and mount namespace with private
// mounts: builds the root of plan on a tmpfs, with a private tmpfs at
// /dev/shm, /dev/fd and the stdio links, and /proc (a fresh one when
// fresh_proc, as in a new PID namespace, else the current one bound), then
// enters it by pivot_root with the old root detached. 0, or -1 with errno.
int root_build(const ROOT_PLAN& plan, bool fresh_proc);

// Binds the regular file at path (absolute, as the task sees it) read only
// over its own name in the mount namespace mnt_fd (entered through the
// user namespace user_fd first, -1 for none): descriptors of
// /proc/PID/ns/{user,mnt} of the process that made a task's own root.
// Done by a short-lived child that joins them. Used for a trusted file
// the wrapper is about to rename into place while the task runs: the mount
// follows the file to its new name, while the one on the file replaced is
// dropped by the kernel. dev, ino: the file the caller wrote; another file
// at the name is left alone. The caller waits for the child, so it must
// be the only one reaping it. 0; -1 with errno: ESTALE (another file at
// the name), or the failing step's (fork, setns, open, open_tree,
// mount_setattr, move_mount).
int root_rebind_file(int user_fd, int mnt_fd, const char* path, dev_t dev, ino_t ino);

// --- Namespaces (isolation_namespaces.cpp) ---

enum {
    NS_USER = 1,   // a user namespace mapping our own uid and gid
    NS_PID = 2,    // a PID namespace with an init of ours
    NS_MOUNT = 4,  // a mount namespace with a fresh /proc
    NS_NET = 8,    // a network namespace with only loopback (up)
    NS_IPC = 16,   // an IPC namespace: no System V object or queue of the host
    NS_ROOT = 32,  // with NS_MOUNT: the task's own root (root_build)
};

// A new process as fork makes it, in new namespaces of ns (NS_* bits),
// by a raw clone: no fork handlers run, so it suits a multi-threaded
// caller whose locks the child must never take. 0 in the child, its id in
// the caller, -1 (errno) when refused.
pid_t namespace_fork(int ns);

// Child, first thing after namespace_fork: dies with SIGKILL when the
// caller's process ends (parent-death signal), then sets the namespaces
// up: uid and gid maps (uid, gid: the caller's, read before the fork),
// the fresh /proc, loopback up, and with NS_ROOT the task's own root of
// root (root_build; it must not be null then). parent_pid: the caller's id
// read before the fork. 0; -1 when the caller has already gone (or the
// signal cannot be asked for); otherwise the number (2..6) of the step
// that failed, errno set.
int namespace_child_setup(int ns, pid_t parent_pid, uid_t uid, gid_t gid,
                          const ROOT_PLAN* root = nullptr);

// What the step numbers of namespace_child_setup name, for messages.
const char* namespace_step_name(int step);

// A set-up result in one small number (0: set up; else step and errno),
// for a child to report; and the line it stands for.
int namespace_setup_code(int step, int err);
std::string namespace_failure_text(int code);

// The combinations of NS_* bits worth trying for wanted, fullest first
// (each with the IPC namespace and its own root, then without), into out;
// returns how many.
const int NS_CANDIDATES_MAX = 18;
int namespace_candidates(int wanted, int out[NS_CANDIDATES_MAX]);

// Which of the wanted NS_* layers this host lets the caller create and set
// up, tried by a short-lived child for each combination from the fullest
// down; the first that works is returned. why gets, when some wanted layer
// is missing, one line on what was refused.
int namespace_probe(int wanted, std::string& why);

// Child, in the init of a new PID namespace: starts the task process and
// returns 0 in it; the init itself never returns. It reaps every orphan of
// the namespace; once the task has ended it sends SIGTERM to what is left,
// waits up to a second, writes the task's raw wait status (an int) to
// status_fd and exits, and the kernel ends the rest. -1 when the task
// process cannot be started.
int namespace_init_start(int status_fd);

// --- Capabilities (isolation_caps.cpp) ---

// Child, last before exec: the bounding, ambient, effective, permitted and
// inheritable sets emptied and root's exec rule locked off, so not even
// uid 0 gets a capability back. 0, or -1 (errno) when uid 0 would keep one.
int drop_capabilities();

// --- The host's layers, for messages (isolation_support.cpp) ---

struct ISOLATION_SUPPORT {
    int landlock_abi = 0;
    int landlock_errno = 0;
    int namespaces = 0;      // NS_* bits that work
    std::string ns_refusal;  // why the others did not
};

// The NS_* bits a confined job asks for: every namespace, the network's
// only when the job may not reach the network. The probe (--check) and the
// real start both ask for this set, so they cannot disagree.
int wanted_namespaces(bool network);

// Looks at what this host offers for a job (network: whether the job may
// reach the network, so no network namespace is wanted).
void isolation_probe(bool network, ISOLATION_SUPPORT& out);

// The layers s applies, in one line ("no_new_privs, Landlock ABI 6 (...),
// user, PID, mount and network namespaces").
std::string isolation_applied_text(const ISOLATION_SUPPORT& s, bool network);

// The layers the host lacks, with why, in one line; empty when none.
std::string isolation_lacking_text(const ISOLATION_SUPPORT& s, bool network);

#endif
