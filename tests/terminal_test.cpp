// A run of kesta on a real terminal screen: tmux gives a pane of fixed size
// whose contents can be read back. After earlier output fills the pane, a
// run must leave only the farewell screen visible, since every message
// before it is erased with the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

}  // namespace
