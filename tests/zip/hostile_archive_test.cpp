// Archives from outside that try to write beyond the destination, or are
// broken, are refused whole: nothing lands outside, nothing of them stays.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "nubra_zip.h"
#include "test_support.h"
#include "zip_kit.h"

using ziptest::ArchiveWriter;
using ziptest::TempDir;
using ziptest::tree;

namespace {

// Builds an archive per case, unpacks it into a slot, and compares the file trees before and
// after, both in the slot and around it. The build step runs while the archive is being written
// and the prepare step after it is closed, so prepare can cut or flip bytes of the finished file,
// or plant a link in the slot. The later tests mark the other side of the rule: links may be
// created wherever they point, but no member is written through one. The last test asks the test
// mode for the same verdicts without any writing.
struct Layout {
    std::string root, slot, outside, archive;
};

struct HostileCase {
    const char* what;
    int expected;
    std::function<bool(ArchiveWriter&, const Layout&)> build;
    // Runs before the slot's tree is recorded, so whatever it plants there belongs to the state
    // that must survive.
    std::function<void(const Layout&)> prepare;  // may be empty
};

// Entries directly in root (directories with their trailing "/").
std::set<std::string> top_level(const std::string& root) {
    std::set<std::string> top;
    for (const std::string& path : tree(root)) {
        size_t slash = path.find('/');
        // Keeps "in.zip" (no slash) and "slot/" (the slash at index 4 is the last character), but
        // drops "slot/a.txt", whose first slash is followed by more.
        if (slash == std::string::npos || slash == path.size() - 1) top.insert(path);
    }
    return top;
}

// Puts a sound member in a new directory ahead of the bad one, so an extraction that merely
// stopped at the bad member would leave traces in the tree.
bool good_first(ArchiveWriter& w) { return w.add("newdir/good.txt", "harmless"); }

const HostileCase CASES[] = {
    {"member climbing with ../", KIT_UNZIP_UNSAFE_MEMBER,
     [](ArchiveWriter& w, const Layout&) { return good_first(w) && w.add("../outside/evil.txt", "x"); }, nullptr},
    {"absolute member", KIT_UNZIP_UNSAFE_MEMBER,
     [](ArchiveWriter& w, const Layout& l) { return good_first(w) && w.add(l.outside + "/evil.txt", "x"); },
     nullptr},
    {"link out of the slot, then a file through it", KIT_UNZIP_UNSAFE_MEMBER,
     [](ArchiveWriter& w, const Layout&) {
         // The link alone would be accepted, as LinksPointingOutAreMadeAsStored shows; the member
         // written through it is what gets the archive refused.
         return good_first(w) && w.add_link("ln", "../outside") && w.add("ln/evil.txt", "x");
     },
     nullptr},
    {"file through an absolute link of the archive", KIT_UNZIP_UNSAFE_MEMBER,
     [](ArchiveWriter& w, const Layout& l) {
         return good_first(w) && w.add_link("ln", l.outside) && w.add("ln/evil.txt", "x");
     },
     nullptr},
    {"file through a link inside the slot", KIT_UNZIP_UNSAFE_MEMBER,
     [](ArchiveWriter& w, const Layout&) {
         // Even a link that stays within the slot may not be written through, so the rule does not
         // depend on where the link leads.
         return good_first(w) && w.add_link("here", ".") && w.add("here/file.txt", "x");
     },
     nullptr},
    {"file through a link already in the slot", KIT_UNZIP_UNSAFE_MEMBER,
     [](ArchiveWriter& w, const Layout&) { return good_first(w) && w.add("pre/evil.txt", "x"); },
     [](const Layout& l) { ASSERT_EQ(0, symlink("../outside", (l.slot + "/pre").c_str())); }},
    {"member name of 300 bytes", KIT_UNZIP_NAME_TOO_LONG,
     [](ArchiveWriter& w, const Layout&) { return good_first(w) && w.add(std::string(300, 'n'), "x"); },
     nullptr},
    {"member path longer than the system's path limit", KIT_UNZIP_NAME_TOO_LONG,
     [](ArchiveWriter& w, const Layout&) {
         std::string name;
         // 17 parts of 251 bytes make 4267, beyond the 4096 of PATH_MAX on Linux, while each part
         // of 250 stays under the 255 allowed for one name. Only the total length is at fault.
         for (int i = 0; i < 17; i++) name += std::string(250, (char)('a' + i)) + "/";
         return good_first(w) && w.add(name + "x", "x");
     },
     nullptr},
    {"name used as a file and as a directory", KIT_UNZIP_UNSAFE_MEMBER,
     [](ArchiveWriter& w, const Layout&) { return good_first(w) && w.add("f", "x") && w.add("f/g", "y"); },
     nullptr},
    {"wrong CRC after a good member", KIT_UNZIP_BAD_ARCHIVE,
     [](ArchiveWriter& w, const Layout&) { return good_first(w) && w.add_with_crc("newdir/bad.txt", "data", 1); },
     nullptr},
    {"truncated archive", KIT_UNZIP_BAD_ARCHIVE,
     [](ArchiveWriter& w, const Layout&) { return good_first(w) && w.add("second.txt", std::string(5000, 's')); },
     [](const Layout& l) {
         struct stat status;
         ASSERT_EQ(0, stat(l.archive.c_str(), &status));
         // The end record sits at the very end of a ZIP file, so cutting the file in half removes
         // it.
         ASSERT_EQ(0, truncate(l.archive.c_str(), status.st_size / 2));
     }},
    {"damaged deflate stream", KIT_UNZIP_BAD_ARCHIVE,
     [](ArchiveWriter& w, const Layout&) {
         std::string noise;
         // Runs through 251 different byte values before it repeats, so the compressed data is
         // long enough to hold the bytes damaged below.
         for (int i = 0; i < 20000; i++) noise += (char)((i * 7919) % 251);
         return good_first(w) && w.add("newdir/second.bin", noise);
     },
     [](const Layout& l) {
         std::string bytes = ziptest::read_file(l.archive);
         // Searching from offset 4 skips the first member's own signature at offset 0.
         size_t local = bytes.find("PK\x03\x04", 4);  // the second member's header
         ASSERT_NE(std::string::npos, local);
         // 30 is the fixed part of a local header and 17 the length of "newdir/second.bin", so the
         // 16 changed bytes start 40 bytes after the name, inside the member's data. The headers
         // stay intact, and only decompression or the CRC can notice.
         for (size_t i = 0; i < 16; i++) bytes[local + 30 + 17 + 40 + i] ^= 0x5A;
         ASSERT_TRUE(ziptest::write_file(l.archive, bytes));
     }},
    {"member count lower than the directory holds", KIT_UNZIP_BAD_ARCHIVE,
     [](ArchiveWriter& w, const Layout&) { return good_first(w) && w.add("dropped.txt", "x"); },
     [](const Layout& l) {
         std::string bytes = ziptest::read_file(l.archive);
         size_t end = bytes.rfind("PK\x05\x06");
         ASSERT_NE(std::string::npos, end);
         // Offsets 8 and 10 of the end record hold the low bytes of its two member counts. A
         // reader that trusted them would stop after good.txt and silently lose dropped.txt.
         bytes[end + 8] = bytes[end + 10] = 1;  // as a 16-bit count of 65,537 would read
         ASSERT_TRUE(ziptest::write_file(l.archive, bytes));
     }},
    {"not an archive at all", KIT_UNZIP_BAD_ARCHIVE,
     [](ArchiveWriter&, const Layout&) { return true; },
     [](const Layout& l) { ASSERT_TRUE(ziptest::write_file(l.archive, "PK\x03\x04 but nothing more")); }},
};

TEST(HostileArchive, IsRefusedAndLeavesNothingBehind) {
    for (const HostileCase& c : CASES) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Filled by position, so the order must match the fields of Layout.
        Layout l{dir.path(), dir / "slot", dir / "outside", dir / "in.zip"};
        ASSERT_EQ(0, mkdir(l.slot.c_str(), 0755));
        ASSERT_EQ(0, mkdir(l.outside.c_str(), 0755));
        {
            ArchiveWriter writer(l.archive);
            ASSERT_TRUE(writer.ok());
            ASSERT_TRUE(c.build(writer, l));
            ASSERT_TRUE(writer.close());
        }
        if (c.prepare) c.prepare(l);
        // Taken after prepare, because a link planted in the slot has to be there afterwards too;
        // a refusal must not clear away what was there before.
        std::set<std::string> slot_before = tree(l.slot);
        EXPECT_EQ(c.expected, nubra_zip(ARCHIVE_UNZIP, l.archive, l.slot));
        EXPECT_EQ(slot_before, tree(l.slot));
        EXPECT_TRUE(tree(l.outside).empty());
        // Catches anything that landed beside the slot instead of in the outside directory.
        EXPECT_EQ(std::set<std::string>({"in.zip", "outside/", "slot/"}), top_level(l.root));
    }
}

