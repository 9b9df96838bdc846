// Runs that overlap in one directory: a second waits for the first, and
// the backup gets exactly one copy of the log.
#include <gtest/gtest.h>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;

using namespace run_support::file_names;

TEST(concurrent_runs, leave_exactly_one_copy) {
    const std::string log = run_support::concurrent_log();
    run_support::scratch directory;
    directory.write(source_log, log);
    const std::string work = quoted(directory.work().string());
    const std::string outputs = quoted(directory.work().parent_path().string());
    ASSERT_EQ(run_support::shell("cd " + work + " && for run in 1 2 3 4 5; do " +
                                 run_support::kesta_command() + " > " + outputs +
                                 "/console.$run & done; wait"),
              0);
    EXPECT_TRUE(directory.read(backup_file) == model_copy(log)) << "not exactly one copy";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    std::vector<std::filesystem::path> consoles;
    for (int run = 1; run <= 5; ++run)
        consoles.push_back(directory.work().parent_path() / ("console." + std::to_string(run)));
    EXPECT_EQ(run_support::count_holding(consoles, expected::successful_run), 1);
    EXPECT_EQ(run_support::count_holding(consoles, expected::console(expected::not_available)), 4);
}

// While another run holds the directory, a second run waits and does
// nothing: the first is held in its flush by a tracer, and the second, begun
// meanwhile, is still waiting when the first is let go.
TEST(concurrent_runs, a_second_run_waits_for_the_first) {
    SKIP_UNDER_WINE("under Wine the tracer would hold Wine's own flushes, not kesta's");
    run_support::scratch directory;
    directory.write(source_log, "log\r\n");
    const std::string work = quoted(directory.work().string());
    const std::string outputs = quoted(directory.work().parent_path().string());
    const std::string script =
        "cd " + work + "\n" +
        directory.traced("-P " + quoted(directory.path(backup_file).string()) +
                         " -e trace=fsync -e inject=fsync:delay_enter=2000000:when=1") +
        " " + run_support::kesta_command() + " > " + outputs + "/console.first &\n" +
        "first=$!\n"
        "sleep 0.5\n" +
        run_support::kesta_command() + " > " + outputs + "/console.second &\n" +
        "second=$!\n"
        "sleep 0.5\n"
        "kill -0 $second 2>/dev/null; waiting=$?\n"
        "wait $first && wait $second && exit $waiting\n";
    EXPECT_EQ(run_support::shell("timeout 60 bash -c " + quoted(script)), 0)
        << "the second run did not wait";
    EXPECT_EQ(directory.read(backup_file), "log\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_EQ(run_support::file_text(directory.work().parent_path() / "console.first"),
              expected::successful_run);
    EXPECT_EQ(run_support::file_text(directory.work().parent_path() / "console.second"),
              expected::console(expected::not_available));
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

}  // namespace
