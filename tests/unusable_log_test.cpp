// A log that cannot be used is named, with the reason, after the farewell.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

std::string end_of_line() { return expected::system_line_end(run_support::under_wine()); }

// A log that is there but cannot be used is named after the farewell with
// the reason, where an operator, and the journal, sees it; the console says
// only that the log is not available, and no file is touched beyond the
// report. A log that is not there at all is no news outside the journal.
struct unusable_case {
    const char* name;
    const char* maker;   // shell text run in the work directory
    const char* reason;  // "" for no line at all
    bool as_nobody;      // runs as nobody, for whom the log is not readable
    bool natively_only;  // Wine follows links, and knows no FIFOs and devices
    friend std::ostream& operator<<(std::ostream& out, const unusable_case& each) {
        return out << each.name;
    }
};

class unusable_log : public testing::TestWithParam<unusable_case> {};

TEST_P(unusable_log, is_named_with_the_reason_after_the_farewell) {
    const unusable_case& each = GetParam();
    if (each.natively_only && run_support::under_wine())
        GTEST_SKIP() << "Wine shows kesta.exe no such file";
    if (each.as_nobody && !run_support::why_not_as_nobody().empty())
        GTEST_SKIP() << run_support::why_not_as_nobody();
    scratch directory;
    ASSERT_EQ(run_support::shell("cd " + quoted(directory.work().string()) + " && " + each.maker),
              0);
    if (each.as_nobody) {
        ASSERT_TRUE(run_support::give_to_nobody(directory, {"."}));
    }
    const auto run =
        each.as_nobody ? directory.run_as_nobody("timeout 20") : directory.run("timeout 20");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    const std::string reason = each.reason;
    EXPECT_EQ(run.errors,
              reason.empty() ? "" : "kesta: QM.LOG cannot be used: " + reason + end_of_line());
    EXPECT_EQ(directory.read(backup_file), std::nullopt);
    EXPECT_EQ(directory.read(report), expected::header());
}

INSTANTIATE_TEST_SUITE_P(
    logs, unusable_log,
    testing::Values(unusable_case{"missing", "true", "", false, false},
                    unusable_case{"directory", "mkdir QM.LOG", "it is a directory", false, false},
                    unusable_case{"fifo", "mkfifo QM.LOG", "it is a FIFO", false, true},
                    unusable_case{"device", "mknod QM.LOG c 1 3", "it is a device", false, true},
                    unusable_case{"symbolic_link", "echo text > target && ln -s target QM.LOG",
                                  "it is a symbolic link", false, true},
                    unusable_case{"dangling_symbolic_link", "ln -s missing QM.LOG",
                                  "it is a symbolic link", false, true},
                    unusable_case{"unreadable", "printf 'text\\r\\n' > QM.LOG && chmod 0600 QM.LOG",
                                  "permission denied", true, false}),
    [](const testing::TestParamInfo<unusable_case>& info) { return std::string(info.param.name); });

}  // namespace
