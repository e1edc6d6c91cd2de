// Creating and extracting archives through nubra_zip and reading one member
// into memory.
#include "nubra_zip.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "error_numbers.h"
#include "zip_kit.h"

using ziptest::exists;
using ziptest::member_names;
using ziptest::read_file;
using ziptest::TempDir;
using ziptest::tree;
using ziptest::write_file;

namespace {

// Drives archive creation and extraction through the nubra_zip overloads, then checks the result
// by listing members, reading files back or walking the extracted tree. Archives that nubra_zip
// would not write itself, with stored directories, links or a false CRC, come from ArchiveWriter.
// Other tests call the layers below directly: the argument vectors and the two kit entry points
// that take them. Success is 0 throughout, except in nubra_UnzipToMemory, where 0 means failure.
const std::vector<std::string>* const NO_FILES = nullptr;

// Gives each test two inputs in separate directories, so that a stored path would show up against
// the expected bare names. The 100000 equal bytes of y.txt make a member that compresses well.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(0, mkdir((dir / "a").c_str(), 0755));
        ASSERT_EQ(0, mkdir((dir / "b").c_str(), 0755));
        ASSERT_TRUE(write_file(dir / "a/x.txt", "x contents\n"));
        ASSERT_TRUE(write_file(dir / "b/y.txt", std::string(100000, 'y')));
    }
    std::vector<std::string> inputs() const { return {dir / "a/x.txt", dir / "b/y.txt"}; }
    TempDir dir;
};

TEST_F(ArchiveTest, CreateStoresBareNamesAndReplacesAnEarlierArchive) {
    std::string archive = dir / "out.zip";
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, archive, std::string(dir / "a/x.txt")));
    ASSERT_EQ(std::vector<std::string>({"x.txt"}), member_names(archive));
    std::vector<std::string> files = inputs();
    // Adding to the earlier archive instead of replacing it would leave x.txt in the list twice.
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, archive, &files));
    EXPECT_EQ(std::vector<std::string>({"x.txt", "y.txt"}), member_names(archive));
}

TEST_F(ArchiveTest, ExtractIntoAGivenDirectoryRestoresBytesModeAndTime) {
    ASSERT_EQ(0, chmod((dir / "a/x.txt").c_str(), 0751));
    // The first entry is the access time, the second the modification time. They differ, so
    // restoring the wrong one is noticed, and the second is odd, which DOS time with its
    // two-second steps cannot hold.
    struct timespec times[2] = {{1000000000, 0}, {1000000001, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (dir / "a/x.txt").c_str(), times, 0));
    std::vector<std::string> files = inputs();
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "out.zip", &files));
    // Neither new nor slot exists yet; extraction has to create both levels.
    ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, std::string(dir / "out.zip"), std::string(dir / "new/slot")));
    EXPECT_EQ("x contents\n", read_file(dir / "new/slot/x.txt"));
    EXPECT_EQ(std::string(100000, 'y'), read_file(dir / "new/slot/y.txt"));
    struct stat status;
    ASSERT_EQ(0, stat((dir / "new/slot/x.txt").c_str(), &status));
    EXPECT_EQ(0751u, status.st_mode & 07777);
    EXPECT_EQ(1000000001, status.st_mtime);
}

TEST_F(ArchiveTest, ExtractWithoutDirectoryUsesTheCurrentDirectory) {
    std::vector<std::string> files = inputs();
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "out.zip", &files));
    ASSERT_EQ(0, mkdir((dir / "here").c_str(), 0755));
    ASSERT_TRUE(write_file(dir / "here/x.txt", "old"));
    // The working directory belongs to the process: change it in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir((dir / "here").c_str()) != 0) _exit(100);
        // _exit ends the child without running destructors, so its copy of dir does not delete the
        // directory the parent still needs. Status 100 above marks a failed chdir.
        _exit(nubra_zip(ARCHIVE_UNZIP, (dir / "out.zip").c_str(), nullptr));
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("x contents\n", read_file(dir / "here/x.txt"));  // overwritten
    EXPECT_TRUE(exists(dir / "here/y.txt"));
}

