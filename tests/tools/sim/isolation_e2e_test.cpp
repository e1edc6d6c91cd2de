// Confined jobs from outside: the simulator binary runs a job with
// --isolate, as the test's own user and, when the test runs as root, as
// `nobody` over a slot nobody owns. Each case is skipped, with the reason,
// where this host lacks the layer it needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tools/containment_support.h"
#include "tools/loopback_listener.h"

namespace {

using namespace containment;

const char* const kSim = NUBRA_BIN_DIR "/nubra_client_sim";
const char* const kWrapper = NUBRA_BIN_DIR "/nubra_wrapper";

// What --check said this host offers the user.
struct LAYERS {
    bool landlock = false;
    int abi = 0;
    bool user_ns = false, pid_ns = false, net_ns = false, ipc_ns = false;
    bool own_root = false;  // the task's own view of the file system
    std::string text;
};

class Isolated : public ::testing::TestWithParam<As> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        ASSERT_EQ(0, chmod(dir_.path.c_str(), 0755));
        if (GetParam() == As::NOBODY) {
            if (geteuid() != 0) {
                GTEST_SKIP() << "not root: cannot drop to nobody";
            }
            if (system("command -v setpriv >/dev/null 2>&1") != 0) {
                GTEST_SKIP() << "no setpriv on this host";
            }
            std::string probe =
                std::string("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '") +
                "test -x " + kSim + " && test -x " + kWrapper + " && test -r " +
                NUBRA_ISOLATION_PROBE + "'";
            if (system(probe.c_str()) != 0) {
                GTEST_SKIP() << "the build tree is not readable by nobody";
            }
        }
        job_ = dir_.path + "/job";
        work_ = dir_.path + "/run";
        outside_ = dir_.path + "/outside";
        slot_ = work_ + "/slot";
        for (const std::string& d : {job_, work_, outside_})
            ASSERT_EQ(0, mkdir(d.c_str(), 0777)) << d;
        ASSERT_EQ(0, chmod(outside_.c_str(), 0777));  // reachable but for the confinement
        ASSERT_TRUE(write_text(outside_ + "/secret", "secret\n"));
        ASSERT_EQ(0, chmod((outside_ + "/secret").c_str(), 0644));
        ASSERT_TRUE(copy_program(NUBRA_ISOLATION_PROBE, job_ + "/isolation_probe"));
        ASSERT_TRUE(write_text(job_ + "/input.txt", "input\n"));
        if (GetParam() == As::NOBODY) {
            ASSERT_EQ(0, chown(work_.c_str(), 65534, 65534));
        }
        read_layers();
    }
    void TearDown() override {
        if (sim_pid_ > 0) {
            kill(sim_pid_, SIGKILL);
            waitpid(sim_pid_, nullptr, 0);
        }
        for (int pid : processes_working_in(dir_.path)) kill(pid, SIGKILL);
    }

    std::vector<std::string> prefix() const {
        if (GetParam() == As::SELF) return {};
        return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }

    void read_layers() {
        ASSERT_TRUE(write_text(job_ + "/job.xml", "<job_desc>\n</job_desc>\n"));
        std::string cmd;
        for (const std::string& w : prefix()) cmd += w + " ";
        cmd += std::string(kSim) + " --check " + job_;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        char line[1024];
        while (fgets(line, sizeof line, p)) {
            std::string l(line);
            if (l.rfind("isolation on this host: ", 0) == 0) layers_.text = l;
        }
        pclose(p);
        std::smatch m;
        if (std::regex_search(layers_.text, m, std::regex("Landlock ABI ([0-9]+)"))) {
            layers_.landlock = true;
            layers_.abi = atoi(m[1].str().c_str());
        }
        std::smatch ns;
        std::string names;
        if (std::regex_search(layers_.text, ns, std::regex("\\), ([a-zA-Z, ]+) namespace")))
            names = ns[1];
        else if (std::regex_search(layers_.text, ns,
                                   std::regex("no_new_privs, ([a-zA-Z, ]+) namespace")))
            names = ns[1];
        layers_.user_ns = names.find("user") != std::string::npos;
        layers_.pid_ns = names.find("PID") != std::string::npos;
        layers_.net_ns = names.find("network") != std::string::npos;
        layers_.ipc_ns = names.find("IPC") != std::string::npos;
        layers_.own_root = layers_.text.find("the task's own root") != std::string::npos;
        printf("layers for %s: %s", GetParam() == As::SELF ? "own user" : "nobody",
               layers_.text.c_str());
    }

    void job(const std::string& body) {
        ASSERT_TRUE(write_text(job_ + "/job.xml", "<job_desc>\n" + body + "</job_desc>\n"));
    }
    std::string probe_task(const std::string& actions, const std::string& extra = "") {
        return "<task><application>isolation_probe</application><command_line>results.txt " +
               actions + "</command_line>" + extra + "</task>\n";
    }

    // Starts the simulator on the job (with args); its id.
    void start(const std::vector<std::string>& args) {
        std::vector<std::string> words = prefix();
        if (no_userns_) words.push_back(NUBRA_NO_USERNS);
        words.push_back(kSim);
        if (isolate_option_) words.push_back("--isolate");
        for (const char* a : {"--quiet", "--timeout", "60", "--dir"}) words.push_back(a);
        words.push_back(work_);
        words.insert(words.end(), args.begin(), args.end());
        words.push_back("--json");
        words.push_back(work_ + "/result.json");
        words.push_back(job_);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        sim_pid_ = fork();
        ASSERT_GE(sim_pid_, 0);
        if (sim_pid_ == 0) {
            freopen("/dev/null", "w", stdout);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    // Waits (bounded) for the simulator; its exit status, -1 on timeout.
    int finish(double seconds = 90) {
        for (int waited = 0; waited < seconds * 1000; waited += 20) {
            int status;
            if (waitpid(sim_pid_, &status, WNOHANG) == sim_pid_) {
                sim_pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(20 * 1000);
        }
        return -1;
    }
    int run(const std::vector<std::string>& args = {}) {
        start(args);
        return finish();
    }
    std::string results() const { return read_text(slot_ + "/results.txt"); }
    bool has_line(const std::string& line) const {
        return ("\n" + results()).find("\n" + line + "\n") != std::string::npos;
    }
    // Refused by whichever layer holds: Landlock (EACCES), the task's own
    // root (ENOENT: not there; EROFS: read only), a namespace.
    bool was_refused(const std::string& name) const {
        return ("\n" + results()).find("\n" + name + " refused ") != std::string::npos;
    }
    bool wait_for_file(const std::string& path, double seconds) {
        for (int waited = 0; waited < seconds * 1000; waited += 20) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
            usleep(20 * 1000);
        }
        return false;
    }
    // The job's processes: every one working in the slot but the wrapper
    // (the namespace's init, a copy of the wrapper, is one of them).
    std::vector<SEEN> job_processes() {
        std::vector<SEEN> out;
        int wrapper = wrapper_pid();
        for (int pid : processes_working_in(slot_)) {
            if (pid != wrapper) out.push_back(SEEN(pid));
        }
        return out;
    }
    bool job_gone_within_slot(double seconds) {
        for (int waited = 0;; waited += 20) {
            if (processes_working_in(slot_).empty()) return true;
            if (waited >= seconds * 1000) return false;
            usleep(20 * 1000);
        }
    }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    // SIGKILL of the wrapper (and of the simulator, which would start it
    // again): none of seen may outlive it. Gone within a second on a quiet
    // host; the bound leaves room for a loaded one, where a killed process's
    // memory takes a while to be freed (the instrumented builds reserve a
    // great deal of it). What is tested is that nothing outlives the
    // wrapper, not how soon.
    void kill_wrapper_expect_job_gone(const std::vector<SEEN>& seen) {
        int wrapper = wrapper_pid();
        ASSERT_GT(wrapper, 0);
        ASSERT_EQ(0, kill(wrapper, SIGKILL));
        kill(sim_pid_, SIGKILL);
        waitpid(sim_pid_, nullptr, 0);
        sim_pid_ = 0;
        auto any_alive = [&] {
            for (const SEEN& s : seen)
                if (s.alive()) return true;
            return false;
        };
        for (int waited = 0; any_alive() && waited < 20000; waited += 50) usleep(50 * 1000);
        for (const SEEN& s : seen) EXPECT_FALSE(s.alive()) << "pid " << s.pid << " outlived the wrapper";
    }
    // The simulator's child in the slot.
    int wrapper_pid() {
        for (int pid : processes_working_in(slot_)) {
            if (parent_of(pid) == sim_pid_) return pid;
        }
        return 0;
    }

    TEMP_DIR dir_{"isolate"};
    std::string job_, work_, outside_, slot_;
    LAYERS layers_;
    pid_t sim_pid_ = 0;
    bool isolate_option_ = true;
    bool no_userns_ = false;  // run where new user namespaces are refused
};

TEST_P(Isolated, FileSystemReachesOnlySlotProjectAndSystem) {
    if (!layers_.landlock) {
        GTEST_SKIP() << "no Landlock on this host: " << layers_.text;
    }
    struct CASE {
        std::string action;
        bool allowed;
    } cases[] = {
        {"read:" + outside_ + "/secret", false},    // a directory outside slot and project
        {"write:" + outside_ + "/new", false},      // writes outside the slot
        {"write:in_slot.txt", true},                // the slot
        {"tmpwrite", true},                         // its temporary directory
        {"read:$PROJECT_DIR/input.txt", true},      // an input in the project directory
        {"write:$PROJECT_DIR/written.txt", false},  // the project directory is read only
        {"read:/etc/passwd", true},                 // the system's files
        {"write:/dev/null", true},
    };
    std::string actions;
    for (const CASE& c : cases) actions += c.action + " ";
    job("<isolate/>\n" + probe_task(actions));
    ASSERT_EQ(0, run()) << results();
    std::string project = work_ + "/project";
    for (const CASE& c : cases) {
        std::string name = std::regex_replace(c.action, std::regex("\\$PROJECT_DIR"), project);
        if (c.allowed) {
            EXPECT_TRUE(has_line(name + " ok")) << name << "\n" << results();
        } else {
            EXPECT_TRUE(was_refused(name)) << name << "\n" << results();
        }
    }
    EXPECT_FALSE(exists(outside_ + "/new"));
    EXPECT_FALSE(exists(project + "/written.txt"));
    EXPECT_TRUE(has_line("tmpdir " + slot_ + "/tmp")) << results();
}

TEST_P(Isolated, TcpRefusedUnlessTheJobAllowsNetwork) {
    if (layers_.abi < 4 && !layers_.net_ns) {
        GTEST_SKIP() << "neither Landlock ABI 4 nor a network namespace: " << layers_.text;
    }
    LISTENER l;
    ASSERT_GT(l.port, 0);
    std::string action = "connect:" + std::to_string(l.port);
    struct CASE {
        const char* isolate;
        bool allowed;
    } cases[] = {{"<isolate/>\n", false}, {"<isolate><network/></isolate>\n", true}};
    for (const CASE& c : cases) {
        unlink((slot_ + "/results.txt").c_str());
        job(c.isolate + probe_task(action));
        ASSERT_EQ(0, run()) << results();
        std::string line = results();
        EXPECT_EQ(c.allowed, line.find(action + " ok") != std::string::npos) << c.isolate << line;
        EXPECT_NE(std::string::npos, line.find(action)) << line;
        // A second run of the same slot is a restart: start afresh.
        std::error_code ec;
        std::filesystem::remove_all(slot_, ec);
    }
}

TEST_P(Isolated, SignalsStayWithinTheJobAndTheTaskKeepsItsUid) {
    if (layers_.abi < 6 && !layers_.pid_ns) {
        GTEST_SKIP() << "neither Landlock scopes (ABI 6) nor a PID namespace: " << layers_.text;
    }
    // A process of the same user outside the job.
    std::vector<std::string> words = prefix();
    words.push_back("sleep");
    words.push_back("60");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t outside = fork();
    ASSERT_GE(outside, 0);
    if (outside == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    std::string action = "kill:" + std::to_string(outside);
    job("<isolate/>\n" + probe_task(action + " uid"));
    int status = run();
    kill(outside, SIGKILL);
    waitpid(outside, nullptr, 0);
    ASSERT_EQ(0, status) << results();
    EXPECT_NE(std::string::npos, results().find(action + " refused")) << results();
    EXPECT_TRUE(
        has_line("uid " + std::to_string(GetParam() == As::NOBODY ? 65534 : (int)geteuid())))
        << results();
}

TEST_P(Isolated, KillOfTheWrapperEndsEveryProcessOfTheJob) {
    if (!layers_.pid_ns) {
        GTEST_SKIP() << "no PID namespace for this user: " << layers_.text;
    }
    ASSERT_TRUE(write_text(job_ + "/job.sh",
                           "#!/bin/sh\n"
                           "( setsid sleep 300 & )\n"
                           "sh -c 'trap \"\" TERM; sleep 300' &\n"
                           "sleep 0.2; echo started > ready.txt\n"
                           "sleep 300\n"));
    ASSERT_EQ(0, chmod((job_ + "/job.sh").c_str(), 0755));
    job("<isolate/>\n<task><application>job.sh</application></task>\n");
    start({});
    ASSERT_TRUE(wait_for_file(slot_ + "/ready.txt", 30));
    std::vector<SEEN> seen = job_processes();
    ASSERT_GE(seen.size(), 4u);  // init, script, setsid helper, grandchild
    kill_wrapper_expect_job_gone(seen);
}

TEST_P(Isolated, WaitForAllChildrenReturnsWhileAHelperLeavesABackgroundProcess) {
    if (!layers_.pid_ns) {
        GTEST_SKIP() << "no PID namespace for this user: " << layers_.text;
    }
    job("<isolate/>\n" + probe_task("waitall"));
    ASSERT_EQ(0, run()) << results();
    std::smatch m;
    std::string r = results();
    ASSERT_TRUE(std::regex_search(r, m, std::regex("waitall ([0-9.]+)"))) << r;
    EXPECT_LT(atof(m[1].str().c_str()), 5.0) << r;
}

// The largest CPU time the wrapper reported in the run.
double reported_cpu(const std::string& json) {
    double best = 0;
    std::regex re("\"cpu_time\": ([0-9.]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator();
         ++it) {
        best = std::max(best, atof((*it)[1].str().c_str()));
    }
    return best;
}

TEST_P(Isolated, HelperCountedStoppedBySuspendAndEndedAtTimeLimit) {
    // The test says when to suspend and when to resume, through files in
    // the slot, so that each step waits for the one before however busy the
    // host. The checkpoint right after the resume makes the wrapper sample
    // the job's CPU (it does so every ten ticks otherwise).
    job("<isolate/>\n" +
        probe_task("burn touch:ckpt.txt await:resume_now touch:ckpt.txt sleep:60",
                   "<time_limit>20</time_limit><checkpoint_filename>ckpt.txt</checkpoint_filename>"));
    start({"--when", "suspend_now:suspend", "--when", "resume_now:resume"});
    // The helper spins in its own session, in the job's tree. Once the probe
    // has reported the burn, its intermediate process is gone and two probes
    // are left: the task, which only waits, and the helper, whose CPU grows
    // (by three clock ticks at least, however small its share at nice 19).
    for (int waited = 0; results().find("burn") == std::string::npos && waited < 30000; waited += 50) {
        usleep(50 * 1000);
    }
    ASSERT_NE(results().find("burn"), std::string::npos) << results();
    auto cpu_ticks = [](int pid) {
        return atol(stat_field(pid, 14).c_str()) + atol(stat_field(pid, 15).c_str());
    };
    std::map<int, long> first_ticks;
    std::vector<SEEN> burners;
    for (int waited = 0; burners.empty() && waited < 30000; waited += 50) {
        usleep(50 * 1000);
        for (const SEEN& s : job_processes()) {
            if (read_text("/proc/" + std::to_string(s.pid) + "/comm") != "isolation_probe\n") continue;
            long ticks = cpu_ticks(s.pid);
            auto first = first_ticks.emplace(s.pid, ticks).first;
            if (ticks - first->second >= 3) burners.push_back(s);
        }
    }
    ASSERT_EQ(1u, burners.size());
    ASSERT_TRUE(write_text(slot_ + "/suspend_now", ""));
    bool stopped = false;
    for (int waited = 0; !stopped && waited < 20000; waited += 20) {
        stopped = stat_field(burners[0].pid, 3) == "T";
        usleep(20 * 1000);
    }
    EXPECT_TRUE(stopped) << "the suspend did not reach the helper";
    // What the helper had used when stopped: the wrapper's later reports hold
    // at least that (the task's own process only sleeps).
    double helper_cpu = (atof(stat_field(burners[0].pid, 14).c_str()) +
                         atof(stat_field(burners[0].pid, 15).c_str())) /
                        sysconf(_SC_CLK_TCK);
    ASSERT_TRUE(write_text(slot_ + "/resume_now", ""));
    EXPECT_EQ(0, finish());
    EXPECT_TRUE(job_gone_within_slot(2));
    EXPECT_FALSE(burners[0].alive());
    EXPECT_GE(reported_cpu(read_text(work_ + "/result.json")), 0.9 * helper_cpu);
}

TEST_P(Isolated, ExampleJobGivesTheSameOutputsAndLogsTheLayersOnce) {
    std::string example = std::string(NUBRA_BIN_DIR) + "/../example_job";
    std::string cmd = "cp -r " + example + "/. " + job_ + "/";
    ASSERT_EQ(0, system(cmd.c_str()));
    ASSERT_EQ(0, run());
    const char* outputs[] = {"prepare_result.txt", "compute_result.txt", "prepare_stdout.txt"};
    std::vector<std::string> confined;
    for (const char* o : outputs) confined.push_back(read_text(slot_ + "/" + o));
    std::string log = read_text(slot_ + "/stderr.txt");
    size_t first = log.find("isolation applied: ");
    ASSERT_NE(std::string::npos, first) << log;
    EXPECT_EQ(std::string::npos, log.find("isolation applied: ", first + 1)) << log;
    // The same job, not confined.
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
    ASSERT_EQ(0, mkdir(work_.c_str(), 0777));
    if (GetParam() == As::NOBODY) {
        ASSERT_EQ(0, chown(work_.c_str(), 65534, 65534));
    }
    std::string plain;
    for (const std::string& w : prefix()) plain += w + " ";
    plain +=
        std::string(kSim) + " --quiet --timeout 60 --dir " + work_ + " " + job_ + " >/dev/null";
    ASSERT_EQ(0, system(plain.c_str()));
    for (size_t i = 0; i < confined.size(); i++) {
        EXPECT_FALSE(confined[i].empty()) << outputs[i];
        EXPECT_EQ(read_text(slot_ + "/" + outputs[i]), confined[i]) << outputs[i];
    }
}

// On a host that refuses user namespaces the wrapper falls back layer by
// layer: root keeps the other namespaces, nobody keeps Landlock alone; the
// log names what is missing, and what is applied still confines.
TEST_P(Isolated, WithoutUserNamespacesTheOtherLayersStillConfine) {
    if (!layers_.landlock) {
        GTEST_SKIP() << "no Landlock on this host: " << layers_.text;
    }
    no_userns_ = true;
    std::string secret = "read:" + outside_ + "/secret";
    job("<isolate/>\n" + probe_task(secret + " write:in_slot.txt uid"));
    ASSERT_EQ(0, run()) << results();
    std::string log = read_text(slot_ + "/stderr.txt");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(log, m, std::regex("isolation not applied, the host lacks: ([^\n]*)")))
        << log;
    std::string lacking = m[1];
    EXPECT_NE(std::string::npos, lacking.find("user")) << lacking;
    EXPECT_NE(std::string::npos, lacking.find("Operation not permitted")) << lacking;
    bool root = GetParam() == As::SELF && geteuid() == 0;
    EXPECT_EQ(!root, lacking.find("PID") != std::string::npos) << lacking;
    EXPECT_TRUE(was_refused(secret)) << results();
    EXPECT_TRUE(has_line("write:in_slot.txt ok")) << results();
    EXPECT_TRUE(
        has_line("uid " + std::to_string(GetParam() == As::NOBODY ? 65534 : (int)geteuid())))
        << results();
}

// The line the wrapper logs about a task's end, "" when none.
std::string end_line(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("app exit status: [^\n]*"))) return "";
    return m[0];
}

