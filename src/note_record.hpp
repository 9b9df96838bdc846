// The text of the note that the backup carries while a copy is under way
// and until the copied log is deleted.
//
// The note says which log it guards (by identity, not by name), where in
// the backup and in that log the copy began, and, once the copy is on disk,
// how far it got. A run trusts a note only for the log it names and only as
// far as it can check it against the files; anything it cannot read as one
// of its own notes is no note at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.hpp"

namespace backup {

struct note_record {
    enum class stage { unfinished, complete };
    // Unfinished: the backup's length before the copy. Complete: its length
    // with the whole copy.
    std::uint64_t backup_length = 0;
    platform::file_identity log;
    // Where in the log the copy began: 0, or as far as an earlier run had
    // already copied a log that could not be deleted.
    std::uint64_t log_start = 0;
    // Unfinished: the log's length when the copy began. Complete: how far
    // the log was read.
    std::uint64_t log_end = 0;
    // Complete: when the log last changed, as it was copied.
    std::int64_t log_modified = 0;
    stage state = stage::unfinished;
    // Complete: a Ctrl-Z ended the log's text.
    bool text_ended = false;

    friend bool operator==(const note_record&, const note_record&) = default;
};

std::string note_text(const note_record& record);

// The record a note's text holds; nothing for a text that is not exactly
// what note_text writes.
std::optional<note_record> parse_note(std::string_view text);

}  // namespace backup
