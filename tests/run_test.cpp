// Whole runs of kesta in fresh directories: console output and the files
// left behind, byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>
#include <random>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::frozen_clock;
using run_support::scratch;

using namespace run_support::file_names;

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a regular file
// with st_mode 0100644 gives 0644. The zeroed status means that a file that cannot be examined
// gives 0, which matches no mode expected below.
mode_t mode_of(const scratch& directory, const std::string& name) {
    struct stat status {};
    stat(directory.path(name).c_str(), &status);
    return status.st_mode & 07777;
}

// The earlier backup shows that the log is appended and not written over it. The final list of
// names shows that the run leaves no file besides the backup and the report.
TEST(successful_run, leaves_exact_console_report_and_backup) {
    if (!run_support::clock_can_be_frozen()) GTEST_SKIP() << "the clock cannot be frozen here";
    scratch directory;
    directory.write(source_log, "first line\r\nsecond line\r\n");
    directory.write(backup_file, "earlier\r\n");
    auto run = directory.run(frozen_clock("1994-03-01 09:05:03"));

    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "earlier\r\nfirst line\r\nsecond line\r\n");
    EXPECT_EQ(directory.read(report), expected::header() + expected::row("09:05:03", "03/01/94"));
    // Pins the header's length, on which the sums 560 + 72 in copy_rules and console_failures
    // rest. If the header changes, those sums must change with it.
    EXPECT_EQ(expected::header().size(), 560u);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// The moment is what the clock is frozen at; time and date are the texts the report's row must
