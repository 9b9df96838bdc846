// The note that guards the backup while a copy is made and until the copied
// log is deleted, kept with the backup or beside it (note_store).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "note_record.hpp"
#include "note_store.hpp"
#include "platform.hpp"

namespace backup {

// How many raw bytes of the log are kept, or compared with the backup, at
// each end of a copy.
inline constexpr std::size_t sample_size = 4096;

// Where this run's copy begins: the backup's length before it, and the place
// in the log from which its text is still to be copied.
struct copy_start {
    std::uint64_t backup_length = 0;
    std::uint64_t log_offset = 0;
    // The log's text had already ended there, at a Ctrl-Z.
    bool text_ended = false;
    // Where in the backup the copy of the log's first byte begins.
    std::uint64_t backup_origin = 0;
};

class copy_note {
public:
    explicit copy_note(platform::file& backup) : backup_(backup), store_(backup) {}

    // Judges the note an earlier run left, for the log this run is about to
    // copy. Text is cut off the backup only where it is shown to be a piece
    // of the copy the note guarded: the note names this very log, and the
    // text after the noted length is the start of what that log's text gives,
    // each byte of it either that text's byte or a zero a torn write left.
    // A note that would have this run skip text already copied counts only
    // where the backup holds the log's text at both ends of what it says is
    // copied: where the log's first copy began, and just before where the
    // copy reached. A finished copy of this log, unchanged or only grown
    // since, is not made again; a log of the copied length counts as
    // unchanged only where the backup holds its whole text, whatever its
    // time says;
    // a log whose text ended at a Ctrl-Z counts as unchanged whatever follows
    // the Ctrl-Z. Any other note leaves the backup as it is and counts for
    // nothing.
    [[nodiscard]] platform::result<copy_start> judge(platform::file& log);

    // Whether the note an earlier run left names this very log, by its
    // lasting identity.
    [[nodiscard]] platform::result<bool> names(platform::file& log);

    // Notes, on disk, that a copy of log from start is under way; this
    // replaces whatever note there was. Where the note can be kept neither
    // with the backup nor in the note file the copy goes on without one,
    // but only where the log may be deleted from its directory.
    [[nodiscard]] platform::status mark_unfinished(const copy_start& start, platform::file& log);

    // Notes, on disk, that the copy is whole: the backup holds it up to its
    // present length, and the log's copied text ends at text_end, at a Ctrl-Z
    // where text_ended says so.
    [[nodiscard]] platform::status mark_complete(platform::file& log, std::uint64_t text_end,
                                                 bool text_ended);

    // Notes, on disk, that the copy goes on past the whole copy last noted,
    // with the log's text from text_end on; nothing may be appended past a
    // note of a whole copy before this. Where the note last recorded is
    // already one of a copy under way, or no note is kept, it does nothing.
    [[nodiscard]] platform::status mark_continued(platform::file& log, std::uint64_t text_end);

    [[nodiscard]] platform::status clear();

    // Readies the note to be cleared once the log is gone: a note file is
    // held, so that no other program can keep it from going. False where
    // one has it open; the log then stays, and the note with it.
    [[nodiscard]] bool ready_to_clear() { return !kept_ || store_.hold_for_clearing(); }

    // Clears a note left over where there is no log to copy: it names a log
    // that is gone.
    void clear_left_over() { store_.clear_left_over(); }

    // Gives the backup back the length the note last recorded on disk: the
    // length before this run's copy, with the note then cleared where the
    // copy began at the log's start and kept where it went on from earlier
    // runs, or, once the copy was noted whole, the length of the whole copy,
    // with that note kept; a copy that went on past such a note gets that
    // note back. This is done only where the backup still ends where this
    // run's writing ended. Where that fails the note stays, and the next run
    // finds the piece of this copy and cuts it off.
    void cut_back();

    // As cut_back, but a note of a copy that began at the log's start is
    // kept too, so that the note still names the log: a log set aside
    // stays, and only its note leads a later run to it.
    void cut_back_keeping_the_note();

    // How long the backup is by the note last recorded on disk.
    [[nodiscard]] std::uint64_t noted_length() const { return noted_length_; }

private:
    enum class fresh_note { cleared, kept };
    void cut_back_and(fresh_note fresh);
    [[nodiscard]] static platform::status may_copy_without_note();

    platform::file& backup_;
    note_store store_;
    std::uint64_t noted_length_ = 0;
    // How many bytes had been written through the backup's handle when the
    // note was last recorded.
    std::uint64_t written_when_noted_ = 0;
    // Whether this run's note is kept.
    bool kept_ = false;
    note_record record_;
    // The note of the whole copy that a copy under way went on from.
    std::optional<note_record> continued_from_;
    platform::file* continued_log_ = nullptr;
};

}  // namespace backup
