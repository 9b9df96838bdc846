// A library that the end-to-end tests preload into kesta, so that memory
// runs out in the middle of a run: the first allocation through operator new
// after the first write to the backup fails, once, as when memory is short
// at that very moment. It says on standard error when it is armed and when
// it fails an allocation, so that a test can show the fault was injected.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

namespace {

bool armed = false;
bool injected = false;

using write_function = ssize_t (*)(int, const void*, std::size_t);

write_function next_write() {
    static const auto next = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
    return next;
}

void say(std::string_view text) {
    if (write_function next = next_write()) (void)next(STDERR_FILENO, text.data(), text.size());
}

bool is_the_backup(int fd) {
    char link[64];
    char target[4096];
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target);
    if (length <= 0) return false;
    return std::string_view(target, static_cast<std::size_t>(length)).ends_with("/QM1_LOG.001");
}

bool fails_now() {
    if (!armed || injected) return false;
    injected = true;
    say("allocation failure injected\n");
    return true;
}

void* allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    void* memory = nullptr;
    const auto boundary = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (posix_memalign(&memory, boundary, size == 0 ? 1 : size) != 0) return nullptr;
    return memory;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, std::size_t count) {
    write_function next = next_write();
    if (next == nullptr) return -1;
    const ssize_t written = next(fd, bytes, count);
    if (!armed && written > 0 && is_the_backup(fd)) {
        armed = true;
        say("allocation failure armed\n");
    }
    return written;
}

void* operator new(std::size_t size) {
    void* memory = fails_now() ? nullptr : allocate(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void* operator new[](std::size_t size) { return operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return fails_now() ? nullptr : allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return fails_now() ? nullptr : allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
    void* memory = fails_now() ? nullptr : allocate_aligned(size, alignment);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return fails_now() ? nullptr : allocate_aligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return fails_now() ? nullptr : allocate_aligned(size, alignment);
}
