// The progress line of a slow run: drawn on a terminal's pane and cleared
// before the next screen, and not shown where standard error is no
// terminal.
#include <gtest/gtest.h>

#include <regex>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::patience;
using run_support::quoted;
using run_support::scratch;
using run_support::screen_lines;
using run_support::set_title;
using run_support::terminal;

// A copy long enough to show its progress: a log of LF lines, each of
// whose writes to the backup strace holds up, so that the copy lasts well
// over a second on any machine.
constexpr int slow_log_lines = 1 << 20;
constexpr const char* slow_log_line = "a line of the log, one of many";
constexpr int write_delay_microseconds = 20000;

// What a slowed run on the pane left: every byte the pane received, its
// screen at the end, what went to the standard error file, if standard
// error went to one, and the trace.
struct slowed_run {
    std::string received;
    std::string screen;
    std::string errors;
    std::string trace;
    std::string backup;
    std::optional<std::string> log;
};

std::string slow_log() {
    std::string text;
    for (int line = 0; line < slow_log_lines; ++line) text.append(slow_log_line).append("\n");
    return text;
}

std::string slow_log_in_dos_text() {
    std::string text;
    for (int line = 0; line < slow_log_lines; ++line) text.append(slow_log_line).append("\r\n");
    return text;
}

// Runs kesta on the pane with its writes to the backup slowed, standard
// error on the pane as well or, with errors_to_file, in a file.
slowed_run run_slowed_on_the_pane(bool errors_to_file) {
    slowed_run result;
    scratch directory;
    directory.write("QM.LOG", slow_log());
    const std::filesystem::path beside = directory.work().parent_path();
    const std::string received_file = (beside / "received").string();
    const std::string errors_file = (beside / "errors").string();
    terminal screen(directory);
    const std::string slowed =
        directory.traced("-P " + quoted(directory.path("QM1_LOG.001").string()) +
                         " -ttt -e trace=write -e inject=write:delay_exit=" +
                         std::to_string(write_delay_microseconds));
    const std::string script = screen.command() + " wait-for go; cd " +
                               quoted(directory.work().string()) + " && " + slowed + " " +
                               run_support::kesta_command() +
                               (errors_to_file ? " 2> " + quoted(errors_file) : std::string()) +
                               "; " + set_title("kesta has ended") + "; exec sleep 600";
    if (!screen.start(script)) {
        ADD_FAILURE() << "tmux did not start";
        return result;
    }
    // Everything the pane receives from here on is kept as it came.
    if (run_support::shell(screen.command() + " pipe-pane -o -t kesta " +
                           quoted("cat >> " + quoted(received_file))) != 0 ||
        run_support::shell(screen.command() + " wait-for -S go") != 0) {
        ADD_FAILURE() << "tmux did not take the commands";
        return result;
    }
    if (!screen.wait_for_title("kesta has ended")) {
        ADD_FAILURE() << "kesta did not end:\n" << screen.capture();
        return result;
    }
    // The pipe passes the pane's bytes on through cat; the farewell's last
    // line is the last that kesta writes.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (run_support::file_text(received_file).find("Goodbye") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    result.received = run_support::file_text(received_file);
    result.screen = screen.capture();
    result.errors = run_support::file_text(errors_file);
    result.trace = run_support::file_text(directory.trace_path());
    result.backup = directory.read("QM1_LOG.001").value_or("");
    result.log = directory.read("QM.LOG");
    return result;
}

std::string why_no_slowed_run() {
    if (run_support::shell("command -v tmux >/dev/null") != 0) return "tmux is missing";
    if (run_support::shell("command -v strace >/dev/null") != 0) return "strace is missing";
    if (run_support::under_wine()) return "strace would slow Wine's own calls";
    return "";
}

