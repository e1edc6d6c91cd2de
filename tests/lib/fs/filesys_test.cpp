/*
 * Runs the file-system helpers against real files, links, FIFOs and directories, checking both the
 * returned code and what is left on disk. The tests share one fixture, whose scratch directory is
 * new for each test, so no test depends on another or on their order. Expected results for several
 * kinds of entry sit in small tables that a loop walks. State that belongs to the whole process,
 * such as the umask, standard error, a pending alarm or a resource limit, is either put back
 * before the test ends or changed only in a forked child.
 */
#include "filesys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "lib/scratch_dir.h"

namespace {

using test_support::read_file;
using test_support::write_file;

// Masking with 07777 drops the file-type bits, so a regular file's 0100751 comes back as 0751 and
// compares directly with a chmod value. stat() follows links, so a link gives its target's mode. A
// path that cannot be read gives 0, which equals none of the modes expected here.
mode_t mode_of(const std::string& path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 07777;
}

// GoogleTest builds a new fixture object for each test, and with it a new scratch directory. A
// failed assertion in SetUp keeps the test body from running without one.
class FilesysTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string at(const std::string& name) const { return dir / name; }
    ScratchDir dir;
};

// ---- Path tests over every kind of entry ----

struct KindCase {
    const char* name;
    // The first three flags judge the entry itself, so at most one of them is true in a row. The
    // next three look through a link at its target. The last is true for anything standing at the
    // name, even a link that leads nowhere.
    bool file, is_dir_, symlink, file_follow, dir_follow, exists, or_symlink;
};

TEST_F(FilesysTest, PathTestsTellKindsApart) {
    write_file(at("plain"), "x");
    mkdir(at("sub").c_str(), 0755);
    ASSERT_EQ(0, symlink(at("plain").c_str(), at("link_file").c_str()));
    ASSERT_EQ(0, symlink(at("sub").c_str(), at("link_dir").c_str()));
    ASSERT_EQ(0, symlink(at("nowhere").c_str(), at("dangling").c_str()));
    // The dangling row is the one that separates the two existence checks: exists is false because
    // the target is missing, or_symlink is true because the link is there. For link_file, is_file
    // is false while the following variant is true.
    const KindCase cases[] = {
        {"plain", true, false, false, true, false, true, true},
        {"sub", false, true, false, false, true, true, true},
        {"link_file", false, false, true, true, false, true, true},
        {"link_dir", false, false, true, false, true, true, true},
        {"dangling", false, false, true, false, false, false, true},
        {"missing", false, false, false, false, false, false, false},
    };
    for (const KindCase& c : cases) {
        std::string p = at(c.name);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.file, is_file(p.c_str()));
        EXPECT_EQ(c.is_dir_, is_dir(p.c_str()));
        EXPECT_EQ(c.symlink, is_symlink(p.c_str()));
        EXPECT_EQ(c.file_follow, is_file_follow_symlinks(p.c_str()));
        EXPECT_EQ(c.dir_follow, is_dir_follow_symlinks(p.c_str()));
        EXPECT_EQ(c.exists, nubra_file_exists(p.c_str()));
        EXPECT_EQ(c.or_symlink, nubra_file_or_symlink_exists(p.c_str()));
    }
}

TEST_F(FilesysTest, DirEmptyCountsHiddenEntriesAndMissingIsEmpty) {
    EXPECT_TRUE(is_dir_empty(dir.path().c_str()));
    EXPECT_TRUE(is_dir_empty(at("missing").c_str()));
    // Written only after the directory was seen to be empty; the same path must now change its
    // answer because of a dot name alone.
    write_file(at(".hidden"), "");
    EXPECT_FALSE(is_dir_empty(dir.path().c_str()));
}

// ---- Listing ----

TEST_F(FilesysTest, DirScanListsHiddenEntriesDirScannerSkipsThem) {
    write_file(at(".profile"), "");
    write_file(at("visible"), "");
    std::set<std::string> scanned;
    // dir_scan returns 0 for each entry it delivers, so the loop ends on the first other code. The
    // exact set compared below also shows that "." and ".." are not delivered.
    DIRREF d = dir_open(dir.path().c_str());
    ASSERT_NE(nullptr, d);
    char name[256];
    while (dir_scan(name, d, sizeof(name)) == 0) scanned.insert(name);
    // A handle already read to its end must report the end again, not start over.
    EXPECT_EQ(ERR_READDIR_FAILED, dir_scan(name, d, sizeof(name)));
    dir_close(d);
    EXPECT_EQ((std::set<std::string>{".profile", "visible"}), scanned);

    std::set<std::string> listed;
    DirScanner scanner(dir.path());
    std::string entry;
    while (scanner.scan(entry)) listed.insert(entry);
    EXPECT_EQ((std::set<std::string>{"visible"}), listed);
}

