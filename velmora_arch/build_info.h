// The build-information document compiled into the processor: release tag,
// commit (taken from git when the build was configured), framework and model.
#ifndef VELMORA_ARCH_BUILD_INFO_H_
#define VELMORA_ARCH_BUILD_INFO_H_

#include <string>

namespace velmora {

// The compiled-in document, keys in their written order.
const char* build_info_document();

// {"versions": <document>} in the compact form, every object's keys in
// ascending byte order, non-ASCII text as it is. Built anew at every call.
std::string build_info_versions();

// The commit the build was configured from (40 lower-case hex digits; 40
// zeros when git could not tell).
const char* build_commit_hash();

}  // namespace velmora

#endif  // VELMORA_ARCH_BUILD_INFO_H_
