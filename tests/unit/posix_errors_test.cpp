#include <gtest/gtest.h>

#include <cerrno>

#include "main/fault_report.h"
#include "platform/posix_errors.h"

namespace vorlix {
namespace {

TEST(IoErrorFromErrno, TranslatesByMeaningAndShowsTheRestAsNumbers)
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
        // The numbers the report's table knows, but here meaning other things.
        {EIO, "I/O error 5"},
        {ESRCH, "I/O error 3"},
        {ENETDOWN, "I/O error 100"},
        {ENETUNREACH, "I/O error 101"},
        {EISCONN, "I/O error 106"},
        {EBADF, "I/O error 9"},
        {EPIPE, "I/O error 32"},
    };
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(FaultMessage::io_error(platform::io_error_from_errno(number)).text(), text)
            << "errno " << number;
    }
}

}  // namespace
}  // namespace vorlix
