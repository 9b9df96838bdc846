// Deleting a file only when it is shown safe: holding it so that no other
// program can open it meanwhile, and deleting it only while its name still
// reaches the very file that was opened.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/results.hpp"
#include "platform/system_state.hpp"

namespace platform {

// Whether a file held for its deletion may go while another program has it
// open.
enum class other_holders {
    // It stays: they might write into a deleted file (the log, the backup).
    keep_it,
    // It goes all the same: a file of this program's own that no other
    // program writes to (the note file), which a reader may hold.
    do_not_matter,
};

// An open file held for its deletion. While it is held no other program can
// open the file (on POSIX where the system grants a lease on it, and always
// on Windows), so nothing another program writes can go with the file.
class deletion_hold {
public:
    // A hold moved from holds nothing.
    deletion_hold(deletion_hold&& other) noexcept = default;
    deletion_hold& operator=(deletion_hold&&) = delete;
    deletion_hold(const deletion_hold&) = delete;
    deletion_hold& operator=(const deletion_hold&) = delete;
    ~deletion_hold();

    // Deletes the file, provided that its name still reaches the very file
    // that was opened, that it is not read-only (std::errc::permission_denied)
    // and that no other program has asked for it meanwhile; otherwise it
    // stays. The last of these checks comes last, right before the deletion.
    // On POSIX where no lease was granted, no other process may have the
    // file open either, as a look through every process's open files shows;
    // where not every process can be seen and examined, the file stays
    // (std::errc::device_or_resource_busy). On Windows the file opened is
    // closed with its deletion, which is when it goes; closing it again does
    // nothing.
    [[nodiscard]] status remove();

    // As remove, but where the system can, the file leaves its name by being
    // renamed to set_aside_name in the same directory, never over a file of
    // that name, so that it stays reachable by name until remove_set_aside:
    // what a program opened into it in the moment of its deletion is not
    // lost with a run killed before it was taken in. Where the system or its
    // file system cannot rename so, or the name is taken, the file is
    // deleted as remove deletes it.
    [[nodiscard]] status set_aside(std::string_view set_aside_name);

    // Deletes the file set aside, provided that its name still reaches the
    // very file that was opened; nothing where it was deleted outright.
    [[nodiscard]] status remove_set_aside();

    // Whether the file is set aside, and not yet deleted.
    [[nodiscard]] bool is_set_aside() const { return !set_aside_.empty(); }

    // Whether a program asked for the file while it was being deleted, and
    // so opened the deleted file, in the moment between the last check and
    // the deletion (on POSIX only; a lease makes such an open wait for the
    // hold to end).
    [[nodiscard]] bool opened_in_the_deletion();

    // Whether a program that opens the file while it is held waits for the
    // hold to end (a lease on POSIX) rather than fails (Windows), so that
    // holding the file a little longer costs it nothing.
    [[nodiscard]] static bool others_wait();

    // Ends the hold, lets such a program in, and waits, for about a second
    // at the most, until no other program has the deleted file open any
    // more, so that whatever it wrote there can still be read through the
    // file opened. False where one has it open still.
    [[nodiscard]] bool wait_until_let_go();

private:
    // How one try at keeping every other program away from the file went.
    enum class attempt { alone, busy, unguarded };

    deletion_hold(owned_system_state<deletion_hold> held, std::string_view name,
                  file_identity expected, file& opened, other_holders others)
        : state_(std::move(held)),
          name_(name),
          expected_(expected),
          opened_(&opened),
          others_(others) {}

    // The per-system steps of a hold, on which hold_for_deletion and remove
    // are built. begin readies opened, which name reached, to be held; try_once
    // tries once to keep other programs away; hand_back gives opened back to
    // the caller, held alone or not; still_alone tells whether no other
    // program has asked for the file since; delete_held deletes it; let_go
    // ends a hold that deleted nothing, and gives the caller its file back
    // as it had it.
    static result<owned_system_state<deletion_hold>> begin(std::string_view name,
                                                           file_identity expected, file& opened);
    static result<attempt> try_once(system_state<deletion_hold>& held, other_holders others);
    static void hand_back(system_state<deletion_hold>& held, file& opened, bool alone);
    static void let_go(system_state<deletion_hold>& held, file& opened);
    [[nodiscard]] bool still_alone();
    // Renames the file to set_aside_name where that is not empty and the
    // system can, telling so by setting set_aside_, and deletes it otherwise.
    [[nodiscard]] status delete_held(std::string_view set_aside_name);
    [[nodiscard]] static status delete_name(std::string_view name);
    [[nodiscard]] status remove_as(std::string_view set_aside_name);

    owned_system_state<deletion_hold> state_;
    std::string name_;
    file_identity expected_;
    file* opened_;
    other_holders others_;
    bool deleted_ = false;
    // The name the file was set aside under; empty where it was deleted.
    std::string set_aside_;

    friend result<deletion_hold> hold_for_deletion(std::string_view name, file& opened,
                                                   other_holders others);
};

// Holds opened, which name reached, for its deletion. Fails with
// std::errc::device_or_resource_busy while another program has the file
// open, after trying again for about a tenth of a second in case it has the
// file open only for a moment, and when name no longer reaches opened.
// opened must stay open while the hold lasts, and reads on through the hold.
// On Windows it is opened again, sharing nothing, for the hold; where the
// hold fails it is opened again as before, or, where its name no longer
// reaches it, for its status alone, so that it is never left closed. A file
// whose other holders do not matter is, on POSIX, held by its name check
// alone.
[[nodiscard]] result<deletion_hold> hold_for_deletion(
    std::string_view name, file& opened, other_holders others = other_holders::keep_it);

}  // namespace platform