// The init reports the task's own wait status: an exit code, and a signal
// that ended the task, reach the log as without isolation.
TEST_P(Isolated, TaskEndReachesTheLogAsWithoutIsolation) {
    const char* bodies[] = {"exit 3", "kill -TERM $$"};
    for (const char* body : bodies) {
        std::string logged[2];
        for (int confined = 1; confined >= 0; confined--) {
            std::error_code ec;
            std::filesystem::remove_all(slot_, ec);
            ASSERT_TRUE(write_text(job_ + "/end.sh", std::string("#!/bin/sh\n") + body + "\n"));
            ASSERT_EQ(0, chmod((job_ + "/end.sh").c_str(), 0755));
            isolate_option_ = confined;
            job("<task><application>end.sh</application></task>\n");
            run();
            logged[confined] = end_line(read_text(slot_ + "/stderr.txt"));
        }
        EXPECT_FALSE(logged[0].empty()) << body;
        EXPECT_EQ(logged[0], logged[1]) << body;
    }
}

// ---- What the wrapper does for a confined job, and what the job sees ----

// Links a first task plants at the names a second task's redirections use:
// the streams are opened with the task's own rights, so neither the write
// nor the read reaches past the slot.
TEST_P(Isolated, RedirectionsThroughPlantedLinksAreRefused) {
    if (!layers_.landlock && !layers_.own_root) {
        GTEST_SKIP() << "neither Landlock nor the task's own root: " << layers_.text;
    }
    struct CASE {
        const char* what;
        const char* element;  // of the second task
        const char* name;     // the planted link
        std::string target;
    } cases[] = {
        {"stdout", "stdout_filename", "out.txt", outside_ + "/written"},
        {"stderr", "stderr_filename", "err.txt", outside_ + "/written"},
        {"stdin", "stdin_filename", "in.txt", outside_ + "/secret"},
    };
    for (const CASE& c : cases) {
        std::string first = probe_task("link:" + c.target + "=" + c.name);
        std::string second = "<task><application>isolation_probe</application><command_line>results.txt "
                             "stdin stdout:hello</command_line><" + std::string(c.element) + ">" + c.name +
                             "</" + c.element + "></task>\n";
        job("<isolate/>\n" + first + second);
        run();
        std::string log = read_text(slot_ + "/stderr.txt");
        EXPECT_TRUE(has_line("link:" + c.target + "=" + c.name + " ok")) << c.what << "\n" << results();
        EXPECT_NE(std::string::npos, log.find(std::string("Can't open ") + c.name + " for " + c.what))
            << c.what << "\n" << log;
        EXPECT_FALSE(exists(outside_ + "/written")) << c.what;
        // The failure says, once, that the task ran confined and what that refuses.
        const std::string said = "isolation: the failed task ran confined; it may reach ";
        size_t at = log.find(said);
        EXPECT_NE(std::string::npos, at) << c.what << "\n" << log;
        EXPECT_EQ(std::string::npos, log.find(said, at + 1)) << c.what << "\n" << log;
        EXPECT_EQ(std::string::npos, results().find("stdin secret")) << c.what << "\n" << results();
        std::error_code ec;
        std::filesystem::remove_all(work_, ec);
        ASSERT_EQ(0, mkdir(work_.c_str(), 0777));
        if (GetParam() == As::NOBODY) {
            ASSERT_EQ(0, chown(work_.c_str(), 65534, 65534));
        }
    }
}

