// The client simulator's run: slot layout, message block, the wrapper
// process, and the once-a-tenth-second loop that plays the client's part.
#include "client_sim.h"

#include "app_ipc.h"
#include "archive_members.h"
#include "filesys.h"
#include "init_data.h"
#include "process_mark.h"
#include "procinfo.h"
#include "signal_defaults.h"
#include "read_file.h"
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

namespace {

// Several simulators may run in one process (the load test runs 64). A
// process forked while another thread has a job file open for writing
// holds that descriptor until its own exec, and the system refuses to run
// a file open for writing: laying out files (shared) and forking a wrapper
// (exclusive) therefore never overlap.
std::shared_mutex fork_lock;

// A value no other simulator run on this host shares: process id, a
// counter for the runs within this process, and the start time.
std::string new_sim_mark() {
    static std::atomic<unsigned> counter{0};
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char buf[80];
    snprintf(buf, sizeof(buf), "%d-%u-%lld.%06ld", static_cast<int>(getpid()), counter++,
             static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    return buf;
}

// The environment a wrapper starts with: this process's own, with the
// simulator's mark in place of any inherited one.
std::vector<std::string> marked_environment(const std::string& mark) {
    std::vector<std::string> env;
    const std::string prefix = NUBRA_SIM_MARK_VAR "=";
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
        env.push_back(*e);
    }
    env.push_back(prefix + mark);
    return env;
}

double now_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

void sleep_seconds(double s) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string absolute(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    return p;
}

// path made absolute against the working directory, without resolving
// links: the wrapper is started from inside the slot, where a relative
// path names something else.
std::string from_cwd(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// The program execvp would start for word: word itself when it holds a
// '/', else the first executable of that name in PATH; "" when none.
std::string find_program(const std::string& word) {
    if (word.find('/') != std::string::npos) return access(word.c_str(), X_OK) == 0 ? word : "";
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t from = 0;;) {
        size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + word;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string::npos) return "";
        from = colon + 1;
    }
}

// Makes dir and the directories above it that are missing (mode 0755).
int make_dir_with_parents(const std::string& dir, std::string& error) {
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        std::string part = slash == std::string::npos ? dir : dir.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "can't make the work directory " + part + ": " + strerror(errno);
            return -1;
        }
        if (slash == std::string::npos) break;
    }
    if (!is_dir_follow_symlinks(dir.c_str())) {
        error = "can't make the work directory " + dir + ": " + strerror(ENOTDIR);
        return -1;
    }
    return 0;
}

// The nubra_wrapper that sits beside this program.
std::string wrapper_beside_self() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "nubra_wrapper";
    buf[n] = '\0';
    std::string self = buf;
    size_t slash = self.rfind('/');
    return self.substr(0, slash + 1) + "nubra_wrapper";
}

const char* const kFrameworkFiles[] = {
    "init_data.xml", "nubra_mmap_file", "nubra_lockfile", "stderr.txt", "stderr.txt.old",
    "nubra_finish_called", "nubra_temporary_exit", "job.xml", "wrapper_checkpoint.txt",
    "initial_file_list", "trickle_up.xml",
};

bool is_framework_file(const std::string& name) {
    for (const char* f : kFrameworkFiles) {
        if (name == f) return true;
    }
    return name.compare(0, 10, "nubra_ufr_") == 0 || name.compare(0, 10, "nubra_ufs_") == 0;
}

// Copies the directory tree from into to (made with from's mode); regular
// files only, so that what a link names is copied as a file. depth bounds
// the walk through directory links that loop.
int copy_tree(const std::string& from, const std::string& to, int depth, std::string& error) {
    struct stat st;
    if (stat(from.c_str(), &st) != 0) return 0;
    if (mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
        error = "can't make " + to + ": " + strerror(errno);
        return -1;
    }
    if (depth > 16) return 0;
    for (const std::string& name : list_dir(from)) {
        std::string src = from + "/" + name, dst = to + "/" + name;
        if (stat(src.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (copy_tree(src, dst, depth + 1, error) != 0) return -1;
        } else if (S_ISREG(st.st_mode) && nubra_copy(src.c_str(), dst.c_str()) != 0) {
            error = "can't copy " + src + " into the project directory";
            return -1;
        }
    }
    return 0;
}

}  // namespace

