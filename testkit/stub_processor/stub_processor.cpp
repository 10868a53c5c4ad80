// stub_processor: a stand-in for the effects processor, for tests of the
// controller side. It runs the processor-side communicator, completes the
// handshake, confirms heartbeats and echoes every frame back as a composite on
// the ring of the frame's stream ("cmp1" for stream 0, "cmp2" otherwise).
//
// Command line (the processor's own flags, plus a few for tests):
//   --ipc_send_topic T       default "result"
//   --ipc_recv_topic R       default "source"
//   --heartbeat_timeout S    seconds without a heartbeat before it exits (0: never)
//   --heartbeat_timeout_ms M the same in milliseconds
//   --log_path FILE          the communicator's log lines (default: standard error)
//   --crash_dump_path FILE   where a requested crash leaves its report (FILE with ".txt")
//   --config TEXT            accepted, and reported with the command line
//   --resource_path DIR      accepted, and reported with the command line
//   --no_confirm             start without confirming heartbeats
// As the processor does, it holds the instance lock (its receive topic and
// ".lock") for its whole run.
//
// Requests from the controller side arrive as Info texts holding a JSON object
// with the key "stub":
//   {"stub":"gesture","text":"wave"}            sends a gesture label
//   {"stub":"brb","on":true}                    sends a be-right-back flag
//   {"stub":"info","text":"..."}                sends an info text
//   {"stub":"mask","width":W,"height":H,"value":V,"timestamp":T}   sends a mask
//   {"stub":"ipc_control","text":"..."}         sends a raw control document
//   {"stub":"stop_confirming"} / {"stub":"resume_confirming"}
//   {"stub":"exit","code":N}                    stops and exits with N
//   {"stub":"command_line"}                     reports its command line (below)
//   {"stub":"crash","signal":S}                 writes its crash report, then dies by signal S
// What it receives otherwise is reported back as an Info text:
//   {"stub_event":"background","width":W,"height":H,"size":N}
//   {"stub_event":"control","text":"..."}      (settings documents)
//   {"stub_event":"info","text":"..."}         (other info texts)
//   {"stub_event":"command_line","args":[...],"pid":P,"heartbeats":N}
// Exit codes: 0 orderly (exit request, SIGTERM, heartbeat time-out), 1 when
// the channels cannot be opened, 2 for a bad command line.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "velmora/utils/lock_file/exclusive_lock_file.h"
#include "velmora_comms/comms/velmora_communicator.h"
#include "velmora_comms/controller/comms_log.h"

namespace {

using velmora::comms::Image;
using velmora::comms::kProcessorSide;
using velmora::comms::VelmoraCommunicator;
using SteadyTime = platform::Clock::SteadyTime;

std::atomic<bool> g_terminate{false};

void on_signal(int) { g_terminate.store(true); }

struct Options {
  std::string send_topic = "result";
  std::string recv_topic = "source";
  long long heartbeat_timeout_ms = 0;
  std::string log_path;
  std::string crash_dump_path;
  std::string config;
  std::string resource_path;
  bool confirm = true;
  std::vector<std::string> args;  // argv as given, the program included
};

bool parse(int argc, char** argv, Options& options) {
  options.args.assign(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (flag == "--ipc_send_topic") {
      if (!value(options.send_topic)) return false;
    } else if (flag == "--ipc_recv_topic") {
      if (!value(options.recv_topic)) return false;
    } else if (flag == "--heartbeat_timeout") {
      if (!value(text)) return false;
      options.heartbeat_timeout_ms = std::atoll(text.c_str()) * 1000;
    } else if (flag == "--heartbeat_timeout_ms") {
      if (!value(text)) return false;
      options.heartbeat_timeout_ms = std::atoll(text.c_str());
    } else if (flag == "--log_path") {
      if (!value(options.log_path)) return false;
    } else if (flag == "--crash_dump_path") {
      if (!value(options.crash_dump_path)) return false;
    } else if (flag == "--config") {
      if (!value(options.config)) return false;
    } else if (flag == "--resource_path") {
      if (!value(options.resource_path)) return false;
    } else if (flag == "--no_confirm") {
      options.confirm = false;
    } else {
      return false;
    }
  }
  return true;
}

class StubProcessor : public velmora::comms::IIPCManagerCallback {
 public:
  using Communicator = VelmoraCommunicator<StubProcessor, kProcessorSide>;

  StubProcessor() : communicator_(this, 0) {}

  bool start(const Options& options) {
    options_ = options;
    communicator_.ipc_manager().set_confirm_heartbeats(options.confirm);
    last_heartbeat_ = platform::Clock::real().steady_now().time_since_epoch().count();
    const velmora::comms::VelmoraResult result = communicator_.start(options.send_topic, options.recv_topic);
    // As the processor does: the callback target is set once start returned.
    communicator_.ipc_manager().set_callback_target(this);
    return result.ok();
  }
  void stop() { communicator_.stop(); }

  bool exit_requested() const { return exit_.load(); }
  int exit_code() const { return exit_code_.load(); }
  SteadyTime last_heartbeat() const { return SteadyTime(SteadyTime::duration(last_heartbeat_.load())); }

