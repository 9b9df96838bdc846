// Where the backup's note is kept: with the backup itself (an extended
// attribute, an NTFS named stream), or, where the backup's file system keeps
// neither, in a small file of the program's own beside it, the note file.
//
// The note file is only ever one file in one role: a name that is a link is
// refused rather than followed, and a file that is the log, the backup or
// the report under another name counts as no note and is neither written
// nor deleted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/deletion.hpp"
#include "platform/files.hpp"
#include "platform/results.hpp"

namespace backup {

class note_store {
public:
    explicit note_store(platform::file& backup) : backup_(backup) {}

    // The note an earlier run left: the backup's own, or where it has none,
    // the note file's; nothing where there is neither. A note file that
    // another program holds sharing nothing, past a brief retry, fails with
    // std::errc::device_or_resource_busy.
    [[nodiscard]] platform::result<std::optional<std::string>> read(platform::file& log);

    // Replaces the note with text, on stable storage: with the backup where
    // its file system keeps notes, otherwise in the note file, whose
    // directory entry goes to stable storage the first time. Fails with
    // std::errc::not_supported where neither can keep it.
    [[nodiscard]] platform::status write(std::string_view text, platform::file& log);

    // Clears the note wherever this run found or wrote it.
    [[nodiscard]] platform::status clear();

    // Holds the note file this run found or wrote, so that no other program
    // can open it until clear() deletes it; false where another program has
    // it open. Only the note of text that reaches the deleted log, which
    // no program but this run can then open, is written to it from then on.
    [[nodiscard]] bool hold_for_clearing();

    // Clears whatever note is left over, in either place, where there is no
    // log that it could name.
    void clear_left_over();

private:
    // The note file, opened for reading, where it is one of this program's.
    std::optional<platform::file> find_note_file(platform::file* log);
    // The same, but a note file that another program holds sharing nothing
    // is tried again briefly, and, held still, is a failure rather than no
    // note: the note it holds is there all the same.
    platform::result<std::optional<platform::file>> find_held_note_file(platform::file& log);
    [[nodiscard]] bool is_note_file_only(platform::file& note, platform::file* log);
    [[nodiscard]] platform::status write_note_file(std::string_view text, platform::file& log);
    [[nodiscard]] platform::status hold_note_file();
    [[nodiscard]] platform::status remove_note_file();

    platform::file& backup_;
    enum class kind { undecided, attribute, note_file };
    kind kind_ = kind::undecided;
    // The note file this run read or wrote, which alone it may delete.
    std::optional<platform::file_identity> note_file_;
    bool entry_flushed_ = false;
    // The note file held for its deletion, and the hold; the hold goes
    // first.
    std::optional<platform::file> held_note_file_;
    std::optional<platform::deletion_hold> note_hold_;
};

}  // namespace backup