TEST_F(FilesysTest, DirScanCutsLongNamesAndSkipsWithNullName) {
    write_file(at("abcdefgh"), "");
    DIRREF d = dir_open(dir.path().c_str());
    ASSERT_NE(nullptr, d);
    // Room for four characters and the terminator, so "abcdefgh" arrives as "abcd" and the call
    // still counts as a success.
    char name[5];
    ASSERT_EQ(0, dir_scan(name, d, sizeof(name)));
    EXPECT_STREQ("abcd", name);
    dir_close(d);

    d = dir_open(dir.path().c_str());
    // A null name still uses up an entry. The directory holds just one, so the next call finds the
    // end.
    EXPECT_EQ(0, dir_scan(nullptr, d, 0));
    EXPECT_EQ(ERR_READDIR_FAILED, dir_scan(name, d, sizeof(name)));
    dir_close(d);
    // Closing a null handle must be harmless, since dir_open returns null for a directory it
    // cannot open.
    dir_close(nullptr);
    EXPECT_EQ(nullptr, dir_open(at("missing").c_str()));
    // A scanner built on a missing directory reports no failure of its own; its first scan simply
    // finds nothing.
    DirScanner none(at("missing"));
    std::string entry;
    EXPECT_FALSE(none.scan(entry));
}

// ---- Opening, deleting, renaming ----