// then hold, the date with the month first and a two-digit year: 2000-02-29 becomes 02/29/00.
struct clock_case {
    const char* moment;
    const char* time;
    const char* date;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the message
// would show the raw bytes of the struct. It must stay in the namespace of its type to be found,
// as must the other such operators below.
std::ostream& operator<<(std::ostream& out, const clock_case& the_case) {
    return out << the_case.moment;
}

// Shares its name with the plain TESTs around it without clashing, since the parameterised suite
// is registered under its prefix, as clocks/successful_run. GoogleTest does not let tests of one
// suite use different fixture classes.
class successful_run : public testing::TestWithParam<clock_case> {};

TEST_P(successful_run, dates_and_times_come_from_one_clock_reading) {
    if (!run_support::clock_can_be_frozen()) GTEST_SKIP() << "the clock cannot be frozen here";
    const clock_case& each = GetParam();
    scratch directory;
    directory.write(source_log, "x\r\n");
    auto run = directory.run(frozen_clock(each.moment));
    EXPECT_EQ(directory.read(report), expected::header() + expected::row(each.time, each.date))
        << each.moment;
}

INSTANTIATE_TEST_SUITE_P(clocks, successful_run,
                         testing::Values(clock_case{"2000-02-29 00:00:00", "00:00:00", "02/29/00"},
                                         clock_case{"1999-12-31 23:59:59", "23:59:59", "12/31/99"},
                                         clock_case{"2005-10-09 14:07:45", "14:07:45", "10/09/05"}),
                         [](const testing::TestParamInfo<clock_case>& info) {
                             // GoogleTest wants unique test names of letters, digits and
                             // underscores, and the moments contain hyphens, spaces and colons, so
                             // they cannot serve as names unchanged.
                             return case_name(info.param.moment);
                         });

TEST(successful_run, created_files_are_ordinary_writable_files) {
    scratch directory;
    directory.write(source_log, "x\r\n");
    // The umask is set in the run's own shell so that the result does not depend on the caller's:
    // files created with 0666 end as 0666 & ~022 = 0644. Neither file exists beforehand, so both
    // modes come from the run.
    directory.run("umask 022 &&");
    EXPECT_EQ(mode_of(directory, backup_file), 0644u);
    EXPECT_EQ(mode_of(directory, report), 0644u);
}

struct copy_case {
    const char* what;
    // The log and the expected text are std::string and not C strings because some cases contain
    // NUL bytes.
    std::string log;
    std::string appended;
};

std::ostream& operator<<(std::ostream& out, const copy_case& the_case) {
    return out << the_case.what;
}

class copy_rules : public testing::TestWithParam<copy_case> {};

// Each log is appended to an earlier backup; the copy follows it with no
// separator and the log is deleted after every successful copy.
TEST_P(copy_rules, translate_the_log_onto_the_backup) {
    const copy_case& each = GetParam();
    scratch directory;
    directory.write(backup_file, "old\r\n");
    directory.write(source_log, each.log);
    // The clock is not frozen, so the row's text is unknown and the report is checked by size
    // alone: 560 bytes of header and 72 for one row, 632 in all.
    auto run = directory.run();
    EXPECT_EQ(run.console, expected::successful_run) << each.what;
    EXPECT_EQ(directory.read(backup_file), "old\r\n" + each.appended) << each.what;
    EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
    const auto report_text = directory.read(report);
    // Stops the test before the next line dereferences an optional that may be empty.
    ASSERT_TRUE(report_text.has_value()) << each.what << ": no report";
    EXPECT_EQ(report_text->size(), 560u + 72u) << each.what;
}

std::vector<copy_case> copy_cases() {
    // In the whole run of values the Ctrl-Z at 0x1A ends the text, so the bytes after it never
    // reach the backup. The last case therefore starts at 0x1B, to show that the upper values pass
    // unchanged.
    const std::string every_byte = all_byte_values();
    // The expected texts follow from dropping each CR, writing CR LF for each LF and stopping at
    // Ctrl-Z: "a\rb\r\r\n" loses three CRs and its LF becomes CR LF, giving "ab\r\n". The explicit
    // length 5 keeps the text after the NUL, where a plain literal would end at "a". "\x1A" is a
    // literal of its own because the d of "dropped" would otherwise be read as another hex digit.
    return {
        {"empty log", "", ""},
        {"LF alone becomes CR LF", "a\nb\n", "a\r\nb\r\n"},
        {"lone CR is dropped", "a\rb\r\r\n", "ab\r\n"},
        {"Ctrl-Z in the middle ends the text",
         "kept\r\n\x1A"
         "dropped\r\n",
         "kept\r\n"},
        {"NUL passes", std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5)},
        {"bytes 0x00 to 0xFF", every_byte, model_copy(every_byte)},
        {"bytes 0x1B to 0xFF with LF", every_byte.substr(0x1B) + "\n",
         every_byte.substr(0x1B) + "\r\n"},
    };
}

// The suites whose case type has a what field share named_by_what(); the others pass a lambda of
// their own. Two cases of one suite must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(logs, copy_rules, testing::ValuesIn(copy_cases()), named_by_what());

// A log of several megabytes with line ends of every kind, so that CRs,
// LFs and the Ctrl-Z fall on every side of the copy's buffer boundaries.
TEST(copy_rules, a_large_log_is_copied_whole) {
    // The fixed seed makes the log the same in every run of the test. The engine's sequence is
    // laid down by the C++ standard, and taking a remainder avoids the distributions, whose
    // results may differ between libraries.
    std::mt19937 random(7);
    std::string log;
    // The pieces are appended as C strings, so none may contain a NUL or be longer than three
    // characters. Neighbouring pieces also combine, for instance a lone CR followed by a CR LF.
    const char pieces[][4] = {"\r\n", "\n", "\r", "ab", "\xC4"};
    while (log.size() < 5'000'000) log += pieces[random() % 5];
    // The text after the Ctrl-Z must not reach the backup. The literal is split because the a of
    // "after" would be taken as a hex digit of the escape.
    log +=
        "\x1A"
        "after the end\r\n";
    scratch directory;
    directory.write(source_log, log);
    directory.run();
    auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup);
    // The comparison is wrapped in EXPECT_TRUE so that a failure reports only the size; EXPECT_EQ
    // would print megabytes of text.
    EXPECT_TRUE(*backup == model_copy(log))
        << "backup differs from the model, " << backup->size() << " bytes";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

