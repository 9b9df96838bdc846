// kesta among an operator's tools: the journal's priorities, the arguments
// it does not read, the lines scripts read, and the access a new backup
// takes from the log.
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

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

std::string end_of_line() { return expected::system_line_end(run_support::under_wine()); }

// What standard error received, written to a file of the test's own, so
// that its device and inode can be named in JOURNAL_STREAM as systemd does.
struct error_file {
    explicit error_file(const scratch& directory)
        : path((directory.work().parent_path() / "journal.stream").string()) {
        run_support::shell(": > " + run_support::quoted(path));
    }
    // JOURNAL_STREAM naming this file, as a prefix of the command line.
    [[nodiscard]] std::string naming_itself() const {
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) ADD_FAILURE() << "cannot stat " << path;
        return "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
               std::to_string(status.st_ino) + " ";
    }
    // The tail of the command line that sends both streams here: standard
    // output to console.out beside it.
    [[nodiscard]] std::string tail() const {
        return "> " + run_support::quoted(path + ".console") + " 2>> " + run_support::quoted(path);
    }
    [[nodiscard]] std::string errors() const { return run_support::file_text(path); }
    [[nodiscard]] std::string console() const { return run_support::file_text(path + ".console"); }
    std::string path;
};

struct journal_case {
    const char* name;
    // Sets up the work directory; returns the arguments of the run.
    std::string (*prepare)(const scratch&);
    const char* priority;  // the prefix in the journal
    std::string line;      // the line without it
    friend std::ostream& operator<<(std::ostream& out, const journal_case& each) {
        return out << each.name;
    }
};

std::string read_only_backup(const scratch& directory) {
    directory.write(source_log, "log\r\n");
    directory.write(backup_file, "earlier\r\n", 0444);
    return "";
}

std::string read_only_log(const scratch& directory) {
    directory.write(source_log, "log\r\n", 0444);
    return "";
}

std::string unused_argument(const scratch& directory) {
    directory.write(source_log, "log\r\n");
    return "/srv/quillmarsh";
}

std::string log_a_directory(const scratch& directory) {
    run_support::shell("mkdir " + quoted(directory.path(source_log).string()));
    return "";
}

class journal : public testing::TestWithParam<journal_case> {};

// Under systemd the journal reads the sd-daemon prefix as the line's
// priority: a night whose log did not reach the backup is an error, one
// whose log stayed, or that was given an argument in vain, a warning. On
// Windows there is no such stream and the line stays as it is.
TEST_P(journal, gives_the_line_its_priority_only_when_standard_error_is_the_journal) {
    const journal_case& each = GetParam();
    scratch directory;
    const std::string arguments = each.prepare(directory);
    error_file stream(directory);
    const auto run = directory.run(stream.naming_itself(), stream.tail(), arguments);
    EXPECT_EQ(run.exit_status, 0);
    const std::string priority = run_support::under_wine() ? "" : each.priority;
    EXPECT_EQ(stream.errors(), priority + each.line + end_of_line());
}

INSTANTIATE_TEST_SUITE_P(
    failures, journal,
    testing::Values(
        journal_case{"backup_not_opened", read_only_backup, "<3>",
                     "kesta: *** Error opening  QM1_LOG.001 ***"},
        journal_case{"log_not_removed", read_only_log, "<4>", "kesta: Could not remove QM.LOG"},
        journal_case{"log_cannot_be_used", log_a_directory, "<4>",
                     "kesta: QM.LOG cannot be used: it is a directory"},
        journal_case{"argument_not_used", unused_argument, "<4>",
                     "kesta: the argument '/srv/quillmarsh' is not used; kesta works in the "
                     "current directory"}),
    [](const testing::TestParamInfo<journal_case>& info) { return std::string(info.param.name); });

// JOURNAL_STREAM is inherited by everything a unit starts, so it alone does
// not make standard error the journal: a redirected standard error, a
// variable that names no file, and a malformed one leave the line alone.
TEST(journal_stream, that_is_not_standard_error_leaves_the_line_alone) {
    const std::string line = "kesta: *** Error opening  QM1_LOG.001 ***" + end_of_line();
    scratch other;
    error_file elsewhere(other);
    for (const std::string& variable : {elsewhere.naming_itself(), std::string("JOURNAL_STREAM= "),
                                        std::string("JOURNAL_STREAM=1:x "),
                                        std::string("JOURNAL_STREAM=12345 "), std::string("")}) {
        scratch directory;
        read_only_backup(directory);
        error_file stream(directory);
        (void)directory.run(variable, stream.tail());
        EXPECT_EQ(stream.errors(), line) << variable;
        EXPECT_EQ(stream.console(), expected::console(expected::error_opening)) << variable;
    }
}

