// The platform on POSIX systems: argv as given, localtime_r under TZ (once
// TZ is known to name a zone, and in a form that glibc and musl read
// alike), and raw write(2) on descriptor 1.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_errors.h"
#include "platform/time_zone.h"
#include "platform/wall_clock.h"

// A 32-bit time_t runs out in January 2038, and from then on the clock would
// read wrong. 32-bit systems are built with _TIME_BITS=64.
static_assert(sizeof(std::time_t) >= 8,
              "time_t must be 64 bits wide, or the clock reads wrong from 2038 on: "
              "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

// Defined by the GNU and LLVM linkers at the first byte of the loaded image.
extern "C" const char __executable_start[];

namespace vorlix::platform {
namespace {

const char* program_argument = nullptr;
bool output_console = false;

std::string_view without_directory(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path;
}

// TZ as the C library is handed it: written after "TZ=" for putenv, which
// keeps the very buffer. Zero until then, so that the program file carries
// no 4 KiB for it, as it would if it began as "TZ=".
std::array<char, 4096> tz_assignment;
constexpr std::string_view tz_prefix = "TZ=";

std::span<char> tz_value_space()
{
    std::copy(tz_prefix.begin(), tz_prefix.end(), tz_assignment.begin());
    return std::span<char>(tz_assignment).subspan(tz_prefix.size());
}

// What became of handing the C library a TZ.
enum class Handed { done, unknown_zone, failed };

Handed put_in_environment()
{
    return putenv(tz_assignment.data()) == 0 ? Handed::done : Handed::failed;
}

// The largest zone file read; the zone database's largest is a few KiB.
constexpr std::size_t largest_zone_file = 64 * std::size_t{1024};
std::array<char, largest_zone_file> zone_file_bytes;

// What a zone file turned out to be.
enum class ZoneFile { absent, whole, damaged };

// Whether the file at path is there and is a whole zone file: a file that
// is damaged is no zone, since the C library would read it as it stands.
// Opened without blocking, so that a FIFO or a device named by TZ cannot
// stop the run.
ZoneFile read_zone_file(const char* path)
{
    const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return ZoneFile::absent;
    struct stat status {};
    bool whole = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)
                 && static_cast<std::uintmax_t>(status.st_size) <= zone_file_bytes.size();
    const std::size_t size = whole ? static_cast<std::size_t>(status.st_size) : 0;
    std::size_t got = 0;
    while (whole && got < size) {
        const ssize_t read = ::read(descriptor, zone_file_bytes.data() + got, size - got);
        if (read < 0 && errno == EINTR) continue;
        whole = read > 0;
        if (whole) got += static_cast<std::size_t>(read);
    }
    ::close(descriptor);
    return whole && is_whole_zone_file({zone_file_bytes.data(), size}) ? ZoneFile::whole : ZoneFile::damaged;
}

// Finds the zone file that TZ names and hands the C library its absolute
// path, after a ":" (which says "a file" to both, where a path could be
// read as a rule): musl looks names up in folders of its own and never
// under TZDIR, and either library then reads the very file checked here. A
// relative TZDIR counts from the working folder, as it does for glibc; one
// that getcwd cannot name (outside the process's root) finds no zone.
Handed hand_over_zone_file(const char* tz)
{
    tz_value_space()[0] = ':';
    const std::span<char> space = tz_value_space().subspan(1);
    const char* tzdir = std::getenv("TZDIR");
    std::string_view file = zone_file_path(tz, tzdir, space);
    if (!file.empty() && !file.starts_with('/')) {
        if (getcwd(space.data(), space.size()) == nullptr) return Handed::unknown_zone;
        const std::size_t folder = std::strlen(space.data());
        if (folder + 1 >= space.size()) return Handed::unknown_zone;
        space[folder] = '/';
        file = zone_file_path(tz, tzdir, space.subspan(folder + 1));
    }
    if (file.empty() || read_zone_file(space.data()) != ZoneFile::whole) return Handed::unknown_zone;
    return put_in_environment();
}

// Hands the C library the rule that glibc and musl read alike; one too long
// for the buffer is no zone that both would read. Where that is TZ as it
// stands, TZ stays: putenv would search the whole environment once more.
Handed hand_over_rule(const char* tz)
{
    const std::string_view rule = rule_for_c_library(tz, tz_value_space());
    if (rule.empty()) return Handed::unknown_zone;
    if (rule == tz) return Handed::done;
    return put_in_environment();
}

// Without TZ, the system's zone file, which must be whole too; where it is
// damaged, the answer is UTC's, as where there is none.
Handed hand_over_system_zone()
{
    if (read_zone_file("/etc/localtime") != ZoneFile::damaged) return Handed::done;
    if (rule_for_c_library("", tz_value_space()).empty()) return Handed::failed;
    return put_in_environment();
}

}  // namespace

void start(int argc, char** argv)
{
    if (argc > 0) program_argument = argv[0];
}

const char* whole_command_line() { return nullptr; }

LocalTimeReading local_time()
{
    // The C library would answer for UTC where TZ names a zone it cannot
    // find; a rule or a name of UTC needs no file.
    const char* tz = std::getenv("TZ");
    Handed handed = Handed::done;
    switch (zone_request(tz)) {
    case ZoneRequest::system_zone:
        handed = hand_over_system_zone();
        break;
    case ZoneRequest::rule:
        handed = hand_over_rule(tz);
        break;
    case ZoneRequest::zone_file:
        handed = hand_over_zone_file(tz);
        break;
    }
    if (handed == Handed::unknown_zone) return {std::nullopt, tz};
    if (handed == Handed::failed) return {};
    // localtime_r need not look at TZ by itself; tzset() makes it.
    tzset();
    const std::optional<std::time_t> seconds = wall_clock_seconds();
    if (!seconds) return {};
    const std::time_t now = *seconds;
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return {};
    return {LocalTime{static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min)}, {}};
}

void prepare_output()
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) return;
    // A reader that has gone away, or a file-size limit, must show up as a
    // failed write with its error number, not kill the process. Only a pipe
    // or socket can raise the one signal and only a file the other.
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) std::signal(SIGPIPE, SIG_IGN);
    if (S_ISREG(status.st_mode)) std::signal(SIGXFSZ, SIG_IGN);
    output_console = S_ISCHR(status.st_mode);
}

bool output_is_console() { return output_console; }

IoError write_output(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return io_error_from_errno(errno);
        }
        if (written == 0) return disk_full_error;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::string_view module_name()
{
    // The file the kernel actually ran, whatever argv[0] claims.
    static char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
        return without_directory({path, static_cast<std::size_t>(length)});
    }
    return program_argument == nullptr ? std::string_view{} : without_directory(program_argument);
}

std::uint32_t module_offset(const void* address)
{
    const auto offset = reinterpret_cast<std::uintptr_t>(address)
                        - reinterpret_cast<std::uintptr_t>(__executable_start);
    return static_cast<std::uint32_t>(offset);
}

[[noreturn]] void end_process(int exit_code) { _exit(exit_code); }

}  // namespace vorlix::platform