TEST(repeated_runs, append_in_order_and_report_only_the_last) {
    if (!run_support::clock_can_be_frozen()) GTEST_SKIP() << "the clock cannot be frozen here";
    scratch directory;
    const char* clocks[] = {"1994-03-01 09:05:03", "1994-03-02 10:15:30", "1994-03-03 11:25:59"};
    const char* logs[] = {"one\r\n", "two\n", "three\r\n"};
    // A successful run deletes its log, so each pass has to write a new one. Backup and report
    // stay in place between passes: the first grows, while the second is rewritten and ends with
    // the row of the last run alone.
    for (int index = 0; index < 3; ++index) {
        directory.write(source_log, logs[index]);
        EXPECT_EQ(directory.run(frozen_clock(clocks[index])).console, expected::successful_run);
    }
    EXPECT_EQ(directory.read(backup_file), "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(directory.read(report), expected::header() + expected::row("11:25:59", "03/03/94"));
}

// A missing log shows in the console text and in a report without a row, not in the exit status,
// which stays 0. The header holds no time, so it can be compared exactly without freezing the
// clock.
TEST(repeated_runs, a_second_run_finds_no_log) {
    scratch directory;
    directory.write(source_log, "text\r\n");
    auto first = directory.run();
    auto second = directory.run();
    EXPECT_EQ(first.console, expected::successful_run);
    EXPECT_EQ(second.console, expected::console(expected::not_available));
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(directory.read(backup_file), "text\r\n");
    EXPECT_EQ(directory.read(report), expected::header());
}

struct missing_log_case {
    const char* what;
    // An empty optional means that the file does not exist; an empty string means that it exists
    // with no bytes. The case of the empty backup depends on the difference, going from "" to
    // std::nullopt.
    std::optional<std::string> backup_before;
    std::optional<std::string> backup_after;
};

std::ostream& operator<<(std::ostream& out, const missing_log_case& the_case) {
    return out << the_case.what;
}

class missing_log : public testing::TestWithParam<missing_log_case> {};

TEST_P(missing_log, is_reported_and_leaves_the_backup_as_it_was) {
    const missing_log_case& each = GetParam();
    scratch directory;
    if (each.backup_before) directory.write(backup_file, *each.backup_before);
    // The old report is 15 + 5000 = 5015 bytes, far longer than the 560 of the header, so a run
    // that wrote over it without truncating it would leave a tail behind and fail the comparison
    // below.
    directory.write(report, "an old report\r\n" + std::string(5000, 'x'));
    auto run = directory.run();
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::console(expected::not_available)) << each.what;
    EXPECT_EQ(directory.read(backup_file), each.backup_after) << each.what;
    EXPECT_EQ(directory.read(report), expected::header()) << each.what;
    const std::vector<std::string> left = each.backup_after
                                              ? std::vector<std::string>{backup_file, report}
                                              : std::vector<std::string>{report};
    EXPECT_EQ(directory.names(), left) << each.what;
}

// The second backup contains a Ctrl-Z followed by a high byte: the rules for translating a log
// must not be applied to a backup that is already there. Only a backup without any bytes is
// removed.
INSTANTIATE_TEST_SUITE_P(
    backups, missing_log,
    testing::Values(missing_log_case{"no backup before: none after", std::nullopt, std::nullopt},
                    missing_log_case{"earlier backups stay byte for byte", "run one\r\n\x1A\xB3",
                                     "run one\r\n\x1A\xB3"},
                    missing_log_case{"an empty backup is removed", "", std::nullopt}),
    named_by_what());