// Only empty/ is stored as a directory. deep/ and deep/er/ appear in the expected tree because
// extraction creates the parents a member needs. The link target counts from deep/, so reading
// through the link reaches deep/er/file.dat.
TEST_F(ArchiveTest, ExtractKeepsStoredDirectoriesAndRelativePaths) {
    ziptest::ArchiveWriter writer(dir / "tree.zip");
    ASSERT_TRUE(writer.add_dir("empty/", 040700));
    ASSERT_TRUE(writer.add("deep/er/file.dat", "data"));
    ASSERT_TRUE(writer.add_link("deep/link", "er/file.dat"));
    ASSERT_TRUE(writer.close());
    ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, dir / "tree.zip", std::string(dir / "out")));
    EXPECT_EQ(std::set<std::string>({"empty/", "deep/", "deep/er/", "deep/er/file.dat", "deep/link"}),
              tree(dir / "out"));
    struct stat status;
    ASSERT_EQ(0, stat((dir / "out/empty").c_str(), &status));
    EXPECT_EQ(0700u, status.st_mode & 07777);
    EXPECT_EQ("data", read_file(dir / "out/deep/link"));
}

TEST_F(ArchiveTest, MissingArchiveOnExtractionGivesTwo) {
    // The typed null selects the overload that takes a list of files, and the next call uses C
    // strings. Both must report the missing archive with the same code, and without creating the
    // destination.
    EXPECT_EQ(2, nubra_zip(ARCHIVE_UNZIP, dir / "absent.zip", NO_FILES));
    EXPECT_EQ(2, nubra_zip(ARCHIVE_UNZIP, (dir / "absent.zip").c_str(), (dir / "out").c_str()));
    EXPECT_FALSE(exists(dir / "out"));
}

TEST_F(ArchiveTest, FailedCreationLeavesNoArchive) {
    std::string archive = dir / "out.zip";
    ASSERT_TRUE(write_file(archive, "an earlier archive"));
    std::vector<std::string> files = {dir / "a/x.txt", dir / "missing.txt"};
    // The first input is readable and the second is missing. The failure also costs the earlier
    // archive: it is neither kept nor put back.
    EXPECT_EQ(KIT_ZIP_CANT_READ_INPUT, nubra_zip(ARCHIVE_ZIP, archive, &files));
    EXPECT_FALSE(exists(archive));
}

// Both files would be stored as x.txt, and on extraction one would overwrite the other, so the
// whole call fails and no archive remains.
TEST_F(ArchiveTest, TwoFilesWithOneBareNameAreRefused) {
    ASSERT_TRUE(write_file(dir / "b/x.txt", "other"));
    std::vector<std::string> files = {dir / "a/x.txt", dir / "b/x.txt"};
    EXPECT_NE(0, nubra_zip(ARCHIVE_ZIP, dir / "out.zip", &files));
    EXPECT_FALSE(exists(dir / "out.zip"));
}

// An empty list is valid input, unlike a missing file: creation succeeds, and extracting the
// result succeeds with nothing to write.
TEST_F(ArchiveTest, NoFilesGiveAnArchiveOfNoMembers) {
    std::vector<std::string> none;
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "empty.zip", &none));
    EXPECT_TRUE(member_names(dir / "empty.zip").empty());
    EXPECT_EQ(22u, read_file(dir / "empty.zip").size());  // the end record alone
    EXPECT_EQ(0, nubra_zip(ARCHIVE_UNZIP, dir / "empty.zip", std::string(dir / "out")));
}

TEST_F(ArchiveTest, ArchiveNamedAmongItsInputsIsNotStoredInItself) {
    std::vector<std::string> files = {dir / "a/x.txt"};
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "a/self.zip", &files));
    // Listed while an earlier archive of that name existed: the new one is
    // what the name then holds, and it is skipped, not stored in itself.
    files.push_back(dir / "a/self.zip");
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "a/self.zip", &files));
    EXPECT_EQ(std::vector<std::string>({"x.txt"}), member_names(dir / "a/self.zip"));
}

