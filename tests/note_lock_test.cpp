// A note that cannot be written stops the copy, and the note file goes
// whenever the log goes; and no other program's lock holds a run up, while a
// run that another run holds past the wait gives up without touching
// anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;
using run_support::shell;

using namespace run_support::file_names;

const std::string earlier_backup = "earlier backup\r\n";
const std::string log_text = "first line\nsecond line\n";

const std::string gave_up = expected::console(expected::error_opening);
const std::string refused = expected::console(expected::error_writing);

// Shell text that starts a Windows helper in mode on the named file of the
// work directory, waits until it has the file, runs body, and stops it.
std::string beside_windows_helper(const scratch& directory, const std::string& mode,
                                  const std::string& name, const std::string& body) {
    return "cd " + quoted(directory.work().string()) + " || exit 2; " +
           run_support::windows_helper_command() + " " + mode + " " + name + " ../stop 0 > ../" +
           mode + ".out & helper=$!; until [ -e ../stop." + mode +
           ".ready ]; do kill -0 $helper || exit 3; sleep 0.01; done; " + body +
           "; touch ../stop; wait $helper || exit 4";
}

std::string windows_helper_skip() {
    return "the helper programs are Windows programs, built and run only beside kesta.exe "
           "under Wine";
}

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
    if (run_support::windows_helper_command().empty()) GTEST_SKIP() << windows_helper_skip();
    const held_note_case& each = GetParam();
    scratch directory;
    directory.write(source_log, log_text);
    directory.write(backup_file, earlier_backup);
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
    EXPECT_EQ(directory.read(source_log), log_text);
    EXPECT_TRUE(directory.read(note_file).has_value()) << "the note file went, the log stayed";

    EXPECT_EQ(directory.run().console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), earlier_backup + model_copy(log_text));
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

INSTANTIATE_TEST_SUITE_P(
    sharing, note_file_held,
    testing::Values(held_note_case{"only_reading", "note_reader", refused, earlier_backup},
                    held_note_case{"reading_and_writing", "note_sharer",
                                   expected::console(expected::backed_up + expected::not_removed),
                                   earlier_backup + model_copy(log_text)}),
    [](const testing::TestParamInfo<held_note_case>& info) { return info.param.name; });

// On a file system that keeps no notes with the backup, in a directory that
// the user may not write, no note can be kept and the log cannot go: a copy
// would be made again by every run, so none is made. The log stays whole.
TEST(no_note_possible, in_a_directory_the_user_may_not_write_copies_nothing_twice) {
    const std::string not_as_nobody = run_support::why_not_as_nobody();
    if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, log_text);
    directory.write(backup_file, earlier_backup);
    directory.write(report, "");
    ASSERT_TRUE(run_support::give_to_nobody(directory, {source_log, backup_file, report}, "0755"));
    for (int run = 1; run <= 3; ++run) {
        const auto result = directory.run_as_nobody();
        EXPECT_EQ(result.console, refused) << "run " << run;
        EXPECT_NE(result.errors.find("kesta: *** Error writing"), std::string::npos)
            << "run " << run << ": " << result.errors;
    }
    EXPECT_EQ(directory.read(backup_file), earlier_backup)
        << "a copy was appended that the next run appends again";
    EXPECT_EQ(directory.read(source_log), log_text);
    EXPECT_FALSE(directory.read(note_file).has_value());
}

// A note file of the program's own that may not be written holds an earlier
// run's note, which this run cannot replace, so the copy is not made.
TEST(no_note_possible, a_read_only_note_file_stops_the_copy) {
    SKIP_UNDER_WINE(
        "Wine's read-only attribute comes from the permission bits only for "
        "some users");
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, log_text);
    directory.write(backup_file, earlier_backup);
    directory.write(note_file, "", 0444);
    const auto result = directory.run();
    EXPECT_EQ(result.console, refused);
    EXPECT_EQ(directory.read(backup_file), earlier_backup);
    EXPECT_EQ(directory.read(source_log), log_text);
    EXPECT_EQ(directory.read(note_file), "");
}

// Another program's lock on the whole of one of the run's files, shared or
// exclusive, as lockf(3), Python's fcntl.lockf and Boost's file_lock take
// it, does not hold the run up: the run goes ahead as if it were not there.
// The lock is taken through fcntl by a small Python program, which stays
// until the run has ended.
struct foreign_lock_case {
    std::string file;
    std::string kind;
};

std::ostream& operator<<(std::ostream& out, const foreign_lock_case& each) {
    return out << each.kind << " lock on " << each.file;
}

class other_programs_lock : public testing::TestWithParam<foreign_lock_case> {};

