// The values the platform layer's tasks give back: a failure as the
// system's reason for it, a value or that failure, and what a status call
// tells of a file and which file it is.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

namespace platform {

// The system's reason for a failure.
struct error {
    std::error_code code;
};

// Either a value or the error that prevented it.
template <typename value_type>
class result {
public:
    result(value_type value) : value_(std::move(value)) {}
    result(error failure) : failure_(failure) {}

    [[nodiscard]] bool ok() const { return value_.has_value(); }
    [[nodiscard]] value_type& value() {
        assert(ok());
        return *value_;
    }
    [[nodiscard]] const value_type& value() const {
        assert(ok());
        return *value_;
    }
    [[nodiscard]] const error& failure() const { return failure_; }

private:
    std::optional<value_type> value_;
    error failure_{};
};

// An empty result: std::nullopt on success.
using status = std::optional<error>;

[[nodiscard]] inline bool failed(const status& outcome) { return outcome.has_value(); }
[[nodiscard]] inline bool succeeded(const status& outcome) { return !outcome.has_value(); }

// Which file a name or an open file is, whatever name reached it: the device
// and inode, or the volume serial number and file index.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    friend bool operator==(const file_identity&, const file_identity&) = default;
};

// Which file an open file is, in terms that stay the same when its file
// system comes back after a restart, perhaps under another device number:
// the file system's own UUID where the system gives it (on btrfs the whole
// file system's, which its snapshots share, rather than the subvolume's;
// else its ID f_fsid), the inode and the file's birth time where the system keeps one (0 where it
// does not); on Windows the volume serial number and the file index.
struct lasting_identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::int64_t birth = 0;
    friend bool operator==(const lasting_identity&, const lasting_identity&) = default;
};

// What one status call tells of an open file.
struct file_status {
    std::uint64_t size = 0;
    file_identity identity;
    // When the file's data last changed, in the system's own units: equal
    // readings mean no change in between.
    std::int64_t modified = 0;
    // Read-only in the DOS sense: no write permission at all, or the
    // read-only attribute.
    bool read_only = false;
};

// What a failure to open or look at a file says, in the terms a run tells
// the operator.
enum class failure_kind { missing, denied, in_use, other };

[[nodiscard]] failure_kind kind_of_failure(const error& failure);

}  // namespace platform
