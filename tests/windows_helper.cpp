// Windows programs that use the log while kesta.exe runs, for the end-to-end
// tests under Wine:
//
//   windows_helper MODE LOG STOP_FILE MINIMUM
//
// Every mode but viewer writes numbered lines "line N" to LOG, one every two
// milliseconds, until it has written MINIMUM lines and STOP_FILE exists, and
// then prints how many lines it wrote and how often an open was refused.
// fopen_writer, create_file_writer and sopen_writer keep LOG open all the
// while, through the C runtime's fopen("a"), through CreateFile sharing
// everything and through _sopen with _SH_DENYNO. logger opens LOG, appends
// one line and closes it again for every line; an open refused because
// another program holds the file alone is tried again, as a logger that
// keeps its lines does. appender does the same as cmd's echo >> does: an
// open refused drops that line, whose number it prints on a line of its own
// before the count. viewer opens LOG sharing everything, as an editor or a
// tail tool does, and holds it until STOP_FILE exists.
//
// Four modes hold another file, LOG standing for it, until STOP_FILE exists:
// note_reader opens it sharing only reading, as .NET's File.OpenRead does;
// note_sharer opens it sharing reading and writing but not its deletion;
// note_holder opens it for reading sharing nothing, as a scanner does;
// whole_file_lock takes a shared lock over the whole file, as Boost's
// file_lock and Rust's File::lock_shared do; run_lock holds the lock that a
// run of kesta takes on the file, the mutexes named after its volume serial
// number and file ID.
//
// brief_holder opens LOG sharing only reading, as a logger that opens the log
// for each line does, and keeps it open until the report QM1_LOG.LOG beside
// it holds a row, so until kesta.exe comes to hold the log, and MINIMUM
// milliseconds after that; it prints how long it held the log after the
// row.
//
// run_in, unlike the others, runs a program: windows_helper run_in
// DIRECTORY PROGRAM 0 runs PROGRAM, a Windows path, in DIRECTORY, a Windows
// path too, with this helper's standard handles, and ends with its exit
// status.
//
// Each mode creates STOP_FILE.MODE.ready once LOG is open (or, for the logger,
// once its first line is written), so that a test starts kesta only then.
// The exit status is 0, or 1 with a message on standard error.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD line_pause_milliseconds = 2;

struct settings {
    std::string mode;
    std::string log;
    std::string stop_file;
    long minimum = 0;
};

