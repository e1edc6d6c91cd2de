// End to end: the simulator's client services for an application that uses
// the runtime directly: answering an upload request, delivering a
// trickle-down file, and restarting after a temporary exit. The application
// is this test program itself, started by the simulator in a role named by
// the environment.
#include "client_sim.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "error_numbers.h"
#include "nubra_api.h"
#include "util.h"

namespace {

using sim_test::read_text;

const char kRoleVariable[] = "NUBRA_TEST_APP_ROLE";

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Asks for an upload and records the client's answer.
int upload_role() {
    if (nubra_init() != 0) return 90;
    if (nubra_upload_file("result.dat") != 0) return 91;
    int status = ERR_NOT_FOUND;
    for (int i = 0; i < 300 && status == ERR_NOT_FOUND; i++) {
        nubra_sleep(0.1);
        status = nubra_upload_status("result.dat");
    }
    write_text("upload_status.txt", std::to_string(status) + "\n");
    nubra_finish(0);
    return 92;
}

// Waits for a trickle-down file and records what it held.
int trickle_down_role() {
    if (nubra_init() != 0) return 90;
    char name[256] = "";
    bool found = false;
    for (int i = 0; i < 300 && !found; i++) {
        found = nubra_receive_trickle_down(name, sizeof name) == 1;
        if (!found) nubra_sleep(0.1);
    }
    if (!found) return 93;
    write_text("received.txt", std::string(name) + "\n" + read_text(name));
    unlink(name);
    nubra_finish(0);
    return 92;
}

// Leaves on the first run with a temporary exit; finishes on the next.
int temporary_exit_role() {
    if (nubra_init() != 0) return 90;
    struct stat st;
    if (stat("first_run", &st) != 0) {
        write_text("first_run", "");
        nubra_temporary_exit(1, "try again soon");
        return 94;
    }
    nubra_finish(0);
    return 92;
}

// The role a process started by the simulator plays; 95 for an unknown one.
int play_role(const char* role) {
    if (strcmp(role, "upload") == 0) return upload_role();
    if (strcmp(role, "trickle_down") == 0) return trickle_down_role();
    if (strcmp(role, "temporary_exit") == 0) return temporary_exit_role();
    return 95;
}

class SimClientServices : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nubra_sim_services_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/job").c_str(), 0755), 0);
        write_text(dir_ + "/job/job.xml", "<job_desc></job_desc>\n");
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        cfg_.job_dir = dir_ + "/job";
        cfg_.work_dir = dir_ + "/run";
        cfg_.wrapper_path = self;
        cfg_.timeout = 60;
    }
    void TearDown() override {
        unsetenv(kRoleVariable);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    SimResult run(const char* role) {
        setenv(kRoleVariable, role, 1);
        ClientSim sim(cfg_);
        SimResult r;
        EXPECT_EQ(sim.run(r), 0) << r.error;
        unsetenv(kRoleVariable);
        return r;
    }
    std::string dir_;
    SimConfig cfg_;
};

TEST_F(SimClientServices, UploadRequestIsAnswered) {
    SimResult r = run("upload");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_EQ(read_text(r.slot_dir + "/upload_status.txt"), "0\n");
    EXPECT_FALSE(std::filesystem::exists(r.slot_dir + "/nubra_ufr_result.dat"));
    bool noted = false;
    for (const SimEvent& e : r.timeline) noted |= e.type == SimEventType::upload && e.text == "result.dat";
    EXPECT_TRUE(noted);
}

TEST_F(SimClientServices, TrickleDownIsDelivered) {
    write_text(dir_ + "/message.xml", "<trickle_down>hello</trickle_down>\n");
    cfg_.actions.push_back(SimAction{1, "trickle_down", dir_ + "/message.xml", ""});
    SimResult r = run("trickle_down");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    std::string got = read_text(r.slot_dir + "/received.txt");
    EXPECT_NE(got.find("trickle_down"), std::string::npos) << got;
    EXPECT_NE(got.find("<trickle_down>hello</trickle_down>\n"), std::string::npos) << got;
}

TEST_F(SimClientServices, TemporaryExitIsRestartedAfterItsDelay) {
    SimResult r = run("temporary_exit");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_TRUE(r.finish_called);
    double first_exit = -1, second_start = -1;
    int starts = 0;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::exit && first_exit < 0) first_exit = e.t;
        if (e.type == SimEventType::start && ++starts == 2) second_start = e.t;
    }
    ASSERT_GE(first_exit, 0);
    ASSERT_GE(second_start, 0);
    EXPECT_GE(second_start - first_exit, 0.9);  // the delay the application asked for
}

}  // namespace

// Started by the simulator with a role in the environment, this program is
// the application; otherwise it runs the tests.
int main(int argc, char** argv) {
    if (const char* role = getenv(kRoleVariable)) return play_role(role);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
