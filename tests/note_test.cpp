// The note on the backup (the extended attribute user.kesta.unfinished):
// a run cuts text off the backup only where the note shows it to be a piece
// of its own copy of this very log, a note that cannot be written stops the
// copy, a finished copy counts once, and limits give a failed copy.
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

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

constexpr const char* note_name = "user.kesta.unfinished";
const std::string earlier_backup = "earlier\r\n";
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

std::optional<std::string> note_on(const scratch& directory) {
    char text[1024];
    const ssize_t length =
        getxattr(directory.path(backup_file).c_str(), note_name, text, sizeof text);
    if (length < 0) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

// Whether this file system keeps user extended attributes at all.
bool notes_are_kept(const scratch& directory) {
    directory.write("probe", "");
    const bool kept = setxattr(directory.path("probe").c_str(), "user.kesta.probe", "1", 1, 0) == 0;
    return std::filesystem::remove(directory.path("probe")) && kept;
}

struct note_case {
    const char* what;
    // Puts QM.LOG, QM1_LOG.001 and the note in place; gives the backup the
    // run must leave.
    std::function<std::string(const scratch&)> prepare;
};

std::ostream& operator<<(std::ostream& out, const note_case& the_case) {
    return out << the_case.what;
}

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
        directory.write(backup_file, earlier_backup + copy);
        const struct stat log = status_of(directory, source_log);
        set_note(directory, note("complete", earlier_backup.size() + copy.size(),
                                 identity_of(directory, source_log), 0, log_text.size(),
                                 modified_of(log), 0, earlier_backup.size()));
    };
    const auto foreign = [copy](const std::string& text) {
        return [copy, text](const scratch& directory) {
            directory.write(source_log, log_text);
            directory.write(backup_file, earlier_backup);
            set_note(directory, text);
            return earlier_backup + copy;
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
             directory.write(backup_file, earlier_backup + piece);
             set_note(directory, note("unfinished", 1000, identity_of(directory, source_log), 0,
                                      log_text.size()));
             return earlier_backup + piece + copy;
         }},
        {"naming another log, over what looks like a piece of this one",
         [copy, piece](const scratch& directory) {
             directory.write(source_log, log_text);
             directory.write("other.log", "other\n");
             directory.write(backup_file, earlier_backup + piece);
             set_note(directory, note("unfinished", earlier_backup.size(),
                                      identity_of(directory, "other.log"), 0, 6));
             return earlier_backup + piece + copy;
         }},
        {"naming this log, over text that is not its copy",
         [copy](const scratch& directory) {
             directory.write(source_log, log_text);
             directory.write(backup_file, earlier_backup + "operator's text\r\n");
             set_note(directory, note("unfinished", earlier_backup.size(),
                                      identity_of(directory, source_log), 0, log_text.size()));
             return earlier_backup + "operator's text\r\n" + copy;
         }},
        {"naming this log, over a piece of its copy: the piece goes",
         [copy, piece](const scratch& directory) {
             directory.write(source_log, log_text);
             directory.write(backup_file, earlier_backup + piece);
             set_note(directory, note("unfinished", earlier_backup.size(),
                                      identity_of(directory, source_log), 0, log_text.size()));
             return earlier_backup + copy;
         }},
        {"stale, over a backup repaired by hand",
         [copy](const scratch& directory) {
             // The killed run's log was copied by hand and deleted; a new
             // log has come since, perhaps under the same inode number.
             const std::string first_log = "the first log\n";
             directory.write(source_log, first_log);
             const std::string stale =
                 note("unfinished", earlier_backup.size(), identity_of(directory, source_log), 0,
                      first_log.size());
             std::filesystem::remove(directory.path(source_log));
             directory.write(source_log, log_text);
             directory.write(backup_file, earlier_backup + model_copy(first_log));
             set_note(directory, stale);
             return earlier_backup + model_copy(first_log) + copy;
         }},
        {"complete, the log unchanged: not copied again",
         [finished](const scratch& directory) {
             finished(directory);
             return earlier_backup + copy_of_log;
         }},
        {"complete, the log grown since: only the new text",
         [finished](const scratch& directory) {
             finished(directory);
             std::ofstream(directory.path(source_log), std::ios::app) << "grown\n";
             return earlier_backup + copy_of_log + "grown\r\n";
         }},
        {"complete, the backup appended to by hand since",
         [finished](const scratch& directory) {
             finished(directory);
             std::ofstream(directory.path(backup_file), std::ios::app) << "by hand\r\n";
             return earlier_backup + copy_of_log + "by hand\r\n" + copy_of_log;
         }},
        {"complete, the log rewritten in place since",
         [copy](const scratch& directory) {
             const std::string old_log = std::string(log_text.size(), 'o');
             directory.write(source_log, old_log);
             directory.write(backup_file, earlier_backup + old_log);
             const struct stat log = status_of(directory, source_log);
             set_note(directory, note("complete", earlier_backup.size() + old_log.size(),
                                      identity_of(directory, source_log), 0, old_log.size(),
                                      modified_of(log), 0, earlier_backup.size()));
             directory.write(source_log, log_text);
             return earlier_backup + old_log + copy;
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
    directory.write(backup_file, earlier_backup);
    directory.write(source_log, log_text);
    set_note(directory, note("complete", earlier_backup.size(), identity_of(directory, source_log),
                             0, 0, 0, 0, earlier_backup.size()));
    std::filesystem::remove(directory.path(source_log));
    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    EXPECT_EQ(directory.read(backup_file), earlier_backup);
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
    directory.write(backup_file, earlier_backup);
    set_note(directory, "3");
    const auto run = directory.run(
        directory.traced("-e trace=fsetxattr -e inject=fsetxattr:error=EDQUOT:when=1"));
    ASSERT_TRUE(run_support::was_injected(run.trace));
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(source_log), log_text);
    EXPECT_EQ(directory.read(backup_file), earlier_backup);
    EXPECT_EQ(note_on(directory), "3");

    // The next run, without the fault, judges the note foreign and copies.
    directory.run();
    EXPECT_EQ(directory.read(backup_file), earlier_backup + model_copy(log_text));
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

// A log that another program keeps open is not deleted; the note keeps how
// much of it is in the backup, and each later run appends only what arrived.
// Where the note is in the note file, that file stays as long as the log.
void copy_a_log_held_open(const scratch& directory, bool in_note_file) {
    const int writer =
        open(directory.path(source_log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_NE(writer, -1);
    const auto write_line = [writer](const std::string& line) {
        ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    const std::string kept = expected::console(expected::backed_up + expected::not_removed);
    // Where no lease can be had, a run deletes the log only where it can
    // examine every process's open files.
    const std::string examinable = directory.with_every_process_examinable();
    const auto note_file_is_complete = [&directory, in_note_file]() {
        if (!in_note_file) return;
        const auto text = directory.read(note_file);
        ASSERT_TRUE(text) << "the note file is gone while the log stays";
        EXPECT_EQ(text->size(), 256u);
        EXPECT_EQ(text->rfind("kesta-note 2 complete ", 0), 0u) << *text;
    };

    write_line("first\n");
    EXPECT_EQ(directory.run(examinable).console, kept);
    EXPECT_EQ(directory.read(backup_file), "first\r\n");
    note_file_is_complete();
    write_line("second\n");
    EXPECT_EQ(directory.run(examinable).console, kept);
    EXPECT_EQ(directory.read(backup_file), "first\r\nsecond\r\n");
    note_file_is_complete();
    EXPECT_EQ(directory.run(examinable).console, kept);
    EXPECT_EQ(directory.read(backup_file), "first\r\nsecond\r\n");
    note_file_is_complete();
    write_line("third\n");
    ASSERT_EQ(close(writer), 0);

    EXPECT_EQ(directory.run(examinable).console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "first\r\nsecond\r\nthird\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_EQ(note_on(directory), std::nullopt);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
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
    directory.write(backup_file, earlier_backup);
    // The backup's own first flush is the copy's: the note is in its file.
    const auto run = directory.run(directory.while_held(
        "fsync", 1, "printf 'someone else\\n' > other.tmp && mv other.tmp " + note_file));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(source_log), log_text);
    EXPECT_EQ(directory.read(backup_file), earlier_backup);
    EXPECT_EQ(directory.read(note_file), "someone else\n");
}

struct role_case {
    const char* what;
    // Puts something other than a note file of kesta's own under its name.
    std::function<void(const scratch&)> prepare;
    // Checks that it was neither followed, written nor deleted.
    std::function<void(const scratch&)> check;
};

std::ostream& operator<<(std::ostream& out, const role_case& the_case) {
    return out << the_case.what;
}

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
    directory.write(backup_file, earlier_backup);
    each.prepare(directory);
    const auto run = directory.run(directory.with_every_process_examinable());
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::successful_run) << each.what;
    EXPECT_EQ(directory.read(backup_file), earlier_backup + copy_of_log) << each.what;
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
             EXPECT_EQ(directory.read(note_file), earlier_backup + copy_of_log);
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
    directory.write(backup_file, earlier_backup + piece, 0200);
    set_note(directory, note("unfinished", earlier_backup.size(),
                             identity_of(directory, source_log), 0, log_text.size()));
    ASSERT_TRUE(run_support::give_to_nobody(directory, {".", source_log, backup_file}));
    const auto run = directory.run_as_nobody();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), earlier_backup + piece + copy);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

}  // namespace
