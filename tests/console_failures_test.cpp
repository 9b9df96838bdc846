// Runs whose console cannot be written: the files come out as in any other
// run.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// A console that is closed, full, or whose reader has gone does not change
// the run's work or its exit status.
struct console_case {
    const char* what;
    const char* before;
    const char* after;
};

using table_cases::operator<<;

class console_failures : public testing::TestWithParam<console_case> {};

TEST_P(console_failures, do_not_change_the_run) {
    const console_case& each = GetParam();
    scratch directory;
    directory.write(source_log, "log\r\n");
    const std::string status_file = (directory.work().parent_path() / "status").string();
    const bool piped = std::string(each.after).starts_with("}");
    const std::string command =
        "cd " + run_support::quoted(directory.work().string()) + " && " + (piped ? "{ " : "") +
        each.before + " " + run_support::kesta_command() + " " +
        (piped ? "; echo $? > " + run_support::quoted(status_file) + "; " + each.after
               : std::string(each.after) + "; echo $? > " + run_support::quoted(status_file));
    run_support::shell(command);
    EXPECT_EQ(run_support::shell("test \"$(cat " + run_support::quoted(status_file) + ")\" = 0"), 0)
        << each.what;
    EXPECT_EQ(directory.read(backup_file), "log\r\n") << each.what;
    const auto report_text = directory.read(report);
    ASSERT_TRUE(report_text.has_value()) << each.what << ": no report";
    EXPECT_EQ(report_text->size(), 560u + 72u) << each.what;
    EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
}

INSTANTIATE_TEST_SUITE_P(consoles, console_failures,
                         testing::Values(console_case{"closed", "", ">&-"},
                                         console_case{"full", "", "> /dev/full"},
                                         console_case{"reader gone", "sleep 0.5;", "} | true"}),
                         named_by_what());

}  // namespace
