/*
 * Returns resource contents from a replaceable process-wide provider, or from a plain file when
 * none is installed. The provider is held by a shared pointer behind a mutex, so a reader can take
 * its own reference and work without the lock.
 */
#include "deps/mediapipe/util/resource_util.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/no_destructor.h"

namespace mediapipe {
namespace {

std::mutex& ProviderMutex() {
  static parlune::NoDestructor<std::mutex> mu;
  return *mu;
}

std::shared_ptr<ResourceProviderFn>& Provider() {
  static parlune::NoDestructor<std::shared_ptr<ResourceProviderFn>> provider;
  return *provider;
}

absl::Status ReadFile(const std::string& path, std::string* output, bool binary) {
  std::ifstream in(path, binary ? std::ios::in | std::ios::binary : std::ios::in);
  if (!in) return absl::NotFoundError("Unable to open resource file \"" + path + "\"");
  std::ostringstream s;
  s << in.rdbuf();
  // Tests the input stream only, so an empty file counts as success with empty contents.
  if (in.bad()) return absl::DataLossError("Unable to read resource file \"" + path + "\"");
  *output = s.str();
  return absl::OkStatus();
}

}  // namespace

void SetCustomGlobalResourceProvider(ResourceProviderFn fn) {
  std::lock_guard<std::mutex> lock(ProviderMutex());
  // An empty function is stored as null, which is what selects the file reader.
  Provider() = fn ? std::make_shared<ResourceProviderFn>(std::move(fn)) : nullptr;
}

bool HasCustomGlobalResourceProvider() {
  std::lock_guard<std::mutex> lock(ProviderMutex());
  return Provider() != nullptr;
}

absl::Status GetResourceContents(const std::string& path, std::string* output, bool read_as_binary) {
  std::shared_ptr<ResourceProviderFn> provider;
  {
    std::lock_guard<std::mutex> lock(ProviderMutex());
    // Copied so that the call runs unlocked and the provider stays alive if it is replaced
    // meanwhile.
    provider = Provider();
  }
  // A custom provider is not told about read_as_binary.
  if (provider) return (*provider)(path, output);
  return ReadFile(path, output, read_as_binary);
}

std::string PathToResourceAsFile(const std::string& path) { return path; }

}  // namespace mediapipe
