// The credentials of init_data.xml (authenticator, proxy passwords) never
// reach stderr.txt or any other file the wrapper writes, however the job
// ends: normally, by a failed task, by a quit or an abort of the client, by
// a refused job or a crash.
#include <signal.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "hostile_support.h"
#include "init_data_sample.h"

namespace {

using hostile::JAIL;
using hostile::OUTCOME;

// What the test does to the running wrapper once the task is up; with NONE it just waits for the
// end.
enum class ACTION { NONE, CONTROL_MESSAGE, SIGNAL };

struct SECRET_CASE {
    const char* what;
    std::string job;         // job.xml
    std::string task_body;   // t.sh
    ACTION action;
    std::string message;     // control message for CONTROL_MESSAGE
    int signal;              // for SIGNAL
    int exit_code;           // -1: ended by `signal`
};

// The task writes the arguments it receives to args.txt, so whatever the wrapper puts in place of
// the two macros is searched for credentials too. The extra text lands inside the task element.
std::string one_task_job(const std::string& extra = "") {
    return "<job_desc>\n<task>\n<application>t.sh</application>\n"
           "<command_line>$PROJECT_DIR $GPU_DEVICE_NUM</command_line>\n" + extra +
           "</task>\n</job_desc>\n";
}

// The task records its environment and arguments, then waits to be told.
const std::string WAITING_TASK = "env > env.txt; echo \"$@\" > args.txt; echo up > started.txt; sleep 30";
// Both task bodies create started.txt last, so once it exists env.txt and args.txt are complete.
// These strings must stay above CASES, whose initializer copies them: dynamic initialization
// within a file runs in order of definition.
const std::string QUICK_TASK = "env > env.txt; echo \"$@\" > args.txt; echo up > started.txt";

// An exit status keeps only 8 bits, so -112 is expected as 144. The crash rows expect exit code
// 193, not a death by the signal. In the last two rows the job fails before any task can run, so
// they must use NONE: started.txt would never appear.
const SECRET_CASE CASES[] = {
    {"normal end", one_task_job(), QUICK_TASK, ACTION::NONE, "", 0, 0},
    {"task failure", one_task_job(), QUICK_TASK + "; exit 3", ACTION::NONE, "", 0, 195},
    {"quit request", one_task_job(), WAITING_TASK, ACTION::CONTROL_MESSAGE, "<quit/>", 0, 0},
    {"abort request", one_task_job(), WAITING_TASK, ACTION::CONTROL_MESSAGE, "<abort/>", 0, 0},
    {"crash by SIGSEGV", one_task_job(), WAITING_TASK, ACTION::SIGNAL, "", SIGSEGV, 193},
    {"crash by SIGABRT", one_task_job(), WAITING_TASK, ACTION::SIGNAL, "", SIGABRT, 193},
    {"job file refused", "<job_desc><task>", QUICK_TASK, ACTION::NONE, "", 0, (-112) & 0xff},
    {"missing application", "<job_desc><task><application>nope</application></task></job_desc>", QUICK_TASK,
     ACTION::NONE, "", 0, 1},
};

// Every regular file below dir (links not followed), relative names.
std::vector<std::string> files_below(const std::string& dir) {
    // is_regular_file looks through links, hence the separate is_symlink test. The error_code
    // overloads keep a file that vanishes during the walk from throwing; if the walk itself fails,
    // the names found so far are returned.
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) found.push_back(it->path().string());
    }
    return found;
}

// The parameter is an index into CASES.
class SecretsTest : public ::testing::TestWithParam<size_t> {};

// Plants known credentials in the init data, lets the job end in the way the row asks for, then
// searches what is left on disk for them.
TEST_P(SecretsTest, NeverWrittenAnywhere) {
    const SECRET_CASE& c = CASES[GetParam()];
    init_sample::SECRETS secrets;
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    std::string init_text = init_sample::sample_text(j.root + "/project", secrets);
    // The markers must really be in the input, or not finding them later would prove nothing.
    ASSERT_NE(init_text.find(secrets.authenticator), std::string::npos);
    ASSERT_NE(init_text.find(secrets.http_passwd), std::string::npos);
    ASSERT_NE(init_text.find(secrets.socks_passwd), std::string::npos);
    j.write("init_data.xml", init_text);
    // The channel file has to exist at its full size before the start: the block is mapped from it
    // below, and touching a mapping beyond the end of a file raises SIGBUS.
    j.write(MMAPPED_FILE_NAME, std::string(sizeof(CHANNEL_BLOCK), '\0'), 0600);
    j.script("t.sh", c.task_body);
    j.write("job.xml", c.job);

    hostile::STARTED s = hostile::start(j);
    ASSERT_GT(s.pid, 0);
    if (c.action != ACTION::NONE) {
        // Acting before the task is up would test a different ending, and the task's own files
        // might be missing from the search.
        double end = hostile::now_seconds() + 30;
        while (!j.exists("started.txt") && hostile::now_seconds() < end) usleep(20 * 1000);
        ASSERT_TRUE(j.exists("started.txt")) << c.what;
        usleep(300 * 1000);  // well inside the task loop
        if (c.action == ACTION::SIGNAL) {
            kill(s.pid, c.signal);
        } else {
            int fd = open(j.path(MMAPPED_FILE_NAME).c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            // MAP_SHARED makes the message visible to the wrapper through the same file; a private
            // mapping would keep it in this process. The mapping outlives the close of the
            // descriptor.
            void* p = mmap(nullptr, sizeof(CHANNEL_BLOCK), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            ASSERT_NE(p, MAP_FAILED);
            static_cast<CHANNEL_BLOCK*>(p)->control_request.send_msg(c.message.c_str());
            munmap(p, sizeof(CHANNEL_BLOCK));
        }
    }
    OUTCOME o = hostile::finish(j, s, 60);
    std::string where = std::string(c.what) + "\n" + hostile::tail(o.log);
    EXPECT_FALSE(o.timed_out) << where;
    EXPECT_FALSE(hostile::has_sanitizer_report(o.log)) << where;
    EXPECT_TRUE(o.outside.empty()) << where;
    // The exit code confirms that the job took the intended way out; otherwise the search would
    // cover some other ending.
    EXPECT_EQ(o.exit_code, c.exit_code) << where;

    std::vector<std::string> checked;
    // The search starts at the root, not just at the slot, and takes in env.txt and args.txt, so a
    // credential passed to the task is caught as well. Only init_data.xml is exempt, by comparing
    // path text.
    for (const std::string& path : files_below(j.root)) {
        if (path == j.path("init_data.xml")) continue;  // the client's own file
        // The whole file is held in a std::string, whose find does not stop at zero bytes, so
        // binary files such as the channel are searched to their end.
        std::string bytes = hostile::read_file(path);
        for (const std::string& marker : {secrets.authenticator, secrets.http_passwd, secrets.socks_passwd}) {
            EXPECT_EQ(bytes.find(marker), std::string::npos) << marker << " found in " << path << "\n" << where;
        }
        checked.push_back(path);
    }
    // The logs were there to be searched.
    EXPECT_FALSE(o.log.empty()) << where;
}

// The range follows the size of CASES, so a new row is run without further changes.
INSTANTIATE_TEST_SUITE_P(Paths, SecretsTest, ::testing::Range<size_t>(0, sizeof(CASES) / sizeof(CASES[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // Test names come from the row's description, which should therefore
                             // differ between rows: gtest rejects duplicate names.
                             return hostile::case_name(CASES[info.param].what);
                         });

}  // namespace
