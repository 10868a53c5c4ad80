// Resource files read by calculators (models, metadata), through a
// process-wide provider that the host program may replace.
#ifndef DEPS_MEDIAPIPE_UTIL_RESOURCE_UTIL_H_
#define DEPS_MEDIAPIPE_UTIL_RESOURCE_UTIL_H_

#include <functional>
#include <string>

#include "absl/status/status.h"

namespace mediapipe {

// Fills `output` with the contents of the resource `path`.
using ResourceProviderFn = std::function<absl::Status(const std::string& path, std::string* output)>;

// Installs the provider used by GetResourceContents from now on (an empty
// function restores the default, which reads `path` as a file). Call before
// graphs run; calls that are already reading keep the provider they took.
void SetCustomGlobalResourceProvider(ResourceProviderFn fn);
bool HasCustomGlobalResourceProvider();

// Reads the resource through the installed provider.
absl::Status GetResourceContents(const std::string& path, std::string* output, bool read_as_binary = true);

// The path to open for a resource; with the default provider the path itself.
std::string PathToResourceAsFile(const std::string& path);

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_UTIL_RESOURCE_UTIL_H_
