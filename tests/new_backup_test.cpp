// Who may read a backup that a run makes: never more than may read the log
// it holds, not even in the moment after the backup is created, and its
// owner is the log's owner where the run may give it away. A backup that was
// already there keeps the mode and the owner its operator chose.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <regex>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

struct access {
    mode_t mode = 0;
    std::string owner;
    std::string group;
    friend bool operator==(const access&, const access&) = default;
};

std::ostream& operator<<(std::ostream& out, const access& shown) {
    return out << std::oct << shown.mode << std::dec << " " << shown.owner << ":" << shown.group;
}

access access_of(const scratch& directory, const std::string& name) {
    struct stat status {};
    if (lstat(directory.path(name).c_str(), &status) != 0) return {};
    const passwd* user = getpwuid(status.st_uid);
    const group* team = getgrgid(status.st_gid);
    return {status.st_mode & 07777, user != nullptr ? user->pw_name : "?",
            team != nullptr ? team->gr_name : "?"};
}

bool runs_as_root_with_the_usual_users() {
    return geteuid() == 0 && getpwnam("nobody") != nullptr && getgrnam("adm") != nullptr;
}

struct access_case {
    const char* what;
    const char* umask;
    mode_t log_mode;
    const char* log_owner;  // user:group
    access backup;          // what the new backup must have
};

using table_cases::operator<<;

class new_backup : public testing::TestWithParam<access_case> {};

// The mode the backup is created with is read from a traced run: it is
// what the file has before the log's own mode is given to it.
TEST_P(new_backup, is_never_more_open_than_its_log) {
    SKIP_UNDER_WINE("on Windows a new file takes its directory's inherited access rules");
    if (!runs_as_root_with_the_usual_users())
        GTEST_SKIP() << "needs root, the user nobody and the group adm";
    const access_case& each = GetParam();
    scratch directory;
    directory.write(source_log, "private\r\n", each.log_mode);
    ASSERT_EQ(run_support::shell("chown " + std::string(each.log_owner) + " " +
                                 run_support::quoted(directory.path(source_log).string())),
              0);
    const auto run = directory.run(std::string("umask ") + each.umask + " && " +
                                   directory.traced("-e trace=openat,fchmod,fchown,write"));
    EXPECT_EQ(directory.read(backup_file), "private\r\n") << each.what;
    EXPECT_EQ(access_of(directory, backup_file), each.backup) << each.what;

    std::smatch created;
    const std::regex creation(
        R"(openat\(AT_FDCWD, "QM1_LOG\.001", [^)]*O_CREAT[^)]*, (0\d+)\) = \d+)");
    ASSERT_TRUE(std::regex_search(run.trace, created, creation)) << each.what << run.trace;
    EXPECT_EQ(created[1], "0600") << each.what;
    // No byte of the log is appended before the backup has the log's mode.
    const auto first_append =
        run.trace.find("write(", static_cast<std::size_t>(created.position(0)));
    const auto mode_given =
        run.trace.find("fchmod(", static_cast<std::size_t>(created.position(0)));
    if (each.backup.mode != 0600) {
        ASSERT_NE(mode_given, std::string::npos) << each.what << run.trace;
        EXPECT_LT(mode_given, first_append) << each.what << run.trace;
    }
}

INSTANTIATE_TEST_SUITE_P(
    logs, new_backup,
    testing::ValuesIn(std::vector<access_case>{
        {"log 0600 owned by root", "022", 0600, "root:root", {0600, "root", "root"}},
        {"log 0640 owned by nobody:adm", "022", 0640, "nobody:adm", {0640, "nobody", "adm"}},
        {"log 0600 under umask 000", "000", 0600, "root:root", {0600, "root", "root"}},
        {"log 0644 under umask 077", "077", 0644, "root:root", {0644, "root", "root"}},
        {"read-only log 0440 owned by nobody", "022", 0440, "nobody:adm", {0640, "nobody", "adm"}},
    }),
    named_by_what());

TEST(new_backup, an_existing_backup_keeps_its_mode_and_owner) {
    SKIP_UNDER_WINE("on Windows a file's access rules are not POSIX modes");
    if (!runs_as_root_with_the_usual_users())
        GTEST_SKIP() << "needs root, the user nobody and the group adm";
    scratch directory;
    directory.write(source_log, "log\r\n", 0600);
    directory.write(backup_file, "earlier\r\n", 0664);
    ASSERT_EQ(run_support::shell("chown nobody:adm " +
                                 run_support::quoted(directory.path(backup_file).string())),
              0);
    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "earlier\r\nlog\r\n");
    EXPECT_EQ(access_of(directory, backup_file), (access{0664, "nobody", "adm"}));
}

// The report is not the log's copy: it keeps the usual mode of a new file.
TEST(new_backup, the_report_keeps_the_usual_mode) {
    SKIP_UNDER_WINE("on Windows a new file takes its directory's inherited access rules");
    scratch directory;
    directory.write(source_log, "log\r\n", 0600);
    directory.run("umask 022 &&");
    EXPECT_EQ(access_of(directory, report).mode, 0644u);
    EXPECT_EQ(access_of(directory, backup_file).mode, 0600u);
}

}  // namespace
