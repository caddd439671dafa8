// launch PROGRAM FILE: starts PROGRAM with exactly the command line whose
// bytes are written in hexadecimal in FILE, with this process's standard
// handles, and ends with its exit code. Through it a test hands the program's
// command-line splitter the quotes, tabs and long words that no argv list can
// carry. (A file, since this launcher's own command line is bounded too.)

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 120;
    std::string hex;
    if (std::FILE* file = std::fopen(argv[2], "rb")) {
        char chunk[4096];
        std::size_t count = 0;
        while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) hex.append(chunk, count);
        std::fclose(file);
    } else {
        return 124;
    }
    std::string command_line;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
        const int high = hex_value(hex[index]);
        const int low = hex_value(hex[index + 1]);
        if (high < 0 || low < 0) return 121;
        command_line += static_cast<char>(high * 16 + low);
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(argv[1], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return 122;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 123;
    GetExitCodeProcess(process.hProcess, &exit_code);
    return static_cast<int>(exit_code);
}
