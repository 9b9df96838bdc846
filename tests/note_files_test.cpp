// The note file, where the backup's file system keeps no note with it: it
// stays as long as the log, a log held open is copied once, and a note file
// in its place or in another role is neither written nor deleted.
#include <gtest/gtest.h>

#include <fstream>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::copy_a_log_held_open;
using run_support::notes_are_kept;
using run_support::scratch;

using namespace run_support::file_names;

const std::string log_text = "a new line of the log\nand another\n";
const std::string copy_of_log = model_copy(log_text);

TEST(note_files, a_log_held_open_is_copied_once) {
    SKIP_UNDER_WINE(
        "the writer is a Linux process, whose open handle Wine's sharing rules "
        "do not see");
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    ASSERT_FALSE(notes_are_kept(directory));
    copy_a_log_held_open(directory, true);
}

// Another file put in the note file's place during a run is not the run's
// own: the complete note is not written into it, so the copy counts as
// failed and is taken back, and that file is not deleted with the note.
TEST(note_files, one_put_in_its_place_during_the_run_is_left_alone) {
    SKIP_UNDER_WINE(
        "the run is held in its flush by strace, which under Wine would hold "
        "Wine's own calls");
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, log_text);
    directory.write(backup_file, expected::earlier_backup);
    // The backup's own first flush is the copy's: the note is in its file.
    const auto run = directory.run(directory.while_held(
        "fsync", 1, "printf 'someone else\\n' > other.tmp && mv other.tmp " + note_file));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(source_log), log_text);
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup);
    EXPECT_EQ(directory.read(note_file), "someone else\n");
}

struct role_case {
    const char* what;
    // Puts something other than a note file of kesta's own under its name.
    std::function<void(const scratch&)> prepare;
    // Checks that it was neither followed, written nor deleted.
    std::function<void(const scratch&)> check;
};

using table_cases::operator<<;

class note_files : public testing::TestWithParam<role_case> {};

// A note file that is a link, or another of the run's files under a second
// name, is no note: it is neither followed, written nor deleted, and the
// backup is made as without a note.
TEST_P(note_files, one_in_another_role_is_neither_written_nor_deleted) {
    SKIP_UNDER_WINE("Wine follows a Linux symbolic link as the file it names");
    const role_case& each = GetParam();
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, log_text);
    directory.write(backup_file, expected::earlier_backup);
    each.prepare(directory);
    const auto run = directory.run(directory.with_every_process_examinable());
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::successful_run) << each.what;
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup + copy_of_log) << each.what;
    EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
    EXPECT_TRUE(std::filesystem::is_symlink(directory.path(note_file)) ||
                std::filesystem::exists(directory.path(note_file)))
        << each.what << ": deleted";
    each.check(directory);
}

std::vector<role_case> role_cases() {
    const std::string foreign = "not a note\n";
    return {
        {"a symbolic link",
         [foreign](const scratch& directory) {
             const auto elsewhere = directory.work().parent_path() / "elsewhere";
             std::ofstream(elsewhere, std::ios::binary) << foreign;
             std::filesystem::create_symlink(elsewhere, directory.path(note_file));
         },
         [foreign](const scratch& directory) {
             EXPECT_TRUE(std::filesystem::is_symlink(directory.path(note_file)));
             EXPECT_EQ(run_support::file_text(directory.work().parent_path() / "elsewhere"),
                       foreign);
         }},
        {"a hard link of the log",
         [](const scratch& directory) {
             std::filesystem::create_hard_link(directory.path(source_log),
                                               directory.path(note_file));
         },
         [](const scratch& directory) { EXPECT_EQ(directory.read(note_file), log_text); }},
        {"a hard link of the backup",
         [](const scratch& directory) {
             std::filesystem::create_hard_link(directory.path(backup_file),
                                               directory.path(note_file));
         },
         [](const scratch& directory) {
             EXPECT_EQ(directory.read(note_file), expected::earlier_backup + copy_of_log);
         }},
        {"a hard link of the report",
         [foreign](const scratch& directory) {
             directory.write(report, foreign);
             std::filesystem::create_hard_link(directory.path(report), directory.path(note_file));
         },
         [foreign](const scratch& directory) { EXPECT_EQ(directory.read(note_file), foreign); }},
    };
}

INSTANTIATE_TEST_SUITE_P(roles, note_files, testing::ValuesIn(role_cases()), named_by_what());

}  // namespace
