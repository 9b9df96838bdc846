// The write lease that shows no other program holds the log: a refused one
// is asked for again after a pause, and text that arrives before one is
// granted is copied, not deleted with the log.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;
using namespace run_support::file_names;

// The leases kesta asks for are seen only in a native run, on a file system
// that grants them; the scratch directories of a test all lie on one.
class leases : public testing::Test {
protected:
    void SetUp() override {
        SKIP_UNDER_WINE(run_support::strace_meets_wine);
        const scratch probe;
        if (!run_support::leases_work_in(probe))
            GTEST_SKIP() << "this file system grants no write lease, so no lease is seen";
    }
};

// The parsed pauses a traced run asked for (nanosleep, clock_nanosleep), in
// nanoseconds, or nothing where the line is no pause.
std::optional<long long> pause_of(const std::string& line) {
    if (!run_support::is_call(line, "nanosleep") && !run_support::is_call(line, "clock_nanosleep"))
        return std::nullopt;
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(\{tv_sec=(\d+), tv_nsec=(\d+)\})")))
        return std::nullopt;
    return std::stoll(match[1]) * 1'000'000'000 + std::stoll(match[2]);
}

// Refused leases are asked for again after pauses that outlast a logger's moment (50 ms).
TEST_F(leases, refused_leases_are_asked_for_again_after_a_pause) {
    scratch directory;
    directory.write(source_log, "log\r\n");
    const std::string script = "cd " + quoted(directory.work().string()) +
                               " || exit 2; sleep 60 3>>QM.LOG & holder=$!; "
                               "until [ -e /proc/$holder/fd/3 ]; do sleep 0.01; done; " +
                               directory.traced("-e trace=fcntl,nanosleep,clock_nanosleep") + " " +
                               run_support::kesta_command() +
                               " > ../console.out </dev/null; status=$?; kill $holder; " +
                               "exit $status";
    ASSERT_EQ(run_support::shell("timeout 60 bash -c " + quoted(script)), 0);
    EXPECT_EQ(run_support::console_beside(directory, "console.out"), expected::kept_console);
    EXPECT_EQ(directory.read(source_log), "log\r\n");

    const std::vector<std::string> lines =
        run_support::lines_of(run_support::file_text(directory.trace_path()));
    std::vector<std::size_t> refusals;
    for (std::size_t index = 0; index < lines.size(); ++index)
        if (std::regex_search(lines[index], std::regex(R"(F_SETLEASE, F_WRLCK\)\s+= -1 EAGAIN)")))
            refusals.push_back(index);
    ASSERT_GE(refusals.size(), 2u) << "the lease was not asked for again\n"
                                   << run_support::file_text(directory.trace_path());
    long long paused = 0;
    for (std::size_t each = 0; each + 1 < refusals.size(); ++each) {
        long long between = 0;
        for (std::size_t index = refusals[each] + 1; index < refusals[each + 1]; ++index)
            between += pause_of(lines[index]).value_or(0);
        EXPECT_GT(between, 0) << "no pause before attempt " << each + 2;
        paused += between;
    }
    EXPECT_GE(paused, 50'000'000) << "the retries pause for " << paused << " ns in all";
}

// Text appended after the last read and before the lease is granted is copied, not deleted.
TEST_F(leases, text_arriving_before_the_lease_is_copied) {
    scratch reference;
    reference.write(source_log, "first\n");
    const auto clean = reference.run(
        reference.traced("-P " + quoted(reference.path(source_log).string()) + " -e trace=fcntl"));
    const int lease_call = run_support::occurrence_of(clean.trace, "fcntl", "F_SETLEASE, F_WRLCK");
    ASSERT_GT(lease_call, 0) << "no lease was taken\n" << clean.trace;

    scratch directory;
    directory.write(source_log, "first\n");
    const auto run = directory.run(run_support::held_on(directory, source_log, "fcntl", lease_call,
                                                        "printf 'late\\n' >> QM.LOG"));
    ASSERT_NE(run.trace.find("F_SETLEASE, F_WRLCK"), std::string::npos) << run.trace;
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "first\r\nlate\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

}  // namespace
