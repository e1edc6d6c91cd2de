// The host's policy file: its schema, the checks on who may have written
// it, the merge of two files and where the data directory's file is found.
#include "host_policy.h"
#include "isolation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// One table row for the parser test. When `why` is set it is a fragment that must occur somewhere
// in the parser's message, so a message may gain words around it without breaking the row.
struct ParseCase {
    const char* text;
    const char* why;  // nullptr: parses
};

class HostPolicyParse : public ::testing::TestWithParam<ParseCase> {};

// Runs once per row. A refusal must return non-zero and also give the expected reason, so a text
// refused on other grounds than the row intends still fails the test.
TEST_P(HostPolicyParse, TakesTheSchemaAndRefusesWhatItCannotHonour) {
    HOST_POLICY p;
    std::string why;
    int r = host_policy_parse(GetParam().text, p, why);
    if (!GetParam().why) {
        EXPECT_EQ(r, 0) << why;
    } else {
        EXPECT_NE(r, 0);
        EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
    }
}

// The first three rows show that an empty policy is valid in both its short and long form, and
// that an XML declaration may come before the root element. The others each hold one defect: "12x"
// begins with a good number but is refused for what follows it, and the last row has valid
// settings but no closing tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostPolicyParse,
    ::testing::Values(
        ParseCase{"<job_policy/>", nullptr},
        ParseCase{"<job_policy></job_policy>", nullptr},
        ParseCase{"<?xml version=\"1.0\"?>\n<job_policy>\n<confine_all/>\n</job_policy>", nullptr},
        ParseCase{"<job_desc></job_desc>", "does not begin with <job_policy>"},
        ParseCase{"<job_policy><confine_al/></job_policy>", "unknown element <confine_al/>"},
        ParseCase{"<job_policy><network>off</network></job_policy>", "neither refused nor allowed"},
        ParseCase{"<job_policy><job_paths>maybe</job_paths></job_policy>", "neither yes nor no"},
        ParseCase{"<job_policy><read_only_path>data</read_only_path></job_policy>",
                  "not an absolute path"},
        ParseCase{"<job_policy><require_layer>seccomp_filter</require_layer></job_policy>",
                  "layer this wrapper does not know"},
        ParseCase{"<job_policy><max_processes>0</max_processes></job_policy>", "from 1 to"},
        ParseCase{"<job_policy><max_processes>12x</max_processes></job_policy>", "from 1 to"},
        ParseCase{"<job_policy><max_memory_mb>-5</max_memory_mb></job_policy>", "from 1 to"},
        ParseCase{"<job_policy>text</job_policy>", "unexpected text"},
        ParseCase{"<job_policy><confine_all/>", "cut short"}));

// Sets each element once, and `job_paths_under` and `require_layer` twice, to show that repeated
// elements add up instead of the last one winning. The blanks around "refused" must be dropped for
// the value to be recognised.
TEST(HostPolicy, ReadsEverySetting) {
    HOST_POLICY p;
    std::string why;
    ASSERT_EQ(host_policy_parse("<job_policy>\n"
                                "  <confine_all/>\n"
                                "  <network> refused </network>\n"
                                "  <read_only_path>/data/ref/</read_only_path>\n"
                                "  <job_paths>no</job_paths>\n"
                                "  <job_paths_under>/scratch</job_paths_under>\n"
                                "  <job_paths_under>/data</job_paths_under>\n"
                                "  <require_layer>pid_namespace</require_layer>\n"
                                "  <require_layer>landlock</require_layer>\n"
                                "  <max_processes>50</max_processes>\n"
                                "  <max_memory_mb>64</max_memory_mb>\n"
                                "</job_policy>\n",
                                p, why),
              0)
        << why;
    EXPECT_TRUE(p.confine_all);
    EXPECT_TRUE(p.network_refused);
    ASSERT_EQ(p.read_only_paths.size(), 1u);
    // The trailing slash of "/data/ref/" is gone in the stored path.
    EXPECT_EQ(p.read_only_paths[0], "/data/ref");
    EXPECT_TRUE(p.job_paths_refused);
    ASSERT_EQ(p.job_paths_under.size(), 1u);
    // The two folders of one file share a single inner list, which is why the outer size is 1 and
    // the inner size 2.
    EXPECT_EQ(p.job_paths_under[0].size(), 2u);
    EXPECT_EQ(p.required_layers, LAYER_PID_NS | LAYER_LANDLOCK);
    EXPECT_EQ(p.max_processes, 50);
    // The file gives mebibytes and the policy holds bytes: 64 << 20 is 67108864.
    EXPECT_EQ(p.max_memory_bytes, 64LL << 20);
}

