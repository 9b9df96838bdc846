// A run that another run, or a Windows program, holds past the wait gives
// up without touching anything.
#include <gtest/gtest.h>

#include <fstream>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::beside_windows_helper;
using run_support::quoted;
using run_support::windows_helper_skip;

using namespace run_support::file_names;

const std::string gave_up = expected::console(expected::error_opening);

// A run that another run keeps waiting beyond the longest wait gives up: it
// says "Error opening", touches neither the backup nor the log, and says so
// on standard error. Here a run is held in the flush of its report's row,
// with the directory and the backup locked, for longer than that, and meanwhile a second run starts
// in the same directory and a third in another directory whose backup is the same file, so that
// both the directory's lock and the backup's run out. The held run then
// finishes as usual, and its report is its own: one that the second run had
// rewritten would have lost the row.
TEST(a_run_held_past_the_wait, makes_the_others_give_up) {
    SKIP_UNDER_WINE("under Wine strace meets Wine's system calls, not kesta's");
    run_support::scratch directory;
    directory.write(source_log, expected::two_line_log);
    directory.write(backup_file, expected::earlier_backup);
    const std::filesystem::path beside = directory.work().parent_path();
    const std::filesystem::path second = beside / "second";
    std::filesystem::create_directory(second);
    std::filesystem::create_hard_link(directory.path(backup_file), second / backup_file);
    const std::string second_log = "the second directory's line\n";
    {
        std::ofstream out(second / source_log, std::ios::binary);
        out << second_log;
    }
    // The wait is 60 seconds; the held run is held for 70.
    const std::string held =
        directory.traced("-P " + quoted(directory.path(report).string()) +
                         " -e trace=fsync -e inject=fsync:delay_enter=70000000:when=1") +
        " " + run_support::kesta_command();
    const std::string others =
        "sleep 2; (" + run_support::kesta_command() +
        " > ../console.same 2> ../errors.same) & same=$!; (cd ../second && " +
        run_support::kesta_command() +
        " > ../console.other 2> ../errors.other) & other=$!; wait $same; "
        "wait $other";
    const std::string script = "cd " + quoted(directory.work().string()) + " || exit 2; " + held +
                               " > ../console.held & held=$!; " + others + "; wait $held";
    ASSERT_EQ(run_support::shell("timeout 200 bash -c " + quoted(script)), 0);
    ASSERT_TRUE(run_support::was_delayed(run_support::file_text(directory.trace_path())))
        << "the run was not held";

    for (const std::string which : {"same", "other"}) {
        EXPECT_EQ(run_support::file_text(beside / ("console." + which)), gave_up) << which;
        EXPECT_EQ(run_support::file_text(beside / ("errors." + which)),
                  "kesta: *** Error opening  QM1_LOG.001 ***" +
                      expected::system_line_end(run_support::under_wine()))
            << which;
    }
    EXPECT_EQ(run_support::file_text(beside / "console.held"), expected::successful_run);
    EXPECT_EQ(directory.read(backup_file),
              expected::earlier_backup + model_copy(expected::two_line_log))
        << "the backup holds more, or less, than the held run's copy";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    const auto held_report = directory.read(report);
    ASSERT_TRUE(held_report.has_value());
    EXPECT_EQ(held_report->rfind(expected::header(), 0), 0u);
    EXPECT_EQ(held_report->size(), expected::header().size() + expected::row("", "").size() + 16)
        << "the report is not the header and one row";
    EXPECT_EQ(run_support::file_text(second / source_log), second_log);
    // The run held up at the backup had its own directory's lock, and had
    // rewritten its own report's header.
    EXPECT_EQ(run_support::file_text(second / report), expected::header());
}

// Under Wine a Windows program holds the run's own lock on the backup, the
// mutexes a run would hold, for longer than the wait: the run gives up.
TEST(a_run_held_past_the_wait, by_a_windows_program_makes_the_run_give_up) {
    if (run_support::windows_helper_command().empty()) GTEST_SKIP() << windows_helper_skip();
    run_support::scratch directory;
    directory.write(source_log, expected::two_line_log);
    directory.write(backup_file, expected::earlier_backup);
    const std::filesystem::path beside = directory.work().parent_path();
    ASSERT_EQ(run_support::shell(
                  "timeout 200 bash -c " +
                  quoted(beside_windows_helper(
                      directory, "run_lock", backup_file,
                      run_support::kesta_command() + " > ../console.first 2> ../errors.first"))),
              0);
    EXPECT_EQ(run_support::file_text(beside / "console.first"), gave_up);
    EXPECT_NE(run_support::file_text(beside / "errors.first").find("kesta: *** Error opening"),
              std::string::npos);
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup);
    EXPECT_EQ(directory.read(source_log), expected::two_line_log);
    EXPECT_EQ(directory.run().console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file),
              expected::earlier_backup + model_copy(expected::two_line_log));
}

}  // namespace