ClientSim::ClientSim(const SimConfig& config) : cfg_(config), mark_(new_sim_mark()) {}

std::vector<int> ClientSim::job_processes() const {
    std::vector<int> found;
    processes_with_mark(NUBRA_SIM_MARK_VAR, mark_.c_str(), found);
    char slot_mark[64];
    if (!slot_dir_.empty() && slot_mark_value(slot_dir_.c_str(), slot_mark, sizeof(slot_mark)) == 0) {
        std::vector<int> of_slot;
        processes_with_mark(NUBRA_SLOT_MARK_VAR, slot_mark, of_slot);
        found.insert(found.end(), of_slot.begin(), of_slot.end());
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    return found;
}

ClientSim::~ClientSim() {
    if (pid_ > 0) {
        kill_group();
    }
    if (block_) {
        if (cfg_.sysv_shm) {
            detach_shmem(block_);
            destroy_shmem(shm_key_);
        } else {
            detach_shmem_mmap(block_, sizeof(CHANNEL_BLOCK));
        }
        block_ = nullptr;
    }
}

double ClientSim::elapsed() const { return now_seconds() - start_time_; }

const SimEvent* ClientSim::last_status() const {
    for (auto it = result_.timeline.rbegin(); it != result_.timeline.rend(); ++it) {
        if (it->type == "status") return &*it;
    }
    return nullptr;
}

int ClientSim::prepare() {
    if (cfg_.job_dir.empty() || !is_dir_follow_symlinks(cfg_.job_dir.c_str())) {
        error_ = "no such job directory: " + (cfg_.job_dir.empty() ? "(none given)" : cfg_.job_dir);
        return -1;
    }
    if (!nubra_file_or_symlink_exists((cfg_.job_dir + "/job.xml").c_str())) {
        error_ = "the job directory has no job.xml: " + cfg_.job_dir;
        return -1;
    }
    wrapper_ = cfg_.wrapper_path.empty() ? wrapper_beside_self() : from_cwd(cfg_.wrapper_path);
    // Checked before the slot is made. An emulator reads the wrapper as a
    // file (it need not be executable here); started directly it must be.
    if (access(wrapper_.c_str(), cfg_.emulator.empty() ? X_OK : R_OK) != 0) {
        error_ = "no wrapper to start: " + wrapper_ + " (" + strerror(errno) + ")";
        return -1;
    }
    if (!cfg_.emulator.empty() && find_program(cfg_.emulator[0]).empty()) {
        error_ = "no emulator to start: " + cfg_.emulator[0] +
                 (cfg_.emulator[0].find('/') != std::string::npos ? " (not an executable file)"
                                                                  : " (no such program in PATH)");
        return -1;
    }
    if (cfg_.work_dir.empty()) {
        char tmpl[] = "/tmp/nubra_sim_XXXXXX";
        if (!mkdtemp(tmpl)) {
            error_ = std::string("can't make a work directory: ") + strerror(errno);
            return -1;
        }
        work_dir_ = tmpl;
    } else {
        if (!is_dir_follow_symlinks(cfg_.work_dir.c_str()) && make_dir_with_parents(cfg_.work_dir, error_) != 0) {
            return -1;
        }
        work_dir_ = absolute(cfg_.work_dir);
    }
    project_dir_ = work_dir_ + "/project";
    slot_dir_ = work_dir_ + "/slot";
    {
        std::shared_lock<std::shared_mutex> writing(fork_lock);
        if (layout_slot() != 0) return -1;
    }
    CheckSettings check;
    check.job_dir = cfg_.job_dir;
    check.project_dir = project_dir_;
    check.wrapper_args = wrapper_command_args(cfg_);
    job_ = check_job(check);
    if (create_block() != 0) return -1;
    if (write_init_data() != 0) return -1;
    initial_files_ = list_dir(slot_dir_);
    return 0;
}

// Copies the job's files into the project directory and lays the slot out
// as a client does: job.xml itself and one soft-link file per other
// top-level file. Subfolders are copied into the project directory only
// (reached as $PROJECT_DIR/sub/file). A slot that already holds job.xml is
// kept as it is (a restart).
int ClientSim::layout_slot() {
    for (const std::string& d : {project_dir_, slot_dir_}) {
        if (!is_dir_follow_symlinks(d.c_str()) && mkdir(d.c_str(), 0755) != 0) {
            error_ = "can't make " + d + ": " + strerror(errno);
            return -1;
        }
    }
    if (nubra_file_or_symlink_exists((slot_dir_ + "/job.xml").c_str())) return 0;
    for (const std::string& name : list_dir(cfg_.job_dir)) {
        std::string from = cfg_.job_dir + "/" + name;
        struct stat st;
        if (stat(from.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (copy_tree(from, project_dir_ + "/" + name, 0, error_) != 0) return -1;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (name == "job.xml") {
            if (nubra_copy(from.c_str(), (slot_dir_ + "/job.xml").c_str()) != 0) {
                error_ = "can't copy job.xml into the slot";
                return -1;
            }
            continue;
        }
        if (nubra_copy(from.c_str(), (project_dir_ + "/" + name).c_str()) != 0) {
            error_ = "can't copy " + name + " into the project directory";
            return -1;
        }
        std::ofstream link(slot_dir_ + "/" + name);
        link << "<soft_link>" << project_dir_ << "/" << name << "</soft_link>\n";
        if (!link) {
            error_ = "can't write the soft-link file " + name;
            return -1;
        }
    }
    return 0;
}

int ClientSim::create_block() {
    void* p = nullptr;
    if (cfg_.sysv_shm) {
        // A key of our own that no other simulator of this host uses.
        shm_key_ = static_cast<int>((getpid() << 8) ^ 0x4e55) & 0x7fffffff;
        int rc = create_shmem(shm_key_, sizeof(CHANNEL_BLOCK), 0, &p);
        if (rc != 0) {
            error_ = "can't create the System V message block (" + std::to_string(rc) + ")";
            return -1;
        }
    } else {
        shm_key_ = -1;
        std::string path = slot_dir_ + "/" + MMAPPED_FILE_NAME;
        int rc = create_shmem_mmap(path.c_str(), sizeof(CHANNEL_BLOCK), &p);
        if (rc != 0) {
            error_ = "can't create the message block " + path + " (" + std::to_string(rc) + ")";
            return -1;
        }
    }
    block_ = static_cast<CHANNEL_BLOCK*>(p);
    memset(block_, 0, sizeof(CHANNEL_BLOCK));
    return 0;
}

int ClientSim::write_init_data() {
    APP_INIT_DATA aid;
    aid.clear();
    snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", project_dir_.c_str());
    snprintf(aid.app_name, sizeof(aid.app_name), "%s", "nubra_wrapper");
    snprintf(aid.wu_name, sizeof(aid.wu_name), "%s", "simulated_job");
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", "simulated_job_0");
    aid.slot = 0;
    aid.checkpoint_period = cfg_.checkpoint_period;
    aid.wu_cpu_time = cfg_.wu_cpu_time;
    aid.fraction_done_start = cfg_.fraction_done_start;
    aid.fraction_done_end = cfg_.fraction_done_end;
    aid.ncpus = cfg_.nthreads > 0 ? cfg_.nthreads : 1;
    aid.client_pid = cfg_.give_client_pid ? (cfg_.client_pid ? cfg_.client_pid : getpid()) : 0;
    aid.shm_key = shm_key_;
    std::string path = slot_dir_ + "/init_data.xml";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        error_ = "can't write " + path + ": " + strerror(errno);
        return -1;
    }
    write_init_data_file(f, aid);
    if (fclose(f) != 0) {
        error_ = "can't write " + path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

int ClientSim::start_wrapper() {
    std::vector<std::string> args = cfg_.emulator;
    args.push_back(wrapper_);
    std::vector<std::string> rest = wrapper_command_args(cfg_);
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = marked_environment(mark_);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // Reports an exec failure to the parent through a close-on-exec pipe.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    pid_t pid;
    {
        std::unique_lock<std::shared_mutex> forking(fork_lock);
        pid = fork();
    }
    if (pid < 0) {
        error_ = std::string("can't start the wrapper: fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        // The wrapper starts as a client would start it, not with what
        // this program ignores (SIGPIPE) or blocks.
        reset_signal_defaults();
        setpgid(0, 0);
        if (chdir(slot_dir_.c_str()) != 0) {
            int e = errno;
            (void)!write(fds[1], &e, sizeof(e));
            _exit(127);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        if (cfg_.emulator.empty()) execve(argv[0], argv.data(), envp.data());
        else execvpe(argv[0], argv.data(), envp.data());
        int e = errno;
        (void)!write(fds[1], &e, sizeof(e));
        _exit(127);
    }
    close(fds[1]);
    setpgid(pid, pid);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(fds[0], &child_errno, sizeof(child_errno));
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof(child_errno))) {
        waitpid(pid, nullptr, 0);
        error_ = "can't start the wrapper " + wrapper_ + ": " + strerror(child_errno);
        return -1;
    }
    pid_ = pid;
    result_.runs++;
    SimEvent e;
    e.t = elapsed();
    e.type = "start";
    e.text = "wrapper started, pid " + std::to_string(pid);
    result_.timeline.push_back(e);
    state_ = "running";
    return 0;
}

void ClientSim::kill_group() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
}

void ClientSim::wrapper_ended() {
    if (cfg_.on_wrapper_end) cfg_.on_wrapper_end(*this, elapsed());
}

// CPU seconds pid has run: the scheduler's figure in nanoseconds where the
// kernel gives it (a task at the lowest priority on a busy host may run
// only milliseconds, below the clock ticks of the process table), else the
// table's user + system time.
static double cpu_seconds(int pid, const PROCINFO& p) {
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[128];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = 0;
            char* end = nullptr;
            unsigned long long ns = strtoull(buf, &end, 10);
            // 0: the kernel keeps no such figure (every process that ran has one).
            if (end != buf && ns > 0) return static_cast<double>(ns) / 1e9;
        }
    }
    return p.user_cpu_time + p.kernel_cpu_time;
}

std::map<int, ClientSim::CpuSample> ClientSim::sample_job_cpu() const {
    std::map<int, CpuSample> sample;
    for (int pid : job_processes()) {
        PROCINFO p;
        if (pid == pid_ || !procinfo_read(pid, p)) continue;
        sample[pid] = {cpu_seconds(pid, p), "pid " + std::to_string(pid) + " (" + p.command_name + ")",
                       p.state == 'T'};
    }
    return sample;
}

// The wrapper stops the task at the 0.1 s look that sees the suspend; the
// first sample waits a little longer than that.
static const double SUSPEND_SETTLE = 0.5;
// Less than this is no rise: a few wake-ups of a sleeping helper, or of
// a process stopped just after the first sample (clock-tick figures come
// in 0.01 s).
static const double CPU_RISE = 0.02;

void ClientSim::sample_suspend_start(double t) {
    if (suspend_sent_ < 0 || suspend_base_at_ >= 0 || t < suspend_sent_ + SUSPEND_SETTLE) return;
    // Once the wrapper has stopped something: a busy host may delay it.
    std::map<int, CpuSample> sample = sample_job_cpu();
    bool acted = false;
    for (const auto& p : sample) acted |= p.second.stopped;
    if (!acted) return;
    suspend_base_ = sample;
    suspend_base_at_ = elapsed();
}

void ClientSim::close_suspend_sample() {
    if (suspend_sent_ < 0) return;
    if (suspend_base_at_ >= 0) {
        SuspendCpu s;
        s.from = suspend_base_at_;
        s.to = elapsed();
        for (const auto& now : sample_job_cpu()) {
            auto before = suspend_base_.find(now.first);
            // A process started while the job was suspended ran all its time then.
            double used = now.second.cpu - (before == suspend_base_.end() ? 0 : before->second.cpu);
            if (used <= 0) continue;
            s.cpu += used;
            if (used >= CPU_RISE / 2) s.risers.push_back(now.second.who);
        }
        if (s.cpu >= CPU_RISE) result_.suspend_cpu.push_back(s);
    }
    suspend_sent_ = suspend_base_at_ = -1;
    suspend_base_.clear();
}

// Whether pid's environment names another simulator run's mark: a job of
// another simulator started in the same slot carries the same slot mark,
// and is none of this run's.
static bool marked_by_another_run(int pid, const std::string& mark) {
    // Read in a loop: /proc gives its files no size.
    std::string env;
    int fd = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        env.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const std::string prefix = NUBRA_SIM_MARK_VAR "=";
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, prefix.size(), prefix) == 0) {
            return env.compare(at + prefix.size(), end - at - prefix.size(), mark) != 0;
        }
        at = end + 1;
    }
    return false;
}

