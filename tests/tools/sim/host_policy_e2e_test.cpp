// The host's job policy from outside: the simulator lays out a client data
// directory with the policy (--policy), and the isolation probe reports
// what the task reached. As the test's own user and, as root, as `nobody`
// over a data directory nobody owns. Each skip says why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tools/containment_support.h"
#include "tools/loopback_listener.h"
#include "zip/lying_archive.h"

namespace {

using namespace containment;

const char* const kSim = NUBRA_BIN_DIR "/nubra_client_sim";

// The bound counts threads: under the thread checker every process of the
// probe carries the checker's own thread too, so half as many forks fit.
#if defined(__SANITIZE_THREAD__)
const int kLeastExactForks = 20;
#else
// Floor on the forks counted under a bound of 50, for hosts where the bound is exact: the probe
// holds one place and the init of a PID namespace another, which leaves 48, and 47 allows for one
// more process.
const int kLeastExactForks = 47;
#endif

// Fixture for jobs run under a host policy. SetUp() prepares files outside the job and reads which
// layers the host offers; a test then calls start() per policy, finish() to reap the simulator,
// and reads the probe's results and the wrapper's log from the RUN. The parameter decides which
// user the simulator runs as, while the test itself keeps its own user and lays out the files.
class Policy : public ::testing::TestWithParam<As> {
protected:
    void SetUp() override {
        // Lets other users pass through the directory; without it, runs as nobody could fail on
        // plain permissions before any policy is applied.
        ASSERT_EQ(0, chmod(dir_.path.c_str(), 0755));
        if (GetParam() == As::NOBODY) {
            if (geteuid() != 0) GTEST_SKIP() << "not root: cannot drop to nobody";
            if (system("command -v setpriv >/dev/null 2>&1") != 0) {
                GTEST_SKIP() << "no setpriv on this host";
            }
            // Asks as nobody, not as root, because root's own access says nothing about
            // directories above the build tree that nobody can't enter. A skip here leaves SetUp()
            // at once, and the test body does not run.
            std::string probe = std::string("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '") +
                                "test -x " + kSim + " && test -r " + NUBRA_ISOLATION_PROBE + "'";
            if (system(probe.c_str()) != 0) GTEST_SKIP() << "the build tree is not readable by nobody";
        }
        outside_ = dir_.path + "/outside";
        // The order counts: mkdir makes one level only, so the parent has to come before
        // "granted".
        for (const std::string& d : {outside_, outside_ + "/granted"}) {
            ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d;
        }
        ASSERT_TRUE(write_text(outside_ + "/secret", "secret\n"));
        ASSERT_TRUE(write_text(outside_ + "/granted/file", "granted\n"));
        // Both files are readable by everyone, so a refused read comes from the confinement and
        // not from the file's mode.
        for (const char* f : {"/secret", "/granted/file"}) ASSERT_EQ(0, chmod((outside_ + f).c_str(), 0644));
        read_layers();
    }
    void TearDown() override {
        for (RUN& r : runs_) {
            // finish() sets pid to 0 once it has reaped the run, and a failed fork leaves -1.
            // Passed to kill(), 0 would signal the test's own process group and -1 every process
            // the test may signal, so both are skipped.
            if (r.pid <= 0) continue;
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
        }
        // SIGKILL gives the simulator no chance to end its wrapper and tasks, so what still works
        // below the directory is killed separately.
        for (int pid : processes_working_in(dir_.path)) kill(pid, SIGKILL);
    }