TEST_F(ArchiveTest, ArgumentsLongerThanTheirBuffersAreRefused) {
    // The 260 letters alone are too long for one argument, however short the temporary directory's
    // path is.
    std::string long_name = dir.path() + "/" + std::string(260, 'l');
    std::vector<std::string> files = {long_name};
    EXPECT_EQ(KIT_ZIP_BAD_OPTIONS, nubra_zip(ARCHIVE_ZIP, dir / "out.zip", &files));
    std::vector<std::string> one = inputs();
    one.resize(1);
    // A good archive is made first, so the refusal that follows can only come from the
    // destination's length.
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "out.zip", &one));
    EXPECT_EQ(KIT_UNZIP_BAD_OPTIONS, nubra_zip(ARCHIVE_UNZIP, dir / "out.zip", std::string(long_name)));
    EXPECT_FALSE(exists(long_name));
}

TEST_F(ArchiveTest, FilesAfterTheArchiveAreNeverTakenAsOptions) {
    ASSERT_TRUE(write_file(dir / "a/-q", "dash"));
    std::vector<std::string> files = {dir / "a/-q"};
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "out.zip", &files));
    EXPECT_EQ(std::vector<std::string>({"-q"}), member_names(dir / "out.zip"));
}

// Calls the kit entry points with hand-made vectors: an unknown option, a count that leaves out
// the archive, and a fourth unzip argument that is not a -d destination. The archive does not
// exist, yet the result is the bad options code, so arguments are judged before the archive is
// opened.
TEST(KitArguments, MalformedVectorsAreRefused) {
    char zip[] = "zip", unzip[] = "unzip", bad[] = "-x", archive[] = "/nonexistent/a.zip";
    char* zip_argv[] = {zip, bad, archive, nullptr};
    EXPECT_EQ(KIT_ZIP_BAD_OPTIONS, nubra_kit_zip(3, zip_argv));
    EXPECT_EQ(KIT_ZIP_BAD_OPTIONS, nubra_kit_zip(2, zip_argv));
    char* unzip_argv[] = {unzip, bad, archive, nullptr};
    EXPECT_EQ(KIT_UNZIP_BAD_OPTIONS, nubra_kit_unzip(3, unzip_argv));
    char oq[] = "-oq", member[] = "some_member";
    char* member_argv[] = {unzip, oq, archive, member, nullptr};
    EXPECT_EQ(KIT_UNZIP_BAD_OPTIONS, nubra_kit_unzip(4, member_argv));
}

TEST_F(ArchiveTest, UnzipToMemoryReadsOneMemberAsText) {
    ziptest::ArchiveWriter writer(dir / "m.zip");
    ASSERT_TRUE(writer.add("plain.txt", "hello\nworld\n"));
    // The length 7 is given because construction from the literal alone would stop at the null
    // inside it.
    ASSERT_TRUE(writer.add("binary.dat", std::string("abc\0def", 7)));
    ASSERT_TRUE(writer.add_with_crc("broken.txt", "data", 12345));
    ASSERT_TRUE(writer.close());
    std::string archive = dir / "m.zip", contents = "unchanged";
    // Nonzero is success here. The contents come back as text and end at the first null, so the
    // seven bytes of binary.dat arrive as "abc".
    EXPECT_NE(0, nubra_UnzipToMemory((char*)archive.c_str(), (char*)"plain.txt", contents));
    EXPECT_EQ("hello\nworld\n", contents);
    EXPECT_NE(0, nubra_UnzipToMemory((char*)archive.c_str(), (char*)"binary.dat", contents));
    EXPECT_EQ("abc", contents);
    contents = "unchanged";
    // Names are matched with their case. This call and the two after it, for a wrong CRC and a
    // missing archive, must all leave contents as it was, which the last line checks once for the
    // three.
    EXPECT_EQ(0, nubra_UnzipToMemory((char*)archive.c_str(), (char*)"PLAIN.TXT", contents));
    EXPECT_EQ(0, nubra_UnzipToMemory((char*)archive.c_str(), (char*)"broken.txt", contents));
    std::string missing = dir / "none.zip";
    EXPECT_EQ(0, nubra_UnzipToMemory((char*)missing.c_str(), (char*)"plain.txt", contents));
    EXPECT_EQ("unchanged", contents);
}

}  // namespace