TEST_P(other_programs_lock, on_the_whole_file_does_not_hold_up_a_run) {
    SKIP_UNDER_WINE("a Linux process's fcntl lock is not a Windows lock");
    if (shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "needs python3";
    const foreign_lock_case& each = GetParam();
    scratch directory;
    directory.write(source_log, log_text);
    directory.write(backup_file, earlier_backup);
    directory.write(report, "");
    const std::string locker =
        "import fcntl, os, sys, time\n"
        "f = open(sys.argv[1], 'r+b')\n"
        "fcntl.lockf(f, fcntl.LOCK_" +
        std::string(each.kind == "shared" ? "SH" : "EX") +
        ")\n"
        "open(sys.argv[2], 'w').close()\n"
        "while not os.path.exists(sys.argv[3]): time.sleep(0.01)\n";
    // Another process that tries for an exclusive lock is refused: the lock
    // is there.
    const std::string lock_is_held =
        "import fcntl, sys\n"
        "f = open(sys.argv[1], 'r+b')\n"
        "try:\n"
        "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
        "except OSError:\n"
        "    sys.exit(0)\n"
        "sys.exit(1)\n";
    const std::filesystem::path beside = directory.work().parent_path();
    const std::string script =
        "cd " + quoted(directory.work().string()) + " || exit 2; python3 -c " + quoted(locker) +
        " " + quoted(each.file) +
        " ../locked ../stop & locker=$!; until [ -e ../locked ]; do kill "
        "-0 $locker || exit 3; sleep 0.01; done; python3 -c " +
        quoted(lock_is_held) + " " + quoted(each.file) + " || exit 5; timeout 100 " +
        run_support::kesta_command() +
        " > ../console; status=$?; touch ../stop; wait $locker || exit 4; exit $status";
    // 124 is timeout's: the run waited for the lock; 5: no lock was held.
    ASSERT_EQ(shell("bash -c " + quoted(script)), 0);
    EXPECT_EQ(run_support::file_text(beside / "console"), expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), earlier_backup + model_copy(log_text));
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(kinds, other_programs_lock,
                         testing::Values(foreign_lock_case{backup_file, "shared"},
                                         foreign_lock_case{backup_file, "exclusive"},
                                         foreign_lock_case{report, "shared"},
                                         foreign_lock_case{report, "exclusive"}),
                         [](const testing::TestParamInfo<foreign_lock_case>& info) {
                             return info.param.kind + "_on_" + case_name(info.param.file);
                         });

// A name that only runs take is seen within one network namespace, and a
// service may have one of its own; runs in two namespaces meet at the lock
// on the byte past the data. Two directories whose backups are one file,
// each with a large log, and a run in each, one of them in a network
// namespace of its own, started together: the copies are whole, one after
// the other.
TEST(runs_in_two_network_namespaces, take_turns) {
    SKIP_UNDER_WINE("Wine's processes share the wineserver, whatever their namespace");
    if (shell("unshare --net true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a network namespace here (needs root)";
    scratch directory;
    const std::filesystem::path beside = directory.work().parent_path();
    const std::filesystem::path second = beside / "second";
    std::filesystem::create_directory(second);
    directory.write(backup_file, earlier_backup);
    std::filesystem::create_hard_link(directory.path(backup_file), second / backup_file);
    const std::string first_log = run_support::concurrent_log();
    std::string second_log;
    for (int line = 0; second_log.size() < 8'000'000; ++line)
        second_log += "second directory's line " + std::to_string(line) + "\n";
    directory.write(source_log, first_log);
    {
        std::ofstream out(second / source_log, std::ios::binary);
        out << second_log;
    }
    const std::string script = "(cd " + quoted(directory.work().string()) + " && unshare --net " +
                               run_support::kesta_command() +
                               " > ../console.first) & first=$!; (cd ../second && " +
                               run_support::kesta_command() +
                               " > ../console.second) & second=$!; wait $first && wait $second";
    ASSERT_EQ(shell("cd " + quoted(directory.work().string()) + " && timeout 300 bash -c " +
                    quoted(script)),
              0);
    const auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup.has_value());
    const std::string first_copy = model_copy(first_log);
    const std::string second_copy = model_copy(second_log);
    EXPECT_TRUE(*backup == earlier_backup + first_copy + second_copy ||
                *backup == earlier_backup + second_copy + first_copy)
        << "the two copies are not whole, one after the other";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(second / source_log));
}

// A Windows program's shared lock over the whole backup, as Boost's file_lock
// and Rust's File::lock_shared take it, covers the byte that runs once
// locked, and held a run for as long as it lasted. Now the run does not wait
// for it. Windows itself then keeps the run from writing the locked bytes
// (the run says "Error writing" and keeps the log); Wine lets the write
// through, so under Wine the run is done.
TEST(windows_programs_lock, on_the_whole_backup_does_not_hold_up_a_run) {
    if (run_support::windows_helper_command().empty()) GTEST_SKIP() << windows_helper_skip();
    scratch directory;
    directory.write(source_log, log_text);
    directory.write(backup_file, earlier_backup);
    const std::filesystem::path beside = directory.work().parent_path();
    ASSERT_EQ(shell("bash -c " + quoted(beside_windows_helper(
                                     directory, "whole_file_lock", backup_file,
                                     "timeout 100 " + run_support::kesta_command() +
                                         " > ../console.first; echo $? > ../status.first"))),
              0);
    EXPECT_EQ(run_support::file_text(beside / "status.first"), "0\n")
        << "124 is timeout's: the run waited for the lock";
    EXPECT_EQ(run_support::file_text(beside / "console.first"), expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), earlier_backup + model_copy(log_text));
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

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
    scratch directory;
    directory.write(source_log, log_text);
    directory.write(backup_file, earlier_backup);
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
    ASSERT_EQ(shell("timeout 200 bash -c " + quoted(script)), 0);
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
    EXPECT_EQ(directory.read(backup_file), earlier_backup + model_copy(log_text))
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
    scratch directory;
    directory.write(source_log, log_text);
    directory.write(backup_file, earlier_backup);
    const std::filesystem::path beside = directory.work().parent_path();
    ASSERT_EQ(shell("timeout 200 bash -c " +
                    quoted(beside_windows_helper(
                        directory, "run_lock", backup_file,
                        run_support::kesta_command() + " > ../console.first 2> ../errors.first"))),
              0);
    EXPECT_EQ(run_support::file_text(beside / "console.first"), gave_up);
    EXPECT_NE(run_support::file_text(beside / "errors.first").find("kesta: *** Error opening"),
              std::string::npos);
    EXPECT_EQ(directory.read(backup_file), earlier_backup);
    EXPECT_EQ(directory.read(source_log), log_text);
    EXPECT_EQ(directory.run().console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), earlier_backup + model_copy(log_text));
}

}  // namespace