// Both conditions hold at once, and the console must name only the missing log. The same kind of
// backup with a log present leads to the opening error, as backup_cannot_be_opened shows.
TEST(missing_log, takes_precedence_over_a_backup_that_cannot_be_opened) {
    scratch directory;
    directory.write(backup_file, "earlier\r\n", 0444);
    auto run = directory.run();
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    EXPECT_EQ(directory.read(backup_file), "earlier\r\n");
    EXPECT_EQ(directory.read(report), expected::header());
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// Whatever is not a regular file is no log; a FIFO without a writer must not
// hold the run up.
class missing_log_odd_file : public testing::TestWithParam<const char*> {};

TEST_P(missing_log_odd_file, odd_files_are_not_available_as_a_log) {
    const char* maker = GetParam();
    scratch directory;
    // The maker must succeed: if it failed there would be no log at all, and the expectations
    // below would hold without the odd file having been tried.
    ASSERT_EQ(
        run_support::shell("cd " + run_support::quoted(directory.work().string()) + " && " + maker),
        0);
    // A run that blocks or reads without end is stopped after 20 seconds; timeout then exits with
    // 124, so the check for 0 fails instead of the test hanging.
    auto run = directory.run("timeout 20");
    EXPECT_EQ(run.exit_status, 0) << maker;
    EXPECT_EQ(run.console, expected::console(expected::not_available)) << maker;
    EXPECT_EQ(directory.read(backup_file), std::nullopt) << maker;
    EXPECT_EQ(directory.read(report), expected::header()) << maker;
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never reaches an
// end. The last link points to nothing, so the name is in the directory but no file can be opened
// through it.
INSTANTIATE_TEST_SUITE_P(makers, missing_log_odd_file,
                         testing::Values("mkdir QM.LOG", "mkfifo QM.LOG", "ln -s /dev/zero QM.LOG",
                                         "ln -s missing QM.LOG"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return case_name(info.param);
                         });

struct opening_case {
    const char* what;
    // A shell command, run inside the directory, that puts the obstacle in the backup's place.
    const char* maker;
};

std::ostream& operator<<(std::ostream& out, const opening_case& the_case) {
    return out << the_case.what;
}

class backup_cannot_be_opened : public testing::TestWithParam<opening_case> {};

TEST_P(backup_cannot_be_opened, keeps_log_and_backup) {
    const opening_case& each = GetParam();
    scratch directory;
    ASSERT_EQ(run_support::shell("cd " + run_support::quoted(directory.work().string()) + " && " +
                                 each.maker),
              0);
    // Read after the maker has run, so that each case is compared with its own starting state,
    // whether the backup is a file or a directory.
    const auto backup_before = directory.read(backup_file);
    directory.write(source_log, "precious\r\n");
    auto run = directory.run();
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::console(expected::error_opening)) << each.what;
    // The log must survive because its text has not been copied anywhere; the report accordingly
    // gets its header but no row.
    EXPECT_EQ(directory.read(source_log), "precious\r\n") << each.what;
    EXPECT_EQ(directory.read(backup_file), backup_before) << each.what;
    EXPECT_EQ(directory.read(report), expected::header()) << each.what;
}

// The doubled backslashes leave \r\n for the shell's printf to turn into the line end.
INSTANTIATE_TEST_SUITE_P(
    backups, backup_cannot_be_opened,
    testing::Values(opening_case{"read-only backup",
                                 "printf 'earlier\\r\\n' > QM1_LOG.001 && chmod 0444 QM1_LOG.001"},
                    opening_case{"backup is a directory", "mkdir QM1_LOG.001"}),
    named_by_what());

// Two directories that differ only in the report, so any difference on the console would come from
// it. The texts are compared with each other and then with the expected one, since two equal but
// wrong consoles would pass the first check.
TEST(read_only_report, changes_nothing_on_the_console) {
    scratch writable;
    writable.write(source_log, "log\r\n");
    const auto with_writable_report = writable.run();

    scratch read_only;
    read_only.write(source_log, "log\r\n");
    read_only.write(report, "old report\r\n", 0444);
    const auto with_read_only_report = read_only.run();

    EXPECT_EQ(with_read_only_report.console, with_writable_report.console);
    EXPECT_EQ(with_read_only_report.console, expected::successful_run);
    EXPECT_EQ(read_only.read(report), "old report\r\n");
    EXPECT_EQ(read_only.read(backup_file), "log\r\n");
    EXPECT_EQ(read_only.read(source_log), std::nullopt);
}

// A directory under the report's name cannot be opened for writing by any user, whatever its
// permissions. The run must still copy and delete the log, and leave the directory in place.
TEST(report_cannot_be_opened, backup_and_deletion_still_happen) {
    scratch directory;
    std::filesystem::create_directory(directory.path(report));
    directory.write(source_log, "log\r\n");
    auto run = directory.run();
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "log\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(directory.path(report)));
}

// A console that is closed, full, or whose reader has gone does not change
// the run's work or its exit status.
struct console_case {
    const char* what;
    // Shell text put before and after the kesta command; an after that starts with "}" marks a
    // pipeline, for which the test adds the opening brace.
    const char* before;
    const char* after;
};

std::ostream& operator<<(std::ostream& out, const console_case& the_case) {
    return out << the_case.what;
}

class console_failures : public testing::TestWithParam<console_case> {};

TEST_P(console_failures, do_not_change_the_run) {
    const console_case& each = GetParam();
    scratch directory;
    directory.write(source_log, "log\r\n");
    // Kept beside the working directory and not in it, so that the run's directory holds nothing
    // of the test's.
    const std::string status_file = (directory.work().parent_path() / "status").string();
    const bool piped = std::string(each.after).starts_with("}");
    // A pipeline's status is that of its last command, so kesta's own has to be saved inside the
    // braces: "{ sleep 0.5; kesta ; echo $? > status; } | true". Without a pipe the line is simply
    // "kesta >&- ; echo $? > status".
    const std::string command =
        "cd " + run_support::quoted(directory.work().string()) + " && " + (piped ? "{ " : "") +
        each.before + " " + run_support::kesta_command() + " " +
        (piped ? "; echo $? > " + run_support::quoted(status_file) + "; " + each.after
               : std::string(each.after) + "; echo $? > " + run_support::quoted(status_file));
    run_support::shell(command);
    // If the status file is missing or empty the shell compares "" with 0, which also fails, as
    // does the nonzero status of a run ended by a signal.
    EXPECT_EQ(run_support::shell("test \"$(cat " + run_support::quoted(status_file) + ")\" = 0"), 0)
        << each.what;
    EXPECT_EQ(directory.read(backup_file), "log\r\n") << each.what;
    const auto report_text = directory.read(report);
    ASSERT_TRUE(report_text.has_value()) << each.what << ": no report";
    EXPECT_EQ(report_text->size(), 560u + 72u) << each.what;
    EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
}

// Writes to /dev/full fail as on a full disk. The half second of sleep gives true time to exit, so
// that the pipe has no reader by the time kesta writes.
INSTANTIATE_TEST_SUITE_P(consoles, console_failures,
                         testing::Values(console_case{"closed", "", ">&-"},
                                         console_case{"full", "", "> /dev/full"},
                                         console_case{"reader gone", "sleep 0.5;", "} | true"}),
                         named_by_what());

struct notice_case {
    const char* what;
    // Puts the files of the case in place before the run; an empty function leaves the directory
    // without a log.
    std::function<void(const scratch&)> prepare;
    bool injected_read_error;   // the first read of the log fails
    // A reference, so the string must outlive the case. GoogleTest keeps the cases until the tests
    // run, long after notice_cases() has returned.
    const std::string& middle;  // what the console says between the erasures
    std::string notice;         // the line on standard error, if any
};

std::ostream& operator<<(std::ostream& out, const notice_case& the_case) {
    return out << the_case.what;
}

class failure_notices : public testing::TestWithParam<notice_case> {};

// A run that left its job undone says so once more on standard error, after
// the farewell that erased its message; any other run writes nothing there.
// Standard output is what it always was.
TEST_P(failure_notices, follow_the_farewell_on_standard_error_only_for_failures) {
    const notice_case& each = GetParam();
    if (each.injected_read_error && run_support::under_wine())
        GTEST_SKIP() << "under Wine strace meets Wine's system calls, not kesta's";
    scratch directory;
    each.prepare(directory);
    const std::string both = (directory.work().parent_path() / "both.out").string();
    // strace is narrowed to pread64 on the log's path and makes the first such call fail with EIO;
    // later reads are left alone.
    const std::string prefix =
        each.injected_read_error
            ? directory.traced("-P " + run_support::quoted(directory.path(source_log).string()) +
                               " -e trace=pread64 -e inject=pread64:error=EIO:when=1")
            : "";
    // The order of the redirections matters: standard output goes to the file first and standard
    // error then joins it, so both write at one shared position and the file shows which text came
    // first.
    const auto run = directory.run(prefix, "> " + run_support::quoted(both) + " 2>&1");
    if (each.injected_read_error) {
        // Confirms that the error was really injected, so that a run that never made the traced
        // call is reported as such and not as a wrong notice.
        ASSERT_TRUE(run_support::was_injected(run.trace));
    }
    EXPECT_EQ(run.exit_status, 0) << each.what;
    // The exact comparison also covers the cases with an empty notice: a single byte on standard
    // error would make the file differ.
    EXPECT_EQ(run_support::file_text(both), expected::console(each.middle) + each.notice)
        << each.what;
}

std::vector<notice_case> notice_cases() {
    // The inner lambda outlives this call, so it must capture log_mode by value.
    const auto with_log = [](mode_t log_mode) {
        return [log_mode](const scratch& directory) {
            directory.write(source_log, "log\r\n", log_mode);
        };
    };
    // Static because the cases hold references to these two strings; ordinary locals would be gone
    // before the first test reads them.
    static const std::string not_removed = expected::backed_up + expected::not_removed;
    static const std::string successful = expected::backed_up + expected::deleted;
    const std::string end = expected::system_line_end(run_support::under_wine());
    // A read-only report brings no notice, since the log was still backed up and deleted. A
    // read-only log is copied but stays, which counts as a failure.
    return {
        {"backed up and deleted", with_log(0644), false, successful, ""},
        {"no log", [](const scratch&) {}, false, expected::not_available, ""},
        {"a read-only report",
         [](const scratch& directory) {
             directory.write(source_log, "log\r\n");
             directory.write(report, "old\r\n", 0444);
         },
         false, successful, ""},
        {"a read-only backup",
         [](const scratch& directory) {
             directory.write(source_log, "log\r\n");
             directory.write(backup_file, "earlier\r\n", 0444);
         },
         false, expected::error_opening, "kesta: *** Error opening  QM1_LOG.001 ***" + end},
        {"a read-only log", with_log(0444), false, not_removed,
         "kesta: Could not remove QM.LOG" + end},
        {"a failed read", with_log(0644), true, expected::error_reading,
         "kesta: *** Error reading  QM.LOG *** QM.LOG has been kept" + end},
    };
}

INSTANTIATE_TEST_SUITE_P(runs, failure_notices, testing::ValuesIn(notice_cases()), named_by_what());

// A full disk, as a run on its own: its notice names the backup.
TEST(failure_notices, a_failed_write_names_the_backup) {
    scratch directory;
    if (!directory.mount_small_disk("256k"))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    // The log takes 200 of the disk's 256 KiB, leaving at most 56 for a copy that needs another
    // 200, so writing the backup must fail partway. With no line ends or Ctrl-Z in it, the copy
    // would be as long as the log.
    directory.write(source_log, std::string(std::size_t{200} * 1024, 'L'));
    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(run.errors, "kesta: *** Error writing  QM1_LOG.001 *** QM.LOG has been kept" +
                              expected::system_line_end(run_support::under_wine()));
}

}  // namespace
