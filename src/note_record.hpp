// The text of the note that the backup carries while a copy is under way
// and until the copied log is deleted.
//
// The note says which log it guards (by an identity that outlasts a
// restart, not by name), where in the backup that log's first copy began,
// where in the backup and in that log this copy began, and, once the copy is
// on disk, where the log's copied text ends. A run trusts a note only for the
// log it names and only as far as the backup's bytes show it true; anything
// it cannot read as one of its own notes is no note at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/results.hpp"

namespace backup {

struct note_record {
    enum class stage { unfinished, complete };
    // Unfinished: the backup's length before the copy. Complete: its length
    // with the whole copy.
    std::uint64_t backup_length = 0;
    // Where in the backup the copy of this log's first byte begins: the
    // length before this copy, or, for a log held open over several runs,
    // where its first run's copy began.
    std::uint64_t backup_origin = 0;
    platform::lasting_identity log;
    // Where in the log the copy began: 0, or as far as an earlier run had
    // already copied a log that could not be deleted.
    std::uint64_t log_start = 0;
    // Unfinished: the log's length when the copy began. Complete: where the
    // copied text ends: how far the log was read, or the place of the Ctrl-Z
    // that ended its text.
    std::uint64_t log_end = 0;
    // Complete: when the log last changed, as it was copied. A run judges
    // the copy by its text, not by this; earlier versions read it.
    std::int64_t log_modified = 0;
    stage state = stage::unfinished;
    // Complete: a Ctrl-Z, at log_end, ended the log's text.
    bool text_ended = false;

    friend bool operator==(const note_record&, const note_record&) = default;
};

std::string note_text(const note_record& record);

// The record a note's text holds; nothing for a text that is not exactly
// what note_text writes.
std::optional<note_record> parse_note(std::string_view text);

}  // namespace backup
