// The platform on POSIX systems: argv as given, localtime_r under TZ (once
// TZ is known to name a zone, and in a form that glibc and musl read
// alike), and raw write(2) on descriptor 1.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <csignal>
#include <cstdlib>
#include <ctime>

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

// TZ as the C library is handed it, when it is not TZ as it stands: written
// after "TZ=" for putenv, which keeps the very buffer. Filled in only when
// needed, so that the program file carries no 4 KiB of zeros for it.
std::array<char, 4096> tz_assignment;
constexpr std::string_view tz_prefix = "TZ=";

std::span<char> tz_value_space()
{
    std::copy(tz_prefix.begin(), tz_prefix.end(), tz_assignment.begin());
    return std::span<char>(tz_assignment).subspan(tz_prefix.size());
}

// Whether the zone file at path is there and is one. Opened without
// blocking, so that a FIFO or a device named by TZ cannot stop the run.
bool is_zone_file(const char* path)
{
    const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    std::array<char, 4> header{};
    const bool zone_file = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)
                           && ::read(descriptor, header.data(), header.size()) == static_cast<ssize_t>(header.size())
                           && is_zone_file_header({header.data(), header.size()});
    ::close(descriptor);
    return zone_file;
}

// Finds the zone file that TZ names and hands the C library its absolute
// path, after a ":": musl looks names up in folders of its own and never under TZDIR,
// and either library then reads the very file found here. A relative TZDIR
// counts from the working folder, as it does for glibc.
bool hand_over_zone_file(const char* tz)
{
    // A leading ":" says "a file" to both, where a path could be read as a rule.
    tz_value_space()[0] = ':';
    const std::span<char> space = tz_value_space().subspan(1);
    const char* tzdir = std::getenv("TZDIR");
    std::string_view file = zone_file_path(tz, tzdir, space);
    if (!file.empty() && !file.starts_with('/')) {
        if (getcwd(space.data(), space.size()) == nullptr) return false;
        const std::size_t folder = std::strlen(space.data());
        if (folder + 1 >= space.size()) return false;
        space[folder] = '/';
        file = zone_file_path(tz, tzdir, space.subspan(folder + 1));
    }
    if (file.empty() || !is_zone_file(space.data())) return false;
    return putenv(tz_assignment.data()) == 0;
}

// Hands the C library the rule that glibc and musl read alike, where TZ as
// it stands is not.
void hand_over_rule(const char* tz)
{
    if (!rule_for_c_library(tz, tz_value_space()).empty()) putenv(tz_assignment.data());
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
    switch (zone_request(tz)) {
    case ZoneRequest::system_zone:
        break;
    case ZoneRequest::rule:
        hand_over_rule(tz);
        break;
    case ZoneRequest::zone_file:
        if (!hand_over_zone_file(tz)) return {std::nullopt, tz};
        break;
    }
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