void ClientSim::collect_lingering() {
    // The wrapper ends the job's processes as it exits; a moment for those
    // still on their way out.
    std::vector<int> left = job_processes();
    for (int i = 0; i < 10 && !left.empty(); i++) {
        sleep_seconds(0.05);
        left = job_processes();
    }
    for (int pid : left) {
        if (marked_by_another_run(pid, mark_)) continue;
        PROCINFO p;
        std::string name = procinfo_read(pid, p) ? p.command_name : "?";
        result_.lingering.push_back("pid " + std::to_string(pid) + " (" + name + ")");
        // By id, and only what carries this run's mark: nothing of the job
        // is left to write into the slot after the report.
        kill(pid, SIGKILL);
    }
}

void ClientSim::record_sent(const std::string& msg, double requested) {
    SimEvent e;
    e.t = elapsed();
    e.type = "sent";
    e.text = msg;
    e.requested = requested;
    result_.timeline.push_back(e);
    if (msg == "<suspend/>" && suspend_sent_ < 0) suspend_sent_ = e.t;
    if (msg == "<suspend/>") state_ = "suspended";
    if (msg == "<resume/>") state_ = "running";
}

bool ClientSim::send_control(const std::string& msg) {
    if (!block_) return false;
    double requested = elapsed();
    if (msg == "<resume/>") close_suspend_sample();
    for (int i = 0; i < 20; i++) {
        if (block_->control_request.send_msg(msg.c_str())) {
            record_sent(msg, requested);
            return true;
        }
        sleep_seconds(0.05);
    }
    return false;
}