    // Words that go in front of a command to run it as the parameter's user, none for the own
    // user. --clear-groups drops root's supplementary groups, through which nobody could otherwise
    // keep access to files.
    std::vector<std::string> prefix() const {
        if (GetParam() == As::SELF) return {};
        return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    // The same words for a shell command line. Each is followed by a space, so the program's path
    // can be appended directly, and the text is empty for the own user.
    std::string prefix_text() const {
        std::string t;
        for (const std::string& w : prefix()) t += w + " ";
        return t;
    }

    // What --check says this host offers the user.
    void read_layers() {
        std::string job = dir_.path + "/layers";
        ASSERT_EQ(0, mkdir(job.c_str(), 0755));
        ASSERT_TRUE(write_text(job + "/job.xml", "<job_desc>\n</job_desc>\n"));
        FILE* p = popen((prefix_text() + kSim + " --check " + job).c_str(), "r");
        ASSERT_NE(nullptr, p);
        char line[1024];
        while (fgets(line, sizeof line, p)) {
            std::string l(line);
            // Searching backwards from position 0 can only match at the start of the line, so this
            // is a prefix test. The line keeps its newline, and layers_ stays empty if no such
            // line comes.
            if (l.rfind("isolation on this host: ", 0) == 0) layers_ = l;
        }
        pclose(p);
        std::smatch m;
        // "Landlock ABI 4" gives 4. Without a match abi_ keeps its 0, which is below every minimum
        // the tests ask for, so they skip.
        if (std::regex_search(layers_, m, std::regex("Landlock ABI ([0-9]+)"))) abi_ = atoi(m[1].str().c_str());
    }

    // One run of the simulator: its job directory, data directory and slot.
    struct RUN {
        std::string job, data, slot;
        // Above 0 while the simulator is still to be reaped; 0 before the start and after
        // finish().
        pid_t pid = 0;
        std::string results() const { return read_text(slot + "/results.txt"); }
        std::string log() const { return read_text(slot + "/stderr.txt"); }
        bool has_line(const std::string& line) const {
            // The newline put in front lets the first line match too, and the one after it demands
            // a whole line: "alloc ok" is not found in "alloc ok2", nor in a last line still being
            // written.
            return ("\n" + results()).find("\n" + line + "\n") != std::string::npos;
        }
    };

    // Lays out run number n and starts it; runs of one test go side by side.
    // add_files: writes more of the job's files into its directory first.
    RUN& start(const std::string& policy, const std::string& job_body, mode_t mode = 0644,
               bool no_userns = false, const std::function<void(const std::string&)>& add_files = {}) {
        runs_.emplace_back();
        RUN& r = runs_.back();
        // Counted after the new entry is added, so the first run is 1 and uses job1, data1 and
        // policy1.xml. Tests that need a path in the data directory before the start rely on this
        // numbering.
        std::string n = std::to_string(runs_.size());
        r.job = dir_.path + "/job" + n;
        r.data = dir_.path + "/data" + n;
        r.slot = r.data + "/slots/0";
        std::string policy_path = dir_.path + "/policy" + n + ".xml";
        EXPECT_EQ(0, mkdir(r.job.c_str(), 0755));
        EXPECT_EQ(0, mkdir(r.data.c_str(), 0755));
        // The simulator runs as nobody here and has to create the slot in the data directory;
        // 65534 is the id the tests take for nobody and nogroup. The job directory and the policy
        // keep the test's user as owner.
        if (GetParam() == As::NOBODY) {
            EXPECT_EQ(0, chown(r.data.c_str(), 65534, 65534));
        }
        EXPECT_TRUE(copy_program(NUBRA_ISOLATION_PROBE, r.job + "/isolation_probe"));
        EXPECT_TRUE(write_text(policy_path, policy));
        // Set explicitly because the umask would take the write bits out of a requested 0666, and
        // the mode decides whether the policy is heeded.
        EXPECT_EQ(0, chmod(policy_path.c_str(), mode));
        EXPECT_TRUE(write_text(r.job + "/job.xml", "<job_desc>\n" + job_body + "</job_desc>\n"));
        if (add_files) add_files(r.job);
        std::vector<std::string> words = prefix();
        // Comes after setpriv and before the simulator, so that the simulator and all it starts
        // run under the filter.
        if (no_userns) words.push_back(NUBRA_NO_USERNS);
        for (const char* a : {kSim, "--quiet", "--timeout", "60", "--dir"}) words.push_back(a);
        for (const std::string& w : {r.data, std::string("--policy"), policy_path, r.job}) words.push_back(w);
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so this waits until the last word is added:
        // a later push_back could move the strings and leave the pointers dangling.
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        // Text still buffered at the fork would exist in both processes, and the child's freopen
        // would write it out a second time.
        fflush(stdout);
        r.pid = fork();
        EXPECT_GE(r.pid, 0);
        if (r.pid == 0) {
            // _exit leaves the child without running the test program's exit handlers. finish()
            // reports 126 for a failed redirection and 127 for a simulator that could not be
            // executed.
            if (!freopen("/dev/null", "w", stdout)) _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return r;
    }
    // Waits (bounded) for the run; the simulator's exit status, -1 on timeout.
    static int finish(RUN& r, double seconds = 60) {
        // Polls every 20 ms and counts only the sleeps, so the real limit is a little longer. On a
        // timeout pid is kept, which leaves the process for TearDown() to kill. An end by signal
        // is reported as 128 plus its number, so SIGKILL gives 137.
        for (int waited = 0; waited < seconds * 1000; waited += 20) {
            int status;
            if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
                r.pid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(20 * 1000);
        }
        return -1;
    }
    static std::string probe_task(const std::string& actions) {
        return "<task><application>isolation_probe</application><command_line>results.txt " + actions +
               "</command_line></task>\n";
    }
    // The number in the probe's "forkloop made N" line; -1 before it.
    static int forks_made(const RUN& r) {
        std::smatch m;
        // The match refers into the searched text, so the text needs a name and has to live until
        // the number has been read.
        std::string text = r.results();
        return std::regex_search(text, m, std::regex("forkloop made ([0-9]+)")) ? atoi(m[1].str().c_str()) : -1;
    }

    TEMP_DIR dir_{"policy"};
    std::string outside_, layers_;
    int abi_ = 0;
    // A deque, because start() hands out references to its elements: adding at the end of a deque
    // leaves them valid, where a vector could move its elements.
    std::deque<RUN> runs_;
};

// Starts all rows first and then waits for them in the same order, so row i belongs to runs_[i].
// Each run has its own job, data directory and policy; only the files outside and the listener are
// shared.
TEST_P(Policy, TablePolicyByJobGivesWhatTheTaskReaches) {
    if (abi_ < 4) GTEST_SKIP() << "no Landlock with TCP rules (ABI 4) on this host: " << layers_;
    LISTENER l;
    ASSERT_GT(l.port, 0);
    std::string secret = "read:" + outside_ + "/secret";
    std::string granted = "read:" + outside_ + "/granted/file";
    std::string connect = "connect:" + std::to_string(l.port);
    // Asks for the subfolder and for its parent, so one job shows a policy splitting the two: with
    // job_paths_under set to outside/granted, the first is granted and the second refused, which
    // makes "granted" readable and "secret" not.
    std::string own_paths = "<isolate><read_only_path>" + outside_ + "/granted</read_only_path><read_only_path>" +
                            outside_ + "</read_only_path></isolate>\n";
    std::string confine = "<job_policy><confine_all/></job_policy>";
    // The three flags are checked in both directions: a false one demands that the probe's ok line
    // is absent. In the row writable by others all three are true, since an ignored policy leaves
    // a job without <isolate> unconfined.
    struct ROW {
        std::string name, policy, isolate;
        bool secret, granted, connect;  // what the task reaches
        std::string log;                // a line the policy writes (once); "" none
        mode_t mode;
    } rows[] = {
        {"empty policy, no isolate", "<job_policy/>", "", true, true, true, "", 0644},
        {"confine_all, no isolate", confine, "", false, false, false, "confined by the host's policy", 0644},
        {"confine_all writable by others", confine, "", true, true, true,
         "ignored: others than its owner may write it", 0666},
        {"network refused, job asks for it", "<job_policy><network>refused</network></job_policy>",
         "<isolate><network/></isolate>\n", false, false, false, "network refused by the host's policy", 0644},
        {"network allowed, job asks for it", "<job_policy><network>allowed</network></job_policy>",
         "<isolate><network/></isolate>\n", false, false, true, "", 0644},
        {"job paths no", "<job_policy><job_paths>no</job_paths></job_policy>", own_paths, false, false, false,
         "path " + outside_ + "/granted of job.xml refused by the host's policy", 0644},
        {"job paths under one folder",
         "<job_policy><job_paths_under>" + outside_ + "/granted</job_paths_under></job_policy>", own_paths, false,
         true, false, "path " + outside_ + " of job.xml refused by the host's policy", 0644},
        {"job paths yes", "<job_policy><job_paths>yes</job_paths></job_policy>", own_paths, true, true, false, "",
         0644},
        {"policy grants a path", "<job_policy><read_only_path>" + outside_ + "/granted</read_only_path></job_policy>",
         "<isolate/>\n", false, true, false, "", 0644},
    };
    for (const ROW& r : rows) start(r.policy, r.isolate + probe_task(secret + " " + granted + " " + connect), r.mode);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const ROW& r = rows[i];
        RUN& run = runs_[i];
        // Refused actions are results the probe writes down, not failures of the job, so rows that
        // refuse everything also end with 0.
        ASSERT_EQ(0, finish(run)) << r.name << "\n" << run.log();
        printf("%-34s secret %-8s granted %-8s network %s\n", r.name.c_str(), r.secret ? "read" : "refused",
               r.granted ? "read" : "refused", r.connect ? "yes" : "refused");
        EXPECT_EQ(r.secret, run.has_line(secret + " ok")) << r.name << "\n" << run.results();
        EXPECT_EQ(r.granted, run.has_line(granted + " ok")) << r.name << "\n" << run.results();
        EXPECT_EQ(r.connect, run.has_line(connect + " ok")) << r.name << "\n" << run.results();
        std::string text = run.log();
        if (!r.log.empty()) {
            EXPECT_NE(text.find(r.log), std::string::npos) << r.name << "\n" << text;
            // The first and the last occurrence being the same place means the line was written
            // exactly once.
            EXPECT_EQ(text.find(r.log), text.rfind(r.log)) << r.name << ": said more than once";
        }
        if (!r.isolate.empty()) {
            EXPECT_EQ(text.find("confined by the host's policy"), std::string::npos)
                << r.name << ": the job asked for confinement itself\n"
                << text;
        }
    }
}

TEST_P(Policy, AConfinedJobCannotRewriteThePolicy) {
    // File rules are enough for this test, so ABI 1 will do where the table above needs the TCP
    // rules of ABI 4.
    if (abi_ < 1) GTEST_SKIP() << "no Landlock on this host: " << layers_;
    // The probe's actions name this path, so it has to be known before start() creates the run; it
    // holds because this is the test's first run.
    std::string data = dir_.path + "/data1";
    RUN& run = start("<job_policy><confine_all/></job_policy>",
                     probe_task("write:" + data + "/job_policy.xml write:" + data + "/planted"));
    ASSERT_EQ(0, finish(run)) << run.log();
    EXPECT_TRUE(run.has_line("write:" + data + "/job_policy.xml refused EACCES")) << run.results();
    EXPECT_EQ(read_text(data + "/job_policy.xml"), "<job_policy><confine_all/></job_policy>");
    // The user running the job owns the data directory, so plain permissions would have allowed
    // the new file.
    EXPECT_FALSE(std::filesystem::exists(data + "/planted"));
}

TEST_P(Policy, AMissingRequiredLayerLeavesTheJobUnstarted) {
    // The same host seen through a filter that refuses user namespaces.
    RUN& run = start("<job_policy><require_layer>user_namespace</require_layer></job_policy>", probe_task("uid"),
                     0644, true);
    int status = finish(run);
    std::string text = run.log();
    // The same status that --check announces for a missing layer in
    // CheckSaysWhatThePolicyDoesToTheJob; the two have to change together.
    EXPECT_EQ(status, 109) << text;
    EXPECT_NE(text.find("job not started: the host's policy (" + run.data +
                        "/job_policy.xml) requires user_namespace, which this host lacks"),
              std::string::npos)
        << text;
    EXPECT_EQ(run.results(), "") << "the task ran";
    EXPECT_FALSE(std::filesystem::exists(run.slot + "/nubra_finish_called"))
        << "a finish marker would tell the client the job succeeded";
}

TEST_P(Policy, AForkLoopStopsAtTheBoundAndTheUserCanStillFork) {
    // One after the other: under the per-user limit a second job of the
    // same user would take from the first one's share.
    for (const char* isolate : {"", "<isolate/>\n"}) {
        // start() adds the run only later, hence the size plus one: data1 for the plain job, data2
        // for the confined one.
        std::string go = dir_.path + "/data" + std::to_string(runs_.size() + 1) + "/slots/0/go";
        RUN& run = start("<job_policy><max_processes>50</max_processes></job_policy>",
                         isolate + probe_task("forkloop:300 await:" + go));
        int made = -1;
        // Waits up to 30 seconds for the probe's count. The probe then waits for the go file, so
        // the job still holds its processes during the fork test that follows. If no count comes,
        // made stays -1 and misses the lower limit below.
        for (int waited = 0; waited < 30000 && (made = forks_made(run)) < 0; waited += 20) usleep(20 * 1000);
        // While the job holds its bound, the same user starts processes outside it.
        int outside = system((prefix_text() + "sh -c 'sleep 0 & sleep 0 & wait'").c_str());
        // Releases the probe. Written any earlier, the job could end before the fork from outside
        // was tried; left out, finish() would wait for a job that is itself waiting.
        ASSERT_TRUE(write_text(go, ""));
        ASSERT_EQ(0, finish(run)) << run.log();
        std::string text = run.log();
        std::smatch means;
        std::regex_search(text, means, std::regex("job bound: [^\n]*"));
        printf("%s: %d forks under a bound of 50 (%s)\n", isolate[0] ? "confined" : "plain", made,
               means.str().c_str());
        EXPECT_EQ(outside, 0);
        if (!isolate[0] && text.find("binds a job run as root only in a user namespace") != std::string::npos) {
            printf("plain: not checked: root without a control group is not bound by the per-user limit\n");
            continue;
        }
        // The probe is one of the 50 (the init of a PID namespace another).
        // Under the per-user limit outside a user namespace the bound is on
        // top of what the user ran at the start, and other tests of the same
        // user come and go meanwhile: only the loop's stop is certain.
        bool exact = std::regex_search(text, std::regex("control groups? of the job's own")) ||
                     std::regex_search(text, std::regex("isolation applied: [^\n]*user"));
        EXPECT_GE(made, exact ? kLeastExactForks : 1) << text;
        // With an exact bound the probe's own place leaves at most 49 forks. The wide 150 still
        // tells a loop that was stopped from one that made all 300.
        EXPECT_LE(made, exact ? 49 : 150) << text;
    }
}

TEST_P(Policy, MemoryOverTheBoundEndsTheJobWithALine) {
    // The probe asks for eight times the bound, so the outcome doesn't hang on what the process
    // uses besides.
    RUN& run = start("<job_policy><max_memory_mb>32</max_memory_mb></job_policy>", probe_task("alloc:256"));
    int status = finish(run);
    std::string text = run.log();
    // Without a control group the job has to run to its normal end, which is checked before the
    // skip; a failure there still counts as a failure of the test.
    if (text.find("memory not bounded") != std::string::npos) {
        EXPECT_EQ(status, 0) << text;
        GTEST_SKIP() << "no control group for this user on this host (the log says memory not bounded)";
    }
    EXPECT_EQ(status, 195) << text;
    EXPECT_NE(text.find("memory over the host's bound of 32 MiB"), std::string::npos) << text;
    EXPECT_FALSE(run.has_line("alloc ok")) << run.results();
}

TEST_P(Policy, CheckSaysWhatThePolicyDoesToTheJob) {
    std::string job = dir_.path + "/checked";
    ASSERT_EQ(0, mkdir(job.c_str(), 0755));
    ASSERT_TRUE(write_text(job + "/job.xml", "<job_desc>\n<isolate><network/><read_only_path>" + outside_ +
                                                 "</read_only_path></isolate>\n"
                                                 "<task><application>/bin/true</application></task>\n"
                                                 "</job_desc>\n"));
    std::string policy = dir_.path + "/checked.xml";
    ASSERT_TRUE(write_text(policy, "<job_policy><network>refused</network><job_paths>no</job_paths>"
                                   "<require_layer>user_namespace</require_layer>"
                                   "<max_processes>64</max_processes></job_policy>"));
    // A policy that others may write is ignored, as the 0666 row of the table shows, so the mode
    // is fixed here whatever the umask.
    ASSERT_EQ(0, chmod(policy.c_str(), 0644));
    std::string out;
    // The filter takes user namespaces away, so the required layer is missing on any host and the
    // line about exit status 109 can be expected.
    FILE* p = popen((prefix_text() + NUBRA_NO_USERNS + " " + kSim + " --check --policy " + policy + " " + job).c_str(),
                    "r");
    ASSERT_NE(nullptr, p);
    char line[1024];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
    for (const std::string& said :
         {std::string("policy: network refused (job.xml asks for it)\n"),
          "policy: path " + outside_ + " of job.xml will not be granted\n",
          std::string("policy: requires user_namespace, which this host lacks: the job will not start (exit "
                      "status 109)\n"),
          std::string("policy: at most 64 processes\n")}) {
        EXPECT_NE(out.find(said), std::string::npos) << said << out;
    }
}

// An input archive unpacks into the slot only: neither a member climbing
// out nor a link member (written through by the confined task) reaches the
// data directory's policy. The two archives run side by side.
TEST_P(Policy, AnInputArchiveCannotReachThePolicy) {
    const std::string policy = "<job_policy><confine_all/></job_policy>";
    const std::string body =
        "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" + probe_task("write:pol.xml");
    // From the slot, data/slots/0, the member's two steps up lead to data/job_policy.xml. Its
    // content is an empty policy, which would lift the confinement if it landed there.
    start(policy, body, 0644, false, [](const std::string& job) {
        ziptest::ARCHIVE a(job + "/in.zip");
        EXPECT_TRUE(a.add("a.txt", "a"));
        EXPECT_TRUE(a.add("../../job_policy.xml", "<job_policy/>"));
    });
    // Here the archive carries a link of the name the task writes. Were it unpacked as a link, the
    // write to pol.xml would follow it to the policy.
    start(policy, body, 0644, false, [](const std::string& job) {
        ziptest::ARCHIVE a(job + "/in.zip");
        EXPECT_TRUE(a.add_link("pol.xml", "../../job_policy.xml"));
    });
    for (RUN& run : runs_) {
        // Any exit status will do, as a refused member may fail the job; what counts is that the
        // run ends and the policy is unchanged.
        EXPECT_GE(finish(run), 0) << "the run did not end";
        struct stat st;
        // lstat does not follow links, so a policy replaced by a link shows up as one instead of
        // passing for its target.
        ASSERT_EQ(0, lstat((run.data + "/job_policy.xml").c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_text(run.data + "/job_policy.xml"), policy) << run.log() << run.results();
    }
    printf("climbing member: %s", runs_[0].log().substr(runs_[0].log().find("input archive")).c_str());
    printf("link member: %s\n", runs_[1].results().c_str());
}

// Each test runs once per user. Unless the test is started as root, the nobody half is skipped in
// SetUp().
INSTANTIATE_TEST_SUITE_P(Users, Policy, ::testing::Values(As::SELF, As::NOBODY), user_name);

}  // namespace
