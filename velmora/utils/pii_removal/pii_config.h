// Masking of the file paths of a settings record before the record reaches a
// log: every path field of every effects configuration, its nested
// configurations included, goes through remove_pii_from_path (an empty path
// therefore reads "{filepath}"); every other value is copied unchanged.
#ifndef VELMORA_UTILS_PII_REMOVAL_PII_CONFIG_H_
#define VELMORA_UTILS_PII_REMOVAL_PII_CONFIG_H_

#include "velmora/settings/settings.h"

namespace velmora::utils::pii_removal {

// The copy keeps the effects configurations' shared mutex handles, as every
// copy of them does; it is only read.
VelmoraConfig remove_pii_from_config(const VelmoraConfig& config);

}  // namespace velmora::utils::pii_removal

#endif  // VELMORA_UTILS_PII_REMOVAL_PII_CONFIG_H_
