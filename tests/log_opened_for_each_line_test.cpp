// A logger that opens the log for each line, on POSIX or on Windows, loses
// no line at the log's deletion.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;

using namespace run_support::file_names;

// A logger that opens the log for each line, as echo >> does, through many
// runs: every line it wrote ends up once, in the backup or in the log that
// stays, whenever its open came.
TEST(log_opened_for_each_line, loses_no_line_through_two_hundred_runs) {
    SKIP_UNDER_WINE("the logger is a Linux process, which Wine's sharing rules do not see");
    run_support::scratch directory;
    directory.write(source_log, "");
    const std::string script =
        "cd " + quoted(directory.work().string()) +
        " || exit 2; { i=0; while [ ! -e ../stop ]; do echo \"line $i\" >> QM.LOG; i=$((i+1)); "
        "sleep 0.002; done; echo $i > ../logger.count; } & logger=$!; "
        "for run in $(seq 200); do " +
        run_support::kesta_command() + " > /dev/null 2>&1; done; touch ../stop; wait $logger";
    ASSERT_EQ(run_support::shell("timeout 280 bash -c " + quoted(script)), 0);
    const int count =
        std::stoi(run_support::file_text(directory.work().parent_path() / "logger.count"));
    ASSERT_GT(count, 200) << "the logger hardly wrote";
    const std::string everything =
        directory.read(backup_file).value_or("") + directory.read(source_log).value_or("");
    const std::vector<int> seen = run_support::line_counts(everything, count);
    int lost = 0;
    int twice = 0;
    for (int times : seen) {
        if (times == 0) ++lost;
        if (times > 1) ++twice;
    }
    EXPECT_EQ(lost, 0) << "lines lost of " << count;
    EXPECT_EQ(twice, 0) << "lines copied twice of " << count;
}

// A Windows appender that opens the log once for each line and drops the
// line when the open is refused, as cmd's echo >> does, while runs go by:
// every line it wrote ends up once, in the backup or in the log, and the
// log is kept from it only for the moment of its deletion, so that hardly a
// line is refused.
TEST(log_opened_for_each_line, by_a_windows_appender_loses_no_line_it_wrote) {
    const std::string helper = run_support::windows_helper_command();
    if (helper.empty())
        GTEST_SKIP() << "the appender is a Windows program, built and run only beside kesta.exe "
                        "under Wine";
    run_support::scratch directory;
    directory.write(source_log, "");
    const std::filesystem::path beside = directory.work().parent_path();
    const int runs = 30;
    const std::string script =
        "cd " + quoted(directory.work().string()) + " || exit 2; " + helper +
        " appender QM.LOG ../stop 100 > ../appender.out & appender=$!; "
        "until [ -e ../stop.appender.ready ]; do kill -0 $appender || exit 3; sleep 0.01; done; "
        "for run in $(seq " +
        std::to_string(runs) + "); do " + run_support::kesta_command() +
        " > /dev/null 2>&1; done; touch ../stop; wait $appender";
    ASSERT_EQ(run_support::shell("timeout 240 bash -c " + quoted(script)), 0);

    std::istringstream said(run_support::file_text(beside / "appender.out"));
    std::set<int> dropped;
    int written = 0;
    int refused = 0;
    for (std::string word; said >> word;) {
        if (word == "dropped") {
            int number = 0;
            said >> number;
            dropped.insert(number);
        } else {
            written = std::stoi(word);
            said >> refused;
        }
    }
    ASSERT_GT(written, 100) << "the appender hardly wrote";
    ASSERT_EQ(static_cast<int>(dropped.size()), refused);
    // Once the appender has stopped, one more run takes what is left.
    EXPECT_EQ(directory.run().console, expected::successful_run);
    EXPECT_FALSE(directory.read(source_log).has_value());
    const std::vector<int> seen =
        run_support::line_counts(directory.read(backup_file).value_or(""), written);
    for (int line = 0; line < written; ++line) {
        const int expected_times = dropped.count(line) == 0 ? 1 : 0;
        ASSERT_EQ(seen[static_cast<std::size_t>(line)], expected_times) << "line " << line;
    }
    // Each run keeps the log from the appender only while it deletes it.
    EXPECT_LE(refused, runs) << refused << " of " << written << " lines refused in " << runs
                             << " runs";
    RecordProperty("refused_lines", refused);
    RecordProperty("written_lines", written);
}

}  // namespace
