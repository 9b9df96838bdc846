// A log that another program holds open, where the run gets no lease on it:
// on a file system that grants none, under the shipped systemd unit's
// capabilities, and as a user on another user's log. The run then looks
// through every process's open files, and deletes the log only where it
// could examine them all and found no other holder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::first_numbers;
using run_support::numbered_lines;
using run_support::scratch;

using namespace run_support::file_names;

const std::string kept_notice =
    "kesta: Could not remove QM.LOG" + expected::system_line_end(run_support::under_wine());

std::string owner_of(const std::filesystem::path& file) {
    struct stat status {};
    if (stat(file.c_str(), &status) != 0) return "(missing)";
    const passwd* user = getpwuid(status.st_uid);
    return user != nullptr ? user->pw_name : std::to_string(status.st_uid);
}

// The shipped unit's CapabilityBoundingSet=, as setpriv names the
// capabilities: "chown,dac_override,...".
std::string unit_capabilities() {
    const std::filesystem::path unit =
        std::filesystem::path(KESTA_SOURCE_DIR) / "packaging" / "systemd" / "kesta@.service";
    std::ifstream in(unit);
    std::string names;
    for (std::string line; std::getline(in, line);) {
        const std::string key = "CapabilityBoundingSet=";
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream words(line.substr(key.size()));
        for (std::string word; words >> word;) {
            if (word.rfind("CAP_", 0) == 0) word = word.substr(4);
            for (char& each : word) each = static_cast<char>(std::tolower(each));
            names += (names.empty() ? "" : ",") + word;
        }
    }
    return names;
}

// A root run confined as the shipped unit confines it: its bounding set
// alone, nothing to inherit, no new privileges.
std::string under_unit_capabilities(const std::string& names) {
    std::string bounding = "-all";
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) bounding += ",+" + name;
    return "setpriv --bounding-set " + bounding + " --inh-caps -all --no-new-privs";
}

// Where the held log is, whose it is, and who runs kesta on it.
enum class holder_case { ramfs, unit_capabilities, another_users_log };

