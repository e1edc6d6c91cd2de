// Interoperation with the system's Info-ZIP zip and unzip commands (used
// here only as references): our archives pass their tests and list bare
// names; theirs extract with the same bytes, modes and times as unzip -o.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nubra_zip.h"
#include "test_support.h"

using ziptest::have_command;
using ziptest::read_file;
using ziptest::run_command;
using ziptest::TempDir;
using ziptest::tree;
using ziptest::write_file;

namespace {

// Builds one source tree of plain, binary, executable, private and linked entries, then passes
// archives of it between nubra_zip and the zip and unzip commands. In one direction nubra_zip
// writes the archive and unzip tests, lists and extracts it. In the other, zip writes it, both
// programs extract it side by side, and the two trees are compared entry by entry. Archives and
// extracted trees lie beside src, not in it, so zip never picks up its own output. Damaged data
// must be refused by both programs.
class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion here also keeps the test body from running, so the tests
        // can rely on a complete tree.
        if (!have_command("zip") || !have_command("unzip")) GTEST_SKIP() << "zip/unzip commands not installed";
        ASSERT_FALSE(dir.path().empty());
        src = dir / "src";
        ASSERT_EQ(0, mkdir(src.c_str(), 0755));
        ASSERT_TRUE(write_file(src + "/text.txt", "line one\nline two\n"));
        std::string noise;
        // 251 is prime, so the bytes run through all values 0 to 250 (0, 138, 25, ...) before
        // repeating, zero and bytes above 127 included. The largest product, 199999 * 7919 =
        // 1583792081, still fits an int.
        for (int i = 0; i < 200000; i++) noise += (char)(i * 7919 % 251);
        ASSERT_TRUE(write_file(src + "/binary.dat", noise));
        ASSERT_TRUE(write_file(src + "/run.sh", "#!/bin/sh\necho ran\n"));
        // chmod sets the exact mode whatever the umask is; the later comparisons and the run test
        // depend on it.
        ASSERT_EQ(0, chmod((src + "/run.sh").c_str(), 0755));
        ASSERT_TRUE(write_file(src + "/private.key", "secret"));
        ASSERT_EQ(0, chmod((src + "/private.key").c_str(), 0600));
        ASSERT_EQ(0, mkdir((src + "/sub").c_str(), 0750));
        ASSERT_EQ(0, mkdir((src + "/sub/empty").c_str(), 0700));
        ASSERT_TRUE(write_file(src + "/sub/inner.txt", "inner"));
        ASSERT_EQ(0, symlink("../text.txt", (src + "/sub/link").c_str()));
        // Odd seconds and an old date: neither survives in DOS time alone.
        const char* dated[] = {"text.txt", "binary.dat", "run.sh", "private.key", "sub/inner.txt", "sub/empty", "sub"};
        // The times are set after everything has been created, since adding an entry to a
        // directory changes that directory's own time. The step is odd, so odd and even seconds
        // alternate: 1234567891, then 1234571492. DOS time counts in steps of two seconds and
        // cannot hold the odd ones.
        time_t when = 1234567891;
        for (const char* name : dated) {
            struct timespec times[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, (src + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW));
            when += 3601;
        }
    }

    // Same entries, kinds, bytes, permission bits and modification times
    // (link times are not compared: unzip leaves them at extraction time).
    static void expect_same_trees(const std::string& a, const std::string& b) {
        std::set<std::string> entries = tree(a);
        // Directories carry a trailing slash in these sets, so a file in place of a directory
        // already differs here. Stopping on a difference means the loop only looks up paths found
        // in both trees.
        ASSERT_EQ(entries, tree(b));
        for (const std::string& rel : entries) {
            SCOPED_TRACE(rel);
            std::string pa = a + "/" + rel, pb = b + "/" + rel;
            struct stat sa, sb;
            ASSERT_EQ(0, lstat(pa.c_str(), &sa));
            ASSERT_EQ(0, lstat(pb.c_str(), &sb));
            EXPECT_EQ(sa.st_mode, sb.st_mode);
            if (S_ISLNK(sa.st_mode)) {
                // readlink adds no terminator; the zeroed buffers and the byte held back supply
                // it.
                char ta[256] = {0}, tb[256] = {0};
                EXPECT_GT(readlink(pa.c_str(), ta, sizeof(ta) - 1), 0);
                EXPECT_GT(readlink(pb.c_str(), tb, sizeof(tb) - 1), 0);
                EXPECT_STREQ(ta, tb);
                continue;
            }
            EXPECT_EQ(sa.st_mtime, sb.st_mtime);
            if (S_ISREG(sa.st_mode)) {
                EXPECT_EQ(read_file(pa), read_file(pb));
            }
        }
    }

    // Extracts archive with unzip -o into dir/theirs and with nubra_zip into
    // dir/ours, and compares.
    void extract_both_ways(const std::string& archive) {
        std::string theirs = dir / "theirs", ours = dir / "ours";
        // theirs has to exist because unzip is started inside it, which also means that archive
        // must be a path that holds from there. ours is left for nubra_zip to create.
        ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
        // 1 is unzip's warning status (for instance for bytes in front of the archive).
        int their_status = run_command({"unzip", "-oq", archive}, theirs);
        ASSERT_TRUE(their_status == 0 || their_status == 1) << their_status;
        // A failed assertion returns from this helper only, so a caller looping over archives goes
        // on to its next one.
        ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, archive, ours));
        expect_same_trees(theirs, ours);
    }

    TempDir dir;
    std::string src;
};

