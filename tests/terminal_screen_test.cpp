// A run of kesta on a real terminal screen: tmux gives a pane of fixed size
// whose contents can be read back. After earlier output fills the pane, a
// run must leave only the farewell screen visible, since every message
// before it is erased with the screen.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::earlier_lines;
using run_support::pane_rows;
using run_support::quoted;
using run_support::scratch;
using run_support::screen_lines;

TEST(terminal_screen, only_the_farewell_screen_stays_visible) {
    if (run_support::shell("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is missing";
    scratch directory;
    directory.write("QM.LOG", "a line of the log\r\n");
    const std::string status_file = (directory.work().parent_path() / "status").string();
    run_support::terminal screen(directory);
    const std::string script =
        "for line in $(seq " + std::to_string(earlier_lines) +
        "); do echo \"earlier line $line\"; "
        "done; " +
        run_support::set_title("earlier output written") + "; " + screen.command() +
        " wait-for go; cd " + quoted(directory.work().string()) + " && " +
        run_support::kesta_command() + "; echo $? > " + quoted(status_file) + "; " +
        run_support::set_title("kesta has ended") + "; exec sleep 600";
    ASSERT_TRUE(screen.start(script)) << "tmux did not start";

    ASSERT_TRUE(screen.wait_for_title("earlier output written")) << screen.capture();
    // The cursor stands on the last row, below the latest lines.
    std::vector<std::string> latest_lines;
    for (int line = earlier_lines - pane_rows + 2; line <= earlier_lines; ++line)
        latest_lines.push_back("earlier line " + std::to_string(line));
    ASSERT_EQ(screen_lines(screen.capture()), latest_lines) << screen.capture();

    ASSERT_EQ(run_support::shell(screen.command() + " wait-for -S go"), 0);
    ASSERT_TRUE(screen.wait_for_title("kesta has ended")) << screen.capture();

    EXPECT_EQ(screen_lines(screen.capture()), screen_lines(expected::farewell))
        << "the pane shows:\n"
        << screen.capture();
    // The erased messages were shown: the pane's history holds them.
    const std::string history = screen.capture(true);
    EXPECT_NE(history.find("Processing QUILLMARSH logs..........."), std::string::npos) << history;
    EXPECT_NE(history.find("QM.LOG has now been deleted...."), std::string::npos) << history;
    EXPECT_EQ(run_support::shell("test \"$(cat " + quoted(status_file) + ")\" = 0"), 0);
    EXPECT_EQ(directory.read("QM.LOG"), std::nullopt);
    EXPECT_EQ(directory.read("QM1_LOG.001"), "a line of the log\r\n");
}

}  // namespace
