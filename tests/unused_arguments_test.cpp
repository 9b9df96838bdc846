// The arguments kesta does not read: they are named on one line, bytes
// beyond ASCII escaped, and the run goes on.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using namespace run_support::file_names;

std::string end_of_line() { return expected::system_line_end(run_support::under_wine()); }

// Arguments kesta does not read are named on standard error, as one line
// that no byte of them can break or turn into a terminal's control
// sequence, and the run is the same as without them.
struct unused_case {
    const char* name;
    std::string arguments;  // shell text
    std::string line;
    friend std::ostream& operator<<(std::ostream& out, const unused_case& each) {
        return out << each.name;
    }
};

class unused_arguments : public testing::TestWithParam<unused_case> {};

TEST_P(unused_arguments, are_named_on_one_line_and_the_run_goes_on) {
    const unused_case& each = GetParam();
    run_support::scratch directory;
    directory.write(source_log, "log line\r\n");
    const auto run = directory.run("", "", each.arguments);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(run.errors, "kesta: " + each.line + end_of_line());
    EXPECT_EQ(directory.read(backup_file), "log line\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    arguments, unused_arguments,
    testing::Values(
        unused_case{"a_directory", "/srv/quillmarsh",
                    "the argument '/srv/quillmarsh' is not used; kesta works in the current "
                    "directory"},
        unused_case{"several", "-x --help QM.LOG",
                    "the arguments '-x' and 2 more are not used; kesta works in the current "
                    "directory"},
        unused_case{"control_characters", "\"$(printf 'a\\033[2J\\nb\\rc\\td')\"",
                    "the argument 'a\\x1b[2J\\x0ab\\x0dc\\x09d' is not used; kesta works in the "
                    "current directory"},
        unused_case{"quotes_and_backslashes", "\"it's a\\\\b\"",
                    "the argument 'it\\'s a\\\\b' is not used; kesta works in the current "
                    "directory"},
        unused_case{"empty", "''",
                    "the argument '' is not used; kesta works in the current directory"}),
    [](const testing::TestParamInfo<unused_case>& info) { return std::string(info.param.name); });

// Bytes beyond ASCII, which a terminal may take for a control sequence of
// its own (0x9B is CSI), are escaped as well. Wine turns such bytes into
// characters of its code page, so the case runs natively only.
TEST(unused_arguments, bytes_beyond_ascii_are_escaped) {
    SKIP_UNDER_WINE("Wine recodes the argument's bytes");
    run_support::scratch directory;
    directory.write(source_log, "log line\r\n");
    const auto run = directory.run("", "", "\"$(printf '\\233\\303\\251')\"");
    EXPECT_EQ(run.errors,
              "kesta: the argument '\\x9b\\xc3\\xa9' is not used; kesta works in the current "
              "directory\n");
}

}  // namespace