TEST_F(Interop, OurArchivePassesTheirTestAndListsBareNames) {
    std::vector<std::string> files = {src + "/text.txt", src + "/binary.dat", src + "/run.sh",
                                      src + "/sub/inner.txt"};
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "ours.zip", &files));
    EXPECT_EQ(0, run_command({"unzip", "-tq", dir / "ours.zip"}, dir.path()));
    // -Z1 prints one name per line in stored order and nothing else, so the whole output can be
    // compared. Error output lands in the same file, and a warning would fail the comparison too.
    ASSERT_EQ(0, run_command({"unzip", "-Z1", dir / "ours.zip"}, dir.path(), dir / "list.txt"));
    EXPECT_EQ("text.txt\nbinary.dat\nrun.sh\ninner.txt\n", read_file(dir / "list.txt"));
    // Their extraction of our archive gives back the files as they were.
    ASSERT_EQ(0, mkdir((dir / "theirs").c_str(), 0755));
    ASSERT_EQ(0, run_command({"unzip", "-oq", dir / "ours.zip"}, dir / "theirs"));
    // One name serves both sides here, which inner.txt does not have: it comes from src/sub but is
    // extracted at the top of theirs.
    for (const char* name : {"text.txt", "binary.dat", "run.sh"}) {
        SCOPED_TRACE(name);
        struct stat original, extracted;
        ASSERT_EQ(0, stat((src + "/" + name).c_str(), &original));
        ASSERT_EQ(0, stat((dir / "theirs/" + name).c_str(), &extracted));
        EXPECT_EQ(original.st_mode, extracted.st_mode);
        EXPECT_EQ(original.st_mtime, extracted.st_mtime);
        EXPECT_EQ(read_file(src + "/" + name), read_file(dir / "theirs/" + name));
    }
}

// A way of calling zip, with what as its label in failure messages. The arguments reach the
// program without a shell, so rows that need a pipe or redirection start sh themselves.
struct ZipFlavour {
    const char* what;
    std::vector<std::string> args;  // run in src; the archive is ../theirs.zip
};

