// A run deletes only the log it copied: a log replaced during the run is
// not deleted, and nothing of its new text is torn off.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::outside;
using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

const std::string outside_text = "outside the run's directory\n";

struct replaced_case {
    const char* what;
    const char* change;  // shell text run in the work directory during the flush
    std::string after;   // QM.LOG afterwards
};

using table_cases::operator<<;

class replaced_log : public testing::TestWithParam<replaced_case> {};

const std::string replacement = "a new log, longer than the first one was\nand a second line\n";

// While the run waits in its flush, the log is replaced: by a new file renamed
// over it, or cut short and written anew in place. The new text is longer
// than what was read, so a copy that went on reading would take a torn piece
// of it. The run keeps what it read, appends nothing of the new text and
// leaves it in QM.LOG for the next run.
TEST_P(replaced_log, is_not_deleted_and_nothing_of_the_new_text_is_torn_off) {
    SKIP_UNDER_WINE(
        "the run is held in its flush by strace, which under Wine would hold "
        "Wine's own calls");
    const std::string first = "first text of the log\n";
    const replaced_case& each = GetParam();
    scratch directory;
    directory.write("../outside.txt", outside_text);
    directory.write(source_log, first);
    directory.write(backup_file, expected::earlier_backup);
    const std::string work = quoted(directory.work().string());
    const std::string script =
        "cd " + work + " && (" +
        directory.traced("-P " + quoted(directory.path(backup_file).string())) +
        " -e trace=fsync -e inject=fsync:delay_enter=3000000:when=2 " +
        run_support::kesta_command() + " > ../console.out) & cd " + work +
        // The copy is in the backup just before the delayed flush.
        " && until [ \"$(stat -c %s QM1_LOG.001 2>/dev/null)\" = " +
        std::to_string(expected::earlier_backup.size() + model_copy(first).size()) +
        " ]; do sleep 0.01; done; sleep 0.2; NEW=" + quoted(replacement) + " && " + each.change +
        "; wait";
    ASSERT_EQ(run_support::shell("timeout 60 bash -c " + quoted(script)), 0) << each.what;
    const std::string trace = run_support::file_text(directory.trace_path());
    ASSERT_TRUE(run_support::was_delayed(trace)) << each.what;

    EXPECT_EQ(run_support::file_text(directory.work().parent_path() / "console.out"),
              expected::console(expected::backed_up + expected::not_removed))
        << each.what;
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup + model_copy(first))
        << each.what;
    EXPECT_EQ(directory.read(source_log), each.after) << each.what;
    EXPECT_EQ(run_support::file_text(outside(directory)), outside_text) << each.what;

    // The next run copies what the name then holds.
    const auto next = directory.run();
    EXPECT_EQ(next.exit_status, 0) << each.what;
    EXPECT_EQ(directory.read(backup_file),
              expected::earlier_backup + model_copy(first) + model_copy(each.after))
        << each.what;
    EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
}

INSTANTIATE_TEST_SUITE_P(
    changes, replaced_log,
    testing::Values(replaced_case{"renamed over",
                                  "printf %s \"$NEW\" > new.tmp && mv new.tmp QM.LOG", replacement},
                    replaced_case{"rewritten in place", "printf %s \"$NEW\" > QM.LOG", replacement},
                    replaced_case{"cut short", ": > QM.LOG", ""}),
    named_by_what());

}  // namespace