TEST(HostPolicy, LayerNamesGoBothWays) {
    // Doubling `bit` visits every single-bit value up to LAYER_LAST, so each of them needs a name
    // of its own that maps back to the same bit.
    for (int bit = 1; bit <= LAYER_LAST; bit <<= 1) {
        EXPECT_EQ(host_layer_bit(host_layer_name(bit)), bit) << bit;
    }
    // An unknown name gives 0, which can't be mistaken for a layer because every layer is a
    // non-zero bit.
    EXPECT_EQ(host_layer_bit("PID"), 0);
}

TEST(HostPolicy, MissingLayersAreThoseTheHostCannotGive) {
    ISOLATION_SUPPORT host;
    host.landlock_abi = 3;  // file system only: no TCP rules (4), no scopes (6)
    host.namespaces = NS_USER | NS_PID;
    int all = 0;
    for (int bit = 1; bit <= LAYER_LAST; bit <<= 1) all |= bit;
    // The comparison is exact, so the order of the names and the ", " between them count too. The
    // user and PID namespaces and plain Landlock are absent from the list because this host offers
    // them.
    EXPECT_EQ(host_policy_missing_layers(all, host),
              "landlock_network, landlock_scopes, mount_namespace, network_namespace, ipc_namespace, own_root");
    // The network namespace is still not offered here, yet the next result is empty: only layers
    // that were asked for can be missing.
    host.namespaces = NS_USER | NS_PID | NS_MOUNT | NS_IPC | NS_ROOT;
    EXPECT_EQ(host_policy_missing_layers(LAYER_IPC_NS | LAYER_OWN_ROOT | LAYER_MOUNT_NS, host), "");
    host.namespaces = NS_USER | NS_PID;
    EXPECT_EQ(host_policy_missing_layers(LAYER_LANDLOCK | LAYER_USER_NS | LAYER_PID_NS, host), "");
    EXPECT_EQ(host_policy_missing_layers(0, ISOLATION_SUPPORT()), "");
    // A default ISOLATION_SUPPORT offers no Landlock, so requiring it names it as missing, while
    // requiring nothing is met by any host.
    EXPECT_EQ(host_policy_missing_layers(LAYER_LANDLOCK, ISOLATION_SUPPORT()), "landlock");
}

// The two files disagree on purpose: 100 processes against 300 gives 100, and a refused network
// wins over an allowed one. The memory limit is set only in `b`, so an unset limit in `a` must not
// count as the smaller number.
TEST(HostPolicy, MergeKeepsTheStricterOfEachAndEveryGrant) {
    HOST_POLICY a, b;
    std::string why;
    ASSERT_EQ(host_policy_parse("<job_policy><max_processes>100</max_processes>"
                                "<read_only_path>/a</read_only_path>"
                                "<job_paths_under>/x</job_paths_under>"
                                "<network>allowed</network></job_policy>",
                                a, why),
              0);
    ASSERT_EQ(host_policy_parse("<job_policy><max_processes>300</max_processes>"
                                "<max_memory_mb>10</max_memory_mb>"
                                "<read_only_path>/b</read_only_path>"
                                "<job_paths_under>/x/y</job_paths_under>"
                                "<network>refused</network><confine_all/></job_policy>",
                                b, why),
              0);
    // The result is built in `a`, which is why the checks below look only there.
    host_policy_merge(a, b);
    EXPECT_EQ(a.max_processes, 100);
    EXPECT_EQ(a.max_memory_bytes, 10LL << 20);
    EXPECT_TRUE(a.network_refused);
    EXPECT_TRUE(a.confine_all);
    EXPECT_EQ(a.read_only_paths.size(), 2u);
    // Both folder limits hold: only what lies below both.
    EXPECT_TRUE(host_policy_allows_job_path(a, "/x/y/z"));
    // Below the first file's /x but outside the second file's /x/y, so one limit alone isn't
    // enough.
    EXPECT_FALSE(host_policy_allows_job_path(a, "/x/other"));
    // Begins with the text "/x/y" but is a sibling folder: the match must end at a path separator.
    EXPECT_FALSE(host_policy_allows_job_path(a, "/x/yy"));
    HOST_POLICY none;
    EXPECT_TRUE(host_policy_allows_job_path(none, "/anything"));
    // With no folder limits set every path was allowed, so the refusal alone turns the answer
    // round.
    none.job_paths_refused = true;
    EXPECT_FALSE(host_policy_allows_job_path(none, "/anything"));
}

