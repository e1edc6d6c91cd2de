// Links among the outputs, end to end through the wrapper binary: the
// output archive never reads through a link out of the slot (a job's link
// to a file of the volunteer is left out with a note, as a FIFO is), a
// dangling link matching a pattern is left out with a note instead of
// failing the job, a link to a file of the slot is packed, and the lock
// file is never in the archive's list even when everything matches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hostile_support.h"

namespace {

using hostile::JAIL;
using hostile::OUTCOME;

TEST(OutputLinks, LinksOutOfTheSlotAndDanglingOnesAreLeftOutWithANote) {
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    // A secret beside the slot.
    std::string secret = j.tmp + "/id_rsa";
    hostile::write_file(secret, "SECRET KEY\n");
    // The task removes the initial list (so every file of the slot is a
    // candidate) and plants its links; the pattern matches every name.
    j.script("t.sh", "rm -f initial_file_list; echo data > data.txt; ln -s " + secret +
                         " stolen_result.txt; ln -s nowhere dangling.txt; ln -s data.txt inside.txt; "
                         "ln -s ../slot/data.txt around.txt");
    j.write("job.xml",
            "<job_desc>\n<task><application>t.sh</application></task>\n"
            "<zip_output><zipfilename>out.zip</zipfilename><filename>.*</filename></zip_output>\n"
            "</job_desc>\n");
    OUTCOME o = hostile::run(j, hostile::RUN_OPTIONS(), 60);
    // The secret itself is the test's.
    unlink(secret.c_str());
    std::string where = hostile::tail(o.log);
    // Nothing but the test's own secret beside the slot.
    EXPECT_EQ(o.outside, std::vector<std::string>{"tmp/id_rsa"}) << where;
    o.outside.clear();
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 0) << where;
    EXPECT_TRUE(hostile::contains(o.log, "stolen_result.txt matches but is a link out of the slot; not archived"))
        << where;
    EXPECT_TRUE(hostile::contains(o.log, "dangling.txt matches but is a dangling link; not archived")) << where;
    size_t holds = o.log.find("output archive out.zip holds");
    ASSERT_NE(holds, std::string::npos) << where;
    std::string line = o.log.substr(holds, o.log.find('\n', holds) - holds);
    for (const char* packed : {"data.txt", "inside.txt", "around.txt"}) {
        EXPECT_TRUE(hostile::contains(line, packed)) << packed << "\n" << line;
    }
    for (const char* left : {"stolen_result.txt", "dangling.txt", "nubra_lockfile"}) {
        EXPECT_FALSE(hostile::contains(line, left)) << left << "\n" << line;
    }
    std::string archive = j.read("out.zip");
    EXPECT_FALSE(hostile::contains(archive, "SECRET KEY")) << "the secret was packed";
}

// Whether pid is running (neither gone nor a zombie).
bool running(pid_t pid) {
    std::string stat = hostile::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A lock watcher (F_GETLK, as a second instance looks) from the wrapper's
// first lock to its end: while the wrapper runs and the lock file is still
// at its name, the lock is never free, even when every file of the slot
// matches a pattern and the job removed the initial list (the archive step
// used to open and close the lock file, which dropped a classic lock for
// the finish pause).
TEST(OutputLinks, LockWatcherNeverSeesTheLockFreeWhileTheWrapperRuns) {
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    j.script("t.sh", "rm -f initial_file_list; echo data > data.txt");
    j.write("job.xml",
            "<job_desc>\n<task><application>t.sh</application></task>\n"
            "<zip_output><zipfilename>out.zip</zipfilename><filename>.*</filename></zip_output>\n"
            "</job_desc>\n");
    hostile::STARTED started = hostile::start(j);
    ASSERT_GT(started.pid, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> seen_locked{0}, seen_free{0};
    std::string path = j.path("nubra_lockfile");
    std::thread watcher([&] {
        while (!stop) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                struct flock fl = {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                struct stat by_fd, by_path;
                if (fcntl(fd, F_GETLK, &fl) == 0) {
                    bool same = fstat(fd, &by_fd) == 0 && stat(path.c_str(), &by_path) == 0 &&
                                by_fd.st_ino == by_path.st_ino;
                    if (fl.l_type != F_UNLCK) {
                        seen_locked++;
                    } else if (seen_locked && same && running(started.pid)) {
                        seen_free++;
                    }
                }
                close(fd);
            }
            usleep(5 * 1000);
        }
    });
    OUTCOME o = hostile::finish(j, started, 60);
    stop = true;
    watcher.join();
    std::string where = hostile::tail(o.log);
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 0) << where;
    EXPECT_GT(seen_locked.load(), 0) << "the watcher never saw the lock\n" << where;
    EXPECT_EQ(seen_free.load(), 0) << "the lock was free while the wrapper ran\n" << where;
}

}  // namespace
