// A note that is there but that another program holds so that it cannot be
// read now, as a scanner holds a file sharing nothing: the run stops before
// it appends anything, rather than take the note for none, and the log
// stays with its note for a later run.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::numbered_log;
using run_support::quoted;

using namespace run_support::file_names;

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
    run_support::scratch directory;
    const std::string log = numbered_log(200);
    directory.write(source_log, log);
    directory.write(backup_file, expected::earlier_backup);
    const std::string kesta = run_support::kesta_command();
    const std::string script =
        "cd " + quoted(directory.work().string()) + " || exit 2; " +
        start_helper("viewer", source_log) + "viewer=$!; " + kesta + " > ../console.first 2>&1; " +
        start_helper("note_holder", note_file) + "holder=$!; " + kesta +
        " > ../console.second 2> ../errors.second; touch ../stop.note_holder; " +
        "wait $holder || exit 4; touch ../stop.viewer; wait $viewer || exit 5";
    ASSERT_EQ(run_support::shell("timeout 200 bash -c " + quoted(script)), 0);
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
    EXPECT_TRUE(after_the_scanner == expected::earlier_backup + copy)
        << "a backup of " << after_the_scanner.size() << " bytes, not "
        << (expected::earlier_backup + copy).size();
    EXPECT_EQ(directory.read(source_log), log);
    EXPECT_TRUE(directory.read(note_file).has_value());

    EXPECT_EQ(directory.run().console, expected::successful_run);
    EXPECT_TRUE(directory.read(backup_file).value_or("") == expected::earlier_backup + copy)
        << "the log's text is not in the backup once";
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// A Windows logger opens the log for each line, and tries a refused open
// again, while 50 runs go by; before each, a scanner is let loose on one of
// the four files in turn, holding it sharing nothing for a moment drawn
// from a seeded generator. Once the logger has stopped, one last run: every
// line it wrote is once in the backup or the log.
TEST(unreadable_notes, a_scanner_holding_each_file_in_turn_doubles_nothing) {
    if (run_support::windows_helper_command().empty())
        GTEST_SKIP() << "the logger and the scanner are Windows programs, built and run only "
                        "beside kesta.exe under Wine";
    constexpr std::uint32_t seed = 5;
    std::mt19937 draw(seed);
    std::uniform_int_distribution<int> after(0, 300);
    std::uniform_int_distribution<int> hold(100, 1000);
    const std::string names[] = {source_log, backup_file, report, note_file};
    const auto seconds = [](int milliseconds) {
        return std::to_string(milliseconds / 1000) + "." +
               std::to_string(1000 + milliseconds % 1000).substr(1);
    };
    std::string schedule;
    for (int run = 0; run < 50; ++run) {
        const int start = after(draw);
        schedule += " " + names[run % 4] + ":" + seconds(start) + ":" + seconds(hold(draw));
    }
    run_support::scratch directory;
    const std::string helper = run_support::windows_helper_command();
    const std::string kesta = run_support::kesta_command() + " > /dev/null 2>&1 < /dev/null";
    const std::string script =
        "cd " + quoted(directory.work().string()) + " || exit 2; " +
        start_helper("logger", source_log) + "logger=$!; for each in" + schedule +
        "; do IFS=: read -r name after hold <<< \"$each\"; rm -f ../stop.scan; "
        "( sleep $after; " +
        helper +
        " note_holder $name ../stop.scan 0 > /dev/null 2>&1 & scan=$!; sleep $hold; "
        "touch ../stop.scan; wait $scan ) & scanner=$!; " +
        kesta + "; wait $scanner; done; touch ../stop.logger; wait $logger || exit 4; " + kesta;
    ASSERT_EQ(run_support::shell("timeout 280 bash -c " + quoted(script)), 0);
    std::istringstream said(run_support::file_text(directory.work().parent_path() / "logger.out"));
    int written = 0;
    ASSERT_TRUE(said >> written) << "the logger said nothing";
    ASSERT_GT(written, 100) << "the logger hardly wrote";
    const std::string everything =
        directory.read(backup_file).value_or("") + directory.read(source_log).value_or("");
    std::vector<int> seen(static_cast<std::size_t>(written), 0);
    for (const int number : run_support::numbered_lines(everything))
        if (number >= 0 && number < written) ++seen[static_cast<std::size_t>(number)];
    int lost = 0;
    int twice = 0;
    for (const int times : seen) {
        if (times == 0) ++lost;
        if (times > 1) ++twice;
    }
    EXPECT_EQ(lost, 0) << "lines lost of " << written << " (seed " << seed << ")";
    EXPECT_EQ(twice, 0) << "lines twice of " << written << " (seed " << seed << ")";
}

}  // namespace