bool exists(const std::string& name) {
    return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void say_ready(const settings& given) {
    std::ofstream(given.stop_file + "." + given.mode + ".ready").put('\n');
}

std::string numbered(long number) { return "line " + std::to_string(number) + "\n"; }

int fail(const char* what) {
    (void)std::fprintf(stderr, "windows_helper: %s failed (error %lu, errno %d)\n", what,
                       GetLastError(), errno);
    return 1;
}

// Writes lines through write_line until enough are written and the test has
// said stop; gives the exit status.
template <typename writer>
int write_lines(const settings& given, writer write_line, long& refused) {
    long written = 0;
    while (written < given.minimum || !exists(given.stop_file)) {
        if (!write_line(numbered(written), refused)) return fail("writing a line");
        ++written;
        if (written == 1) say_ready(given);
        Sleep(line_pause_milliseconds);
    }
    (void)std::printf("%ld %ld\n", written, refused);
    return 0;
}

int fopen_writer(const settings& given) {
    std::FILE* log = std::fopen(given.log.c_str(), "a");
    if (log == nullptr) return fail("fopen");
    long refused = 0;
    const int status = write_lines(
        given,
        [log](const std::string& line, long&) {
            return std::fwrite(line.data(), 1, line.size(), log) == line.size() &&
                   std::fflush(log) == 0;
        },
        refused);
    (void)std::fclose(log);
    return status;
}

int create_file_writer(const settings& given) {
    HANDLE log = CreateFileA(given.log.c_str(), FILE_APPEND_DATA, share_all, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return fail("CreateFile");
    long refused = 0;
    const int status = write_lines(
        given,
        [log](const std::string& line, long&) {
            DWORD count = 0;
            return WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &count, nullptr) &&
                   count == line.size();
        },
        refused);
    CloseHandle(log);
    return status;
}

int sopen_writer(const settings& given) {
    const int log = _sopen(given.log.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY,
                           _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (log == -1) return fail("_sopen");
    long refused = 0;
    const int status = write_lines(
        given,
        [log](const std::string& line, long&) {
            return _write(log, line.data(), static_cast<unsigned>(line.size())) ==
                   static_cast<int>(line.size());
        },
        refused);
    _close(log);
    return status;
}

// A file held alone refuses the open with a sharing violation; one whose
// deletion is pending refuses it with access denied until its last handle
// closes.
int logger(const settings& given) {
    long refused = 0;
    return write_lines(
        given,
        [&given](const std::string& line, long& refusals) {
            HANDLE log = INVALID_HANDLE_VALUE;
            for (;;) {
                log = CreateFileA(given.log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (log != INVALID_HANDLE_VALUE) break;
                const DWORD failure = GetLastError();
                if (failure != ERROR_SHARING_VIOLATION && failure != ERROR_ACCESS_DENIED)
                    return false;
                ++refusals;
                Sleep(1);
            }
            DWORD count = 0;
            const bool written =
                WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &count, nullptr) &&
                count == line.size();
            return CloseHandle(log) && written;
        },
        refused);
}

// As cmd opens a file that >> appends to: for writing, sharing reading and
// writing, and once only.
int appender(const settings& given) {
    long refused = 0;
    return write_lines(
        given,
        [&given](const std::string& line, long& refusals) {
            HANDLE log =
                CreateFileA(given.log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (log == INVALID_HANDLE_VALUE) {
                const DWORD failure = GetLastError();
                if (failure != ERROR_SHARING_VIOLATION && failure != ERROR_ACCESS_DENIED)
                    return false;
                ++refusals;
                (void)std::printf("dropped %s", line.c_str() + 5);
                return true;
            }
            DWORD count = 0;
            const bool written =
                SetFilePointer(log, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
                WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &count, nullptr) &&
                count == line.size();
            return CloseHandle(log) && written;
        },
        refused);
}

int viewer(const settings& given) {
    HANDLE log = CreateFileA(given.log.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return fail("CreateFile");
    say_ready(given);
    while (!exists(given.stop_file)) Sleep(line_pause_milliseconds);
    CloseHandle(log);
    (void)std::printf("0 0\n");
    return 0;
}

// Holds whatever hold gave until the test says stop.
int hold_until_stopped(const settings& given, HANDLE file) {
    say_ready(given);
    while (!exists(given.stop_file)) Sleep(line_pause_milliseconds);
    CloseHandle(file);
    (void)std::printf("0 0\n");
    return 0;
}

int opener(const settings& given, DWORD sharing) {
    HANDLE file = CreateFileA(given.log.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail("CreateFile");
    return hold_until_stopped(given, file);
}

int whole_file_lock(const settings& given) {
    HANDLE file = CreateFileA(given.log.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail("CreateFile");
    OVERLAPPED from_the_start{};
    if (!LockFileEx(file, 0, 0, MAXDWORD, MAXDWORD, &from_the_start)) return fail("LockFileEx");
    return hold_until_stopped(given, file);
}

// The name is made as kesta makes it, in both of its namespaces.
int run_lock(const settings& given) {
    HANDLE file = CreateFileA(given.log.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail("CreateFile");
    FILE_ID_INFO id_information{};
    if (!GetFileInformationByHandleEx(file, FileIdInfo, &id_information, sizeof id_information))
        return fail("GetFileInformationByHandleEx");
    const char* digits = "0123456789abcdef";
    std::string name = "kesta-file-";
    for (int digit = 15; digit >= 0; --digit)
        name += digits[(id_information.VolumeSerialNumber >> (4 * digit)) & 15];
    name += '-';
    for (int byte = 15; byte >= 0; --byte) {
        name += digits[id_information.FileId.Identifier[byte] >> 4];
        name += digits[id_information.FileId.Identifier[byte] & 15];
    }
    for (const char* space : {"Global\\", "Local\\"}) {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, (space + name).c_str());
        if (mutex == nullptr && std::string(space) == "Local\\") return fail("CreateMutex");
    }
    return hold_until_stopped(given, file);
}

// The report holds its header, seven rows of 80 bytes, until kesta.exe
// writes the run's row, the last step before it holds the log.
int brief_holder(const settings& given) {
    constexpr ULONGLONG header_size = ULONGLONG{7} * 80;
    HANDLE log = CreateFileA(given.log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return fail("CreateFile");
    say_ready(given);
    const ULONGLONG give_up = GetTickCount64() + 60'000;
    for (;;) {
        WIN32_FILE_ATTRIBUTE_DATA report{};
        if (GetFileAttributesExA("QM1_LOG.LOG", GetFileExInfoStandard, &report) &&
            ((ULONGLONG{report.nFileSizeHigh} << 32) | report.nFileSizeLow) > header_size)
            break;
        if (GetTickCount64() > give_up) {
            CloseHandle(log);
            return fail("waiting for the report's row");
        }
        Sleep(1);
    }
    const ULONGLONG row_seen = GetTickCount64();
    Sleep(static_cast<DWORD>(given.minimum));
    const ULONGLONG held = GetTickCount64() - row_seen;
    CloseHandle(log);
    (void)std::printf("%llu 0\n", held);
    return 0;
}

int run_in(const std::string& directory, const std::string& program) {
    std::string command_line = "\"" + program + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.c_str(), &startup, &process))
        return fail("CreateProcess");
    CloseHandle(process.hThread);
    DWORD status = 1;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &status))
        status = static_cast<DWORD>(fail("waiting for the program"));
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        (void)std::fprintf(stderr, "usage: windows_helper MODE LOG STOP_FILE MINIMUM\n");
        return 1;
    }
    const settings given{argv[1], argv[2], argv[3], std::strtol(argv[4], nullptr, 10)};
    const std::string& mode = given.mode;
    if (mode == "fopen_writer") return fopen_writer(given);
    if (mode == "create_file_writer") return create_file_writer(given);
    if (mode == "sopen_writer") return sopen_writer(given);
    if (mode == "logger") return logger(given);
    if (mode == "appender") return appender(given);
    if (mode == "viewer") return viewer(given);
    if (mode == "note_reader") return opener(given, FILE_SHARE_READ);
    if (mode == "note_sharer") return opener(given, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (mode == "note_holder") return opener(given, 0);
    if (mode == "whole_file_lock") return whole_file_lock(given);
    if (mode == "run_lock") return run_lock(given);
    if (mode == "brief_holder") return brief_holder(given);
    if (mode == "run_in") return run_in(argv[2], argv[3]);
    (void)std::fprintf(stderr, "windows_helper: unknown mode %s\n", argv[1]);
    return 1;
}
