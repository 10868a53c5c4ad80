// Where the file sources find the file a settings path names. The path is
// outside input: only an existing regular file is opened (a FIFO or a device
// would block or never end), and a relative name may not climb out of the
// resources folder.
#ifndef CALCULATORS_TRV_VP_MEDIA_FILE_H_
#define CALCULATORS_TRV_VP_MEDIA_FILE_H_

#include <string>

namespace trv::vp {

// The canonical path of the existing regular file that `resolved` (the
// resource path of `name`) names, or empty when there is none or when the
// relative `name` climbs out of the resources folder.
std::string resolve_media_file(const std::string& name, const std::string& resolved);

}  // namespace trv::vp

#endif  // CALCULATORS_TRV_VP_MEDIA_FILE_H_
