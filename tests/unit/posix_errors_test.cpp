#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "main/fault_report.h"
#include "platform/posix_errors.h"

namespace vorlix {
namespace {

TEST(IoErrorFromErrno, TranslatesByMeaning)
{
    const std::pair<int, std::string_view> cases[] = {
        {ENOENT, "File not found"},
        {ENAMETOOLONG, "Invalid filename"},
        {EMFILE, "Too many open files"},
        {ENFILE, "Too many open files"},
        {EACCES, "File access denied"},
        {EPERM, "File access denied"},
        {ENOSPC, "Disk full"},
        {EDQUOT, "Disk full"},
        {EFBIG, "Disk full"},
    };
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(FaultMessage::io_error(platform::io_error_from_errno(number)).text(), text)
            << "errno " << number;
    }
}

TEST(IoErrorFromErrno, ShowsEveryOtherNumberAsItIs)
{
    // Among them the numbers that the report's table knows but the system
    // means other things by (EIO is 5, ENETDOWN is 100 on most Linux
    // machines), whatever this system's numbers are.
    const std::set<int> translated = {ENOENT, ENAMETOOLONG, EMFILE, ENFILE, EACCES,
                                      EPERM,  ENOSPC,       EDQUOT, EFBIG};
    for (int number = 1; number < 4096; ++number) {
        if (translated.count(number) != 0) continue;
        EXPECT_EQ(FaultMessage::io_error(platform::io_error_from_errno(number)).text(),
                  "I/O error " + std::to_string(number));
    }
}

}  // namespace
}  // namespace vorlix
