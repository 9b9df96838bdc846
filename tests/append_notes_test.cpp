// The note on the backup (the extended attribute user.kesta.unfinished):
// a run cuts text off the backup only where the note shows it to be a piece
// of its own copy of this very log, a note that cannot be written stops the
// copy, and a finished copy counts once.
//
// The note's text, as the tests write it:
//   "kesta-note 2 <unfinished|complete> <backup length> <backup origin>
//    <log's file system ID> <log inode> <log birth, ns> <log start>
//    <log end> <log modified, ns> <text ended 0|1>\n"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::copy_a_log_held_open;
using run_support::note_name;
using run_support::note_on;
using run_support::notes_are_kept;
using run_support::scratch;

using namespace run_support::file_names;

const std::string log_text = "a new line of the log\nand another\n";
const std::string copy_of_log = model_copy(log_text);

struct stat status_of(const scratch& directory, const std::string& name) {
    struct stat status {};
    EXPECT_EQ(lstat(directory.path(name).c_str(), &status), 0) << name;
    return status;
}

std::int64_t modified_of(const struct stat& status) {
    return std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// How a note names a file: its file system's ID, its inode and its birth
// time, which stay the same when the file system is mounted again.
std::string identity_of(const scratch& directory, const std::string& name) {
    const std::string path = directory.path(name).string();
    struct statfs file_system {};
    EXPECT_EQ(statfs(path.c_str(), &file_system), 0) << name;
    std::uint64_t volume = 0;
    std::memcpy(&volume, &file_system.f_fsid, sizeof file_system.f_fsid);
    struct statx extended {};
    EXPECT_EQ(
        statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &extended), 0)
        << name;
    const std::int64_t birth =
        (extended.stx_mask & STATX_BTIME) != 0
            ? std::int64_t{extended.stx_btime.tv_sec} * 1'000'000'000 + extended.stx_btime.tv_nsec
            : 0;
    return std::to_string(volume) + " " + std::to_string(extended.stx_ino) + " " +
           std::to_string(birth);
}

// A note on a copy that began at origin in the backup; an unfinished one's
// origin is where it began, its backup length, unless it says otherwise.
std::string note(const std::string& stage, std::uint64_t backup_length, const std::string& log,
                 std::uint64_t log_start, std::uint64_t log_end, std::int64_t modified = 0,
                 int ended = 0, std::optional<std::uint64_t> origin = std::nullopt) {
    return "kesta-note 2 " + stage + " " + std::to_string(backup_length) + " " +
           std::to_string(origin.value_or(backup_length)) + " " + log + " " +
           std::to_string(log_start) + " " + std::to_string(log_end) + " " +
           std::to_string(modified) + " " + std::to_string(ended) + "\n";
}

void set_note(const scratch& directory, const std::string& text) {
    ASSERT_EQ(setxattr(directory.path(backup_file).c_str(), note_name, text.data(), text.size(), 0),
              0)
        << "cannot set the note";
}

struct note_case {
    const char* what;
    // Puts QM.LOG, QM1_LOG.001 and the note in place; gives the backup the
    // run must leave.
    std::function<std::string(const scratch&)> prepare;
};

using table_cases::operator<<;

class append_notes : public testing::TestWithParam<note_case> {};

// Each run has QM.LOG to back up and finds a note on the backup. Whatever
// the note says, the run succeeds, leaves the backup it must leave and no
// note behind.
TEST_P(append_notes, are_trusted_only_as_far_as_they_are_shown_true) {
    SKIP_UNDER_WINE("Wine's volumes have no named streams, so kesta.exe keeps no note");
    const note_case& each = GetParam();
    scratch directory;
    if (!notes_are_kept(directory))
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    const std::string expected_backup = each.prepare(directory);
    const auto run = directory.run();
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::successful_run) << each.what;
    EXPECT_EQ(directory.read(backup_file), expected_backup) << each.what;
    EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
    EXPECT_EQ(note_on(directory), std::nullopt) << each.what;
}

