/*
 * Folds errno values that mean the same to the report into one named failure, passing others
 * through unnamed.
 */
#include "platform/posix_errors.h"

#include <cerrno>

namespace vorlix::platform {

IoError io_error_from_errno(int error_number)
{
    switch (error_number) {
    case ENOENT:
        return file_not_found_error;
    case ENAMETOOLONG:
        return invalid_filename_error;
    case EMFILE:
    case ENFILE:
        return too_many_open_files_error;
    case EACCES:
    case EPERM:
        return file_access_denied_error;
    case ENOSPC:
    case EDQUOT:
    // A file-size limit arrives here as EFBIG because prepare_output() ignores SIGXFSZ, which
    // would otherwise kill the process.
    case EFBIG:
        return disk_full_error;
    default:
        return {error_number, true};
    }
}

}  // namespace vorlix::platform
