// The <isolate> element of job.xml, the --isolate option, and the slot's
// temporary directory of a confined job.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver.h"
#include "error_numbers.h"
#include "init_data.h"
#include "isolation_job.h"
#include "job_file.h"
#include "slot_support.h"

using slot_support::CWD_SLOT;
using slot_support::SLOT;

namespace {

// Checks how the isolate element, the command line option and the preparation of a start settle
// what a confined job may reach. Tests run inside a slot directory of their own. parse() writes a
// job.xml there and has parse_job_file() read it into globals such as tasks and job_isolation,
// which the tests then compare. Those globals outlive a test, so reset() runs before and after
// each one and between table rows.
class IsolationJobTest : public ::testing::Test {
protected:
    CWD_SLOT slot;
    void SetUp() override {
        ASSERT_TRUE(slot.entered());
        reset();
    }
    void TearDown() override { reset(); }
    static void reset() {
        tasks.clear();
        daemons.clear();
        job_isolation = JOB_ISOLATION();
        aid.clear();
        // Gives $PROJECT_DIR a known value, so that $PROJECT_DIR/db must come out as /proj/db.
        strcpy(aid.project_dir, "/proj");
    }
    int parse(const std::string& body) {
        // One task always follows the body, which lets a successful parse be checked for exactly
        // one entry in tasks.
        slot.write("job.xml", "<job_desc>\n" + body +
                                  "<task><application>a</application></task>\n</job_desc>\n");
        testing::internal::CaptureStderr();
        int r = parse_job_file();
        testing::internal::GetCapturedStderr();
        return r;
    }
};

TEST_F(IsolationJobTest, ElementSetsWhatTheJobMayReach) {
    struct CASE {
        std::string xml;
        int retval;
        bool wanted, network;
        std::vector<std::string> ro, rw;
    } cases[] = {
        {"", 0, false, false, {}, {}},
        {"<isolate/>\n", 0, true, false, {}, {}},
        {"<isolate></isolate>\n", 0, true, false, {}, {}},
        {"<isolate><network/></isolate>\n", 0, true, true, {}, {}},
        {"<isolate><network>0</network></isolate>\n", 0, true, false, {}, {}},
        {"<isolate><read_only_path>$PROJECT_DIR/db</read_only_path>"
         "<read_write_path>/scratch</read_write_path><read_only_path>/ref</read_only_path></"
         "isolate>\n",
         0,
         true,
         false,
         {"/proj/db", "/ref"},
         {"/scratch"}},
        {"<isolate><read_only_path>" + std::string(JOB_TEXT_LEN, 'x') +
             "</read_only_path></isolate>\n",
         ERR_UNEXPECTED_XML_TAG,
         true,
         false,
         {},
         {}},
    };
    // A refused row still expects isolation to be wanted: the element was seen before its path
    // failed. The path lists are compared only after a successful parse.
    for (const CASE& c : cases) {
        reset();
        EXPECT_EQ(c.retval, parse(c.xml)) << c.xml;
        EXPECT_EQ(c.wanted, isolation_wanted()) << c.xml;
        EXPECT_EQ(c.network, job_isolation.network) << c.xml;
        if (c.retval == 0) {
            EXPECT_EQ(c.ro, job_isolation.read_only_paths) << c.xml;
            EXPECT_EQ(c.rw, job_isolation.read_write_paths) << c.xml;
            EXPECT_EQ(1u, tasks.size()) << c.xml;
        }
    }
}

TEST_F(IsolationJobTest, OptionHoldsOverAJobFileWithoutTheElement) {
    char prog[] = "nubra_wrapper", opt[] = "--isolate";
    char* argv[] = {prog, opt, nullptr};
    parse_wrapper_options(2, argv);
    // The file has no isolate element, so only the option can make isolation_wanted() true.
    ASSERT_EQ(0, parse(""));
    EXPECT_TRUE(isolation_wanted());
    ASSERT_EQ(0, parse(""));  // read again on a restart
    EXPECT_TRUE(isolation_wanted());
}

// A link a task left at the temporary directory's name is replaced by a
// directory: nothing is made where it pointed.
TEST_F(IsolationJobTest, TemporaryDirectoryIsMadeNeverThroughALink) {
    SLOT elsewhere;
    // The link's name is relative, so it lands in the test's slot, while its target is a second
    // slot's directory.
    ASSERT_EQ(0, symlink(elsewhere.dir.c_str(), ISOLATION_TMP_DIR));
    job_isolation.wanted = true;
    ISOLATED_START s;
    char env0[] = "TMPDIR=/tmp", env1[] = "HOME=/h";
    char* env[] = {env0, env1, nullptr};
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, isolation_prepare(s, env, {}));
    testing::internal::GetCapturedStderr();
    struct stat st;
    // lstat, since stat would follow a surviving link to the other directory and report a
    // directory as well.
    ASSERT_EQ(0, lstat(ISOLATION_TMP_DIR, &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // HOME too: the real one is out of the task's reach.
    std::string tmp = std::string(cwd) + "/" + ISOLATION_TMP_DIR;
    // Comparing whole vectors also proves that the order is kept and no entry is added.
    std::vector<std::string> want = {"TMPDIR=" + tmp, "HOME=" + tmp};
    EXPECT_EQ(want, s.env);
    // The descriptors are still open after the call, and a negative one was not opened.
    for (int fd : {s.ruleset_fd, s.ruleset_netns_fd, s.status_read, s.status_write}) {
        if (fd >= 0) close(fd);
    }
}

}  // namespace
