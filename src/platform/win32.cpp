// The platform on Windows: kernel32 only.

#include <windows.h>

#include "platform/platform.h"

namespace vorlix::platform {
namespace {

HANDLE standard_output = INVALID_HANDLE_VALUE;
bool output_console = false;

}  // namespace

void start(int, char**) {}

const char* whole_command_line() { return GetCommandLineA(); }

LocalTimeReading local_time()
{
    // GetLocalTime cannot fail, and the zone is the system's own setting.
    SYSTEMTIME now;
    GetLocalTime(&now);
    return {LocalTime{now.wHour, now.wMinute}, {}};
}

void prepare_output()
{
    standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    output_console = GetFileType(standard_output) == FILE_TYPE_CHAR;
}

bool output_is_console() { return output_console; }

IoError write_output(std::string_view bytes)
{
    // One WriteFile per buffer: a write that takes fewer bytes than it was
    // given means the medium has no room left. Windows error numbers are the
    // report's own codes.
    DWORD written = 0;
    if (!WriteFile(standard_output, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr)) {
        return {static_cast<int>(GetLastError()), false};
    }
    return written < bytes.size() ? disk_full_error : IoError{};
}

std::string_view module_name()
{
    static char path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string_view name(path, length < MAX_PATH ? length : MAX_PATH);
    const std::size_t separator = name.find_last_of("\\/");
    if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
    return name;
}

std::uint32_t module_offset(const void* address)
{
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(address, &region, sizeof region) == 0) return 0;
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address)
                                      - reinterpret_cast<std::uintptr_t>(region.AllocationBase));
}

[[noreturn]] void end_process(int exit_code) { ExitProcess(static_cast<UINT>(exit_code)); }

}  // namespace vorlix::platform