TEST(HostileArchive, ALinkThatStaysInsideIsKept) {
    TempDir dir;
    {
        ArchiveWriter writer(dir / "in.zip");
        ASSERT_TRUE(writer.add("lib/libx.so.1", "binary"));
        // A link target is read from the link's own directory: from slot/bin, "../lib/libx.so.1"
        // leads to slot/lib/libx.so.1.
        ASSERT_TRUE(writer.add_link("bin/libx.so", "../lib/libx.so.1"));
        ASSERT_TRUE(writer.close());
    }
    // The slot was not created beforehand; extraction makes the destination itself.
    ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, dir / "in.zip", std::string(dir / "slot")));
    char target[256] = {0};
    // readlink adds no terminating zero. The zeroed buffer and the size less one make sure that
    // there is one.
    ASSERT_GT(readlink((dir / "slot/bin/libx.so").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ("../lib/libx.so.1", target);
    EXPECT_EQ("binary", ziptest::read_file(dir / "slot/bin/libx.so"));
}

TEST(HostileArchive, LinksPointingOutAreMadeAsStored) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "slot").c_str(), 0755));
    // An absolute target, one just outside the slot, one far above it, and one that passes through
    // another link of the same archive. No member is written through them, so all four are
    // accepted with their targets unaltered.
    const std::pair<const char*, std::string> links[] = {
        {"python", "/usr/bin/python3"},
        {"proj", "../project/file"},
        {"sub/up", "../../.."},
        {"twice", "sub/up/.."},
    };
    {
        ArchiveWriter writer(dir / "in.zip");
        for (const auto& link : links) ASSERT_TRUE(writer.add_link(link.first, link.second));
        ASSERT_TRUE(writer.close());
    }
    ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, dir / "in.zip", std::string(dir / "slot")));
    for (const auto& link : links) {
        char target[256] = {0};
        ASSERT_GT(readlink((dir / "slot/" + link.first).c_str(), target, sizeof(target) - 1), 0) << link.first;
        EXPECT_EQ(link.second, target);
    }
    EXPECT_EQ(std::set<std::string>({"in.zip", "slot/"}), top_level(dir.path()));
}

