// The file tasks that every system shares, written once on the primitives
// of platform/primitives.hpp: opening a file for a task, reading and writing
// it whole, and what a failure to open one says.
#include <chrono>
#include <new>
#include <thread>

#include "platform/files.hpp"
#include "platform/primitives.hpp"
#include "platform/results.hpp"

namespace platform {

namespace primitives {

// Trying an existing file first tells it from a new one, which alone is
// given its owner's write permission; a name that appears and vanishes again
// between the tries is tried a few times, never without end.
result<opened_handle> open_or_create(std::string_view name, const open_request& request) {
    constexpr int attempts = 3;
    open_request new_file = request;
    new_file.refuse_read_only = false;
    error last_failure{};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto opened = open_existing(name, request);
        if (opened.ok()) return opened_handle{opened.value(), false};
        if (!reports_missing_file(opened.failure())) return opened.failure();
        opened = create_new(name, new_file);
        if (opened.ok()) {
            if (auto failure = give_owner_write(opened.value()); failed(failure)) {
                (void)close(opened.value());
                return *failure;
            }
            return opened_handle{opened.value(), true};
        }
        if (!reports_existing_file(opened.failure())) return opened.failure();
        last_failure = opened.failure();
    }
    return last_failure;
}

result<opened_handle> open_or_create_either(std::string_view name, const open_request& first,
                                            const open_request& second) {
    auto opened = open_or_create(name, first);
    if (!opened.ok() && reports_denied_access(opened.failure()))
        opened = open_or_create(name, second);
    return opened;
}

written_bytes write_all(single_write write, std::intptr_t handle,
                        std::span<const std::byte> bytes) {
    written_bytes written;
    while (!bytes.empty()) {
        auto count = write(handle, bytes);
        if (!count.ok()) {
            written.failure = count.failure();
            break;
        }
        // A write that takes nothing and reports nothing would loop forever.
        if (count.value() == 0) {
            written.failure = stalled_write();
            break;
        }
        written.count += count.value();
        bytes = bytes.subspan(count.value());
    }
    return written;
}

}  // namespace primitives

transfer_buffer::transfer_buffer(std::size_t size) : alignment_(primitives::page_size()) {
    bytes_ = {static_cast<std::byte*>(::operator new[](size, std::align_val_t{alignment_})), size};
}

transfer_buffer::~transfer_buffer() {
    if (bytes_.data() != nullptr) ::operator delete[](bytes_.data(), std::align_val_t{alignment_});
}

file& file::operator=(file&& other) noexcept {
    if (this != &other) {
        if (is_open()) (void)primitives::close(handle_);
        handle_ = std::exchange(other.handle_, no_handle);
        created_ = other.created_;
        written_ = other.written_;
        lock_ = std::move(other.lock_);
    }
    return *this;
}

file::~file() {
    if (is_open()) (void)primitives::close(handle_);
}

result<std::size_t> file::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto count = primitives::read_once_at(handle_, offset + filled, buffer.subspan(filled));
        if (!count.ok()) return count.failure();
        if (count.value() == 0) break;
        filled += count.value();
    }
    return filled;
}

status file::write_all(std::span<const std::byte> bytes) {
    const primitives::written_bytes written =
        primitives::write_all(primitives::write_once, handle_, bytes);
    written_ += written.count;
    return written.failure;
}

status file::write_all_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        auto count = primitives::write_once_at(handle_, offset, bytes);
        if (!count.ok()) return count.failure();
        if (count.value() == 0) return primitives::stalled_write();
        offset += count.value();
        bytes = bytes.subspan(count.value());
    }
    return std::nullopt;
}

result<file_status> file::describe() { return primitives::describe(handle_); }

result<bool> file::has_a_name() { return primitives::has_a_name(handle_); }

// The handle is gone even when closing it reports an error, so it is never
// closed twice. The lock goes with it.
status file::close() {
    status outcome = primitives::close(std::exchange(handle_, no_handle));
    lock_.reset();
    return outcome;
}

namespace {

error busy() { return {std::make_error_code(std::errc::device_or_resource_busy)}; }

}  // namespace

failure_kind kind_of_failure(const error& failure) {
    if (primitives::reports_missing_file(failure)) return failure_kind::missing;
    if (primitives::reports_denied_access(failure)) return failure_kind::denied;
    if (primitives::reports_file_in_use(failure)) return failure_kind::in_use;
    return failure_kind::other;
}

result<file> open_for_reading(std::string_view name) {
    auto opened = primitives::open_existing(name, {.wanted = primitives::access::read_only});
    if (!opened.ok()) return opened.failure();
    return file(opened.value());
}

// Reading lets a run look at what an earlier run left; a file its user may
// write but not read is still appended to.
result<file> open_for_appending(std::string_view name, new_file made) {
    const bool owner_only = made == new_file::owner_only;
    auto opened = primitives::open_or_create_either(name,
                                                    {.wanted = primitives::access::read_write,
                                                     .at_end = true,
                                                     .refuse_read_only = true,
                                                     .owner_only = owner_only},
                                                    {.wanted = primitives::access::write_only,
                                                     .at_end = true,
                                                     .refuse_read_only = true,
                                                     .owner_only = owner_only});
    if (!opened.ok()) return opened.failure();
    return file(opened.value().handle, opened.value().created);
}

// A program that has the file open sharing no writing (on Windows) has it
// open perhaps only for a moment, so such a refusal is tried again for about
// a tenth of a second, as a hold is.
result<file> open_for_rewriting(std::string_view name) {
    constexpr int attempts = 10;
    constexpr auto pause = std::chrono::milliseconds(10);
    for (int attempt = 1;; ++attempt) {
        auto opened = primitives::open_or_create(
            name, {.wanted = primitives::access::write_only, .refuse_read_only = true});
        if (opened.ok()) return file(opened.value().handle, opened.value().created);
        if (!primitives::reports_file_in_use(opened.failure())) return opened.failure();
        if (attempt == attempts) return busy();
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace platform