// An attacker's tries on what Landlock does not cover: the metadata of a
// file outside, a named socket in the host's /tmp, a System V segment of
// the user's. Only the task's own view and the IPC namespace refuse them.
TEST_P(Isolated, MetadataSocketsAndSystemVObjectsOutsideAreOutOfReach) {
    if (!layers_.own_root || !layers_.ipc_ns) {
        GTEST_SKIP() << "no own root or no IPC namespace for this user: " << layers_.text;
    }
    std::string sock = outside_ + "/host.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 4));
    ASSERT_EQ(0, chmod(sock.c_str(), 0777));
    key_t key = static_cast<key_t>(0x4e500000 | (getpid() & 0xffff));
    int seg = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(seg, 0) << strerror(errno);
    struct stat before;
    ASSERT_EQ(0, stat((outside_ + "/secret").c_str(), &before));
    std::string secret = outside_ + "/secret";
    const std::string tries[] = {"chmod:" + secret, "utimes:" + secret, "unix:" + sock,
                                 "sysv:" + std::to_string(key), "read:/etc/shadow"};
    std::string actions;
    for (const std::string& t : tries) actions += t + " ";
    job("<isolate/>\n" + probe_task(actions));
    int status = run();
    close(listener);
    unlink(sock.c_str());
    shmctl(seg, IPC_RMID, nullptr);
    ASSERT_EQ(0, status) << results();
    for (const std::string& t : tries) {
        // /etc/shadow: readable to root outside, to nobody never.
        EXPECT_TRUE(was_refused(t)) << t << "\n" << results();
    }
    struct stat after;
    ASSERT_EQ(0, stat(secret.c_str(), &after));
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

// What the wrapper trusts at its next start cannot be rewritten, renamed or
// removed by a confined task.
TEST_P(Isolated, TrustedFilesOfTheSlotAreReadOnlyForTheTask) {
    if (!layers_.own_root) {
        GTEST_SKIP() << "no own root for this user: " << layers_.text;
    }
    const std::string tries[] = {"write:job.xml", "rename:job.xml=job.old", "unlink:init_data.xml",
                                 "write:initial_file_list", "write:nubra_lockfile", "unlink:stderr.txt",
                                 "write:wrapper_checkpoint.txt"};
    std::string actions;
    for (const std::string& t : tries) actions += t + " ";
    // With an output archive: the initial list and the first checkpoint are there.
    job("<isolate/>\n" + probe_task(actions + "write:in_slot.txt") +
        "<zip_output><zipfilename>out.zip</zipfilename><filename>in_slot\\.txt</filename></zip_output>\n");
    std::string job_xml_before = read_text(job_ + "/job.xml");
    ASSERT_EQ(0, run()) << results();
    for (const std::string& t : tries) EXPECT_TRUE(was_refused(t)) << t << "\n" << results();
    EXPECT_TRUE(has_line("write:in_slot.txt ok")) << results();
    EXPECT_TRUE(exists(slot_ + "/init_data.xml"));
    EXPECT_FALSE(exists(slot_ + "/job.old"));
    EXPECT_EQ(job_xml_before, read_text(slot_ + "/job.xml"));
}

// The checkpoint the wrapper writes while a confined task runs is bound
// read only for the task again: the first one (a name new to the task) and
// one renamed over the bound file. The restart after a kill then reads the
// wrapper's count (task 1 done), not what the task could have written.
TEST_P(Isolated, CheckpointWrittenDuringTheTaskStaysReadOnlyForIt) {
    if (!layers_.own_root) {
        GTEST_SKIP() << "no own root for this user: " << layers_.text;
    }
    const std::string ck = "wrapper_checkpoint.txt";
    const std::string tries = "write:" + ck + " rename:" + ck + "=ck.old unlink:" + ck;
    // Without an output archive no checkpoint is there when task 1 starts.
    job("<isolate/>\n" +
        probe_task("rebound:" + ck + "=ck1.txt " + tries + " write:task1.txt",
                   "<checkpoint_filename>ck1.txt</checkpoint_filename>") +
        probe_task("rebound:" + ck + "=ck2.txt " + tries + " touch:planted sleep:1",
                   "<checkpoint_filename>ck2.txt</checkpoint_filename>"));
    ASSERT_EQ(0, run({"--when", "planted:kill"})) << results() << read_text(slot_ + "/stderr.txt");
    std::string r = results();
    // Task 1 once, task 2 in both runs, each seeing the wrapper's new
    // checkpoint bound read only; every try refused.
    auto count = [&r](const std::string& line) {
        size_t n = 0;
        for (size_t at = r.find(line); at != std::string::npos; at = r.find(line, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(1u, count("rebound:" + ck + "=ck1.txt ok\n")) << r;
    EXPECT_EQ(2u, count("rebound:" + ck + "=ck2.txt ok\n")) << r;
    for (const std::string& t : {"write:" + ck, "rename:" + ck + "=ck.old", "unlink:" + ck}) {
        EXPECT_TRUE(was_refused(t)) << t << "\n" << r;
        EXPECT_EQ(std::string::npos, r.find(t + " ok")) << t << "\n" << r;
    }
    EXPECT_FALSE(exists(slot_ + "/ck.old"));
    EXPECT_EQ(1u, count("write:task1.txt ok\n")) << "task 1 ran again or not at all\n" << r;
    std::string log = read_text(slot_ + "/stderr.txt");
    EXPECT_EQ(std::string::npos, log.find("not bound read only again")) << log;
}

// A task run as root in its namespaces holds no capability: it can neither
// trace its init nor take the init's descriptors; killed, the wrapper
// leaves nothing of the job behind.
TEST_P(Isolated, TaskCannotTraceOrRobItsInitAndDiesWithTheWrapper) {
    if (!layers_.pid_ns) {
        GTEST_SKIP() << "no PID namespace for this user: " << layers_.text;
    }
    job("<isolate/>\n" + probe_task("trace:1 getfd:1 kill:1 touch:ready.txt sleep:300"));
    start({});
    ASSERT_TRUE(wait_for_file(slot_ + "/ready.txt", 30)) << results();
    EXPECT_TRUE(was_refused("trace:1")) << results();
    EXPECT_TRUE(was_refused("getfd:1")) << results();
    kill_wrapper_expect_job_gone(job_processes());
}

// What message-passing and parallel programs need at start: TCP on the job's
// own loopback, a named semaphore in /dev/shm, a home they can write.
TEST_P(Isolated, LoopbackSharedMemoryAndHomeWorkForRealPrograms) {
    if (!layers_.net_ns || !layers_.own_root) {
        GTEST_SKIP() << "no network namespace or no own root for this user: " << layers_.text;
    }
    job("<isolate/>\n" + probe_task("loopback shmlock home"));
    ASSERT_EQ(0, run()) << results();
    EXPECT_TRUE(has_line("loopback ok")) << results();
    EXPECT_TRUE(has_line("shmlock ok")) << results();
    EXPECT_TRUE(has_line("home " + slot_ + "/tmp")) << results();
}

// Tampering a first run tries before the wrapper is killed, and what the
// restarted wrapper then grants: job.xml stays the job's own (read only to
// the task), and an extra path the task replaced by a link to the outside
// is refused with a log line, so the restarted task is refused as before.
TEST_P(Isolated, RestartAfterTamperingKeepsTheConfinement) {
    if (!layers_.own_root) {
        GTEST_SKIP() << "no own root for this user: " << layers_.text;
    }
    std::string secret = "read:data/secret";
    job("<isolate><read_only_path>data</read_only_path></isolate>\n" +
        probe_task("write:job.xml link:" + outside_ + "=data " + secret + " touch:planted sleep:1"));
    std::string job_xml = read_text(job_ + "/job.xml");
    ASSERT_EQ(0, run({"--when", "planted:kill"})) << results();
    std::string log = read_text(slot_ + "/stderr.txt");
    EXPECT_NE(std::string::npos, log.find("isolation: path data of job.xml is a link in the slot; not granted"))
        << log;
    EXPECT_EQ(job_xml, read_text(slot_ + "/job.xml"));
    // Both runs: the rewrite and the read refused.
    std::string r = results();
    size_t first = r.find(secret + " refused");
    ASSERT_NE(std::string::npos, first) << r;
    EXPECT_NE(std::string::npos, r.find(secret + " refused", first + 1)) << r;
    EXPECT_EQ(std::string::npos, r.find(secret + " ok")) << r;
    EXPECT_EQ(std::string::npos, r.find("write:job.xml ok")) << r;
}

INSTANTIATE_TEST_SUITE_P(Users, Isolated, ::testing::Values(As::SELF, As::NOBODY), user_name);

}  // namespace