TEST_F(FilesysTest, FopenMissingForReadIsNullAndWriteCreatesCloseOnExec) {
    EXPECT_EQ(nullptr, nubra_fopen(at("missing").c_str(), "r"));
    EXPECT_EQ(nullptr, nubra_fopen(at("missing").c_str(), "rb"));
    FILE* f = nubra_fopen(at("new").c_str(), "w");
    ASSERT_NE(nullptr, f);
    // F_GETFD reads the descriptor's own flags. With FD_CLOEXEC set, a program started later by
    // exec does not inherit the open file.
    int flags = fcntl(fileno(f), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    fclose(f);
    EXPECT_TRUE(is_file(at("new").c_str()));
    f = nubra_fopen(at("new").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
}

TEST_F(FilesysTest, DeleteRemovesFilesAndDanglingLinksMissingIsSuccess) {
    // A missing file already is in the state the caller wants, so deleting it succeeds.
    EXPECT_EQ(0, nubra_delete_file(at("missing").c_str()));
    write_file(at("f"), "data");
    EXPECT_EQ(0, nubra_delete_file(at("f").c_str()));
    EXPECT_FALSE(nubra_file_or_symlink_exists(at("f").c_str()));
    ASSERT_EQ(0, symlink(at("nowhere").c_str(), at("dangling").c_str()));
    EXPECT_EQ(0, nubra_delete_file(at("dangling").c_str()));
    // The check has to see the link itself. nubra_file_exists follows links and would answer false
    // even if the dangling link were still there.
    EXPECT_FALSE(nubra_file_or_symlink_exists(at("dangling").c_str()));
}

// unlink() of a directory fails for every user, root included: the retry
// runs its full five seconds.
TEST_F(FilesysTest, DeleteThatKeepsFailingGivesUnlinkErrorAfterRetrying) {
    mkdir(at("d").c_str(), 0755);
    EXPECT_EQ(ERR_UNLINK_FAILED, nubra_delete_file(at("d").c_str()));
    EXPECT_TRUE(is_dir(at("d").c_str()));
}

TEST_F(FilesysTest, RenameMovesAndReplaces) {
    write_file(at("a"), "first");
    write_file(at("b"), "old");
    EXPECT_EQ(0, nubra_rename(at("a").c_str(), at("b").c_str()));
    EXPECT_FALSE(nubra_file_exists(at("a").c_str()));
    EXPECT_EQ("first", read_file(at("b")));
}

// rename(2) refuses to cross file systems; the move command does it.
TEST_F(FilesysTest, RenameAcrossFileSystemsFallsBackToMoveCommand) {
    // /dev/shm is normally a memory file system of its own, which makes it a likely second device
    // beside the scratch directory.
    ScratchDir other("/dev/shm");
    if (!other.ok()) GTEST_SKIP() << "no /dev/shm";
    struct stat a, b;
    ASSERT_EQ(0, stat(other.path().c_str(), &a));
    ASSERT_EQ(0, stat(dir.path().c_str(), &b));
    // With equal device numbers rename(2) would simply succeed, and the fallback this test is
    // about would never run.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "same file system";
    write_file(other / "-n", "moved bytes");
    EXPECT_EQ(0, nubra_rename((other / "-n").c_str(), at("dest").c_str()));
    EXPECT_EQ("moved bytes", read_file(at("dest")));
    EXPECT_FALSE(nubra_file_or_symlink_exists((other / "-n").c_str()));
}

// Standard error of this process goes to path while the object lives.
class StderrTo {
public:
    // The duplicate is taken before descriptor 2 is redirected, as it is the only way back to the
    // original. Redirecting the descriptor, not the stream, also catches what child processes
    // write, because they inherit descriptor 2.
    explicit StderrTo(const std::string& path) : saved_(dup(2)) {
        fflush(stderr);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If the file cannot be opened, standard error stays where it was. After dup2 the extra
        // descriptor is no longer needed, since descriptor 2 keeps the file open.
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~StderrTo() {
        // Flushed before the switch back, so text still buffered lands in the captured file and
        // not in the restored stream.
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }

private:
    // Duplicate of the original standard error, owned by this object; -1 when dup() failed, in
    // which case nothing is restored.
    int saved_;
};

// The move command behind a refused rename must rename or fail: moving the
// file into an existing directory would be reported as a rename. Its
// complaints stay out of the log.
TEST_F(FilesysTest, RenameOntoADirectoryFailsQuietly) {
    write_file(at("a"), "stays");
    ASSERT_EQ(0, mkdir(at("d").c_str(), 0755));
    int result;
    {
        // The inner block limits the capture to the rename: standard error is restored before the
        // checks run, and result is declared outside so that it survives.
        StderrTo capture(at("stderr.txt"));
        result = nubra_rename(at("a").c_str(), at("d").c_str());
    }
    EXPECT_EQ(ERR_RENAME_FAILED, result);
    EXPECT_EQ("stays", read_file(at("a")));
    EXPECT_TRUE(is_dir_empty(at("d").c_str()));
    EXPECT_EQ("", read_file(at("stderr.txt")));
}

TEST_F(FilesysTest, RenameOfMissingFileFailsAfterRetrying) {
    EXPECT_EQ(ERR_RENAME_FAILED, nubra_rename(at("missing").c_str(), at("x").c_str()));
    EXPECT_FALSE(nubra_file_or_symlink_exists(at("x").c_str()));
}

// ---- Copy, size, truncate, touch ----

TEST_F(FilesysTest, CopyKeepsBytesAndExecutableBit) {
    std::string content(200000, '\0');
    // Because 7 is odd, the low byte of i * 7 takes all 256 values in every 256 positions: 0, 7,
    // 14 and so on, with i = 37 giving 259, stored as 3. Zero bytes and newlines therefore occur
    // throughout, and a copy that treated the data as text would show.
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7);
    write_file(at("src"), content);
    // chmod() is not subject to the umask, so the source has exactly 0751, a mode that a newly
    // created file would hardly get by default.
    chmod(at("src").c_str(), 0751);
    EXPECT_EQ(0, nubra_copy(at("src").c_str(), at("dst").c_str()));
    EXPECT_EQ(content, read_file(at("dst")));
    EXPECT_EQ(0751u, mode_of(at("dst")));
}

TEST_F(FilesysTest, CopyFailsToOpenEitherSide) {
    // Both sides give the same code: first the source is missing, then the source is fine but the
    // destination's parent directory does not exist.
    EXPECT_EQ(ERR_FOPEN_FAILED, nubra_copy(at("missing").c_str(), at("dst").c_str()));
    write_file(at("src"), "x");
    EXPECT_EQ(ERR_FOPEN_FAILED, nubra_copy(at("src").c_str(), at("no/such/dst").c_str()));
}

TEST_F(FilesysTest, CopyThroughALinkTakesTheFilesModeNotTheLinks) {
    write_file(at("src"), "private");
    // A symbolic link on Linux reports mode 0777 for itself, so finding 0640 on the copy shows
    // that the mode was taken from the file behind the link.
    chmod(at("src").c_str(), 0640);
    ASSERT_EQ(0, symlink(at("src").c_str(), at("link").c_str()));
    EXPECT_EQ(0, nubra_copy(at("link").c_str(), at("dst").c_str()));
    EXPECT_EQ("private", read_file(at("dst")));
    EXPECT_EQ(0640u, mode_of(at("dst")));
}

// The same file under two names: nothing may be truncated.
TEST_F(FilesysTest, CopyOntoItselfIsRefusedAndKeepsTheFile) {
    write_file(at("src"), "precious");
    ASSERT_EQ(0, symlink(at("src").c_str(), at("alias").c_str()));
    ASSERT_EQ(0, link(at("src").c_str(), at("hard").c_str()));
    // Comparing path strings would catch only "src". The symbolic link has another path to the
    // same file, and the hard link is a second name for the same inode, so the identity of the
    // files has to be compared before the destination is opened for writing.
    for (const char* other : {"src", "alias", "hard"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(ERR_INVALID_PARAMETER, nubra_copy(at("src").c_str(), at(other).c_str()));
        EXPECT_EQ("precious", read_file(at("src")));
    }
}

// A source that is no regular file is refused before anything of the
// destination changes.
TEST_F(FilesysTest, CopyFromADirectoryFailsAndLeavesTheDestination) {
    ASSERT_EQ(0, mkdir(at("sub").c_str(), 0755));
    // The destination exists beforehand with known bytes and mode 0600, so either a truncation or
    // a changed mode would be noticed after the refusal.
    write_file(at("dst"), "kept");
    chmod(at("dst").c_str(), 0600);
    EXPECT_EQ(ERR_FOPEN_FAILED, nubra_copy(at("sub").c_str(), at("dst").c_str()));
    EXPECT_EQ("kept", read_file(at("dst")));
    EXPECT_EQ(0600u, mode_of(at("dst")));
}

// A write that stops short (here the file-size limit) fails the copy, and
// the destination keeps its own mode.
TEST_F(FilesysTest, ShortWriteFailsAndLeavesTheModeAlone) {
    write_file(at("src"), std::string(200000, 'x'));
    chmod(at("src").c_str(), 0755);
    write_file(at("dst"), "");
    // Differs from the source's 0755, so a mode copied despite the failed write would show in the
    // last check.
    chmod(at("dst").c_str(), 0600);
    // The size limit and the ignored signal apply to a whole process, and the lowered hard limit
    // cannot be raised again without privilege. In a child they end with it.
    pid_t child = fork();
    if (child == 0) {
        // By default SIGXFSZ kills a process that writes past its limit. When it is ignored the
        // write fails with EFBIG instead, and the copy gets the chance to return its error.
        signal(SIGXFSZ, SIG_IGN);
        // The limit of 16384 bytes is far below the 200000 to be copied, so the copy cannot
        // complete.
        struct rlimit limit = {16384, 16384};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit() skips the exit handlers and stream flushing the child inherited from the test
        // program. Status 0 stands for the expected error code, 1 for any other result.
        _exit(nubra_copy(at("src").c_str(), at("dst").c_str()) == ERR_FWRITE_FAILED ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(0600u, mode_of(at("dst")));
}

// A read that fails (the process's own memory at address 0 cannot be read)
// fails the copy instead of leaving a short copy reported as complete.
TEST_F(FilesysTest, ReadErrorFailsTheCopy) {
    write_file(at("dst"), "");
    chmod(at("dst").c_str(), 0600);
    EXPECT_EQ(ERR_FREAD_FAILED, nubra_copy("/proc/self/mem", at("dst").c_str()));
    EXPECT_EQ(0600u, mode_of(at("dst")));
}

// ---- Opening files that may have been replaced ----

struct KindOpenCase {
    const char* name;
    bool regular;  // expected to open
};

TEST_F(FilesysTest, OpenRegularRefusesEveryOtherKindWithoutBlocking) {
    write_file(at("plain"), "data");
    ASSERT_EQ(0, mkfifo(at("fifo").c_str(), 0644));
    ASSERT_EQ(0, mkdir(at("sub").c_str(), 0755));
    ASSERT_EQ(0, symlink(at("plain").c_str(), at("link").c_str()));
    ASSERT_EQ(0, symlink(at("nowhere").c_str(), at("dangling").c_str()));
    ASSERT_EQ(0, symlink("/dev/null", at("device").c_str()));
    // The link row shows that links are followed; what counts is the kind of file at the end. A
    // link to a device is refused for that reason, just as a dangling one is.
    const KindOpenCase cases[] = {
        {"plain", true}, {"link", true},     {"fifo", false},   {"sub", false},
        {"dangling", false}, {"device", false}, {"missing", false},
    };
    // Nothing here may block: a hang is ended by the alarm and fails the test.
    alarm(20);
    for (const KindOpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = nubra_fopen_regular(at(c.name).c_str(), "r");
        EXPECT_EQ(c.regular, f != nullptr);
        if (f) {
            char line[16] = "";
            EXPECT_NE(nullptr, fgets(line, sizeof line, f));
            EXPECT_STREQ("data", line);
            EXPECT_NE(-1, fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
            // The stream handed back must be in ordinary blocking mode, however the open avoided
            // waiting on a FIFO.
            EXPECT_EQ(0, fcntl(fileno(f), F_GETFL) & O_NONBLOCK);
            fclose(f);
        }
    }
    // Writing: a FIFO that nobody reads, a directory and a device are
    // refused too; a new name and a regular file are written.
    EXPECT_EQ(nullptr, nubra_fopen_regular(at("fifo").c_str(), "w"));
    EXPECT_EQ(nullptr, nubra_fopen_regular(at("sub").c_str(), "w"));
    EXPECT_EQ(nullptr, nubra_fopen_regular(at("device").c_str(), "w"));
    // One name is new and the other holds "data". Reading back exactly "written" shows that the
    // old contents were replaced, not partly overwritten or appended to.
    for (const char* name : {"new", "plain"}) {
        FILE* f = nubra_fopen_regular(at(name).c_str(), "w");
        ASSERT_NE(nullptr, f) << name;
        fputs("written", f);
        EXPECT_EQ(0, fclose(f));
        EXPECT_EQ("written", read_file(at(name)));
    }
    // Cancels the pending alarm, which would otherwise kill the process during some later test.
    alarm(0);
}

// What stands at the name of a file we create: a link to a file elsewhere,
// a dangling link, a FIFO, an old file. Each is replaced by a new file of
// ours; the link's target is never touched or created.
TEST_F(FilesysTest, CreateFreshReplacesWhatStandsAtTheName) {
    write_file(at("target"), "keep");
    struct {
        const char* what;
        // Puts the obstacle at name. The lambdas in the table capture nothing, which is what lets
        // them convert to this plain function pointer; target is passed in for the cases that need
        // it.
        void (*plant)(const std::string& name, const std::string& target);
    } cases[] = {
        {"link to a file", [](const std::string& n, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), n.c_str()), 0); }},
        {"dangling link", [](const std::string& n, const std::string& t) {
             // The link points to "target.new", which does not exist. Creating a file through the
             // link would bring that name into being, and the last check of the loop looks for it.
             ASSERT_EQ(symlink((t + ".new").c_str(), n.c_str()), 0);
         }},
        {"FIFO", [](const std::string& n, const std::string&) { ASSERT_EQ(mkfifo(n.c_str(), 0644), 0); }},
        {"old file", [](const std::string& n, const std::string&) { write_file(n, "old contents"); }},
        {"nothing", [](const std::string&, const std::string&) {}},
    };
    for (const auto& c : cases) {
        // The stream and descriptor variants must behave alike, so each obstacle is planted anew
        // for both.
        for (bool as_stream : {false, true}) {
            std::string name = at("made");
            // Removes the file made in the previous round, since symlink() and mkfifo() fail on a
            // name that is taken. In the first round there is nothing to remove and the result
            // does not matter.
            unlink(name.c_str());
            c.plant(name, at("target"));
            if (as_stream) {
                FILE* f = nubra_fcreate_fresh(name.c_str(), "wb");
                ASSERT_NE(f, nullptr) << c.what;
                fputs("new", f);
                fclose(f);
            } else {
                int fd = nubra_create_fresh(name.c_str(), O_WRONLY, 0640);
                ASSERT_GE(fd, 0) << c.what;
                EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
                ASSERT_EQ(write(fd, "new", 3), 3);
                close(fd);
            }
            struct stat sb;
            // lstat() looks at the name itself; stat() would follow a surviving link and report
            // its target as a regular file.
            ASSERT_EQ(lstat(name.c_str(), &sb), 0) << c.what;
            EXPECT_TRUE(S_ISREG(sb.st_mode)) << c.what;
            EXPECT_EQ(read_file(name), "new") << c.what;
            EXPECT_EQ(read_file(at("target")), "keep") << c.what;
            EXPECT_NE(access(at("target.new").c_str(), F_OK), 0) << c.what;
        }
    }
}

TEST_F(FilesysTest, CreateFreshLeavesADirectoryAndRefusesOtherModes) {
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    // A directory is not replaced as a file or link would be: both variants fail, and the
    // directory must still be there afterwards.
    EXPECT_EQ(nubra_create_fresh(at("d").c_str(), O_WRONLY), -1);
    EXPECT_EQ(nubra_fcreate_fresh(at("d").c_str(), "w"), nullptr);
    struct stat sb;
    EXPECT_TRUE(stat(at("d").c_str(), &sb) == 0 && S_ISDIR(sb.st_mode));
    // Cleared first so that EINVAL can only come from the call that follows. Append mode makes no
    // sense for a file that always starts empty, and the refusal must leave no file behind.
    errno = 0;
    EXPECT_EQ(nubra_fcreate_fresh(at("f").c_str(), "a"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(access(at("f").c_str(), F_OK), 0);
}

// A kept file (a lock, a log) is opened as it is; a link at its name is
// replaced by a file of ours, its target left alone.
TEST_F(FilesysTest, OpenKeptKeepsTheFileButNeverFollowsALink) {
    write_file(at("log"), "earlier\n");
    int fd = nubra_open_kept(at("log").c_str(), O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "more\n", 5), 5);
    close(fd);
    EXPECT_EQ(read_file(at("log")), "earlier\nmore\n");

    write_file(at("target"), "keep");
    // Runs once with a link to an existing file and once with a dangling link. The first must not
    // be written through, the second must not have its target created.
    for (std::string target : {at("target"), at("missing")}) {
        // On the second pass the name holds the regular file that took the first link's place, and
        // symlink() would fail on it.
        unlink(at("link").c_str());
        ASSERT_EQ(symlink(target.c_str(), at("link").c_str()), 0);
        fd = nubra_open_kept(at("link").c_str(), O_WRONLY | O_CREAT | O_APPEND);
        ASSERT_GE(fd, 0) << target;
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
        struct stat sb;
        ASSERT_EQ(lstat(at("link").c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode)) << target;
        EXPECT_EQ(read_file(at("link")), "x") << target;
    }
    EXPECT_EQ(read_file(at("target")), "keep");
    EXPECT_NE(access(at("missing").c_str(), F_OK), 0);
}

TEST_F(FilesysTest, SizeTruncateAndTouch) {
    // Starts at a value no file can have, so a size that was never written cannot pass for a
    // result.
    double size = -1;
    EXPECT_EQ(ERR_NOT_FOUND, file_size(at("missing").c_str(), size));
    write_file(at("f"), "0123456789");
    ASSERT_EQ(0, file_size(at("f").c_str(), size));
    EXPECT_EQ(10, size);
    EXPECT_EQ(0, nubra_truncate(at("f").c_str(), 4));
    EXPECT_EQ("0123", read_file(at("f")));
    // Truncation also lengthens: the file goes from 4 to 6 bytes, the added ones being zero.
    EXPECT_EQ(0, nubra_truncate(at("f").c_str(), 6));
    ASSERT_EQ(0, file_size(at("f").c_str(), size));
    EXPECT_EQ(6, size);
    EXPECT_EQ(ERR_TRUNCATE_FAILED, nubra_truncate(at("missing").c_str(), 1));

    EXPECT_EQ(0, nubra_touch_file(at("f").c_str()));
    EXPECT_EQ(6u, read_file(at("f")).size());  // an existing file is left alone
    EXPECT_EQ(0, nubra_touch_file(at("t").c_str()));
    EXPECT_TRUE(is_file(at("t").c_str()));
    // Failure here is a plain -1, unlike the ERR_ codes of the helpers above.
    EXPECT_EQ(-1, nubra_touch_file(at("no/such/t").c_str()));
}

// ---- Directories ----

TEST_F(FilesysTest, MkdirGives0771WhateverTheUmask) {
    // Under this mask an ordinary mkdir() with 0771 would give 0700, so finding 0771 shows that
    // the mask did not take effect.
    mode_t old = umask(077);
    int retval = nubra_mkdir(at("d").c_str());
    // umask() can only be read by setting it. This one call fetches the mask nubra_mkdir left
    // behind and restores the test program's own before the checks.
    mode_t now = umask(old);
    EXPECT_EQ(0, retval);
    EXPECT_EQ(077u, now);  // the caller's mask is back
    EXPECT_EQ(0771u, mode_of(at("d")));
    // An existing directory counts as success, while a missing parent does not.
    EXPECT_EQ(0, nubra_mkdir(at("d").c_str()));
    EXPECT_EQ(ERR_MKDIR_FAILED, nubra_mkdir(at("no/such").c_str()));
    EXPECT_EQ(0, nubra_rmdir(at("d").c_str()));
    EXPECT_EQ(ERR_RMDIR_FAILED, nubra_rmdir(at("d").c_str()));
}

struct MakeDirsCase {
    const char* filepath;
    std::vector<const char*> dirs;  // expected under base
    std::vector<const char*> absent;
};

// Whatever follows the last slash is taken as a file name and not created. "z.dat" thus makes
// nothing, while the trailing slash in "p/q/" makes q a directory too.
TEST_F(FilesysTest, MakeDirsCreatesLeadingComponentsOnly) {
    const MakeDirsCase cases[] = {
        {"x/y/z.dat", {"x", "x/y"}, {"x/y/z.dat"}},
        {"z.dat", {}, {"z.dat"}},
        {"p/q/", {"p", "p/q"}, {}},
    };
    for (const MakeDirsCase& c : cases) {
        SCOPED_TRACE(c.filepath);
        // A new base for each row, so directories from an earlier row cannot satisfy this one.
        ScratchDir base;
        ASSERT_TRUE(base.ok());
        EXPECT_EQ(0, nubra_make_dirs(base.path().c_str(), c.filepath));
        for (const char* d : c.dirs) EXPECT_TRUE(is_dir((base / d).c_str())) << d;
        for (const char* a : c.absent) {
            EXPECT_FALSE(nubra_file_or_symlink_exists((base / a).c_str())) << a;
        }
    }
}

TEST_F(FilesysTest, MakeDirsRefusesPathsThatDoNotFit) {
    std::string base = dir.path();
    // Base and file path together come to 1024 bytes: with a base of 20 the file path has 1004,
    // namely "b/" and 1002 times "a". The long last part is never created, so its length matters
    // only for the sum.
    std::string filepath(1024 - base.size(), 'a');
    filepath[0] = 'b';
    filepath[1] = '/';
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, nubra_make_dirs(base.c_str(), filepath.c_str()));
    // The length has to be checked before the first directory is made, or "b" would remain after
    // the refusal.
    EXPECT_FALSE(nubra_file_or_symlink_exists(at("b").c_str()));
    filepath.pop_back();  // 1023 bytes together: fits
    EXPECT_EQ(0, nubra_make_dirs(base.c_str(), filepath.c_str()));
    EXPECT_TRUE(is_dir(at("b").c_str()));
}

TEST_F(FilesysTest, CleanOutDirEmptiesNestedTreeButNotLinkedDirectories) {
    // Stands behind a link inside the tree. Cleaning must remove the link without descending into
    // it, or "keep" would be lost.
    ScratchDir outside;
    ASSERT_TRUE(outside.ok());
    write_file(outside / "keep", "precious");
    write_file(at("f"), "1");
    write_file(at(".hidden"), "2");
    mkdir(at("a").c_str(), 0755);
    mkdir(at("a/b").c_str(), 0755);
    write_file(at("a/b/deep"), "3");
    write_file(at("a/.h"), "4");
    ASSERT_EQ(0, symlink(outside.path().c_str(), at("link").c_str()));
    EXPECT_EQ(0, clean_out_dir(dir.path().c_str()));
    EXPECT_TRUE(is_dir(dir.path().c_str()));
    EXPECT_TRUE(is_dir_empty(dir.path().c_str()));
    EXPECT_EQ("precious", read_file(outside / "keep"));
    EXPECT_EQ(0, clean_out_dir(at("missing").c_str()));
}

TEST_F(FilesysTest, DirSizeCountsRegularFilesNotLinks) {
    write_file(at("ten"), std::string(10, 'x'));
    mkdir(at("sub").c_str(), 0755);
    write_file(at("sub/five"), std::string(5, 'x'));
    ScratchDir outside;
    write_file(outside / "big", std::string(100000, 'x'));
    ASSERT_EQ(0, symlink((outside / "big").c_str(), at("link").c_str()));
    double size = -1;
    // Without recursion only "ten" counts, giving 10. With recursion "sub/five" adds 5 for 15, and
    // the 100000 bytes behind the link stay out of both sums.
    EXPECT_EQ(0, dir_size(dir.path().c_str(), size, false));
    EXPECT_EQ(10, size);
    EXPECT_EQ(0, dir_size(dir.path().c_str(), size, true));
    EXPECT_EQ(15, size);
    EXPECT_EQ(ERR_OPENDIR_FAILED, dir_size(at("missing").c_str(), size, true));
    // The size was 15 from the call before, so 0 shows that it is reset even when the directory
    // cannot be opened.
    EXPECT_EQ(0, size);
}

// A directory whose own path fits but whose entries' joined paths do not.
class LongPathTest : public FilesysTest {
protected:
    void SetUp() override {
        // GoogleTest calls only the most derived SetUp, so the base version has to be called here
        // to check the scratch directory.
        FilesysTest::SetUp();
        deep = dir.path();
        // Each pass adds 101 bytes, so from a short base the path ends between 900 and 1000. A
        // base of 20 gives 929 after nine passes; the slash and the 200-byte file name then bring
        // it to 1130.
        while (deep.size() < 900) {
            deep += "/" + std::string(100, 'd');
            ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
        }
        write_file(deep + "/" + std::string(200, 'f'), "12345");
    }
    std::string deep;
};

TEST_F(LongPathTest, DirSizeAndCleanOutDirReportOverflow) {
    double size = -1;
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, dir_size(deep.c_str(), size, true));
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, clean_out_dir(deep.c_str()));
    EXPECT_FALSE(is_dir_empty(deep.c_str()));  // nothing deleted blindly
}

TEST_F(FilesysTest, RelativeToAbsoluteJoinsWorkingDirectory) {
    char cwd[NUBRA_MAXPATHLEN];
    ASSERT_NE(nullptr, nubra_getcwd(cwd));
    char path[NUBRA_MAXPATHLEN];
    // An empty relative path gives the working directory itself, with no slash added.
    EXPECT_EQ(0, relative_to_absolute("", path));
    EXPECT_STREQ(cwd, path);
    // The join is purely textual: ".." stays in the result and is not resolved.
    EXPECT_EQ(0, relative_to_absolute("a/../b", path));
    EXPECT_EQ(std::string(cwd) + "/a/../b", path);
    // Leaves room for the slash and the terminator. With a limit of 1024 and a working directory
    // of 30 bytes this is 992, and 30 + 1 + 992 = 1023 characters fill the buffer exactly. One
    // more character must be refused, with the output emptied.
    std::string fits(NUBRA_MAXPATHLEN - 2 - strlen(cwd), 'n');
    EXPECT_EQ(0, relative_to_absolute(fits.c_str(), path));
    EXPECT_EQ(NUBRA_MAXPATHLEN - 1, static_cast<int>(strlen(path)));
    std::string too_long = fits + "n";
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, relative_to_absolute(too_long.c_str(), path));
    EXPECT_STREQ("", path);
}

TEST_F(FilesysTest, FilesystemInfoAndChown) {
    double total = 0, free_bytes = 0;
    EXPECT_EQ(0, get_filesystem_info(total, free_bytes, dir.path().c_str()));
    EXPECT_GT(total, 0);
    EXPECT_LE(free_bytes, total);
    EXPECT_EQ(ERR_STATVFS_FAILED, get_filesystem_info(total, free_bytes, at("missing").c_str()));

    write_file(at("f"), "");
    EXPECT_EQ(0, nubra_chown(at("f").c_str(), 0));
    EXPECT_EQ(0, nubra_chown(at("missing").c_str(), 0));  // gid 0 does nothing
    // An unprivileged owner may set the file to its own group. For a process in group 0 that value
    // would mean "do nothing", so group 1 is used to reach a real change.
    EXPECT_EQ(0, nubra_chown(at("f").c_str(), getgid() ? getgid() : 1));
    EXPECT_EQ(ERR_CHOWN_FAILED, nubra_chown(at("missing").c_str(), 1));
}

}  // namespace
