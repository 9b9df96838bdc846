// The access a new backup takes from the log: the log's ACL with its mode
// and no wider, or the owner's alone where there is no ACL.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;

using namespace run_support::file_names;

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
    run_support::scratch directory;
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
TEST(backup_access, without_the_acl_is_the_owners_alone) {
    SKIP_UNDER_WINE("a Windows file takes its directory's rules");
    if (!run_support::can_run_as_nobody() ||
        run_support::shell("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "needs root, setpriv and setfacl (Debian: acl)";
    run_support::scratch directory;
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
