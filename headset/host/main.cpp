// ParluneHeadset: the headset host the client starts beside itself with the
// three fields "read pipe|write pipe|parent" (each in standard Base64).
#include <string>

#include "headset/host/datarouter.h"
#include "headset/host/eventdatahandler.h"
#include "headset/host/headsethost.h"
#include "headset/host/logger.h"
#include "headset/host/pipe_key.h"
#include "platform/crash.h"

namespace {

std::string GetDumpFilePath() {
  CSHPLogger::GetInstance();
  return CSHPLogger::GetLogDirectory() + "/zad/zad.dmp";
}

void AfterCrashReport(const char* path, bool written) {
  if (written) ZAD_LOG("MakeMiniDump", "main", "::MiniDumpWriteDump succeeds, dump file path: " << path);
}

// The client passes the fields as one argument; several are joined by blanks,
// as one command-line text would hold them.
std::string CommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  auto logger = CSHPLogger::GetInstance();
  ZAD_LOG("wWinMain", "main", "zad process is now starting ...");
  // Reports hold stack frames and the module list only, never memory.
  platform::crash::install(GetDumpFilePath(), &AfterCrashReport);
  ZAD_LOG("wWinMain", "main", "callbackUnhandledHandler is set");

  std::string keyError;
  std::uint8_t probe[32];
  if (!ReadPipeKey(probe, &keyError)) {
    ZAD_LOG_AT(2, "wWinMain", "main", "failed to init zad: no pipe key (" << keyError << ")");
    logger->flush();
    return 3;
  }
  for (auto& b : probe) b = 0;
  UsePipeKeyFile();

  auto shp = CSHP::GetInstance();
  ZAD_LOG("wWinMain", "main", "zad start to initialize and work ...");
  if (!shp->Initialize(CommandLine(argc, argv))) {
    ZAD_LOG_AT(2, "wWinMain", "main", "failed to init zad");
    logger->flush();
    return 2;
  }
  shp->dataRouter()->StartThreads();
  shp->eventDataHandler()->StartHandleEvents();
  const int code = shp->MonitorParent();
  logger->flush();
  return code;
}
