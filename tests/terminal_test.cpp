// A run of kesta on a real terminal screen: tmux gives a pane of fixed size
// whose contents can be read back. After earlier output fills the pane, a
// run must leave only the farewell screen visible, since every message
// before it is erased with the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::output_of;
using run_support::quoted;
using run_support::scratch;

constexpr int pane_columns = 80;
constexpr int pane_rows = 25;
constexpr int earlier_lines = 40;  // more than the pane holds, so it scrolls
constexpr auto patience = std::chrono::seconds(120);

// Lines as a terminal shows them: TABs expanded to the next multiple of 8,
// trailing blanks gone, and the blank lines before the first and after the
// last text gone.
std::vector<std::string> screen_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        std::string shown;
        for (char character : line) {
            if (character == '\r') continue;
            if (character == '\t')
                shown.append(8 - shown.size() % 8, ' ');
            else
                shown += character;
        }
        shown.erase(shown.find_last_not_of(' ') + 1);
        lines.push_back(shown);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    return lines;
}

// A tmux server of the test's own, on a socket in the scratch directory,
// with one detached session of fixed size. The server goes with the object.
class terminal {
public:
    explicit terminal(const scratch& directory)
        : tmux_("tmux -f /dev/null -S " +
                quoted((directory.work().parent_path() / "tmux.socket").string())) {}
    ~terminal() { run_support::shell(tmux_ + " kill-server 2>/dev/null"); }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    // Starts the session with the shell running script in its one pane.
    [[nodiscard]] bool start(const std::string& script) const {
        return run_support::shell(tmux_ + " new-session -d -s kesta -x " +
                                  std::to_string(pane_columns) + " -y " +
                                  std::to_string(pane_rows) + " " + quoted(script)) == 0;
    }

    [[nodiscard]] const std::string& command() const { return tmux_; }

    // The pane's visible rows, or with history, every row it ever held.
    [[nodiscard]] std::string capture(bool with_history = false) const {
        return output_of(tmux_ + " capture-pane -p -t kesta" + (with_history ? " -S -" : ""));
    }

    [[nodiscard]] std::string title() const {
        std::string title = output_of(tmux_ + " display-message -p -t kesta '#{pane_title}'");
        if (!title.empty() && title.back() == '\n') title.pop_back();
        return title;
    }

    // The pane's script sets its title once its output so far is written;
    // tmux handles the pane's output in order, so once the title shows, the
    // pane shows everything written before it.
    [[nodiscard]] bool wait_for_title(const std::string& wanted) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (title() != wanted) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    std::string tmux_;
};

std::string set_title(const std::string& title) {
    return "printf '\\033]2;%s\\033\\\\' " + quoted(title);
}

TEST(terminal_screen, only_the_farewell_screen_stays_visible) {
    if (run_support::shell("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is missing";
    scratch directory;
    directory.write("QM.LOG", "a line of the log\r\n");
    const std::string status_file = (directory.work().parent_path() / "status").string();
    terminal screen(directory);
    const std::string script = "for line in $(seq " + std::to_string(earlier_lines) +
                               "); do echo \"earlier line $line\"; "
                               "done; " +
                               set_title("earlier output written") + "; " + screen.command() +
                               " wait-for go; cd " + quoted(directory.work().string()) + " && " +
                               run_support::kesta_command() + "; echo $? > " + quoted(status_file) +
                               "; " + set_title("kesta has ended") + "; exec sleep 600";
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
