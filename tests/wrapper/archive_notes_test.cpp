// The log's words about archives: member lists cut to a few names, and a
// reason for every status the archive layer gives.
#include "archive_notes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "nubra_zip.h"
#include "slot_support.h"
#include "zip_kit.h"

namespace {

using slot_support::SLOT;

// An archive at path holding count files named m0, m1, ...
void make_archive(const SLOT& files, const std::string& path, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; i++) {
        // Each file holds its own name as its content. The archiver is given full paths, while the
        // summaries expected further down show bare names such as m0.
        std::string name = "m" + std::to_string(i);
        files.write(name, name);
        paths.push_back(files.path(name));
    }
    // With a count of 0 the list is empty and the call must still return 0. A failed ASSERT here
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(nubra_zip(ARCHIVE_ZIP, path, &paths), 0);
}

TEST(ArchiveNotes, MemberListsNameAFewMembers) {
    SLOT slot;
    // The cut starts above max_names, not at it: 3 members with a limit of 3 are named in full,
    // while 5 members give m0, m1, m2 and then an ellipsis. The number in front stays the full 5.
    const struct {
        int members;
        int max_names;
        const char* summary;
    } cases[] = {
        {0, 3, "no members"},
        {1, 3, "1 member: m0"},
        {3, 3, "3 members: m0, m1, m2"},
        {5, 3, "5 members: m0, m1, m2, ..."},
    };
    for (const auto& c : cases) {
        // Members go into a slot of their own, apart from the archives, and the archive name
        // carries the count (a0.zip, a5.zip), so no case reads the archive of another.
        SLOT files;
        std::string path = slot.path("a" + std::to_string(c.members) + ".zip");
        make_archive(files, path, c.members);
        EXPECT_EQ(archive_member_summary(path, c.max_names), c.summary) << c.members;
    }
    // Plain text under a .zip name: the summary has to say so in words, since it returns only a
    // string.
    slot.write("bad.zip", "no archive");
    EXPECT_EQ(archive_member_summary(slot.path("bad.zip"), 3),
              "members not listed (the archive cannot be read again)");
}

TEST(ArchiveNotes, FileListsNameAFewFiles) {
    // Same boundary as for members, here with a limit of 2: two files are listed whole, the third
    // turns into the ellipsis.
    EXPECT_EQ(file_list_summary({}, 2), "no files");
    EXPECT_EQ(file_list_summary({"a"}, 2), "1 file: a");
    EXPECT_EQ(file_list_summary({"a", "b"}, 2), "2 files: a, b");
    EXPECT_EQ(file_list_summary({"a", "b", "c"}, 2), "3 files: a, b, ...");
}

TEST(ArchiveNotes, EveryStatusOfTheLayerHasItsOwnReason) {
    const int unzip_statuses[] = {2,
                                  KIT_UNZIP_BAD_ARCHIVE,
                                  KIT_UNZIP_NO_MEMORY,
                                  KIT_UNZIP_BAD_OPTIONS,
                                  KIT_UNZIP_WRITE_FAILED,
                                  KIT_UNZIP_UNSUPPORTED,
                                  KIT_UNZIP_UNSAFE_MEMBER,
                                  KIT_UNZIP_NAME_TOO_LONG};
    const int zip_statuses[] = {KIT_ZIP_NO_MEMORY, KIT_ZIP_WRITE_FAILED, KIT_ZIP_CANT_CREATE,
                                KIT_ZIP_BAD_OPTIONS, KIT_ZIP_CANT_READ_INPUT};
    const std::string unknown = "unknown archive status";
    std::set<std::string> seen;
    for (int status : unzip_statuses) {
        std::string text = archive_status_text(ARCHIVE_UNZIP, status);
        EXPECT_NE(text, unknown) << status;
        // insert gives false in second when the text is already in the set, so two statuses
        // sharing one reason fail here.
        EXPECT_TRUE(seen.insert("u" + text).second) << status << ": " << text;
    }
    // Reasons must differ within one operation only; zip and unzip may use the same words.
    seen.clear();
    for (int status : zip_statuses) {
        std::string text = archive_status_text(ARCHIVE_ZIP, status);
        EXPECT_NE(text, unknown) << status;
        EXPECT_TRUE(seen.insert(text).second) << status << ": " << text;
    }
    // 77 is in neither list above, so both operations must fall back to the unknown text.
    EXPECT_EQ(archive_status_text(ARCHIVE_UNZIP, 77), unknown);
    EXPECT_EQ(archive_status_text(ARCHIVE_ZIP, 77), unknown);
}

}  // namespace