void ClientSim::request_control(const std::string& msg) {
    pending_controls_.push_back({msg, elapsed()});
    deliver_controls();
}

void ClientSim::deliver_controls() {
    // In order, one at a time: the channel holds one message.
    if (!block_ || pending_controls_.empty()) return;
    const PendingControl& p = pending_controls_.front();
    // The last look at a suspend's CPU comes before the resume can act.
    if (p.msg == "<resume/>" && block_->control_request.has_msg()) return;
    if (p.msg == "<resume/>") close_suspend_sample();
    if (!block_->control_request.send_msg(p.msg.c_str())) return;
    record_sent(p.msg, p.requested);
    pending_controls_.pop_front();
}

void ClientSim::answer_uploads(double t) {
    for (const std::string& name : list_dir(slot_dir_)) {
        if (name.compare(0, 10, "nubra_ufr_") != 0) continue;
        std::string logical = name.substr(10);
        std::ofstream st(slot_dir_ + "/nubra_ufs_" + logical);
        st << "<status>0</status>\n";
        st.close();
        unlink((slot_dir_ + "/" + name).c_str());
        SimEvent e;
        e.t = t;
        e.type = "upload";
        e.text = logical;
        result_.timeline.push_back(e);
        upload_status_pending_ = true;
    }
}