// How long the slowed writes to the backup took, from the first one's start
// to the last one's end, in seconds, as the trace's clock (-ttt) tells.
double seconds_of_writing(const std::string& trace) {
    std::optional<double> first;
    double last = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(DELAYED)") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string process;
        double stamp = 0;
        if (!(fields >> process >> stamp)) continue;
        if (!first) first = stamp;
        last = stamp;
    }
    if (!first) return 0;
    return last - *first + write_delay_microseconds / 1e6;
}

// The row the cursor stood on when standard output's next text began, as
// the terminal shows it: everything between the erase that begins the run
// and the first line end after the last progress line, applied to one row.
std::string row_before_next_screen(const std::string& received) {
    const std::size_t erase = received.find("\x1B[2J");
    const std::size_t last_drawing = received.rfind(" copied, ");
    if (erase == std::string::npos || last_drawing == std::string::npos || last_drawing < erase)
        return "no progress line after the erase";
    const std::size_t line_end = received.find('\n', last_drawing);
    std::string row;
    std::size_t column = 0;
    for (std::size_t at = erase + 4; at < line_end && at < received.size(); ++at) {
        const char character = received[at];
        if (character == '\r') {
            column = 0;
        } else if (character == '\x1B') {
            // A control sequence: only erasing to the end of the row matters.
            std::size_t end = at + 1;
            while (end < received.size() &&
                   !(received[end] >= '@' && received[end] <= '~' && end > at + 1))
                ++end;
            if (end < received.size() && received[end] == 'K') row.resize(column);
            at = end;
        } else {
            if (row.size() <= column) row.resize(column + 1, ' ');
            row[column++] = character;
        }
    }
    return row;
}

// On a terminal a long copy shows how far it has come, on one line redrawn
// in place, and blanks that line before the console's next text, so that
// the screens are as they would be without it and only the farewell stays.
TEST(progress_line, is_drawn_on_a_terminal_and_cleared_before_the_next_screen) {
    if (const std::string why = why_no_slowed_run(); !why.empty()) GTEST_SKIP() << why;
    const slowed_run run = run_slowed_on_the_pane(false);
    ASSERT_TRUE(run_support::was_delayed(run.trace)) << "the writes were not slowed";
    const std::regex drawing(
        "\rkesta: [0-9.]+ (B|KiB|MiB) of [0-9.]+ MiB copied, [0-9.]+ (B|KiB|MiB)/s");
    const auto drawings =
        std::distance(std::sregex_iterator(run.received.begin(), run.received.end(), drawing),
                      std::sregex_iterator());
    EXPECT_GE(drawings, 1) << run.received.substr(0, 2000);
    // A few drawings a second at the most, however long the copy took: the
    // first after a second, then one each quarter of a second.
    const double writing = seconds_of_writing(run.trace);
    EXPECT_LE(static_cast<double>(drawings), writing * 4 + 2)
        << drawings << " drawings in " << writing << " s";
    EXPECT_EQ(row_before_next_screen(run.received).find_first_not_of(' '), std::string::npos)
        << "the row holds '" << row_before_next_screen(run.received) << "'";
    EXPECT_EQ(screen_lines(run.screen), screen_lines(expected::farewell)) << run.screen;
    EXPECT_TRUE(run.backup == slow_log_in_dos_text()) << "the backup is not the log's text";
    EXPECT_EQ(run.log, std::nullopt);
}

// Standard error that is not a terminal gets no progress line, even while
// standard output is one.
TEST(progress_line, is_not_shown_when_standard_error_is_no_terminal) {
    if (const std::string why = why_no_slowed_run(); !why.empty()) GTEST_SKIP() << why;
    const slowed_run run = run_slowed_on_the_pane(true);
    ASSERT_TRUE(run_support::was_delayed(run.trace)) << "the writes were not slowed";
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.received.find(" copied, "), std::string::npos) << run.received.substr(0, 2000);
    EXPECT_EQ(screen_lines(run.screen), screen_lines(expected::farewell)) << run.screen;
    EXPECT_TRUE(run.backup == slow_log_in_dos_text()) << "the backup is not the log's text";
    EXPECT_EQ(run.log, std::nullopt);
}

}  // namespace