// The data directory is what stands before "/slots/3". The folder must be named exactly "slots",
// so "slotsx" gives an empty result, as does a path with no slot below "slots".
TEST(HostPolicy, DataDirectoryFileComesFromTheSlotsOwnPath) {
    EXPECT_EQ(host_policy_data_dir_file("/var/lib/nubra/slots/3"), "/var/lib/nubra/job_policy.xml");
    EXPECT_EQ(host_policy_data_dir_file("/tmp/w/slot"), "");
    EXPECT_EQ(host_policy_data_dir_file("/var/lib/nubra/slotsx/3"), "");
    EXPECT_EQ(host_policy_data_dir_file("/slots"), "");
}

// Gives each test a new directory of its own, with `path` naming a policy file that doesn't exist
// until the test makes it.
class HostPolicyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/host_policy_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/job_policy.xml";
    }
    void TearDown() override { (void)system(("rm -rf " + dir).c_str()); }
    // The temporary stream is closed at the end of its statement, so the text is on file before
    // the mode changes. The explicit chmod is needed because the umask may strip write bits on
    // creation: 0666 under umask 022 would become 0644.
    void write(const std::string& file, const char* text, mode_t mode) {
        std::ofstream(file) << text;
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
    }
    std::string dir, path;
};

// The /etc file is read by the same function; here on a path of the test's.
TEST_F(HostPolicyFile, TakesOnlyAFileNoOneElseCouldHaveWritten) {
    HOST_POLICY p;
    std::string why;
    // A missing file has a result of its own, apart from one that is there but ignored.
    EXPECT_EQ(host_policy_read_file(path, p, why), POLICY_ABSENT);

    write(path, "<job_policy><confine_all/></job_policy>", 0644);
    EXPECT_EQ(host_policy_read_file(path, p, why), POLICY_READ) << why;
    EXPECT_TRUE(p.confine_all);
    // Only the file that was read is recorded; the earlier call on the missing path left no entry.
    ASSERT_EQ(p.files.size(), 1u);

    // Write permission for the group alone, for others alone, and for both: either bit is enough
    // to have the file ignored.
    for (mode_t mode : {0664, 0646, 0666}) {
        write(path, "<job_policy><confine_all/></job_policy>", mode);
        EXPECT_EQ(host_policy_read_file(path, p, why), POLICY_IGNORED) << std::oct << mode;
        EXPECT_NE(why.find("others than its owner may write it"), std::string::npos) << why;
    }

    // The target would be accepted under its own name, having the same text and mode as the file
    // read above, so the link is the only ground for refusal.
    write(dir + "/real.xml", "<job_policy><confine_all/></job_policy>", 0644);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink((dir + "/real.xml").c_str(), path.c_str()), 0);
    EXPECT_EQ(host_policy_read_file(path, p, why), POLICY_IGNORED);
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;

    ASSERT_EQ(unlink(path.c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // reader must find out the file type without waiting or this test would hang.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(host_policy_read_file(path, p, why), POLICY_IGNORED);
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
}

TEST_F(HostPolicyFile, AFileOfAnotherOwnerIsIgnored) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: cannot give the file to another owner";
    write(path, "<job_policy><confine_all/></job_policy>", 0644);
    // Mode 0644 passes the permission check, which leaves the owner as the only ground for
    // refusal. Only root may give a file away, hence the skip above.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    HOST_POLICY p;
    std::string why;
    EXPECT_EQ(host_policy_read_file(path, p, why), POLICY_IGNORED);
    EXPECT_NE(why.find("neither root nor this user"), std::string::npos) << why;
}

// The file belongs to the user running the test and nobody else can write it, so it passes the
// ownership and mode checks and fails only on its content. That gives POLICY_BAD, which lets a
// caller tell a broken policy from one that doesn't count, and the reason names the offending
// element.
TEST_F(HostPolicyFile, AMalformedFileOfAuthorityIsBadNotIgnored) {
    write(path, "<job_policy><confine_every/></job_policy>", 0600);
    HOST_POLICY p;
    std::string why;
    EXPECT_EQ(host_policy_read_file(path, p, why), POLICY_BAD);
    EXPECT_NE(why.find("confine_every"), std::string::npos) << why;
}

}  // namespace
