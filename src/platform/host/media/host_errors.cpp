/*
 * Turns a host errno value into a ZAV return code by searching a small fixed table, first match
 * first.
 */
#include "platform/host/media/host_errors.h"

#include <cerrno>

namespace zavhost {

// Zero is not in the table either, so it yields the fallback, not rc_ok: call this only after a
// failure.
ReturnCode rc_from_errno(int error, ReturnCode fallback) {
    struct Mapping {
        int error;
        ReturnCode rc;
    };
    // Several errors share one code: EDQUOT and EFBIG both report a full disk.
    static const Mapping table[] = {
        {ENOENT, rc_file_not_found},    {ENOTDIR, rc_path_not_found},     {EACCES, rc_access_denied},
        {EPERM, rc_access_denied},      {EEXIST, rc_access_denied},       {EISDIR, rc_access_denied},
        {EROFS, rc_write_protected},    {ENOSPC, rc_disk_full},           {EDQUOT, rc_disk_full},
        {EFBIG, rc_disk_full},          {ENOTEMPTY, rc_directory_not_empty}, {EMFILE, rc_too_many_open_files},
        {ENFILE, rc_too_many_open_files}, {ENAMETOOLONG, rc_invalid_name}, {ELOOP, rc_access_denied},
        {EBUSY, rc_sharing_violation},  {ETXTBSY, rc_sharing_violation},  {ENXIO, rc_not_ready},
        {ENODEV, rc_not_ready},
    };
    for (const Mapping& m : table)
        if (m.error == error) return m.rc;
    // EIO, for one, has no row and ends here.
    return fallback;
}

}  // namespace zavhost
