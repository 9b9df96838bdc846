// The progress line is drawn over itself with a carriage return and padded
// with blanks to the width of the widest drawing, and cleared the same way,
// so that it needs no terminal control sequence. The clock is read only
// every few buffers, and a drawing is one write, so that the copy goes at
// its own speed.
#include "copy_progress.hpp"

#include <algorithm>
#include <new>
#include <span>
#include <string>

#include "platform/process.hpp"
#include "progress_text.hpp"

namespace backup {
namespace {

constexpr auto quiet_time = std::chrono::seconds(1);
constexpr auto redraw_time = std::chrono::milliseconds(250);
constexpr unsigned buffers_per_look = 4;

}  // namespace

copy_progress::copy_progress(std::uint64_t log_size)
    : shown_at_all_(platform::standard_error_is_terminal()),
      log_size_(log_size),
      next_drawing_(clock::now() + quiet_time) {}

copy_progress::~copy_progress() { clear(); }

void copy_progress::copied_to(std::uint64_t log_offset) {
    if (!shown_at_all_ || failed_) return;
    if (!first_buffer_) first_buffer_.emplace(log_offset, clock::now());
    if (++buffers_ % buffers_per_look != 0) return;
    const clock::time_point now = clock::now();
    if (now < next_drawing_) return;
    next_drawing_ = now + redraw_time;
    // Memory that runs out for the line ends the line, never the copy.
    try {
        draw(log_offset, now);
    } catch (const std::bad_alloc&) {
        failed_ = true;
    }
}

void copy_progress::draw(std::uint64_t log_offset, clock::time_point now) {
    // A log that grew during the copy is as large as what was copied of it.
    log_size_ = std::max(log_size_, log_offset);
    const auto [first_offset, first_time] = *first_buffer_;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - first_time);
    const std::uint64_t rate =
        elapsed.count() <= 0
            ? 0
            : (log_offset - first_offset) * 1'000'000 / static_cast<std::uint64_t>(elapsed.count());
    const std::string line = progress_text(log_offset, log_size_, rate);
    std::string text = "\r" + line;
    if (line.size() < widest_) text.append(widest_ - line.size(), ' ');
    widest_ = std::max(widest_, line.size());
    show(text);
}

// Without taking memory, so that the destructor can clear the line too.
void copy_progress::clear() {
    if (widest_ == 0 || failed_) return;
    constexpr std::string_view blanks = "                                ";
    show("\r");
    for (std::size_t left = widest_; left > 0 && !failed_;) {
        const std::size_t part = std::min(left, blanks.size());
        show(blanks.substr(0, part));
        left -= part;
    }
    if (!failed_) show("\r");
    widest_ = 0;
}

// A terminal that takes no more text gets no more.
void copy_progress::show(std::string_view text) {
    if (platform::failed(platform::console_write(platform::console_stream::error,
                                                 std::as_bytes(std::span(text)))))
        failed_ = true;
}

}  // namespace backup
