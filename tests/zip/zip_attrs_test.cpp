// Times and permission bits as the ZIP headers carry them.
#include "zip_attrs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

// Checks the conversions between Unix times and modes and their ZIP header fields by direct calls
// on fixed values, with no archive involved. DOS times are local times, so their tests share a
// fixture that fixes the zone; the other tests do without it.
class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);  // a zone with summer time
        tzset();
    }
};

TEST_F(LocalZone, DosTimeRoundTripsToEvenSeconds) {
    const time_t times[] = {946684800 /* 2000-01-01 */, 1593007205 /* summer */, 1700000001};
    for (time_t t : times) {
        // DOS time counts seconds in twos, so an odd time comes back one second earlier:
        // 1700000001 becomes 1700000000.
        EXPECT_EQ(t - (t % 2), dos_to_unix_time(unix_to_dos_time(t))) << t;
    }
}

TEST_F(LocalZone, DosTimeIsClampedToItsRange) {
    // The date fills the upper 16 bits, with the day at the bottom, the month from its bit 5 and
    // the years since 1980 above; year 0, month 1, day 1 at midnight remains.
    EXPECT_EQ((1UL << 5 | 1UL) << 16, unix_to_dos_time(0));  // 1970 -> 1980-01-01
    unsigned long last = unix_to_dos_time((time_t)4200000000LL);  // year 2103
    // The year has seven bits from bit 25, so a larger value would mean it had spilled past bit
    // 31.
    EXPECT_LE(last >> 25, 127UL);
}

TEST(TimestampExtra, BuildsAndFindsTheModificationTime) {
    std::string field = make_timestamp_extra(1234567890);
    ASSERT_EQ((size_t)TIMESTAMP_EXTRA_SIZE, field.size());
    time_t found = 0;
    // Behind another field, as other tools write them.
    std::string block = std::string("\x75\x78\x03\x00\x01\x00\x00", 7) + field;
    ASSERT_TRUE(parse_timestamp_extra((const unsigned char*)block.data(), block.size(), found));
    EXPECT_EQ(1234567890, found);
}

TEST(TimestampExtra, IgnoresMalformedOrTimelessFields) {
    time_t found = 0;
    // Each string is given its length because the zero bytes inside would otherwise end it early.
    const std::string cases[] = {
        std::string("\x55\x54\x09\x00\x01\x00\x00", 7),          // longer than the block
        std::string("\x55\x54\x05\x00\x02\x01\x02\x03\x04", 9),  // access time only
        std::string("\x55", 1),
    };
    for (const std::string& block : cases) {
        EXPECT_FALSE(parse_timestamp_extra((const unsigned char*)block.data(), block.size(), found));
    }
}

TEST(MemberMode, KeepsUnixBitsWithoutSpecialBits) {
    struct Case {
        unsigned long made_by, external;
        bool is_dir;
        mode_t expected;
    } cases[] = {
        {0x031E, 0100755UL << 16, false, 0755},
        {0x031E, 0104777UL << 16, false, 0777},  // set-user-id dropped
        {0x031E, 0043777UL << 16, true, 0777},   // set-group-id and sticky dropped
        {0x0014, 0x20, false, 0644},             // DOS archive: default bits
        {0x0014, 0x21, false, 0444},             // DOS read-only
        {0x0014, 0x10, true, 0755},
    };
    for (const Case& c : cases) {
        // The 022 does not reduce a stored Unix mode, as 0777 is expected whole. The DOS rows
        // expect 0644 and 0755, which are 0666 and 0777 without those bits.
        EXPECT_EQ(c.expected, member_mode(c.made_by, c.external, c.is_dir, 022)) << std::oct << c.external;
    }
}

TEST(MemberMode, RecognisesUnixLinksOnly) {
    EXPECT_TRUE(member_is_symlink(0x031E, 0120777UL << 16));
    // The same upper bits count as a mode only when the high byte of the first argument is 3, for
    // Unix.
    EXPECT_FALSE(member_is_symlink(0x0014, 0120777UL << 16));
    EXPECT_FALSE(member_is_symlink(0x031E, 0100644UL << 16));
}

TEST(ExternalAttributes, CarriesModeAndDosBits) {
    EXPECT_EQ(0100644UL << 16, external_attributes(0100644));
    EXPECT_EQ(0040755UL << 16 | 0x10, external_attributes(0040755));
    EXPECT_EQ(0100444UL << 16 | 0x01, external_attributes(0100444));
}

}  // namespace
