#include "isolation_job.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "app_ipc.h"
#include "checkpoint.h"
#include "containment.h"
#include "error_numbers.h"
#include "filesys.h"
#include "init_data.h"
#include "isolation.h"
#include "job_file.h"
#include "job_grammar.h"
#include "procinfo.h"
#include "slot_lock.h"
#include "str_util.h"
#include "wrapper_log.h"
#include "xml_parser.h"
#include "zip_io.h"

extern char** environ;

JOB_ISOLATION job_isolation;
const char* const ISOLATION_TMP_DIR = "tmp";

namespace {

// Roots of PID namespaces started by this wrapper, with the read end of
// their init's status pipe.
std::map<int, int> namespace_roots;

// What this run found: Landlock at the first start, the namespaces at the
// first start that made some (or found none would do); logged once.
bool landlock_probed = false;
bool namespaces_known = false;
bool host_logged = false;
ISOLATION_SUPPORT host;

void write_text(const char* s) { nubra_write_all(2, s, strlen(s)); }

// The reason of a failure in the child, without stdio.
void child_failure(const char* what, int err) {
    write_text("isolation: ");
    write_text(what);
    write_text(" failed: ");
    const char* desc = strerrordesc_np(err);
    write_text(desc ? desc : "?");
    write_text("\n");
}

void log_once() {
    if (host_logged) return;
    host_logged = true;
    fprintf(stderr, "%s isolation applied: %s\n", wrapper_msg_prefix(),
            isolation_applied_text(host, job_isolation.network).c_str());
    std::string lacking = isolation_lacking_text(host, job_isolation.network);
    if (!lacking.empty()) {
        fprintf(stderr, "%s isolation not applied, the host lacks: %s\n", wrapper_msg_prefix(),
                lacking.c_str());
    }
}

// The slot's temporary directory: made, or kept when a real directory is
// there; anything else at the name (a link a task left) is removed first,
// so nothing is made through it.
int make_tmp_dir() {
    for (int attempt = 0; attempt < 2; attempt++) {
        if (mkdir(ISOLATION_TMP_DIR, 0700) == 0) return 0;
        if (errno != EEXIST) break;
        struct stat st;
        if (lstat(ISOLATION_TMP_DIR, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        if (unlink(ISOLATION_TMP_DIR) != 0) break;
    }
    fprintf(stderr, "%s isolation: can't make the directory %s in the slot: %s\n",
            wrapper_msg_prefix(), ISOLATION_TMP_DIR, strerror(errno));
    return ERR_MKDIR_FAILED;
}

// Absolute form of path (relative ones are taken from the slot); "" when
// it does not exist.
std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return "";
    return buf;
}

// Whether a path of job.xml relative to the slot goes through a link on
// the way: the job itself (or an input archive) may have put one at that
// name, and the wrapper would grant whatever the link names.
bool through_a_link(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    size_t end = 0;
    while (end != std::string::npos) {
        end = path.find('/', end + 1);
        std::string prefix = path.substr(0, end);
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0) return false;  // absent: granted as nothing
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

void allow(int fd, int abi, const std::string& path, LANDLOCK_GRANT grant, bool job_path) {
    if (job_path && through_a_link(path)) {
        fprintf(stderr, "%s isolation: path %s of job.xml is a link in the slot; not granted\n",
                wrapper_msg_prefix(), path.c_str());
        return;
    }
    if (landlock_allow(fd, abi, path.c_str(), grant) == 0 || !job_path) return;
    fprintf(stderr, "%s isolation: path %s of job.xml not granted: %s\n", wrapper_msg_prefix(),
            path.c_str(), strerror(errno));
}

// The ruleset of the job, /proc left to the child (it may mount its own).
// tcp_open: no TCP rule (the job may use the network, or runs in its own
// network namespace, whose loopback is its own).
int build_ruleset(int abi, const std::string& slot, bool tcp_open) {
    int fd = landlock_ruleset_new(abi, tcp_open);
    if (fd < 0) {
        fprintf(stderr, "%s isolation: Landlock ruleset refused: %s\n", wrapper_msg_prefix(),
                strerror(errno));
        return -1;
    }
    for (const char* dir : {"/usr", "/bin", "/sbin", "/etc", "/opt", "/sys"}) {
        allow(fd, abi, dir, GRANT_READ_EXEC, false);
    }
    if (DIR* root = opendir("/")) {
        while (struct dirent* e = readdir(root)) {
            if (strncmp(e->d_name, "lib", 3) == 0)
                allow(fd, abi, std::string("/") + e->d_name, GRANT_READ_EXEC, false);
        }
        closedir(root);
    }
    allow(fd, abi, "/dev/null", GRANT_DEVICE_RW, false);
    allow(fd, abi, "/dev/zero", GRANT_DEVICE_RW, false);
    allow(fd, abi, "/dev/random", GRANT_DEVICE_READ, false);
    allow(fd, abi, "/dev/urandom", GRANT_DEVICE_READ, false);
    allow(fd, abi, slot, GRANT_ALL, false);
    if (aid.project_dir[0]) allow(fd, abi, aid.project_dir, GRANT_READ_EXEC, false);
    for (const std::string& p : job_isolation.read_only_paths)
        allow(fd, abi, p, GRANT_READ_EXEC, true);
    for (const std::string& p : job_isolation.read_write_paths) allow(fd, abi, p, GRANT_ALL, true);
    return fd;
}

// The files the wrapper trusts at its next start (and the log), bound read
// only over their names in the task's root: a confined task can neither
// rewrite, rename nor remove them. Those a redirection of the task writes
// stay as they are.
const char* const TRUSTED_FILES[] = {"job.xml",         "init_data.xml",   CHECKPOINT_FILENAME,
                                     INITIAL_FILE_LIST, MMAPPED_FILE_NAME, LOCKFILE,
                                     "stderr.txt"};

bool written_by_task(const std::string& name, const std::vector<std::string>& written) {
    for (const std::string& w : written) {
        std::string base = base_name(w);
        if (w == name || (base == name && absolute(w) == absolute(name))) return true;
    }
    return false;
}

// A job path for the task's root: its real path, or "" (with a log line)
// when it cannot be bound.
std::string root_path_of(const std::string& path) {
    if (through_a_link(path)) return "";  // logged with the Landlock rule
    std::string real = absolute(path);
    if (real == "/") {
        fprintf(stderr,
                "%s isolation: path / of job.xml is not bound into the task's own root; only the "
                "system directories are\n",
                wrapper_msg_prefix());
        return "";
    }
    return real;
}

void plan_root(ROOT_PLAN& root, const std::string& slot, const std::vector<std::string>& written) {
    root = ROOT_PLAN();
    root_plan_system(root);
    bool complete = true;
    std::string project = aid.project_dir[0] ? absolute(aid.project_dir) : "";
    if (!project.empty()) complete &= root_plan_add(root, ROOT_DIR_RO, project, project);
    for (const std::string& p : job_isolation.read_only_paths) {
        std::string real = root_path_of(p);
        if (!real.empty()) complete &= root_plan_add(root, ROOT_DIR_RO, real, real);
    }
    for (const std::string& p : job_isolation.read_write_paths) {
        std::string real = root_path_of(p);
        if (!real.empty()) complete &= root_plan_add(root, ROOT_DIR_RW, real, real);
    }
    // A job that may use the network needs the host's resolver, which
    // /etc/resolv.conf often names elsewhere (a link into /run).
    std::string resolver = job_isolation.network ? absolute("/etc/resolv.conf") : "";
    size_t slash = resolver.rfind('/');
    if (!resolver.empty() && resolver.compare(0, 5, "/etc/") != 0 && slash != std::string::npos && slash > 0) {
        std::string dir = resolver.substr(0, slash);
        complete &= root_plan_add(root, ROOT_DIR_RO, dir, dir);
    }
    complete &= root_plan_add(root, ROOT_DIR_RW, slot, slot);
    complete &= root_plan_add(root, ROOT_DIR_RW, slot + "/" + ISOLATION_TMP_DIR, "/tmp");
    for (const char* name : TRUSTED_FILES) {
        struct stat st;
        if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode) || written_by_task(name, written)) continue;
        complete &= root_plan_add(root, ROOT_FILE_RO, slot + "/" + name, slot + "/" + name);
    }
    if (!complete) {
        fprintf(stderr, "%s isolation: more than %zu paths for the task's own root; the rest not bound\n",
                wrapper_msg_prefix(), ROOT_ENTRIES_MAX);
    }
    root_plan_sort(root);
    root.work_dir = slot;
}

void set_environment(ISOLATED_START& s, char** envp, const std::string& tmp) {
    s.env.clear();
    for (char** e = envp ? envp : environ; e && *e; e++) {
        if (strncmp(*e, "TMPDIR=", 7) != 0 && strncmp(*e, "HOME=", 5) != 0) s.env.push_back(*e);
    }
    s.env.push_back("TMPDIR=" + tmp);
    // The real home is out of the task's reach; programs that keep their
    // settings or caches there find a writable one that is not an output
    // (the slot's top level is where output patterns look).
    s.env.push_back("HOME=" + tmp);
    s.envp.clear();
    for (std::string& e : s.env) s.envp.push_back(&e[0]);
    s.envp.push_back(nullptr);
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void signal_tree(int pid, int sig) {
    PROCINFO root;
    if (!procinfo_read(pid, root)) return;
    signal_process(pid, root.start_time, sig);
    std::vector<int> below;
    get_descendants(pid, below);
    for (int d : below) {
        PROCINFO p;
        if (procinfo_read(d, p)) signal_process(d, p.start_time, sig);
    }
}

}  // namespace

bool isolation_wanted() { return job_isolation.wanted || job_isolation.forced; }

void isolation_clear_job_settings() {
    bool forced = job_isolation.forced;
    job_isolation = JOB_ISOLATION();
    job_isolation.forced = forced;
}

int parse_isolate(XML_PARSER& xp) {
    job_isolation.wanted = true;
    const std::string name = job_element(JobElementId::isolate).name;
    if (xp.match_tag((name + "/").c_str())) return 0;
    const std::string end = "/" + name;
    static char buf[JOB_TEXT_LEN];
    while (!xp.get_tag()) {
        if (xp.match_tag(end.c_str())) return 0;
        // <network/> or a number: the flag row of <isolate>.
        const char* network = job_element(JobElementId::network).name;
        if (xp.match_tag((std::string(network) + "/").c_str()) || xp.match_tag(network)) {
            bool on = true;
            if (xp.match_tag(network)) xp.parse_bool(network, on);
            job_isolation.network = on;
            continue;
        }
        // The paths: the grammar's text rows of <isolate>.
        for (const JobElement* e : job_elements(JobPlace::isolate)) {
            if (e->kind != JobValue::text || !xp.match_tag(e->name)) continue;
            if (!xp.parse_str(e->name, buf, (int)sizeof buf) || macro_substitute(buf)) {
                return ERR_BUFFER_OVERFLOW;
            }
            (e->id == JobElementId::read_only_path ? job_isolation.read_only_paths
                                                   : job_isolation.read_write_paths)
                .push_back(buf);
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

ISOLATION_DECISION isolation_decide() {
    ISOLATION_DECISION d;
    d.network = job_isolation.network;
    // Until a start has shown what the host allows, the fullest set.
    d.ns = namespaces_known ? host.namespaces : wanted_namespaces(d.network);
    return d;
}

int isolation_prepare(ISOLATED_START& s, char** envp, const std::vector<std::string>& written) {
    if (!landlock_probed) {
        landlock_probed = true;
        host.landlock_abi = landlock_abi(host.landlock_errno);
    }
    ISOLATION_DECISION d = isolation_decide();
    s.ns = d.ns;
    s.abi = host.landlock_abi;
    s.uid = geteuid();
    s.gid = getegid();
    int retval = make_tmp_dir();
    if (retval) return retval;
    std::string slot = absolute(".");
    set_environment(s, envp, slot + "/" + ISOLATION_TMP_DIR);
    // The TCP rule only where no network namespace keeps the job's loopback
    // its own; a start may end up with or without one, so both are ready.
    if (s.abi > 0 && !d.network) s.ruleset_fd = build_ruleset(s.abi, slot, false);
    if (s.abi > 0 && (d.network || (s.ns & NS_NET))) s.ruleset_netns_fd = build_ruleset(s.abi, slot, true);
    if (s.ruleset_fd < 0 && s.ruleset_netns_fd < 0) s.abi = 0;
    if (s.ns & NS_ROOT) plan_root(s.root, slot, written);
    return 0;
}

// One start in the namespaces ns, the child's report of its set-up read
// at once (it comes within the set-up's few system calls). The child's id
// once set up (0 in the child); -1 with why when refused, the child reaped.
static pid_t start_in_namespaces(ISOLATED_START& s, int ns, std::string& why) {
    // Both ways: the child's report, then the wrapper's word to go on.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        why = std::string("socketpair() failed: ") + strerror(errno);
        return -1;
    }
    s.ns = ns;
    s.status_read = fds[0];
    s.status_write = fds[1];
    pid_t pid = namespace_fork(ns);
    if (pid == 0) return 0;
    int err = errno;
    close_fd(s.status_write);
    if (pid < 0) {
        why = std::string("new namespaces refused: ") + strerror(err);
        close_fd(s.status_read);
        return -1;
    }
    int code = -1;
    ssize_t n;
    do {
        n = read(s.status_read, &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == (ssize_t)sizeof code && code == 0) {
        // Held while the init can still be looked at (it turns undumpable
        // once the word below lets it go on).
        if (ns & NS_ROOT) isolation_hold_namespaces(pid, ns);
        char go = 1;
        while (write(s.status_read, &go, 1) < 0 && errno == EINTR) {
        }
        // Never blocks the tick: the task's report is there once the init
        // is reaped.
        if (fcntl(s.status_read, F_SETFL, O_NONBLOCK) != 0) {
            fprintf(stderr, "%s isolation: fcntl() failed: %s\n", wrapper_msg_prefix(),
                    strerror(errno));
        }
        return pid;
    }
    why = n == (ssize_t)sizeof code ? namespace_failure_text(code)
                                    : "the set-up of new namespaces ended without a word";
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(s.status_read);
    return -1;
}

pid_t isolation_fork(ISOLATED_START& s) {
    pid_t pid = -1;
    int candidates[NS_CANDIDATES_MAX];
    int count = s.ns ? namespace_candidates(s.ns, candidates) : 0;
    std::string why;
    for (int i = 0; i < count && pid < 0; i++) {
        std::string reason;
        pid = start_in_namespaces(s, candidates[i], reason);
        if (pid == 0) return 0;
        if (pid < 0 && why.empty()) why = reason;
    }
    if (pid < 0) {
        s.ns = 0;
        pid = fork();
        if (pid == 0) return 0;
    }
    if (!namespaces_known && pid > 0) {
        namespaces_known = true;
        host.namespaces = s.ns;
        host.ns_refusal = why;
    } else if (pid > 0 && !why.empty()) {
        fprintf(stderr, "%s isolation: %s; the task starts in fewer namespaces\n",
                wrapper_msg_prefix(), why.c_str());
    }
    log_once();
    close_fd(s.ruleset_fd);
    close_fd(s.ruleset_netns_fd);
    if (pid > 0 && (s.ns & NS_PID) && s.status_read >= 0) {
        auto old = namespace_roots.find(pid);
        if (old != namespace_roots.end()) close(old->second);
        namespace_roots[pid] = s.status_read;
        s.status_read = -1;
    }
    close_fd(s.status_read);
    return pid;
}

int isolation_child_begin(const ISOLATED_START& s, int parent_pid) {
    if (!s.ns) return nubra_contain_new_process(parent_pid);
    if (s.status_read >= 0) close(s.status_read);
    int step = namespace_child_setup(s.ns, parent_pid, s.uid, s.gid, &s.root);
    // The wrapper waits for this word: it tries fewer namespaces on a refusal.
    int code = namespace_setup_code(step, errno);
    ssize_t n;
    do {
        n = write(s.status_write, &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (step != 0) return -1;
    char go;
    while (read(s.status_write, &go, 1) < 0 && errno == EINTR) {
    }
    // Without an init of ours the task keeps the rule of other tasks.
    if (!(s.ns & NS_PID)) return nubra_contain_new_process(parent_pid);
    return 0;
}

int isolation_child_enter(const ISOLATED_START& s) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) {
        child_failure("no_new_privs", errno);
        return -1;
    }
    // The job's own network namespace (or the network allowed): no TCP rule.
    bool tcp_open = job_isolation.network || (s.ns & NS_NET);
    int ruleset = tcp_open ? s.ruleset_netns_fd : s.ruleset_fd;
    if (ruleset >= 0) {
        // /proc as this process sees it: the fresh one of its namespace.
        // Should the rule be refused, /proc stays closed to the job, which
        // is the safe side; the job still runs.
        if (landlock_allow(ruleset, s.abi, "/proc", GRANT_READ_EXEC) != 0) {
            child_failure("Landlock rule for /proc", errno);
        }
        // The private shared memory of the task's own root.
        if ((s.ns & NS_ROOT) && landlock_allow(ruleset, s.abi, "/dev/shm", GRANT_ALL) != 0) {
            child_failure("Landlock rule for /dev/shm", errno);
        }
        if (landlock_enforce(ruleset) != 0) {
            child_failure("Landlock", errno);
            return -1;
        }
    }
    if (s.ruleset_fd >= 0) close(s.ruleset_fd);
    if (s.ruleset_netns_fd >= 0) close(s.ruleset_netns_fd);
    if ((s.ns & NS_PID) && namespace_init_start(s.status_write) != 0) {
        child_failure("start of the task under the init", errno);
        return -1;
    }
    if (drop_capabilities() != 0) {
        child_failure("drop of capabilities", errno);
        return -1;
    }
    return 0;
}

void isolation_task_ended(int pid, int& status) {
    isolation_release_namespaces(pid);
    auto it = namespace_roots.find(pid);
    if (it == namespace_roots.end()) return;
    int task_status;
    ssize_t n;
    do {
        n = read(it->second, &task_status, sizeof task_status);
    } while (n < 0 && errno == EINTR);
    if (n == (ssize_t)sizeof task_status) status = task_status;
    close(it->second);
    namespace_roots.erase(it);
}

void isolation_log_failed_task() {
    static bool logged = false;
    if (logged || !isolation_wanted() || !host_logged) return;
    logged = true;
    std::string reach = "the system directories and the project directory to read, the slot to read and write";
    for (const std::string& p : job_isolation.read_only_paths) reach += ", " + p + " to read";
    for (const std::string& p : job_isolation.read_write_paths) reach += ", " + p + " to read and write";
    std::string net = job_isolation.network ? "the network is allowed"
                      : (host.namespaces & NS_NET)
                          ? "no network (a loopback of its own only)"
                          : host.landlock_abi >= 4 ? "no TCP" : "the network is not refused on this host";
    std::string view = (host.namespaces & NS_ROOT)
                           ? "anything else is absent from its view (ENOENT) or read only (EROFS)"
                           : "anything else is refused (EACCES)";
    fprintf(stderr,
            "%s isolation: the failed task ran confined; it may reach %s; %s; %s. Its own output names "
            "any refusal it met\n",
            wrapper_msg_prefix(), reach.c_str(), net.c_str(), view.c_str());
}

bool isolation_suspend_job(int pid, bool resume) {
    if (namespace_roots.find(pid) == namespace_roots.end()) return false;
    int sig = resume ? SIGCONT : SIGSTOP;
    // Twice: a process forked while the first pass ran is caught by the second.
    signal_tree(pid, sig);
    signal_tree(pid, sig);
    return true;
}