void ClientSim::poll_channels(double t) {
    char msg[MSG_CHANNEL_TEXT_SIZE];
    if (block_->app_status.get_msg(msg)) {
        SimEvent e;
        e.t = t;
        e.type = "status";
        if (parse_status_message(msg, e.cpu, e.checkpoint_cpu, e.fraction_done)) {
            status_count_++;
            result_.timeline.push_back(e);
        }
    }
    if (block_->trickle_up.get_msg(msg)) {
        if (strstr(msg, "<have_new_trickle_up/>")) {
            std::string path = slot_dir_ + "/trickle_up.xml";
            SimEvent e;
            e.t = t;
            e.type = "trickle_up";
            if (read_file_string(path.c_str(), e.text) == 0) unlink(path.c_str());
            result_.timeline.push_back(e);
        }
        if (strstr(msg, "<have_new_upload_file/>")) answer_uploads(t);
    }
    if (block_->graphics_info.get_msg(msg)) {
        SimEvent e;
        e.t = t;
        e.type = "graphics";
        e.text = msg;
        result_.timeline.push_back(e);
    }
    // Notices for the application wait until its channel is empty.
    if (upload_status_pending_ && block_->trickle_down.send_msg("<upload_file_status/>")) {
        upload_status_pending_ = false;
    }
    if (trickle_down_pending_ && block_->trickle_down.send_msg("<have_trickle_down/>")) {
        trickle_down_pending_ = false;
    }
}