std::string case_name(const ::testing::TestParamInfo<holder_case>& info) {
    switch (info.param) {
        case holder_case::ramfs:
            return "on_a_ramfs";
        case holder_case::unit_capabilities:
            return "under_the_shipped_units_capabilities";
        case holder_case::another_users_log:
            return "as_a_user_on_another_users_log";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, holder_case place) {
    return out << case_name(::testing::TestParamInfo<holder_case>(place, 0));
}

class held_logs : public ::testing::TestWithParam<holder_case> {};

// A writer keeps the log open and appends a numbered line every 5 ms while
// four runs go by: none deletes the log, and each copies only what arrived
// since the one before. Once the writer has closed the log, a run that can
// show that nobody holds it deletes it; one that cannot, keeps it. Either
// way every line is in the backup once, or still in the log.
TEST_P(held_logs, lose_no_line_and_copy_none_twice) {
    SKIP_UNDER_WINE(
        "the writer is a Linux process, whose open handle Wine's sharing rules "
        "do not see");
    const holder_case place = GetParam();
    scratch directory;
    const std::string work = run_support::quoted(directory.work().string());
    std::string prefix;
    std::string program = run_support::kesta_command();
    bool deletes_once_free = true;
    if (place == holder_case::ramfs) {
        MOUNT_RAMFS_OR_SKIP(directory);
        prefix = directory.with_every_process_examinable();
        directory.write(source_log, "");
    } else {
        const std::string not_as_nobody = run_support::why_not_as_nobody();
        if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
        directory.write(source_log, "");
        if (place == holder_case::unit_capabilities) {
            // The log is another user's, so only CAP_LEASE gets a lease on
            // it, and only CAP_CHOWN gives the new backup its owner.
            const std::string names = unit_capabilities();
            ASSERT_FALSE(names.empty()) << "no CapabilityBoundingSet= in the unit";
            prefix = under_unit_capabilities(names);
            const std::string dumped = run_support::output_of(prefix + " setpriv --dump");
            ASSERT_NE(dumped.find("Capability bounding set: " + names + "\n"), std::string::npos)
                << "the run would not get exactly the unit's capabilities (" << names << ")\n"
                << dumped;
            ASSERT_EQ(run_support::shell("chown nobody:nogroup " + work + "/QM.LOG"), 0);
        } else {
            // Root's log, in a directory that nobody may write.
            ASSERT_EQ(run_support::shell("chmod 0666 " + work + "/QM.LOG && chown nobody " + work +
                                         " && chmod 0711 " + work + "/.."),
                      0);
            program = directory.kesta_as_nobody();
            deletes_once_free = false;
        }
    }

    const std::string script =
        "cd " + work +
        " || exit; { exec 3>>QM.LOG; touch ../writer.ready; i=0; "
        "while [ $i -lt 100 ] || [ ! -e ../writer.stop ]; do echo \"line $i\" >&3; i=$((i+1)); "
        "sleep 0.005; done; echo $i > ../writer.count; } & "
        "until [ -e ../writer.ready ]; do sleep 0.01; done; "
        "for run in 1 2 3 4; do sleep 0.05; " +
        prefix + " " + program +
        " > ../console.$run 2> ../errors.$run < /dev/null; done; touch ../writer.stop; wait";
    ASSERT_EQ(run_support::shell("timeout 120 bash -c " + run_support::quoted(script)), 0);
    const std::filesystem::path beside = directory.work().parent_path();
    const int line_count = std::stoi(run_support::file_text(beside / "writer.count"));
    ASSERT_GE(line_count, 100);

    for (int run = 1; run <= 4; ++run) {
        const std::string number = std::to_string(run);
        EXPECT_EQ(run_support::file_text(beside / ("console." + number)), expected::kept_console)
            << "run " << run;
        EXPECT_EQ(run_support::file_text(beside / ("errors." + number)), kept_notice)
            << "run " << run;
    }
    const auto log = directory.read(source_log);
    ASSERT_TRUE(log) << "the log was deleted under its writer";
    EXPECT_EQ(numbered_lines(*log), first_numbers(line_count)) << "the log lost lines";
    const std::vector<int> backed_up = numbered_lines(directory.read(backup_file).value_or(""));
    EXPECT_FALSE(backed_up.empty()) << "the runs copied nothing";
    EXPECT_EQ(backed_up, first_numbers(static_cast<int>(backed_up.size())))
        << "a line is missing from the backup, or copied twice";
    if (place == holder_case::ramfs) {
        const auto note = directory.read(note_file);
        ASSERT_TRUE(note) << "the note file is gone while the log stays";
        EXPECT_EQ(note->rfind("kesta-note 2 complete ", 0), 0u) << *note;
    }
    if (place == holder_case::unit_capabilities) {
        EXPECT_EQ(owner_of(directory.path(backup_file)), "nobody")
            << "the new backup did not get the log's owner";
    }

    // The writer has closed the log.
    const auto last = deletes_once_free ? directory.run(prefix) : directory.run_as_nobody();
    EXPECT_EQ(numbered_lines(directory.read(backup_file).value_or("")), first_numbers(line_count))
        << "the last run did not copy exactly what arrived since";
    if (deletes_once_free) {
        EXPECT_EQ(last.console, expected::successful_run);
        EXPECT_EQ(directory.read(source_log), std::nullopt);
        EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
    } else {
        // nobody cannot examine root's processes, so cannot show the log free.
        EXPECT_EQ(last.console, expected::kept_console);
        EXPECT_EQ(last.errors, kept_notice);
        EXPECT_EQ(directory.read(source_log), *log);
    }
}

INSTANTIATE_TEST_SUITE_P(held_by_a_writer, held_logs,
                         ::testing::Values(holder_case::ramfs, holder_case::unit_capabilities,
                                           holder_case::another_users_log),
                         case_name);

}  // namespace
