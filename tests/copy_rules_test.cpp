// The log's text as a run copies it onto the backup, by the DOS text rules,
// byte for byte, a large log included.
#include <gtest/gtest.h>

#include <random>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using namespace run_support::file_names;

struct copy_case {
    const char* what;
    std::string log;
    std::string appended;
};

using table_cases::operator<<;

class copy_rules : public testing::TestWithParam<copy_case> {};

// Each log is appended to an earlier backup; the copy follows it with no
// separator and the log is deleted after every successful copy.
TEST_P(copy_rules, translate_the_log_onto_the_backup) {
    const copy_case& each = GetParam();
    run_support::scratch directory;
    directory.write(backup_file, "old\r\n");
    directory.write(source_log, each.log);
    auto run = directory.run();
    EXPECT_EQ(run.console, expected::successful_run) << each.what;
    EXPECT_EQ(directory.read(backup_file), "old\r\n" + each.appended) << each.what;
    EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
    const auto report_text = directory.read(report);
    ASSERT_TRUE(report_text.has_value()) << each.what << ": no report";
    EXPECT_EQ(report_text->size(), 560u + 72u) << each.what;
}

std::vector<copy_case> copy_cases() {
    const std::string every_byte = all_byte_values();
    return {
        {"empty log", "", ""},
        {"LF alone becomes CR LF", "a\nb\n", "a\r\nb\r\n"},
        {"lone CR is dropped", "a\rb\r\r\n", "ab\r\n"},
        {"Ctrl-Z in the middle ends the text",
         "kept\r\n\x1A"
         "dropped\r\n",
         "kept\r\n"},
        {"NUL passes", std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5)},
        {"bytes 0x00 to 0xFF", every_byte, model_copy(every_byte)},
        {"bytes 0x1B to 0xFF with LF", every_byte.substr(0x1B) + "\n",
         every_byte.substr(0x1B) + "\r\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(logs, copy_rules, testing::ValuesIn(copy_cases()), named_by_what());

// A log of several megabytes with line ends of every kind, so that CRs,
// LFs and the Ctrl-Z fall on every side of the copy's buffer boundaries.
TEST(copy_rules, a_large_log_is_copied_whole) {
    std::mt19937 random(7);
    std::string log;
    const char pieces[][4] = {"\r\n", "\n", "\r", "ab", "\xC4"};
    while (log.size() < 5'000'000) log += pieces[random() % 5];
    log +=
        "\x1A"
        "after the end\r\n";
    run_support::scratch directory;
    directory.write(source_log, log);
    directory.run();
    auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup);
    EXPECT_TRUE(*backup == model_copy(log))
        << "backup differs from the model, " << backup->size() << " bytes";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

}  // namespace
