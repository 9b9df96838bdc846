// The lines that scripts read from kesta end in the system's line end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::read_only_log;
using run_support::scratch;

using namespace run_support::file_names;

std::string end_of_line() { return expected::system_line_end(run_support::under_wine()); }

// Lines that scripts read end as the system's own text does, while a run's
// standard output keeps its DOS bytes.
TEST(lines_for_scripts, end_in_the_system_line_end) {
    scratch directory;
    const auto version = directory.run("", "", "--version");
    EXPECT_EQ(version.console, std::string("kesta ") + KESTA_VERSION + end_of_line());
    const auto usage = directory.run("", "", "--help");
    ASSERT_FALSE(usage.console.empty());
    EXPECT_TRUE(usage.console.ends_with("kesta.exe on Windows)." + end_of_line())) << usage.console;
    if (!run_support::under_wine()) {
        EXPECT_EQ(usage.console.find('\r'), std::string::npos) << usage.console;
    }
    read_only_log(directory);
    const auto run = directory.run("", "", "extra");
    EXPECT_EQ(run.console, expected::console(expected::backed_up + expected::not_removed));
    EXPECT_EQ(run.errors,
              "kesta: the argument 'extra' is not used; kesta works in the current directory" +
                  end_of_line() + "kesta: Could not remove QM.LOG" + end_of_line());
}

}  // namespace
