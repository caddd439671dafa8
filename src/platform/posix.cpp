// The platform on POSIX systems: argv as given, localtime_r under TZ, and raw
// write(2) on descriptor 1.

#include <cerrno>
#include <csignal>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_errors.h"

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

}  // namespace

void start(int argc, char** argv)
{
    if (argc > 0) program_argument = argv[0];
}

const char* whole_command_line() { return nullptr; }

std::optional<LocalTime> local_time()
{
    // localtime_r need not look at TZ by itself; tzset() makes it.
    tzset();
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return std::nullopt;
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return std::nullopt;
    return LocalTime{static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min)};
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