namespace {

// The link alias points to real, and slot does not exist yet, so it has to be created through the
// link and turn up in real.
TEST_F(ArchiveTest, DestinationReachedThroughALinkIsUsed) {
    std::vector<std::string> files = inputs();
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "out.zip", &files));
    ASSERT_EQ(0, mkdir((dir / "real").c_str(), 0755));
    ASSERT_EQ(0, symlink("real", (dir / "alias").c_str()));
    ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, dir / "out.zip", std::string(dir / "alias/slot")));
    EXPECT_EQ("x contents\n", read_file(dir / "real/slot/x.txt"));
}

}  // namespace

namespace {

struct VectorCase {
    int op;
    std::vector<std::string> files;
    std::vector<std::string> expected;  // the count + 3 passed arguments
};

TEST(KitArgumentVector, KeepsTheCommandShapes) {
    // An unzip vector takes at most one extra argument, the destination, joined to -d without a
    // space. With two, both slots stay empty strings, but the vector keeps its length of 2 + 3 =
    // 5.
    const VectorCase cases[] = {
        {ARCHIVE_ZIP, {"a/x.txt", "b/y.txt"}, {"zip", "-j9q", "out.zip", "a/x.txt", "b/y.txt"}},
        {ARCHIVE_ZIP, {}, {"zip", "-j9q", "out.zip"}},
        {ARCHIVE_UNZIP, {"slotdir"}, {"unzip", "-oq", "out.zip", "-dslotdir"}},
        {ARCHIVE_UNZIP, {}, {"unzip", "-oq", "out.zip"}},
        {ARCHIVE_UNZIP, {"one", "two"}, {"unzip", "-oq", "out.zip", "", ""}},
    };
    for (const VectorCase& c : cases) {
        int count = (int)c.files.size();
        char** argv = kit_argv_alloc(count);
        ASSERT_NE(nullptr, argv);
        ASSERT_EQ(0, kit_argv_fill(argv, c.op, "out.zip", c.files));
        // Building strings from the slots requires each of the count + 3 to be non-null. The slot
        // after them holds the null that ends the vector, index 5 for two files.
        std::vector<std::string> passed(argv, argv + count + 3);
        EXPECT_EQ(c.expected, passed);
        EXPECT_EQ(nullptr, argv[count + 3]);
        // The count must be the one given to kit_argv_alloc.
        kit_argv_free(argv, count);
    }
}

// Slot 3 is the first one after program, options and archive. KIT_ARG_SIZE - 1 characters and
// their terminator fill it exactly. One more is refused, and the slot is then empty, holding
// neither a shortened copy nor the earlier text.
TEST(KitArgumentVector, ArgumentsOf254BytesFitAndLongerOnesDoNot) {
    char** argv = kit_argv_alloc(1);
    ASSERT_NE(nullptr, argv);
    EXPECT_EQ(0, kit_argv_set(argv, 3, std::string(KIT_ARG_SIZE - 1, 'a').c_str()));
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, kit_argv_set(argv, 3, std::string(KIT_ARG_SIZE, 'a').c_str()));
    EXPECT_STREQ("", argv[3]);
    kit_argv_free(argv, 1);
}

}  // namespace

namespace {

TEST_F(ArchiveTest, DirectoriesAndPipesAreSkippedUnderBareNames) {
    // Opening a pipe for reading normally waits for a writer, and there is none here, so it must
    // be recognised and skipped before such an open. Skipped inputs do not make the call fail.
    ASSERT_EQ(0, mkfifo((dir / "a/pipe").c_str(), 0644));
    std::vector<std::string> files = {dir / "a", dir / "a/pipe", dir / "a/x.txt"};
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "out.zip", &files));
    EXPECT_EQ(std::vector<std::string>({"x.txt"}), member_names(dir / "out.zip"));
}

}  // namespace