// A unit pointed at a directory without the log shows in the journal: one
// notice names the directory, escaped as an argument is. Anywhere else a
// missing log is no news, and the console is the same either way.
TEST(journal_stream, of_a_run_without_a_log_gets_a_notice_naming_the_directory) {
    std::vector<std::pair<std::string, std::string>> work_names{{"work", "work"}};
    // Windows names hold no quote or control character to escape.
    if (!run_support::under_wine()) work_names.emplace_back("night's\tlog", "night\\'s\\x09log");
    for (const auto& [work_name, shown] : work_names) {
        SCOPED_TRACE(shown);
        scratch directory(work_name);
        error_file journal_stream(directory);
        (void)directory.run(journal_stream.naming_itself(), journal_stream.tail());
        const std::string parent =
            std::filesystem::canonical(directory.work()).parent_path().string();
        const std::string notice =
            "<5>kesta: QM.LOG is not in '" + parent + "/" + shown + "'" + end_of_line();
        EXPECT_EQ(journal_stream.errors(), run_support::under_wine() ? "" : notice);
        EXPECT_EQ(journal_stream.console(), expected::console(expected::not_available));

        scratch other;
        error_file elsewhere(other);
        for (const std::string& variable : {elsewhere.naming_itself(), std::string("")}) {
            error_file stream(directory);
            (void)directory.run(variable, stream.tail());
            EXPECT_EQ(stream.errors(), "") << variable;
            EXPECT_EQ(stream.console(), expected::console(expected::not_available)) << variable;
        }
    }
}

// A log that is there but cannot be used is named after the farewell with
// the reason, where an operator, and the journal, sees it; the console says
// only that the log is not available, and no file is touched beyond the
// report. A log that is not there at all is no news outside the journal.
struct unusable_case {
    const char* name;
    const char* maker;   // shell text run in the work directory
    const char* reason;  // "" for no line at all
    bool as_nobody;      // runs as nobody, for whom the log is not readable
    bool natively_only;  // Wine follows links, and knows no FIFOs and devices
    friend std::ostream& operator<<(std::ostream& out, const unusable_case& each) {
        return out << each.name;
    }
};

class unusable_log : public testing::TestWithParam<unusable_case> {};

TEST_P(unusable_log, is_named_with_the_reason_after_the_farewell) {
    const unusable_case& each = GetParam();
    if (each.natively_only && run_support::under_wine())
        GTEST_SKIP() << "Wine shows kesta.exe no such file";
    if (each.as_nobody && !run_support::why_not_as_nobody().empty())
        GTEST_SKIP() << run_support::why_not_as_nobody();
    scratch directory;
    ASSERT_EQ(run_support::shell("cd " + quoted(directory.work().string()) + " && " + each.maker),
              0);
    if (each.as_nobody) {
        ASSERT_TRUE(run_support::give_to_nobody(directory, {"."}));
    }
    const auto run =
        each.as_nobody ? directory.run_as_nobody("timeout 20") : directory.run("timeout 20");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    const std::string reason = each.reason;
    EXPECT_EQ(run.errors,
              reason.empty() ? "" : "kesta: QM.LOG cannot be used: " + reason + end_of_line());
    EXPECT_EQ(directory.read(backup_file), std::nullopt);
    EXPECT_EQ(directory.read(report), expected::header());
}

INSTANTIATE_TEST_SUITE_P(
    logs, unusable_log,
    testing::Values(unusable_case{"missing", "true", "", false, false},
                    unusable_case{"directory", "mkdir QM.LOG", "it is a directory", false, false},
                    unusable_case{"fifo", "mkfifo QM.LOG", "it is a FIFO", false, true},
                    unusable_case{"device", "mknod QM.LOG c 1 3", "it is a device", false, true},
                    unusable_case{"symbolic_link", "echo text > target && ln -s target QM.LOG",
                                  "it is a symbolic link", false, true},
                    unusable_case{"dangling_symbolic_link", "ln -s missing QM.LOG",
                                  "it is a symbolic link", false, true},
                    unusable_case{"unreadable", "printf 'text\\r\\n' > QM.LOG && chmod 0600 QM.LOG",
                                  "permission denied", true, false}),
    [](const testing::TestParamInfo<unusable_case>& info) { return std::string(info.param.name); });

