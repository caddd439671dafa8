// The platform on POSIX systems: argv as given, localtime_r under TZ, and raw
// write(2) on descriptor 1.

#include <cerrno>
#include <csignal>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

// Defined by the GNU and LLVM linkers at the first byte of the loaded image.
extern "C" const char __executable_start[];

namespace platform {
namespace {

const char* program_argument = nullptr;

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

LocalTime local_time()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return {0, 0};
    return {static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min)};
}

bool output_is_console()
{
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) return false;
    // A reader that has gone away, or a file-size limit, must show up as a
    // failed write with its error number, not kill the process. Only a pipe
    // or socket can raise the one signal and only a file the other.
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) std::signal(SIGPIPE, SIG_IGN);
    if (S_ISREG(status.st_mode)) std::signal(SIGXFSZ, SIG_IGN);
    return S_ISCHR(status.st_mode);
}

int write_output(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return disk_full_error;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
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

}  // namespace platform