TEST_F(Interop, TheirArchivesExtractAsUnzipExtractsThem) {
    // Without -y, zip follows sub/link and stores the bytes of text.txt as a regular file; with -y
    // it stores the link. STUB is four bytes long, so in the last row each recorded offset is 4
    // too small, while zip -A corrects them in the row before.
    const ZipFlavour flavours[] = {
        {"stored", {"zip", "-0q", "../theirs.zip", "text.txt", "binary.dat", "run.sh"}},
        {"deflated", {"zip", "-9q", "../theirs.zip", "text.txt", "binary.dat", "run.sh", "private.key"}},
        {"directories and an empty one", {"zip", "-rq", "../theirs.zip", "sub", "text.txt"}},
        {"symbolic link kept as a link", {"zip", "-ryq", "../theirs.zip", "sub", "text.txt"}},
        {"no extra fields (DOS times only)", {"zip", "-Xq", "../theirs.zip", "text.txt", "run.sh"}},
        {"forced ZIP64, deflated", {"zip", "-fz", "-q", "../theirs.zip", "text.txt", "binary.dat", "run.sh"}},
        {"forced ZIP64, stored", {"zip", "-fz", "-0", "-q", "../theirs.zip", "text.txt", "binary.dat"}},
        {"streamed (data descriptors)", {"sh", "-c", "zip -q - text.txt binary.dat run.sh > ../theirs.zip"}},
        {"stub in front, offsets adjusted",
         {"sh", "-c", "zip -q ../in.zip text.txt run.sh && (printf STUB; cat ../in.zip) > ../theirs.zip && zip -Aq ../theirs.zip"}},
        {"stub in front, offsets as they were",
         {"sh", "-c", "zip -q ../in.zip text.txt run.sh && (printf STUB; cat ../in.zip) > ../theirs.zip"}},
    };
    for (const ZipFlavour& flavour : flavours) {
        SCOPED_TRACE(flavour.what);
        // zip adds to an archive that already exists, so one left from the previous row would mix
        // its members into this one. A leftover theirs would make mkdir fail. On the first round
        // there is nothing to remove, so the results are ignored.
        TempDir::remove_tree(dir / "theirs");
        TempDir::remove_tree(dir / "ours");
        unlink((dir / "theirs.zip").c_str());
        unlink((dir / "in.zip").c_str());
        ASSERT_EQ(0, run_command(flavour.args, src));
        extract_both_ways(dir / "theirs.zip");
    }
}

// Starting ./run.sh directly needs its execute permission, so this fails if extraction restores
// the bytes but not the mode.
TEST_F(Interop, ExecutableFromTheirArchiveStillRuns) {
    ASSERT_EQ(0, run_command({"zip", "-q", "../exe.zip", "run.sh"}, src));
    ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, dir / "exe.zip", std::string(dir / "slot")));
    EXPECT_EQ(0, run_command({"./run.sh"}, dir / "slot", dir / "ran.txt"));
    EXPECT_EQ("ran\n", read_file(dir / "ran.txt"));
}

TEST_F(Interop, CorruptionTheyDetectWeDetectToo) {
    ASSERT_EQ(0, run_command({"zip", "-0q", "../theirs.zip", "text.txt"}, src));
    std::string bytes = read_file(dir / "theirs.zip");
    // -0 stores the text uncompressed, which is why it can be found in the archive. Replacing one
    // byte leaves sizes and offsets intact, so the CRC alone gives the damage away.
    size_t at = bytes.find("line one");
    ASSERT_NE(std::string::npos, at);
    bytes[at] = 'L';  // stored data no longer matches its CRC
    ASSERT_TRUE(write_file(dir / "theirs.zip", bytes));
    EXPECT_NE(0, run_command({"unzip", "-tq", dir / "theirs.zip"}, dir.path()));
    EXPECT_NE(0, nubra_zip(ARCHIVE_UNZIP, dir / "theirs.zip", std::string(dir / "ours")));
    // Not even a partly written file may remain under the member's name.
    EXPECT_FALSE(ziptest::exists(dir / "ours/text.txt"));
}

}  // namespace
