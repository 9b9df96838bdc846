// A log that grows during the run: the text that arrives during the copy
// is kept.
#include <gtest/gtest.h>

#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

// Text appended while the run waits in its flush is copied before the log
// is deleted.
TEST(growing_log, text_arriving_during_the_copy_is_kept) {
    SKIP_UNDER_WINE(
        "the delay goes into the backup's second flush, and under Wine, whose "
        "volumes keep no note of an unfinished append, a run flushes the backup"
        " once");
    scratch directory;
    directory.write(source_log, "first\r\n");
    const std::string work = quoted(directory.work().string());
    const std::string backup_path = quoted(directory.path(backup_file).string());
    const std::string script = "cd " + work + " && (" + directory.traced("-P " + backup_path) +
                               " -e trace=fsync -e inject=fsync:delay_enter=3000000:when=2 " +
                               run_support::kesta_command() +
                               // The first text is in the backup just before the delayed flush.
                               " > /dev/null) & until [ \"$(stat -c %s " + backup_path +
                               " 2>/dev/null)\" = 7 ]; do sleep 0.01; done; sleep 0.2; " +
                               "printf 'late\\n' >> " + work + "/QM.LOG; wait";
    ASSERT_EQ(run_support::shell("timeout 60 bash -c " + quoted(script)), 0);
    const std::string trace_text = run_support::file_text(directory.trace_path());
    ASSERT_TRUE(run_support::was_delayed(trace_text));
    EXPECT_EQ(directory.read(backup_file), "first\r\nlate\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

}  // namespace
