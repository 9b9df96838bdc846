// The progress line of a long copy, on a terminal's standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "log_copy.hpp"

namespace backup {

// Once a copy has gone on for about a second, shows how much of the log it
// has copied and how fast, redrawn in place a few times a second; only
// where standard error is a terminal, since a file or the journal would
// keep every drawing.
class copy_progress final : public copy_observer {
public:
    explicit copy_progress(std::uint64_t log_size);
    copy_progress(const copy_progress&) = delete;
    copy_progress& operator=(const copy_progress&) = delete;
    ~copy_progress();

    void copied_to(std::uint64_t log_offset) override;

    // Blanks the line drawn, if any, and puts the cursor back at its start,
    // so that the next screen begins where it would have begun without it.
    void clear();

private:
    using clock = std::chrono::steady_clock;
    void draw(std::uint64_t log_offset, clock::time_point now);
    void show(std::string_view text);

    const bool shown_at_all_;
    std::uint64_t log_size_;
    clock::time_point next_drawing_;
    std::optional<std::pair<std::uint64_t, clock::time_point>> first_buffer_;
    unsigned buffers_ = 0;
    std::size_t widest_ = 0;
    bool failed_ = false;
};

}  // namespace backup