void ClientSim::do_action(const SimAction& a) {
    SimEvent note;
    note.t = elapsed();
    note.type = "action";
    note.text = a.arg.empty() ? a.what : a.what + ":" + a.arg;
    result_.timeline.push_back(note);
    if (a.what == "stop_heartbeat") {
        heartbeat_on_ = false;
    } else if (a.what == "start_heartbeat") {
        heartbeat_on_ = true;
    } else if (a.what == "kill") {
        kill_requested_ = true;
    } else if (a.what == "quit_restart") {
        restart_after_exit_ = true;
        request_control("<quit/>");
    } else if (a.what == "lose_client") {
        restart_after_exit_ = true;
        client_lost_ = true;
        heartbeat_on_ = false;
    } else if (a.what == "sigstop" || a.what == "sigcont") {
        if (pid_ > 0) kill(pid_, a.what == "sigstop" ? SIGSTOP : SIGCONT);
    } else if (a.what == "trickle_down") {
        std::string to = slot_dir_ + "/trickle_down_" + std::to_string(++trickle_downs_sent_);
        SimEvent e;
        e.t = elapsed();
        e.type = "trickle_down";
        int copied;
        {
            std::shared_lock<std::shared_mutex> writing(fork_lock);
            copied = nubra_copy(a.arg.c_str(), to.c_str());
        }
        if (copied == 0) {
            e.text = to;
            trickle_down_pending_ = true;
        } else {
            e.text = "can't copy " + a.arg + " into the slot";
        }
        result_.timeline.push_back(e);
    } else {
        request_control("<" + a.what + "/>");
    }
}

