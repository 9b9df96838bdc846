// A note that is there but that another program holds so that it cannot be
// read now, as a scanner holds a file sharing nothing: the run stops before
// it appends anything, rather than take the note for none, and the log
// stays with its note for a later run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;
using run_support::shell;

using namespace run_support::file_names;

const std::string earlier_backup = "earlier backup\r\n";

std::string numbered_log(int count) {
    std::string text;
    for (int line = 0; line < count; ++line) text += "line " + std::to_string(line) + "\n";
    return text;
}

// Shell text that starts the Windows helper in mode on the named file of the
// work directory, waits until it has the file, and goes on; the helper
// stops once ../stop.MODE is there.
std::string start_helper(const std::string& mode, const std::string& name) {
    const std::string stop = "../stop." + mode;
    return run_support::windows_helper_command() + " " + mode + " " + name + " " + stop +
           " 0 > ../" + mode + ".out & until [ -e " + stop + "." + mode +
           ".ready ]; do kill -0 $! || exit 3; sleep 0.01; done; ";
}

// A log kept open by a viewer is copied and kept, with its note in the note
// file (Wine's drives keep no named streams). While a scanner holds that
// note file sharing nothing, the next run says it could not write the
// backup and touches nothing; once both have let go, a last run deletes the
// log, and its text is in the backup once.
TEST(unreadable_notes, a_note_file_held_sharing_nothing_stops_the_copy) {
    if (run_support::windows_helper_command().empty())
        GTEST_SKIP() << "the viewer and the scanner are Windows programs, built and run only "
                        "beside kesta.exe under Wine";
    scratch directory;
    const std::string log = numbered_log(200);
    directory.write(source_log, log);
    directory.write(backup_file, earlier_backup);
    const std::string kesta = run_support::kesta_command();
    const std::string script =
        "cd " + quoted(directory.work().string()) + " || exit 2; " +
        start_helper("viewer", source_log) + "viewer=$!; " + kesta +
        " > ../console.first 2>&1; " + start_helper("note_holder", note_file) + "holder=$!; " +
        kesta + " > ../console.second 2> ../errors.second; touch ../stop.note_holder; " +
        "wait $holder || exit 4; touch ../stop.viewer; wait $viewer || exit 5";
    ASSERT_EQ(shell("timeout 200 bash -c " + quoted(script)), 0);
    const std::filesystem::path beside = directory.work().parent_path();
    const std::string copy = model_copy(log);
    ASSERT_NE(run_support::file_text(beside / "console.first").find("Could not remove QM.LOG"),
              std::string::npos)
        << "the viewer did not keep the log";
    EXPECT_EQ(run_support::file_text(beside / "console.second"),
              expected::console(expected::error_writing));
    EXPECT_NE(run_support::file_text(beside / "errors.second").find("kesta: *** Error writing"),
              std::string::npos);
    const auto after_the_scanner = directory.read(backup_file).value_or("");
    EXPECT_TRUE(after_the_scanner == earlier_backup + copy)
        << "a backup of " << after_the_scanner.size() << " bytes, not "
        << (earlier_backup + copy).size();
    EXPECT_EQ(directory.read(source_log), log);
    EXPECT_TRUE(directory.read(note_file).has_value());

    EXPECT_EQ(directory.run().console, expected::successful_run);
    EXPECT_TRUE(directory.read(backup_file).value_or("") == earlier_backup + copy)
        << "the log's text is not in the backup once";
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

}  // namespace
