// A note file that a Windows program holds stays as it is, whatever the run
// does, and the log's text reaches the backup once.
#include <gtest/gtest.h>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::beside_windows_helper;
using run_support::quoted;
using run_support::scratch;
using run_support::shell;

using namespace run_support::file_names;

const std::string refused = expected::console(expected::error_writing);

// A Windows program that holds the note file keeps it as it is, whatever the
// run does: one that shares only reading keeps this run from writing the
// note, so the run copies nothing; one that shares writing but not the
// file's deletion lets the note be written, but would keep the note file
// from going with the log, so the log stays too. Once the program has let
// go, the next run finishes the job, and the log's text is in the backup
// once.
struct held_note_case {
    std::string name;
    std::string mode;
    std::string first_console;
    std::string backup_after_first;
};

std::ostream& operator<<(std::ostream& out, const held_note_case& each) { return out << each.name; }

class note_file_held : public testing::TestWithParam<held_note_case> {};

TEST_P(note_file_held, by_a_windows_program_copies_the_log_once) {
    if (run_support::windows_helper_command().empty())
        GTEST_SKIP() << run_support::windows_helper_skip();
    const held_note_case& each = GetParam();
    scratch directory;
    directory.write(source_log, expected::two_line_log);
    directory.write(backup_file, expected::earlier_backup);
    // A note file that an earlier run made and was killed before writing.
    directory.write(note_file, "");
    const std::filesystem::path beside = directory.work().parent_path();
    ASSERT_EQ(shell("timeout 120 bash -c " +
                    quoted(beside_windows_helper(
                        directory, each.mode, note_file,
                        run_support::kesta_command() + " > ../console.first 2> ../errors.first"))),
              0);
    EXPECT_EQ(run_support::file_text(beside / "console.first"), each.first_console);
    EXPECT_NE(run_support::file_text(beside / "errors.first").find("kesta: "), std::string::npos);
    EXPECT_EQ(directory.read(backup_file), each.backup_after_first);
    EXPECT_EQ(directory.read(source_log), expected::two_line_log);
    EXPECT_TRUE(directory.read(note_file).has_value()) << "the note file went, the log stayed";

    EXPECT_EQ(directory.run().console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file),
              expected::earlier_backup + model_copy(expected::two_line_log));
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

INSTANTIATE_TEST_SUITE_P(
    sharing, note_file_held,
    testing::Values(held_note_case{"only_reading", "note_reader", refused,
                                   expected::earlier_backup},
                    held_note_case{"reading_and_writing", "note_sharer",
                                   expected::console(expected::backed_up + expected::not_removed),
                                   expected::earlier_backup + model_copy(expected::two_line_log)}),
    [](const testing::TestParamInfo<held_note_case>& info) { return info.param.name; });

}  // namespace
