#include "posix_errors.h"

#include <cerrno>

namespace platform {

IoError io_error_from_errno(int error_number)
{
    switch (error_number) {
    case ENOENT:
        return {2, false};
    case ENAMETOOLONG:
        return {3, false};
    case EMFILE:
    case ENFILE:
        return {4, false};
    case EACCES:
    case EPERM:
        return {5, false};
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return disk_full_error;
    default:
        return {error_number, true};
    }
}

}  // namespace platform
