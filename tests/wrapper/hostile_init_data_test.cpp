// Hostile init_data.xml files, end to end through the wrapper binary: a file
// cut at any offset and numbers out of any range are refused or taken
// without a crash, a hang or a write outside the slot.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "hostile_support.h"
#include "init_data_sample.h"
#include "param_name.h"

namespace {

using hostile::JAIL;
using hostile::OUTCOME;

// A job whose only task does not exist: the wrapper reads the init data
// twice (for the macros, then in the runtime), starts the runtime, and ends
// at once with the documented status 1.
const char* const MISSING_TASK_JOB =
    "<job_desc>\n<task>\n<application>no_such_program</application>\n"
    "<command_line>$PROJECT_DIR $GPU_DEVICE_NUM $NTHREADS</command_line>\n</task>\n</job_desc>\n";
const char* const MISSING_TASK_LINE = "application no_such_program missing";
const char* const STANDALONE_LINE = "Can't parse init data file - running in standalone mode";

const std::string& sample() {
    static const std::string text = init_sample::sample_text("/nubra_no_such_project");
    return text;
}

// One numeric element of the sample: where its value starts and ends.
struct NUMBER_AT {
    std::string name;
    size_t begin, end;
};

// Every "<name>number</name>" of the text, nested records included.
std::vector<NUMBER_AT> numeric_elements(const std::string& text) {
    std::vector<NUMBER_AT> found;
    for (size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
        size_t close = text.find('>', open);
        if (close == std::string::npos) break;
        std::string name = text.substr(open + 1, close - open - 1);
        if (name.empty() || name.find_first_of("/ ") != std::string::npos) continue;
        size_t value_end = text.find('<', close);
        if (value_end == std::string::npos || value_end == close + 1) continue;
        std::string value = text.substr(close + 1, value_end - close - 1);
        if (value.find_first_not_of("-+0123456789.eEx") != std::string::npos) continue;
        if (text.compare(value_end, name.size() + 3, "</" + name + ">") != 0) continue;
        found.push_back({name, close + 1, value_end});
    }
    return found;
}

std::string with_value(const std::string& text, const NUMBER_AT& at, const std::string& value) {
    return text.substr(0, at.begin) + value + text.substr(at.end);
}

const size_t SHARDS = 8;
const size_t PARALLEL = 16;
// A start of the wrapper costs many times more in the instrumented builds;
// there each shard tries one cut in four of its own (the shards take turns,
// so neighbouring cuts are still tried); the init data's fuzz target feeds
// the reader cut and damaged texts under the same checks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t CUT_SAMPLE = 4;
#else
const size_t CUT_SAMPLE = 1;
#endif

class InitDataCut : public ::testing::TestWithParam<size_t> {};

TEST_P(InitDataCut, EveryPrefixRunsStandalone) {
    const std::string& full = sample();
    ASSERT_GT(full.size(), 1000u);
    std::vector<std::unique_ptr<JAIL>> jails;
    std::vector<JAIL*> list;
    std::vector<size_t> offsets;
    for (size_t cut = GetParam(); cut <= full.size(); cut += SHARDS) {
        if ((cut / SHARDS + GetParam()) % CUT_SAMPLE != 0) continue;
        jails.emplace_back(new JAIL);
        JAIL& j = *jails.back();
        ASSERT_FALSE(j.root.empty());
        j.write("job.xml", MISSING_TASK_JOB);
        j.write("init_data.xml", full.substr(0, cut));
        list.push_back(&j);
        offsets.push_back(cut);
    }
    std::vector<OUTCOME> outcomes = hostile::run_all(list, hostile::RUN_OPTIONS(), 60, PARALLEL);
    // "</app_init_data>" is complete before the final line break.
    size_t complete_at = full.size() - 1;
    for (size_t i = 0; i < outcomes.size(); i++) {
        const OUTCOME& o = outcomes[i];
        std::string where = "cut at " + std::to_string(offsets[i]) + "\n" + hostile::tail(o.log);
        EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
        EXPECT_EQ(o.exit_code, 1) << where;
        EXPECT_TRUE(hostile::contains(o.log, MISSING_TASK_LINE)) << where;
        EXPECT_EQ(hostile::contains(o.log, STANDALONE_LINE), offsets[i] < complete_at) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, InitDataCut, ::testing::Range<size_t>(0, SHARDS),
                         [](const auto& info) { return test_support::param_name(info.index, "shard"); });

// Values outside the range of the field (or of any field).
const char* const OUT_OF_RANGE[] = {
    "-1", "2147483647", "-2147483648", "2147483648", "-2147483649", "18446744073709551616",
    "99999999999999999999999999999", "1e400", "-1e400", "1e308", "-1e308", "nan", "inf", "-0x8000000000000000",
};

class InitDataNumbers : public ::testing::TestWithParam<size_t> {};

// Each numeric element on its own, with the value of the parameter.
TEST_P(InitDataNumbers, EachFieldOutOfRangeIsSurvived) {
    const std::string value = OUT_OF_RANGE[GetParam()];
    std::vector<NUMBER_AT> numbers = numeric_elements(sample());
    ASSERT_GT(numbers.size(), 50u);
    std::vector<std::unique_ptr<JAIL>> jails;
    std::vector<JAIL*> list;
    for (const NUMBER_AT& at : numbers) {
        jails.emplace_back(new JAIL);
        JAIL& j = *jails.back();
        ASSERT_FALSE(j.root.empty());
        j.write("job.xml", MISSING_TASK_JOB);
        j.write("init_data.xml", with_value(sample(), at, value));
        list.push_back(&j);
    }
    std::vector<OUTCOME> outcomes = hostile::run_all(list, hostile::RUN_OPTIONS(), 60, PARALLEL);
    for (size_t i = 0; i < outcomes.size(); i++) {
        const OUTCOME& o = outcomes[i];
        std::string where = numbers[i].name + " = " + value + "\n" + hostile::tail(o.log);
        EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
        EXPECT_EQ(o.exit_code, 1) << where;
        EXPECT_TRUE(hostile::contains(o.log, MISSING_TASK_LINE)) << where;
    }
}

// Every numeric element at once (but the two that pick the client's
// message block and process), with a client block in the slot and a task
// that runs: the timer thread, status reports and checkpoint timing all
// work on the hostile values. The job ends normally.
TEST_P(InitDataNumbers, AllFieldsOutOfRangeWhileATaskRuns) {
    const std::string value = OUT_OF_RANGE[GetParam()];
    std::string text = sample();
    std::vector<NUMBER_AT> numbers = numeric_elements(text);
    for (size_t k = numbers.size(); k-- > 0;) {
        if (numbers[k].name == "shm_key" || numbers[k].name == "client_pid") continue;
        text = with_value(text, numbers[k], value);
    }
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    j.write("init_data.xml", text);
    j.write(MMAPPED_FILE_NAME, std::string(sizeof(CHANNEL_BLOCK), '\0'), 0600);
    j.script("t.sh", "echo 0.5 > fd.txt; sleep 1.5; echo ran > ran.txt");
    j.write("job.xml",
            "<job_desc>\n<task>\n<application>t.sh</application>\n"
            "<fraction_done_filename>fd.txt</fraction_done_filename>\n</task>\n</job_desc>\n");
    OUTCOME o = hostile::run(j, hostile::RUN_OPTIONS(), 60);
    std::string where = "all = " + value + "\n" + hostile::tail(o.log);
    ASSERT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 0) << where;
    EXPECT_EQ(j.read("ran.txt"), "ran\n") << where;
    EXPECT_TRUE(j.exists("nubra_finish_called")) << where;
    // The last status message in the block is a terminated text.
    std::string block = j.read(MMAPPED_FILE_NAME);
    ASSERT_EQ(block.size(), sizeof(CHANNEL_BLOCK));
    size_t status_at = offsetof(CHANNEL_BLOCK, app_status);
    std::string channel = block.substr(status_at, MSG_CHANNEL_SIZE);
    EXPECT_NE(channel.find('\0', 1), std::string::npos) << where;
}

INSTANTIATE_TEST_SUITE_P(Values, InitDataNumbers,
                         ::testing::Range<size_t>(0, sizeof(OUT_OF_RANGE) / sizeof(OUT_OF_RANGE[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string v = OUT_OF_RANGE[info.param];
                             std::string name = "V" + std::to_string(info.param) + "_";
                             for (char c : v) name += isalnum((unsigned char)c) ? c : (c == '-' ? 'm' : 'p');
                             return name;
                         });

}  // namespace