// Arguments kesta does not read are named on standard error, as one line
// that no byte of them can break or turn into a terminal's control
// sequence, and the run is the same as without them.
struct unused_case {
    const char* name;
    std::string arguments;  // shell text
    std::string line;
    friend std::ostream& operator<<(std::ostream& out, const unused_case& each) {
        return out << each.name;
    }
};

class unused_arguments : public testing::TestWithParam<unused_case> {};

TEST_P(unused_arguments, are_named_on_one_line_and_the_run_goes_on) {
    const unused_case& each = GetParam();
    scratch directory;
    directory.write(source_log, "log line\r\n");
    const auto run = directory.run("", "", each.arguments);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(run.errors, "kesta: " + each.line + end_of_line());
    EXPECT_EQ(directory.read(backup_file), "log line\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    arguments, unused_arguments,
    testing::Values(
        unused_case{"a_directory", "/srv/quillmarsh",
                    "the argument '/srv/quillmarsh' is not used; kesta works in the current "
                    "directory"},
        unused_case{"several", "-x --help QM.LOG",
                    "the arguments '-x' and 2 more are not used; kesta works in the current "
                    "directory"},
        unused_case{"control_characters", "\"$(printf 'a\\033[2J\\nb\\rc\\td')\"",
                    "the argument 'a\\x1b[2J\\x0ab\\x0dc\\x09d' is not used; kesta works in the "
                    "current directory"},
        unused_case{"quotes_and_backslashes", "\"it's a\\\\b\"",
                    "the argument 'it\\'s a\\\\b' is not used; kesta works in the current "
                    "directory"},
        unused_case{"empty", "''",
                    "the argument '' is not used; kesta works in the current directory"}),
    [](const testing::TestParamInfo<unused_case>& info) { return std::string(info.param.name); });

// Bytes beyond ASCII, which a terminal may take for a control sequence of
// its own (0x9B is CSI), are escaped as well. Wine turns such bytes into
// characters of its code page, so the case runs natively only.
TEST(unused_argument, bytes_beyond_ascii_are_escaped) {
    SKIP_UNDER_WINE("Wine recodes the argument's bytes");
    scratch directory;
    directory.write(source_log, "log line\r\n");
    const auto run = directory.run("", "", "\"$(printf '\\233\\303\\251')\"");
    EXPECT_EQ(run.errors,
              "kesta: the argument '\\x9b\\xc3\\xa9' is not used; kesta works in the current "
              "directory\n");
}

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

namespace {

// A new backup takes the log's access ACL with its mode, and no other: it is
// never open to anyone the log keeps out. The group bits of a file with an
// ACL are its mask, so the mode alone would open the backup to the log's
// whole group; a directory's default ACL, which a new file takes, would let
// in its named users.
struct acl_case {
    const char* name;
    mode_t log_mode;
    const char* log_acl;        // setfacl -m on the log, if any
    const char* directory_acl;  // setfacl -d -m on the directory, if any
    const char* backup_acl;     // what getfacl --omit-header shows of the backup
    bool daemon_reads;          // whether the user daemon may read the backup
    bool group_reads;           // whether the log's group may
    friend std::ostream& operator<<(std::ostream& out, const acl_case& each) {
        return out << each.name;
    }
};

class backup_access : public testing::TestWithParam<acl_case> {};

// Whether a command as the given user, and the log's group root, succeeds.
bool succeeds_as(const std::string& user, const std::string& group, const std::string& command) {
    return run_support::shell("setpriv --reuid=" + user + " --regid=" + group + " --clear-groups " +
                              command + " >/dev/null 2>&1") == 0;
}

TEST_P(backup_access, is_the_logs_acl_and_no_wider) {
    const acl_case& each = GetParam();
    SKIP_UNDER_WINE("a Windows file takes its directory's rules");
    if (!run_support::can_run_as_nobody() ||
        run_support::shell("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "needs root, setpriv and setfacl (Debian: acl)";
    scratch directory;
    const std::string work = directory.work().string();
    // Others may reach the files, so that only each file's own access decides.
    ASSERT_EQ(run_support::shell("chmod 755 " + quoted(work) + " " +
                                 quoted(directory.work().parent_path().string())),
              0);
    directory.write(source_log, "log line\r\n", each.log_mode);
    const std::string log = directory.path(source_log).string();
    if (run_support::shell("setfacl -m u:daemon:r " + quoted(log) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "the file system of " << work << " keeps no ACLs";
    ASSERT_EQ(run_support::shell("setfacl -b " + quoted(log)), 0);
    if (*each.log_acl != '\0') {
        ASSERT_EQ(run_support::shell("setfacl -m " + std::string(each.log_acl) + " " + quoted(log)),
                  0);
    }
    if (*each.directory_acl != '\0') {
        ASSERT_EQ(run_support::shell("setfacl -d -m " + std::string(each.directory_acl) + " " +
                                     quoted(work)),
                  0);
    }
    const std::string backup = directory.path(backup_file).string();
    // The access is the backup's before its first byte.
    const auto run = directory.run(
        directory.traced("-P " + quoted(backup) + " -e trace=fsetxattr,fremovexattr,fchmod,write"));
    EXPECT_EQ(run.console, expected::successful_run);
    ASSERT_EQ(directory.read(backup_file), "log line\r\n");
    const std::size_t access = run.trace.find("fchmod(");
    const std::size_t first_write = run.trace.find("write(");
    ASSERT_NE(access, std::string::npos) << run.trace;
    ASSERT_NE(first_write, std::string::npos) << run.trace;
    EXPECT_LT(access, first_write) << run.trace;
    if (*each.log_acl != '\0') {
        EXPECT_LT(run.trace.find("fsetxattr("), first_write) << run.trace;
    }
    EXPECT_EQ(run_support::output_of("getfacl --omit-header " + quoted(backup) + " 2>/dev/null"),
              each.backup_acl);
    EXPECT_EQ(succeeds_as("daemon", "daemon", "cat " + quoted(backup)), each.daemon_reads);
    EXPECT_EQ(succeeds_as("nobody", "root", "cat " + quoted(backup)), each.group_reads);
}

INSTANTIATE_TEST_SUITE_P(
    acls, backup_access,
    testing::Values(
        acl_case{"a_named_reader_of_a_private_log", 0600, "u:daemon:r", "",
                 "user::rw-\nuser:daemon:r--\ngroup::---\nmask::r--\nother::---\n\n", true, false},
        acl_case{"a_named_group_of_a_private_log", 0600, "g:daemon:r", "",
                 "user::rw-\ngroup::---\ngroup:daemon:r--\nmask::r--\nother::---\n\n", true, false},
        acl_case{"a_directory_default_over_a_log_without_an_acl", 0640, "", "u:daemon:rw",
                 "user::rw-\ngroup::r--\nother::---\n\n", false, true},
        acl_case{"a_directory_default_over_a_log_with_an_acl", 0600, "u:daemon:r",
                 "u:daemon:rw,g::r,o::r",
                 "user::rw-\nuser:daemon:r--\ngroup::---\nmask::r--\nother::---\n\n", true, false}),
    [](const testing::TestParamInfo<acl_case>& info) { return std::string(info.param.name); });

// Where the log's ACL cannot be given to the backup, the backup is its
// owner's alone: its group bits would be the ACL's mask, open to the whole
// group.
TEST(backup_access_without_the_acl, is_the_owners_alone) {
    SKIP_UNDER_WINE("a Windows file takes its directory's rules");
    if (!run_support::can_run_as_nobody() ||
        run_support::shell("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "needs root, setpriv and setfacl (Debian: acl)";
    scratch directory;
    ASSERT_EQ(run_support::shell("chmod 755 " + quoted(directory.work().string()) + " " +
                                 quoted(directory.work().parent_path().string())),
              0);
    directory.write(source_log, "log line\r\n", 0600);
    const std::string log = directory.path(source_log).string();
    if (run_support::shell("setfacl -m u:daemon:r " + quoted(log) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "the file system here keeps no ACLs";
    const std::string backup = directory.path(backup_file).string();
    const auto run = directory.run(directory.traced(
        "-P " + quoted(backup) + " -e trace=fsetxattr -e inject=fsetxattr:error=EPERM:when=1"));
    ASSERT_NE(run.trace.find("system.posix_acl_access"), std::string::npos) << run.trace;
    ASSERT_TRUE(run_support::was_injected(run.trace));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "log line\r\n");
    struct stat status {};
    ASSERT_EQ(stat(backup.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    EXPECT_FALSE(succeeds_as("daemon", "daemon", "cat " + quoted(backup)));
    EXPECT_FALSE(succeeds_as("nobody", "root", "cat " + quoted(backup)));
}

}  // namespace
