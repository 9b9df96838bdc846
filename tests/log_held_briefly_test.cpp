// A Windows program that has the log open for a moment when kesta.exe comes
// to hold it, as a logger that opens the log for each line does, keeps the
// log from being held alone only for that moment: the hold is tried again
// after pauses, and the log still goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// The helper opens the log sharing only reading before kesta.exe starts and
// lets go of it some 30 ms after the report's row is written, which is the
// last step before the log is held; the milliseconds differ from run to
// run, by a seed.
TEST(log_held_briefly, is_still_deleted) {
    const std::string helper = run_support::windows_helper_command();
    if (helper.empty())
        GTEST_SKIP() << "the holder is a Windows program, built and run only beside kesta.exe "
                        "under Wine";
    const auto seed = static_cast<unsigned int>(::testing::UnitTest::GetInstance()->random_seed());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> holds(20, 40);
    const std::string log = "line 0\r\nline 1\r\n";
    for (int attempt = 1; attempt <= 4; ++attempt) {
        const int hold = holds(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + " (--gtest_random_seed), run " +
                     std::to_string(attempt) + ", held " + std::to_string(hold) +
                     " ms after the row");
        scratch directory;
        directory.write(source_log, log);
        const std::filesystem::path beside = directory.work().parent_path();
        const std::string script =
            "cd " + run_support::quoted(directory.work().string()) + " || exit 2; " + helper +
            " brief_holder QM.LOG ../stop " + std::to_string(hold) +
            " > ../holder.out & holder=$!; until [ -e ../stop.brief_holder.ready ]; do "
            "kill -0 $holder || exit 3; sleep 0.01; done; " +
            run_support::kesta_command() + " > ../console.out; wait $holder || exit 4";
        ASSERT_EQ(run_support::shell("timeout 120 bash -c " + run_support::quoted(script)), 0);
        std::istringstream said(run_support::file_text(beside / "holder.out"));
        long held = 0;
        ASSERT_TRUE(said >> held) << "the holder did not see the report's row";
        EXPECT_EQ(run_support::file_text(beside / "console.out"), expected::successful_run)
            << "the holder let go " << held << " ms after the row";
        EXPECT_EQ(directory.read(source_log), std::nullopt);
        EXPECT_EQ(directory.read(backup_file), log);
        if (HasFailure()) break;
    }
}

}  // namespace
