// What kesta makes of its command line: requests for help or the version,
// in each system's spellings, are answered at once, even while a run is at
// work, and touch no file; any other argument makes an ordinary run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;
using namespace run_support::file_names;

std::string end_of_line() { return expected::system_line_end(run_support::under_wine()); }

// A directory holding all three files, to show that a request touches none.
void write_all_three(const scratch& directory) {
    directory.write(source_log, "log line\r\n");
    directory.write(backup_file, "earlier backup\r\n");
    directory.write(report, "earlier report\r\n");
}

// Whether every line of text ends in the system's own line end, and nothing
// else holds a CR or an LF.
bool has_only_system_line_ends(const std::string& text) {
    const bool windows = run_support::under_wine();
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && (!windows || at + 1 == text.size() || text[at + 1] != '\n'))
            return false;
        if (text[at] == '\n' && windows && (at == 0 || text[at - 1] != '\r')) return false;
    }
    return !text.empty();
}

void expect_all_three_untouched(const scratch& directory, const std::string& what) {
    EXPECT_EQ(directory.read(source_log), "log line\r\n") << what;
    EXPECT_EQ(directory.read(backup_file), "earlier backup\r\n") << what;
    EXPECT_EQ(directory.read(report), "earlier report\r\n") << what;
    EXPECT_EQ(directory.names(), (std::vector<std::string>{source_log, backup_file, report}))
        << what;
}

// The usual requests for help are answered with the usage text, in the
// system's own text for scripts to read, and make no run.
TEST(command_line, help_requests_show_the_usage_and_touch_no_file) {
    std::vector<std::string> answers;
    const std::string end = expected::system_line_end(run_support::under_wine());
    for (const char* argument : {"--help", "-h", "/?"}) {
        SCOPED_TRACE(argument);
        scratch directory;
        write_all_three(directory);
        auto run = directory.run("", "", run_support::quoted(argument));
        EXPECT_EQ(run.exit_status, 0) << argument;
        EXPECT_TRUE(run.console.starts_with("Usage: kesta" + end)) << argument << run.console;
        EXPECT_NE(run.console.find("man kesta"), std::string::npos) << argument;
        for (const std::string& name : {source_log, backup_file, report})
            EXPECT_NE(run.console.find(name), std::string::npos) << argument << ": " << name;
        EXPECT_EQ(run.console.find('\x1B'), std::string::npos) << argument << ": a screen erase";
        EXPECT_TRUE(has_only_system_line_ends(run.console)) << argument << ": a foreign line end";
        EXPECT_TRUE(run.errors.empty()) << argument << run.errors;
        expect_all_three_untouched(directory, argument);
        answers.push_back(run.console);
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0], answers[2]);
}

TEST(command_line, version_request_shows_the_version_built_and_touches_no_file) {
    scratch directory;
    write_all_three(directory);
    auto run = directory.run("", "", "--version");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, std::string("kesta ") + KESTA_VERSION +
                               expected::system_line_end(run_support::under_wine()));
    expect_all_three_untouched(directory, "--version");
}

class command_line : public testing::TestWithParam<const char*> {};

// Any other command line is not read: the run is the same as without one.
TEST_P(command_line, other_arguments_make_an_ordinary_run) {
    const char* arguments = GetParam();
    scratch directory;
    directory.write(source_log, "log line\r\n");
    auto run = directory.run("", "", arguments);
    EXPECT_EQ(run.exit_status, 0) << arguments;
    EXPECT_EQ(run.console, expected::successful_run) << arguments;
    EXPECT_EQ(directory.read(backup_file), "log line\r\n") << arguments;
    EXPECT_EQ(directory.read(source_log), std::nullopt) << arguments;
}

INSTANTIATE_TEST_SUITE_P(arguments, command_line,
                         testing::Values("--verbose", "QM.LOG", "-x --help", "help"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return case_name(info.param);
                         });

// The ordinary request spellings of each system are answered, not run.
struct spelling_case {
    const char* name;
    const char* argument;
    bool version;  // the version, not the usage
    bool only_windows;
    friend std::ostream& operator<<(std::ostream& out, const spelling_case& each) {
        return out << each.name;
    }
};

class request_spelling : public testing::TestWithParam<spelling_case> {};

TEST_P(request_spelling, is_answered_and_touches_no_file) {
    const spelling_case& each = GetParam();
    if (each.only_windows && !run_support::under_wine())
        GTEST_SKIP() << "only Windows takes its switches in any case";
    scratch directory;
    directory.write(source_log, "log line\r\n");
    const auto run = directory.run("", "", run_support::quoted(each.argument));
    EXPECT_EQ(run.exit_status, 0);
    if (each.version)
        EXPECT_EQ(run.console, std::string("kesta ") + KESTA_VERSION + end_of_line());
    else
        EXPECT_TRUE(run.console.starts_with("Usage: kesta" + end_of_line())) << run.console;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(directory.read(source_log), "log line\r\n");
    EXPECT_EQ(directory.names(), std::vector<std::string>{source_log});
}

INSTANTIATE_TEST_SUITE_P(
    command_line, request_spelling,
    testing::Values(spelling_case{"dash_capital_v", "-V", true, false},
                    spelling_case{"dash_question_mark", "-?", false, false},
                    spelling_case{"slash_capital_h", "/H", false, false},
                    spelling_case{"slash_h", "/h", false, false},
                    spelling_case{"slash_help", "/help", false, false},
                    spelling_case{"slash_help_in_capitals", "/HELP", false, true},
                    spelling_case{"slash_help_mixed", "/HeLp", false, true},
                    spelling_case{"slash_question_mark", "/?", false, false}),
    [](const testing::TestParamInfo<spelling_case>& info) { return std::string(info.param.name); });

// The help says what becomes of other arguments, in exactly these words.
TEST(command_line, usage_says_that_kesta_reads_no_other_argument) {
    scratch directory;
    const auto run = directory.run("", "", "--help");
    EXPECT_EQ(run.console, expected::usage(end_of_line()));
}

class a_request_for_help : public testing::TestWithParam<std::string> {};

// A request for help or the version is answered before the lock, and makes no report.
TEST_P(a_request_for_help, makes_no_file_in_an_empty_directory) {
    scratch directory;
    const auto run = directory.run("", "", quoted(GetParam()));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_FALSE(run.console.empty());
    EXPECT_EQ(directory.names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(command_line, a_request_for_help,
                         testing::Values("--help", "-h", "/?", "--version"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             if (info.param == "/?") return std::string("slash_question_mark");
                             std::string name =
                                 info.param.substr(info.param.find_first_not_of('-'));
                             return name;
                         });

// A request for help is answered while a run is at work, not after it.
TEST(command_line, help_is_answered_while_a_run_is_at_work) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    directory.write(source_log, "log\r\n");
    const auto run = directory.run(directory.while_held(
        "fsync", 1,
        run_support::kesta_command() +
            " --help > ../help.out </dev/null && test -e QM.LOG && touch ../answered_in_time"));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_TRUE(
        run_support::console_beside(directory, "help.out")
            .starts_with("Usage: kesta" + expected::system_line_end(run_support::under_wine())));
    EXPECT_TRUE(std::filesystem::exists(directory.work().parent_path() / "answered_in_time"))
        << "--help waited for the run at work";
}

}  // namespace