std::vector<note_case> note_cases() {
    const std::string copy = model_copy(log_text);
    // A piece of this log's copy, as a run killed mid-copy leaves it.
    const std::string piece = copy.substr(0, 10);
    // What a run that was killed after its copy was whole and noted so, but
    // before it deleted the log, leaves.
    const auto finished = [copy](const scratch& directory) {
        directory.write(source_log, log_text);
        directory.write(backup_file, expected::earlier_backup + copy);
        const struct stat log = status_of(directory, source_log);
        set_note(directory, note("complete", expected::earlier_backup.size() + copy.size(),
                                 identity_of(directory, source_log), 0, log_text.size(),
                                 modified_of(log), 0, expected::earlier_backup.size()));
    };
    const auto foreign = [copy](const std::string& text) {
        return [copy, text](const scratch& directory) {
            directory.write(source_log, log_text);
            directory.write(backup_file, expected::earlier_backup);
            set_note(directory, text);
            return expected::earlier_backup + copy;
        };
    };
    return {
        {"not a number", foreign("abc")},
        {"negative", foreign("-5")},
        {"with a space", foreign(" 7")},
        {"number and more", foreign("12x")},
        {"empty", foreign("")},
        {"longer than any length", foreign("12345678901234567890123")},
        {"a bare length, as older runs wrote", foreign("0")},
        {"longer than a note can be", foreign(std::string(600, '7'))},
        {"beyond the end",
         [copy, piece](const scratch& directory) {
             directory.write(source_log, log_text);
             directory.write(backup_file, expected::earlier_backup + piece);
             set_note(directory, note("unfinished", 1000, identity_of(directory, source_log), 0,
                                      log_text.size()));
             return expected::earlier_backup + piece + copy;
         }},
        {"naming another log, over what looks like a piece of this one",
         [copy, piece](const scratch& directory) {
             directory.write(source_log, log_text);
             directory.write("other.log", "other\n");
             directory.write(backup_file, expected::earlier_backup + piece);
             set_note(directory, note("unfinished", expected::earlier_backup.size(),
                                      identity_of(directory, "other.log"), 0, 6));
             return expected::earlier_backup + piece + copy;
         }},
        {"naming this log, over text that is not its copy",
         [copy](const scratch& directory) {
             directory.write(source_log, log_text);
             directory.write(backup_file, expected::earlier_backup + "operator's text\r\n");
             set_note(directory, note("unfinished", expected::earlier_backup.size(),
                                      identity_of(directory, source_log), 0, log_text.size()));
             return expected::earlier_backup + "operator's text\r\n" + copy;
         }},
        {"naming this log, over a piece of its copy: the piece goes",
         [copy, piece](const scratch& directory) {
             directory.write(source_log, log_text);
             directory.write(backup_file, expected::earlier_backup + piece);
             set_note(directory, note("unfinished", expected::earlier_backup.size(),
                                      identity_of(directory, source_log), 0, log_text.size()));
             return expected::earlier_backup + copy;
         }},
        {"stale, over a backup repaired by hand",
         [copy](const scratch& directory) {
             // The killed run's log was copied by hand and deleted; a new
             // log has come since, perhaps under the same inode number.
             const std::string first_log = "the first log\n";
             directory.write(source_log, first_log);
             const std::string stale =
                 note("unfinished", expected::earlier_backup.size(),
                      identity_of(directory, source_log), 0, first_log.size());
             std::filesystem::remove(directory.path(source_log));
             directory.write(source_log, log_text);
             directory.write(backup_file, expected::earlier_backup + model_copy(first_log));
             set_note(directory, stale);
             return expected::earlier_backup + model_copy(first_log) + copy;
         }},
        {"complete, the log unchanged: not copied again",
         [finished](const scratch& directory) {
             finished(directory);
             return expected::earlier_backup + copy_of_log;
         }},
        {"complete, the log grown since: only the new text",
         [finished](const scratch& directory) {
             finished(directory);
             std::ofstream(directory.path(source_log), std::ios::app) << "grown\n";
             return expected::earlier_backup + copy_of_log + "grown\r\n";
         }},
        {"complete, the backup appended to by hand since",
         [finished](const scratch& directory) {
             finished(directory);
             std::ofstream(directory.path(backup_file), std::ios::app) << "by hand\r\n";
             return expected::earlier_backup + copy_of_log + "by hand\r\n" + copy_of_log;
         }},
        {"complete, the log rewritten in place since",
         [copy](const scratch& directory) {
             const std::string old_log = std::string(log_text.size(), 'o');
             directory.write(source_log, old_log);
             directory.write(backup_file, expected::earlier_backup + old_log);
             const struct stat log = status_of(directory, source_log);
             set_note(directory, note("complete", expected::earlier_backup.size() + old_log.size(),
                                      identity_of(directory, source_log), 0, old_log.size(),
                                      modified_of(log), 0, expected::earlier_backup.size()));
             directory.write(source_log, log_text);
             return expected::earlier_backup + old_log + copy;
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(notes, append_notes, testing::ValuesIn(note_cases()), named_by_what());

// A note left on the backup names a log that is gone once a run finds no
// log, and that run clears it.
TEST(append_notes, a_run_without_a_log_clears_one_left_over) {
    SKIP_UNDER_WINE("Wine's volumes have no named streams, so kesta.exe keeps no note");
    scratch directory;
    if (!notes_are_kept(directory))
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    directory.write(backup_file, expected::earlier_backup);
    directory.write(source_log, log_text);
    set_note(directory,
             note("complete", expected::earlier_backup.size(), identity_of(directory, source_log),
                  0, 0, 0, 0, expected::earlier_backup.size()));
    std::filesystem::remove(directory.path(source_log));
    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup);
    EXPECT_EQ(note_on(directory), std::nullopt);
}

// A stale note that cannot be replaced (the disk quota is used up) stops
// the copy before anything is appended under it.
TEST(append_notes, one_that_cannot_be_written_stops_the_copy) {
    SKIP_UNDER_WINE("Wine's volumes have no named streams, so kesta.exe keeps no note");
    scratch directory;
    if (!notes_are_kept(directory))
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    directory.write(source_log, log_text);
    directory.write(backup_file, expected::earlier_backup);
    set_note(directory, "3");
    const auto run = directory.run(
        directory.traced("-e trace=fsetxattr -e inject=fsetxattr:error=EDQUOT:when=1"));
    ASSERT_TRUE(run_support::was_injected(run.trace));
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(source_log), log_text);
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup);
    EXPECT_EQ(note_on(directory), "3");

    // The next run, without the fault, judges the note foreign and copies.
    directory.run();
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup + model_copy(log_text));
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

TEST(append_notes, a_log_held_open_is_copied_once) {
    SKIP_UNDER_WINE(
        "the writer is a Linux process, whose open handle Wine's sharing rules "
        "do not see, and Wine's volumes have no named streams");
    scratch directory;
    if (!notes_are_kept(directory))
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    copy_a_log_held_open(directory, false);
}

// A backup its user may write but not read: the note cannot be read and the
// text after it cannot be checked, so nothing is cut, and the copy is made.
TEST(append_notes, a_write_only_backup_is_still_backed_up_to) {
    const std::string not_as_nobody = run_support::why_not_as_nobody();
    if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
    scratch directory;
    if (!notes_are_kept(directory))
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    const std::string copy = model_copy(log_text);
    const std::string piece = copy.substr(0, 10);
    directory.write(source_log, log_text);
    directory.write(backup_file, expected::earlier_backup + piece, 0200);
    set_note(directory, note("unfinished", expected::earlier_backup.size(),
                             identity_of(directory, source_log), 0, log_text.size()));
    ASSERT_TRUE(run_support::give_to_nobody(directory, {".", source_log, backup_file}));
    const auto run = directory.run_as_nobody();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup + piece + copy);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

}  // namespace
