/*
 * Sets the logger library up once and passes each line of the host to its log controller.
 * GetInstance creates the one logger and runs Init, which works out the file's path, applies the
 * file settings and chooses the default level; log and flush then go through the controller that
 * Init left behind.
 */
#include "headset/host/logger.h"

#include <cstdlib>

#include "hostlibs/dvologger/dvologger.h"
#include "hostlibs/parlune_utils/parlune_utils.h"
#include "hostlibs/tbm_core_utils/tbm_core_utils.h"

namespace {

constexpr const char* kModuleName = "zad";
// Markers the library writes when the log file is opened and closed.
const char kBeginMarker[] = "\n==== zad log begins ====\n";
const char kEndMarker[] = "\n===== zad log ends ====\n";
static_assert(sizeof kBeginMarker - 1 == 26 && sizeof kEndMarker - 1 == 25);

bool g_setUp = false;

}  // namespace

std::shared_ptr<CSHPLogger> CSHPLogger::GetInstance() {
  // Made once, also when the pipe threads log first, at once.
  static const std::shared_ptr<CSHPLogger> instance = [] {
    auto logger = std::make_shared<CSHPLogger>();
    logger->Init();
    return logger;
  }();
  return instance;
}

std::string CSHPLogger::GetLogDirectory() {
  TBMCoreUtils::PropertyFileUtil props(TBMCoreUtils::FileUtils::getBootstrapFilePath());
  std::string value;
  if (props.getValue("ParluneLogDirectory", value) && !value.empty()) return value;
  return parluneutils::FileUtils::getLogDirectory();
}

void CSHPLogger::Init() {
  // The flag belongs to the whole process, not to one object: a second logger's Init would return
  // here without a controller, and its log and flush would do nothing.
  if (g_setUp) return;
  const std::string path = GetLogDirectory() + "/" + kModuleName + "/" + "zad.log";
  DVOLogger_initialize(path.c_str());
  auto configuration = std::make_shared<DVO::dvologger::Configuration>(
      path, fileSettings_[0], fileSettings_[1], fileSettings_[2], kBeginMarker, kEndMarker);
  controller_ = std::make_shared<DVO::dvologger::LogController>(configuration);
  // The host's own file keeps its step-by-step lines unless DVOLOG_LEVEL says otherwise.
  const char* level = std::getenv("DVOLOG_LEVEL");
  // An empty variable counts as unset; with any other value the level is not touched here.
  if (level == nullptr || *level == '\0') DVOLog_setLevel(DVOLogger_getLogger(kModuleName), DVOLOG_DEBUG);
  g_setUp = true;
}

void CSHPLogger::log(int level, const char* file, int line, const char* function, const std::string& message) {
  if (controller_) controller_->log(kModuleName, level, file, line, function, message);
}

void CSHPLogger::flush() {
  if (controller_) controller_->flush();
}