int ClientSim::run(SimResult& result) {
    if (!block_ && prepare() != 0) {
        result.error = error_;
        return -1;
    }
    start_time_ = now_seconds();
    if (start_wrapper() != 0) {
        result_.error = error_;
        result = result_;
        return -1;
    }
    std::vector<bool> done(cfg_.actions.size(), false);
    double last_heartbeat = -1;
    for (;;) {
        double t = elapsed();
        for (size_t i = 0; i < cfg_.actions.size(); i++) {
            if (!done[i] && t >= cfg_.actions[i].at) {
                done[i] = true;
                do_action(cfg_.actions[i]);
            }
        }
        if (heartbeat_on_ && t - last_heartbeat >= 1.0) {
            if (block_->heartbeat.send_msg("<heartbeat/>")) last_heartbeat = t;
        }
        deliver_controls();
        sample_suspend_start(t);
        poll_channels(t);
        if (cfg_.on_tick) cfg_.on_tick(*this, t);

        if (kill_requested_) {
            kill_requested_ = false;
            close_suspend_sample();
            kill_group();
            wrapper_ended();
            // A quit or client loss under way ended with the killed wrapper:
            // the restarted one meets a live client.
            restart_after_exit_ = false;
            if (client_lost_) heartbeat_on_ = true;
            client_lost_ = false;
            SimEvent e;
            e.t = elapsed();
            e.type = "kill";
            e.text = "SIGKILL to the wrapper's process group; restarting in the same slot";
            result_.timeline.push_back(e);
            memset(block_, 0, sizeof(CHANNEL_BLOCK));
            if (result_.runs >= cfg_.max_runs) {
                error_ = "the wrapper was killed after its last allowed start (" +
                         std::to_string(cfg_.max_runs) + ")";
                break;
            }
            if (start_wrapper() != 0) break;
            continue;
        }

        int wstatus = 0;
        pid_t r = waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            pid_ = 0;
            close_suspend_sample();
            poll_channels(elapsed());
            SimEvent e;
            e.t = elapsed();
            e.type = "exit";
            if (WIFEXITED(wstatus)) {
                e.status = WEXITSTATUS(wstatus);
                result_.exit_status = e.status;
                result_.term_signal = 0;
            } else if (WIFSIGNALED(wstatus)) {
                result_.term_signal = WTERMSIG(wstatus);
                result_.exit_status = -1;
                e.text = "signal " + std::to_string(result_.term_signal);
            }
            result_.timeline.push_back(e);
            wrapper_ended();
            bool finished = nubra_file_or_symlink_exists((slot_dir_ + "/nubra_finish_called").c_str());
            if (restart_after_exit_ && !finished && result_.runs < cfg_.max_runs) {
                restart_after_exit_ = false;
                if (client_lost_) heartbeat_on_ = true;
                client_lost_ = false;
                unlink((slot_dir_ + "/nubra_temporary_exit").c_str());
                memset(block_, 0, sizeof(CHANNEL_BLOCK));
                if (start_wrapper() != 0) break;
                continue;
            }
            std::string tmp_exit;
            bool temporary = read_file_string((slot_dir_ + "/nubra_temporary_exit").c_str(), tmp_exit) == 0;
            if (temporary && result_.exit_status == 0 && cfg_.restart_after_temporary_exit &&
                result_.runs < cfg_.max_runs) {
                double delay = atof(tmp_exit.c_str());
                delay = std::max(0.0, std::min(delay, cfg_.max_restart_delay));
                sleep_seconds(delay);
                unlink((slot_dir_ + "/nubra_temporary_exit").c_str());
                memset(block_, 0, sizeof(CHANNEL_BLOCK));
                if (start_wrapper() != 0) break;
                continue;
            }
            break;
        } else if (r < 0 && errno != EINTR) {
            error_ = std::string("waitpid: ") + strerror(errno);
            break;
        }
        if (cfg_.timeout > 0 && t > cfg_.timeout) {
            result_.timed_out = true;
            close_suspend_sample();
            kill_group();
            error_ = "the job did not end within " + std::to_string(static_cast<int>(cfg_.timeout)) +
                     " s; killed it";
            break;
        }
        sleep_seconds(0.1);
    }
    state_ = "ended";
    close_suspend_sample();
    collect_lingering();
    finish_result(result_);
    result = result_;
    return error_.empty() ? 0 : -1;
}

void ClientSim::finish_result(SimResult& r) {
    r.slot_dir = slot_dir_;
    r.project_dir = project_dir_;
    r.finish_called = nubra_file_or_symlink_exists((slot_dir_ + "/nubra_finish_called").c_str());
    r.temporary_exit =
        read_file_string((slot_dir_ + "/nubra_temporary_exit").c_str(), r.temporary_exit_text) == 0;
    r.meaning = describe_exit(r.exit_status, r.term_signal, r.finish_called, r.temporary_exit,
                              r.temporary_exit_text);
    r.error = error_;
    r.outputs.clear();
    // What the input archives unpack into the slot is input, not output:
    // their members' top-level names are left out.
    std::vector<std::string> unpacked;
    for (const std::string& archive : job_.unzip_filenames) {
        std::vector<std::string> members;
        archive_member_names(cfg_.job_dir + "/" + archive, members);
        for (std::string m : members) {
            while (m.compare(0, 2, "./") == 0) m.erase(0, 2);
            if (!m.empty()) unpacked.push_back(m.substr(0, m.find('/')));
        }
    }
    for (const std::string& name : list_dir(slot_dir_)) {
        if (is_framework_file(name)) continue;
        if (std::find(initial_files_.begin(), initial_files_.end(), name) != initial_files_.end())
            continue;
        if (std::find(unpacked.begin(), unpacked.end(), name) != unpacked.end()) continue;
        r.outputs.push_back(name);
    }
    r.stderr_tail.clear();
    std::string log;
    if (read_file_string((slot_dir_ + "/stderr.txt").c_str(), log) == 0) {
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
        r.stderr_tail.assign(lines.begin() + from, lines.end());
    }
    r.explanations = explain_run(r, job_, log);
    for (const PendingControl& p : pending_controls_) {
        char when[32];
        snprintf(when, sizeof when, "%.1f", p.requested);
        r.explanations.push_back(p.msg + " asked for at " + when +
                                 " s was never delivered: the control channel stayed full");
    }
}
