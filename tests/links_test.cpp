// A run follows no link, whichever of its three files the link stands for,
// and a file outside the run's directory is untouched.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::in_work;
using run_support::is_link;
using run_support::outside;
using run_support::scratch;

using namespace run_support::file_names;

// Written beside the work directory and compared after the run, so a write through a link to it
// shows as a changed text.
const std::string outside_text = "outside the run's directory\n";
const std::string log_text = "the log\r\n";

// The two references must name strings that outlive the table: a literal given for either would
// bind to a temporary and dangle once the row is copied.
struct link_case {
    const char* what;
    const std::string& name;     // the name that is a link
    const char* target;          // where it points, from the work directory
    const std::string& console;  // the middle of the console output
    // Read only where the link is not the log, since the test returns before it for the log's
    // rows.
    bool backup_made;            // whether the log reaches the backup
};

using table_cases::operator<<;

class links : public testing::TestWithParam<link_case> {};

TEST_P(links, are_never_followed) {
    SKIP_UNDER_WINE(
        "Wine follows Unix symbolic links itself, so kesta.exe meets the target "
        "as an ordinary file, not as a link");
    const link_case& each = GetParam();
    scratch directory;
    directory.write("../outside.txt", outside_text);
    directory.write("inside.txt", "inside\n");
    // When the link is to be the log, the name must stay free, because `ln -s` fails on a name
    // that exists.
    if (each.name != source_log) directory.write(source_log, log_text);
    // A relative target is resolved from the link's own directory, so "../outside.txt" reaches the
    // file written above. The target goes to the shell unquoted and must hold no spaces.
    in_work(directory, "ln -s " + std::string(each.target) + " " + each.name);

    // A run that went round without end would be stopped here.
    const auto run = directory.run("timeout 20");
    // `timeout` exits with 124 when it has to stop the run, so an endless run fails here.
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::console(each.console)) << each.what;
    // Replacing the link with an ordinary file would leave its target untouched too, so the link
    // itself is checked.
    EXPECT_TRUE(is_link(directory, each.name)) << each.what << ": the link is gone";
    EXPECT_EQ(run_support::file_text(outside(directory)), outside_text) << each.what;
    EXPECT_EQ(directory.read("inside.txt"), "inside\n") << each.what;
    // Opening a dangling link to create a file makes its target, so missing.txt would appear if
    // the link were followed.
    EXPECT_FALSE(std::filesystem::exists(directory.path("missing.txt"))) << each.what;
    if (each.name == source_log) return;
    if (each.backup_made) {
        // The log already ends its line in CR LF, so its copy is expected to match it byte for
        // byte.
        EXPECT_EQ(directory.read(backup_file), log_text) << each.what;
        EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
    } else {
        EXPECT_EQ(directory.read(source_log), log_text) << each.what;
        // With no copy made, the report holds its header and no entry.
        EXPECT_EQ(directory.read(report), expected::header()) << each.what;
    }
}

// Each of the three names is linked to an existing file inside, one outside and a missing one. A
// linked report still lets the log be copied and deleted, while a linked log or backup stops the
// copy.
INSTANTIATE_TEST_SUITE_P(
    names, links,
    testing::Values(
        link_case{"log to a file inside", source_log, "inside.txt", expected::not_available, false},
        link_case{"log to a file outside", source_log, "../outside.txt", expected::not_available,
                  false},
        link_case{"log dangling", source_log, "missing.txt", expected::not_available, false},
        link_case{"backup to a file inside", backup_file, "inside.txt", expected::error_opening,
                  false},
        link_case{"backup to a file outside", backup_file, "../outside.txt",
                  expected::error_opening, false},
        link_case{"backup dangling", backup_file, "missing.txt", expected::error_opening, false},
        link_case{"report to a file inside", report, "inside.txt", expected::backed_up_and_deleted,
                  true},
        link_case{"report to a file outside", report, "../outside.txt",
                  expected::backed_up_and_deleted, true},
        link_case{"report dangling", report, "missing.txt", expected::backed_up_and_deleted, true}),
    named_by_what());

}  // namespace
