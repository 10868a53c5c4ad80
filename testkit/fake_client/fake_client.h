// Plays the client's side of the headset host: creates the two pipes, starts
// ParluneHeadset with the three command-line fields, sends and reads messages
// (plain or enciphered with the shared key), and waits for the host to end.
//
// Every instance works in a temporary folder of its own (runtime folder, log
// folder, key file, registry root), so tests can run side by side.
#ifndef TESTKIT_FAKE_CLIENT_FAKE_CLIENT_H_
#define TESTKIT_FAKE_CLIENT_FAKE_CLIENT_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class MessagePipe;
class MessagePipeServer;
namespace process {
class Child;
}
}  // namespace platform

namespace testkit {

class FakeClient {
 public:
  // Prepares the folder: runtime folder, "<log>/zad" and a 0600 key file.
  FakeClient();
  ~FakeClient();

  // The environment the host gets (runtime folder, log folder, key file,
  // registry root).
  std::vector<std::string> HostEnvironment() const;
  // Adds "name=value" to the host's environment (for example a device root
  // that the test's simulator serves). Only before Start.
  void AddHostVariable(const std::string& name, const std::string& value);
  // The three fields for the given names and parent pid.
  static std::string CommandLine(const std::string& readPipe, const std::string& writePipe, std::int32_t parentPid);

  // Creates the pipes and starts the host with the standard command line (the
  // parent is this process unless given). False on failure.
  bool Start(const std::filesystem::path& hostBinary, std::optional<std::int32_t> parentPid = std::nullopt);
  // Starts the host with exactly this argument (no pipes are created).
  bool StartWithArgument(const std::filesystem::path& hostBinary, const std::string& argument);
  // Waits for the host to connect to both pipes.
  bool AcceptHost(int timeoutMs);

  bool SendRaw(const std::string& text);
  // Enciphers the plain message with the key and sends it.
  bool SendPlain(const std::string& plain);
  // The next message from the host (raw), or nothing within the time-out.
  std::optional<std::string> ReadRaw(int timeoutMs);
  // Deciphers a pipe message with the key ("" when it does not decipher).
  std::string Decipher(const std::string& message) const;
  // Closes the client's ends of both pipes.
  void ClosePipes();

  // Exit code of the host, or nothing while it still runs after the time-out.
  std::optional<int> WaitHost(int timeoutMs);
  int HostPid() const;
  std::string LogText() const;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& logFolder() const { return logFolder_; }
  // The host's registry root (PARLUNE_REGISTRY_ROOT); empty until a test fills it.
  std::filesystem::path registryRoot() const { return folder_ / "registry"; }
  const std::uint8_t* key() const { return key_; }
  const std::string& readPipeName() const { return readPipeName_; }
  const std::string& writePipeName() const { return writePipeName_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path logFolder_;
  std::filesystem::path keyFile_;
  std::uint8_t key_[32];
  std::string readPipeName_;   // the host reads it: the client writes
  std::string writePipeName_;  // the host writes it: the client reads
  std::vector<std::string> extraEnvironment_;
  std::unique_ptr<platform::MessagePipeServer> toHostServer_;
  std::unique_ptr<platform::MessagePipeServer> fromHostServer_;
  std::unique_ptr<platform::MessagePipe> toHost_;
  std::unique_ptr<platform::MessagePipe> fromHost_;
  std::unique_ptr<platform::process::Child> host_;
};

}  // namespace testkit

#endif  // TESTKIT_FAKE_CLIENT_FAKE_CLIENT_H_