  // --- owner operations of the processor side.
  void on_frame(const Image& image) {
    const std::optional<std::uint64_t> size = image.details.num_elems();
    if (!size) return;
    communicator_.send_composite(image.data.get(), *size, image.details);
  }
  void on_background_image(const Image& image) {
    report({{"stub_event", "background"},
            {"width", image.details.width},
            {"height", image.details.height},
            {"size", image.details.num_elems().value_or(0)}});
  }
  void on_control(const std::string& text) { report({{"stub_event", "control"}, {"text", text}}); }
  void on_info(const std::string& text) {
    const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_object() && request.contains("stub") && request["stub"].is_string()) {
      handle(request);
      return;
    }
    report({{"stub_event", "info"}, {"text", text}});
  }

  // --- control protocol callbacks.
  void on_heartbeat_received() override {
    heartbeats_.fetch_add(1);
    last_heartbeat_.store(platform::Clock::real().steady_now().time_since_epoch().count());
  }
  void on_heartbeat_confirmed() override {}
  void on_shutdown_command_received() override {
    velmora::comms::processor_log("StubProcessor::on_shutdown_command_received", "Shutdown command received.");
  }

 private:
  void report(const nlohmann::json& event) {
    communicator_.send_info(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  void handle(const nlohmann::json& request) {
    const std::string command = request["stub"].get<std::string>();
    auto text = [&] { return request.value("text", std::string()); };
    if (command == "gesture") {
      communicator_.send_gesture(text());
    } else if (command == "brb") {
      communicator_.send_brb(request.value("on", false));
    } else if (command == "info") {
      communicator_.send_info(text());
    } else if (command == "ipc_control") {
      communicator_.send_ipc_control(text());
    } else if (command == "mask") {
      velmora::comms::media::ImageDetails details;
      details.width = request.value("width", 0u);
      details.height = request.value("height", 0u);
      details.format = velmora::comms::media::ImageFormat::Mask;
      details.timestamp = request.value("timestamp", std::uint64_t{0});
      const std::uint64_t size = details.num_elems().value_or(0);
      if (size > velmora::comms::kMaskPayloadSize) return;
      std::vector<unsigned char> pixels(size, static_cast<unsigned char>(request.value("value", 255)));
      communicator_.send_mask(pixels.data(), size, details);
    } else if (command == "stop_confirming") {
      communicator_.ipc_manager().set_confirm_heartbeats(false);
    } else if (command == "resume_confirming") {
      communicator_.ipc_manager().set_confirm_heartbeats(true);
    } else if (command == "command_line") {
      report({{"stub_event", "command_line"},
              {"args", options_.args},
              {"pid", static_cast<long long>(::getpid())},
              {"heartbeats", heartbeats_.load()}});
    } else if (command == "crash") {
      crash(request.value("signal", SIGSEGV));
    } else if (command == "exit") {
      exit_code_.store(request.value("code", 0));
      exit_.store(true);
    }
  }

  // As the processor's crash handler: the report beside the dump path, then
  // the signal with its default action (no core file).
  [[noreturn]] void crash(int signal_number) {
    if (!options_.crash_dump_path.empty()) {
      std::string report_path = options_.crash_dump_path;
      const std::size_t slash = report_path.find_last_of('/');
      const std::size_t dot = report_path.find_last_of('.');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) report_path.resize(dot);
      report_path += ".txt";
      std::ofstream report(report_path, std::ios::trunc);
      report << "stub_processor crashed on request, signal " << signal_number << "\n";
    }
    struct rlimit no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    std::_Exit(128 + signal_number);
  }

  Options options_;
  Communicator communicator_;
  std::atomic<int> heartbeats_{0};
  std::atomic<SteadyTime::rep> last_heartbeat_{0};
  std::atomic<bool> exit_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: stub_processor [--ipc_send_topic T] [--ipc_recv_topic R] "
                         "[--heartbeat_timeout S | --heartbeat_timeout_ms M] [--log_path FILE] "
                         "[--crash_dump_path FILE] [--config TEXT] [--resource_path DIR] [--no_confirm]\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  std::ofstream log_file;
  std::mutex log_mutex;
  if (!options.log_path.empty()) log_file.open(options.log_path, std::ios::app);
  std::ostream& log = log_file.is_open() ? static_cast<std::ostream&>(log_file) : std::cerr;
  velmora::comms::set_processor_log_sink([&](const char* where, int, const std::string& line) {
    std::lock_guard lock(log_mutex);
    log << "[info] [" << where << "] " << line << std::endl;
  });

  velmora::comms::processor_log("StubProcessor::main", "Acquiring lock file with id: ", options.recv_topic);
  std::unique_ptr<velmora::exclusive_lock_file> instance_lock;
  try {
    instance_lock = std::make_unique<velmora::exclusive_lock_file>(options.recv_topic + ".lock");
  } catch (const std::exception& failure) {
    velmora::comms::processor_log("StubProcessor::main", failure.what());
    velmora::comms::set_processor_log_sink(nullptr);
    return 1;
  }

  int code = 0;
  {
    StubProcessor stub;
    if (!stub.start(options)) {
      stub.stop();
      code = 1;
    } else {
      while (!g_terminate.load() && !stub.exit_requested()) {
        const auto silent = platform::Clock::real().steady_now() - stub.last_heartbeat();
        if (options.heartbeat_timeout_ms > 0 && silent > std::chrono::milliseconds(options.heartbeat_timeout_ms)) {
          velmora::comms::processor_log("StubProcessor::main", "Heartbeat timed out, shutting down.");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      code = stub.exit_code();
      stub.stop();
    }
  }
  velmora::comms::set_processor_log_sink(nullptr);
  return code;
}
