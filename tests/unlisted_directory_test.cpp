// Runs in a directory that they may write but not list, and so cannot lock,
// still do not overlap.
#include <gtest/gtest.h>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::outside;
using run_support::scratch;

using namespace run_support::file_names;

const std::string outside_text = "outside the run's directory\n";

// Two runs as an unprivileged user, in a directory that user may write but
// not list, which therefore cannot be opened to be locked: the runs still do
// not overlap.
TEST(unlisted_directory, runs_still_do_not_overlap) {
    const std::string not_as_nobody = run_support::why_not_as_nobody();
    if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
    const std::string log = run_support::concurrent_log();
    scratch directory;
    directory.write("../outside.txt", outside_text);
    directory.write(source_log, log);
    ASSERT_TRUE(run_support::give_to_nobody(directory, {source_log}, "0733"));
    const std::string as_nobody = run_support::as_nobody();
    ASSERT_NE(
        run_support::shell(as_nobody + "ls " + run_support::quoted(directory.work().string()) +
                           " >/dev/null 2>&1"),
        0)
        << "the directory can be listed";
    const std::string script = "cd " + run_support::quoted(directory.work().string()) +
                               " && for run in 1 2; do " + directory.kesta_as_nobody() +
                               " > ../console.$run & done; wait";
    ASSERT_EQ(run_support::shell("timeout 120 bash -c " + run_support::quoted(script)), 0);

    EXPECT_TRUE(directory.read(backup_file) == model_copy(log)) << "not exactly one copy";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    const std::vector<std::filesystem::path> consoles = {
        directory.work().parent_path() / "console.1", directory.work().parent_path() / "console.2"};
    EXPECT_EQ(run_support::count_holding(consoles, expected::successful_run), 1);
    EXPECT_EQ(run_support::count_holding(consoles, expected::console(expected::not_available)), 1);
    EXPECT_EQ(run_support::file_text(outside(directory)), outside_text);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

}  // namespace