TEST(HostileArchive, ExistingLinkAtAMemberNameIsReplacedNotWrittenThrough) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "slot").c_str(), 0755));
    ASSERT_TRUE(ziptest::write_file(dir / "victim.txt", "keep me"));
    // Opening out.txt for writing in the ordinary way would follow this link and overwrite
    // victim.txt.
    ASSERT_EQ(0, symlink("../victim.txt", (dir / "slot/out.txt").c_str()));
    {
        ArchiveWriter writer(dir / "in.zip");
        ASSERT_TRUE(writer.add("out.txt", "new contents"));
        ASSERT_TRUE(writer.close());
    }
    ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, dir / "in.zip", std::string(dir / "slot")));
    EXPECT_EQ("keep me", ziptest::read_file(dir / "victim.txt"));
    EXPECT_EQ("new contents", ziptest::read_file(dir / "slot/out.txt"));
    struct stat status;
    // lstat is needed here: stat would follow a link that was still in place and report the
    // regular file behind it.
    ASSERT_EQ(0, lstat((dir / "slot/out.txt").c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
}

}  // namespace

namespace {

// The test mode ("t") places every member as an extraction would and
// refuses what it would refuse, writing nothing, not even the destination;
// the failure record names the refused member.
TEST(HostileArchive, TestModeRefusesAsExtractionWouldAndWritesNothing) {
    struct Case {
        const char* what;
        std::function<bool(ArchiveWriter&)> build;
        int expected;
        std::string member;
    } cases[] = {
        {"a sound archive", [](ArchiveWriter& w) { return good_first(w) && w.add("top.txt", "x"); }, KIT_OK, ""},
        {"a member climbing out", [](ArchiveWriter& w) { return good_first(w) && w.add("../../escaped.txt", "x"); },
         KIT_UNZIP_UNSAFE_MEMBER, "../../escaped.txt"},
        {"a file through a link of the archive",
         [](ArchiveWriter& w) { return good_first(w) && w.add_link("ln", "..") && w.add("ln/evil.txt", "x"); },
         KIT_UNZIP_UNSAFE_MEMBER, "ln/evil.txt"},
        {"a name of 300 bytes", [](ArchiveWriter& w) { return good_first(w) && w.add(std::string(300, 'n'), "x"); },
         KIT_UNZIP_NAME_TOO_LONG, std::string(300, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string archive = dir / "in.zip";
        {
            ArchiveWriter writer(archive);
            ASSERT_TRUE(c.build(writer));
            ASSERT_TRUE(writer.close());
        }
        // Calls the unzip entry point directly with a command line, since the "t" among the
        // options selects the test mode.
        std::string words[] = {"unzip", "-oqt", archive, "-d" + (dir / "dest")};
        // The entry point takes writable char pointers, which point into the strings of words;
        // words must therefore outlive the call. The closing null follows the argv convention and
        // is not counted in the 4.
        char* argv[] = {&words[0][0], &words[1][0], &words[2][0], &words[3][0], nullptr};
        EXPECT_EQ(c.expected, nubra_kit_unzip(4, argv));
        EXPECT_EQ(c.member, nubra_last_unzip_failure().member);
        // Even "dest" must be absent, for the sound archive as well as for the refused ones.
        EXPECT_EQ(std::set<std::string>({"in.zip"}), tree(dir.path()));
    }
}

}  // namespace
