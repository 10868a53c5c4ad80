// backdrop_run: the system's main job. Loads the backdrop library from its
// client folder and drives it as the client does (the seven exports) over a
// clip: once with background blur, once with a background image. Writes
// before/after PNGs, the after clips (Motion-JPEG .avi) and the background
// into the output folder. A client is fed by a camera: each frame is offered
// at the clip's own frame rate (24/s for photographs), or back to back with
// --back-to-back. Each pass prints first what the client gets, the new
// composites per second and how many frames old they are when they come
// back, then the calls: their rate, the composites and the "not ready"
// answers, and the library's own rate (new composites and calls per second of
// time inside do_vbg, calls that waited the whole 45 ms), and last the first
// composite: when it came and which frame it shows. Ages count the frames
// offered over the whole run, so a composite that still shows the pass
// before's frame counts by that frame; such composites are named.
//
//   backdrop_run [--back-to-back] OUT_DIR CLIP_SOURCE
//     CLIP_SOURCE: a video file (decoded frame by frame, each frame at its own
//     size when that is even, else filled into 1280x720), or "photos:" followed
//     by ':'-separated photographs, which are panned and zoomed into a clip.
//   BACKDROP_FRAMES  frames per pass (default: the clip's own count, photos 270)
//   BACKDROP_BACKGROUND_PHOTO  the photograph the background image is made from
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "velmora_comms/controller/velmora_error.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Exports {
  int (*init_vbg)(char*);
  int (*set_vbg_log_dir)(const char*, char*);
  int (*set_vbg_background)(const char*, char*);
  int (*set_vbg_mode)(int, char*);
  int (*start_vbg)(char*);
  int (*do_vbg)(unsigned char*, int, int, unsigned char*, int, char*);
  void (*uninit_vbg)();
};

FILE* g_report = stderr;

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  if (slot == nullptr) std::fprintf(g_report, "backdrop_run: %s missing from the library\n", name);
  return slot != nullptr;
}

// Scales a picture to fill 1280x720 (cropping what sticks out).
cv::Mat fill_frame(const cv::Mat& picture) {
  const double scale = std::max(static_cast<double>(kWidth) / picture.cols, static_cast<double>(kHeight) / picture.rows);
  cv::Mat scaled;
  cv::resize(picture, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
  const int x = (scaled.cols - kWidth) / 2;
  const int y = (scaled.rows - kHeight) / 2;
  return scaled(cv::Rect(x, y, kWidth, kHeight)).clone();
}

// A photograph panned and zoomed: frame i of n shows a window that shrinks
// from the whole picture to 70 % of it while its centre moves across.
cv::Mat pan_zoom(const cv::Mat& photo, int i, int n) {
  const double t = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
  const double zoom = 1.0 - 0.3 * t;
  const double aspect = static_cast<double>(kWidth) / kHeight;
  double w = photo.cols * zoom;
  double h = w / aspect;
  if (h > photo.rows * zoom) {
    h = photo.rows * zoom;
    w = h * aspect;
  }
  const double x = (photo.cols - w) * (0.2 + 0.6 * t);
  const double y = (photo.rows - h) * 0.5;
  cv::Mat view = photo(cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)));
  cv::Mat frame;
  cv::resize(view, frame, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
  return frame;
}

// The rate photographs are panned at, and a video's when its file names none.
constexpr double kDefaultFps = 24.0;

struct Clip {
  std::vector<cv::Mat> frames;
  double fps = kDefaultFps;  // the clip's own frame rate
};

Clip load_clip(const std::string& source, int limit) {
  Clip clip;
  std::vector<cv::Mat>& frames = clip.frames;
  if (source.rfind("photos:", 0) == 0) {
    std::vector<cv::Mat> photos;
    std::string rest = source.substr(7);
    for (std::size_t start = 0; start <= rest.size();) {
      const std::size_t end = std::min(rest.find(':', start), rest.size());
      const std::string path = rest.substr(start, end - start);
      if (!path.empty()) {
        cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        if (photo.empty()) {
          std::fprintf(g_report, "backdrop_run: cannot read %s\n", path.c_str());
        } else {
          photos.push_back(photo);
        }
      }
      start = end + 1;
    }
    if (photos.empty()) return clip;
    const int n = limit > 0 ? limit : 270;
    const int per_photo = (n + static_cast<int>(photos.size()) - 1) / static_cast<int>(photos.size());
    for (int i = 0; i < n; ++i) {
      const std::size_t p = static_cast<std::size_t>(i / per_photo);
      frames.push_back(pan_zoom(photos[p], i % per_photo, per_photo));
    }
    return clip;
  }
  cv::VideoCapture video(source);
  if (!video.isOpened()) {
    std::fprintf(g_report, "backdrop_run: cannot open %s\n", source.c_str());
    return clip;
  }
  const double fps = video.get(cv::CAP_PROP_FPS);
  if (fps > 0 && fps < 1000) clip.fps = fps;
  // Frames keep their own size when it is even, as a camera's would.
  cv::Mat picture;
  while ((limit <= 0 || static_cast<int>(frames.size()) < limit) && video.read(picture)) {
    if (picture.cols % 2 != 0 || picture.rows % 2 != 0) {
      frames.push_back(fill_frame(picture));
    } else {
      frames.push_back(picture.clone());
    }
  }
  return clip;
}

std::vector<unsigned char> to_i420(const cv::Mat& bgr) {
  cv::Mat yuv;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
  return std::vector<unsigned char>(yuv.data, yuv.data + yuv.total() * yuv.elemSize());
}

cv::Mat from_i420(std::vector<unsigned char>& i420, int width, int height) {
  cv::Mat yuv(height * 3 / 2, width, CV_8UC1, i420.data());
  cv::Mat bgr;
  cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_I420);
  return bgr;
}

// A new composite and the frame it shows, by calls over the whole run.
struct Shown {
  std::size_t call = 0;   // the call that brought it, counted within its pass
  std::size_t frame = 0;  // the frame it shows, counted over the run
  int age = 0;            // calls between the two
  // The sampled pixels that match that frame, in percent: a composite
  // without the person matches no frame well, and is named by a poor one.
  int match_percent = 0;
};

// Which of the frames offered up to call `call` a composite was made from:
// the composites keep the person as the camera showed it, so the frame whose
// luma matches the composite's in the most places (sampled every other pixel
// and row) is the one. Calls are counted over the whole run: every pass
// offers the clip's frames in order, so call g offered frame g % n of the n
// frames, and a composite of an earlier pass's frame (the effect switched a
// few calls ago) is looked for there too. Equal matches (a clip repeats
// pictures) go to the latest frame, which the client cannot tell from the
// earlier one. `call` is counted over the run; the result's is left 0.
Shown shown_by(const std::vector<unsigned char>& composite, const std::vector<std::vector<unsigned char>>& i420,
               std::size_t call, int width, int height) {
  constexpr int kSearch = 40;  // frames looked back at
  constexpr int kClose = 3;    // luma steps a kept pixel may move through the colour conversions
  int best_age = 0;
  long best = -1;
  for (int age = 0; age <= kSearch && static_cast<std::size_t>(age) <= call; ++age) {
    const std::vector<unsigned char>& frame = i420[(call - static_cast<std::size_t>(age)) % i420.size()];
    long matches = 0;
    for (int y = 0; y < height; y += 2) {
      const unsigned char* a = composite.data() + static_cast<std::size_t>(y) * width;
      const unsigned char* b = frame.data() + static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width; x += 2) matches += std::abs(int(a[x]) - int(b[x])) <= kClose;
    }
    if (matches > best) {
      best = matches;
      best_age = age;
    }
  }
  const long sampled = static_cast<long>((height + 1) / 2) * ((width + 1) / 2);
  Shown shown;
  shown.frame = call - static_cast<std::size_t>(best_age);
  shown.age = best_age;
  shown.match_percent = sampled > 0 ? static_cast<int>(best * 100 / sampled) : 0;
  return shown;
}

// Below this share of matching samples a composite keeps no offered frame:
// the person, where there is one, covers well over it. Such a composite (the
// background alone, for a frame with nobody in it) has no age to count.
constexpr int kKeepsAFramePercent = 5;

struct PassResult {
  bool ok = false;
  int frames = 0;
  int composites = 0;
  int not_ready = 0;
  int other_failures = 0;
  double seconds = 0;
  // The library's side: the time spent inside do_vbg, the composites that
  // differ from the one before (a repeat is the old composite handed back),
  // and the calls that waited the library's whole bound for a composite.
  double call_seconds = 0;
  int new_composites = 0;
  int calls_at_bound = 0;
  double first_composite_s = -1;  // from the pass's first call; -1: none came
  // How many frames old the new composites were when they came back, the
  // first one, and those that show a frame of an earlier pass.
  double age_sum = 0;
  int max_age = 0;
  std::optional<Shown> first;
  std::vector<Shown> of_earlier_passes;
  std::vector<Shown> of_no_frame;  // below kKeepsAFramePercent: not in the ages

  int aged() const { return new_composites - static_cast<int>(of_no_frame.size()); }
};

// A call that waited the whole bound (45 ms) for a composite, give or take
// the clock's and the scheduler's slack.
constexpr double kBoundSeconds = 0.044;

// Runs one pass over the clip. The timed loop only calls do_vbg (on a copy of
// the frame, since the library writes the composite into it) and keeps each
// answer; the PNG pair and the Motion-JPEG clip are written after it, so that
// the rates printed are the library's, not this program's.
// `first_call`: the calls of the passes before, over which ages are counted.
PassResult run_pass(const Exports& vbg, const std::vector<cv::Mat>& clip,
                    const std::vector<std::vector<unsigned char>>& i420, std::size_t first_call, int mode,
                    const std::filesystem::path& out, const std::string& name, std::optional<double> fps,
                    const platform::Clock& clock) {
  PassResult result;
  char err[256] = {};
  if (vbg.set_vbg_mode(mode, err) != 0) {
    std::fprintf(g_report, "backdrop_run: set_vbg_mode(%d): %s\n", mode, err);
    return result;
  }
  const int width = clip.front().cols;
  const int height = clip.front().rows;
  // answers[i]: the composite of call i, empty when the call had none.
  std::vector<std::vector<unsigned char>> answers(clip.size());
  std::vector<unsigned char> frame;
  const std::vector<unsigned char>* previous = nullptr;
  std::vector<std::size_t> new_at;  // the calls that brought a new composite
  const auto start = clock.steady_now();
  const auto frame_time = std::chrono::duration_cast<platform::Clock::SteadyTime::duration>(
      std::chrono::duration<double>(fps ? 1.0 / *fps : 0.0));
  auto next_frame = start;
  for (std::size_t i = 0; i < clip.size(); ++i) {
    if (fps) {
      // A camera delivers on its own clock; a late call takes the next frame at once.
      clock.sleep_until(next_frame);
      next_frame = std::max(next_frame + frame_time, clock.steady_now());
    }
    frame = i420[i];
    std::vector<unsigned char> out_frame(frame.size());
    const auto call_start = clock.steady_now();
    const int rc =
        vbg.do_vbg(frame.data(), width, height, out_frame.data(), static_cast<int>(out_frame.size()), err);
    const double call = std::chrono::duration<double>(clock.steady_now() - call_start).count();
    result.call_seconds += call;
    if (call >= kBoundSeconds) ++result.calls_at_bound;
    ++result.frames;
    if (rc == 0) {
      if (result.composites == 0) {
        result.first_composite_s = std::chrono::duration<double>(clock.steady_now() - start).count();
      }
      ++result.composites;
      answers[i] = std::move(out_frame);
      if (previous == nullptr || *previous != answers[i]) {
        ++result.new_composites;
        new_at.push_back(i);
      }
      previous = &answers[i];
    } else if (std::strcmp(err, "Composite result is not ready") == 0) {
      ++result.not_ready;
    } else {
      ++result.other_failures;
      if (result.other_failures <= 3) std::fprintf(g_report, "backdrop_run: do_vbg: %d %s\n", rc, err);
    }
  }
  result.seconds = std::chrono::duration<double>(clock.steady_now() - start).count();
  result.ok = result.composites > 0;
  for (const std::size_t i : new_at) {
    const std::size_t call = first_call + i;
    Shown shown = shown_by(answers[i], i420, call, width, height);
    shown.call = i;
    if (!result.first) result.first = shown;
    if (shown.match_percent < kKeepsAFramePercent) {
      result.of_no_frame.push_back(shown);
      continue;
    }
    if (shown.frame < first_call) result.of_earlier_passes.push_back(shown);
    result.age_sum += shown.age;
    result.max_age = std::max(result.max_age, shown.age);
  }

  // The pair of images: the first composite from the middle of the clip on,
  // or the last one before it when none follows.
  const std::size_t middle = clip.size() / 2;
  std::size_t chosen = clip.size();
  for (std::size_t i = middle; i < clip.size() && chosen == clip.size(); ++i) {
    if (!answers[i].empty()) chosen = i;
  }
  for (std::size_t i = middle; i-- > 0 && chosen == clip.size();) {
    if (!answers[i].empty()) chosen = i;
  }
  if (chosen < clip.size()) {
    cv::imwrite((out / (name + "_before.png")).string(), clip[chosen]);
    cv::imwrite((out / (name + "_after.png")).string(), from_i420(answers[chosen], width, height));
  }
  // What the client would show: the composite, or the camera frame.
  cv::VideoWriter video((out / (name + "_after.avi")).string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 24.0,
                        cv::Size(width, height));
  for (std::size_t i = 0; i < clip.size() && video.isOpened(); ++i) {
    video.write(answers[i].empty() ? clip[i] : from_i420(answers[i], width, height));
    std::vector<unsigned char>().swap(answers[i]);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const platform::Clock& clock = platform::Clock::real();
  bool back_to_back = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--back-to-back") == 0) {
      back_to_back = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: backdrop_run [--back-to-back] OUT_DIR CLIP_SOURCE\n");
    return 2;
  }
  const std::filesystem::path out = std::filesystem::absolute(args[0]);
  std::filesystem::create_directories(out / "logs");
  const char* frames_env = std::getenv("BACKDROP_FRAMES");
  const int limit = frames_env != nullptr ? std::atoi(frames_env) : 0;

  // The library writes its own lines to standard output: they go to a file,
  // and this program's report to the original standard output.
  std::fflush(stdout);
  const int saved = dup(1);
  const int library_out = open((out / "library_stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved >= 0 && library_out >= 0) {
    dup2(library_out, 1);
    close(library_out);
    g_report = fdopen(saved, "w");
    setvbuf(g_report, nullptr, _IOLBF, 0);
  }

  const Clip loaded = load_clip(args[1], limit);
  const std::vector<cv::Mat>& clip = loaded.frames;
  if (clip.empty()) {
    std::fprintf(g_report, "backdrop_run: no frames from %s\n", args[1].c_str());
    return 1;
  }
  std::fprintf(g_report, "clip: %s, %zu frames as I420 %dx%d, %.2f frames/s\n", args[1].c_str(), clip.size(),
               clip.front().cols, clip.front().rows, loaded.fps);
  const std::optional<double> pace = back_to_back ? std::nullopt : std::optional<double>(loaded.fps);
  if (pace) {
    std::fprintf(g_report, "calls: one frame every %.1f ms, as the clip's camera gives them\n", 1000.0 / *pace);
  } else {
    std::fprintf(g_report, "calls: back to back\n");
  }
  {
    std::ifstream kind(std::filesystem::canonical("/proc/self/exe").parent_path() / "processor_kind.txt");
    std::string name;
    std::getline(kind, name);
    std::fprintf(g_report, "processor: %s%s\n", name.c_str(),
                 name == "stub_processor" ? " (a stand-in that returns every frame unchanged)" : "");
  }

  // The background image: a photograph as raw 1280x720 BGRA.
  const char* photo_env = std::getenv("BACKDROP_BACKGROUND_PHOTO");
  const std::string photo_path = photo_env != nullptr ? photo_env : "/usr/share/doc/opencv-doc/examples/data/building.jpg";
  const cv::Mat photo = cv::imread(photo_path, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::fprintf(g_report, "backdrop_run: cannot read the background photograph %s\n", photo_path.c_str());
    return 1;
  }
  cv::Mat bgra;
  cv::cvtColor(fill_frame(photo), bgra, cv::COLOR_BGR2BGRA);
  const std::filesystem::path background = out / "background_1280x720.bgra";
  {
    std::ofstream file(background, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bgra.data), static_cast<std::streamsize>(bgra.total() * 4));
  }
  cv::imwrite((out / "background.png").string(), fill_frame(photo));

  // The library's records go to a file of the run, not the terminal.
  setenv("DVOLOG_FILE", (out / "backdrop.log").c_str(), 0);
  const std::filesystem::path library_path = std::filesystem::canonical("/proc/self/exe").parent_path() / "libbackdrop.so";
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(g_report, "backdrop_run: %s\n", dlerror());
    return 1;
  }
  Exports vbg{};
  if (!bind(library, "init_vbg", vbg.init_vbg) || !bind(library, "set_vbg_log_dir", vbg.set_vbg_log_dir) ||
      !bind(library, "set_vbg_background", vbg.set_vbg_background) || !bind(library, "set_vbg_mode", vbg.set_vbg_mode) ||
      !bind(library, "start_vbg", vbg.start_vbg) || !bind(library, "do_vbg", vbg.do_vbg) ||
      !bind(library, "uninit_vbg", vbg.uninit_vbg)) {
    return 1;
  }

  char err[256] = {};
  int status = 0;
  if (vbg.init_vbg(err) != 0 || vbg.set_vbg_log_dir((out / "logs").c_str(), err) != 0 ||
      vbg.set_vbg_background(background.c_str(), err) != 0 || vbg.set_vbg_mode(5, err) != 0) {
    std::fprintf(g_report, "backdrop_run: set-up failed: %s\n", err);
    status = 1;
  } else if (const auto starting = clock.steady_now(); vbg.start_vbg(err) != 0) {
    std::fprintf(g_report, "backdrop_run: start_vbg: %s\n", err);
    status = 1;
  } else {
    std::fprintf(g_report, "start-up: start_vbg took %.2f s\n",
                 std::chrono::duration<double>(clock.steady_now() - starting).count());
    const struct {
      int mode;
      const char* name;
    } passes[] = {{5, "blur"}, {11, "background"}};
    // Every frame as I420 before the clock runs, as a camera hands it over.
    std::vector<std::vector<unsigned char>> i420;
    i420.reserve(clip.size());
    for (const cv::Mat& picture : clip) i420.push_back(to_i420(picture));
    // The frame a composite shows, by its call over the run: the pass's name
    // and the frame's number in it.
    const auto frame_name = [&](std::size_t frame) {
      return std::string(passes[frame / clip.size()].name) + " frame " + std::to_string(frame % clip.size());
    };
    std::size_t first_call = 0;
    for (const auto& pass : passes) {
      const PassResult r = run_pass(vbg, clip, i420, first_call, pass.mode, out, pass.name, pace, clock);
      first_call += clip.size();
      std::fprintf(g_report,
                   "%-10s mode %2d: %.1f new composites/s, %.1f frames old on average (at most %d)\n", pass.name,
                   pass.mode, r.seconds > 0 ? r.new_composites / r.seconds : 0.0,
                   r.aged() > 0 ? r.age_sum / r.aged() : 0.0, r.max_age);
      std::fprintf(g_report,
                   "%-10s calls: %d frames in %.2f s = %.1f calls/s; %d composites (%d new), %d answers %d (not "
                   "ready), %d other failures\n",
                   pass.name, r.frames, r.seconds, r.seconds > 0 ? r.frames / r.seconds : 0.0, r.composites,
                   r.new_composites, r.not_ready,
                   static_cast<int>(velmora::comms::errc::velmora_errc::kCompositeNotReady), r.other_failures);
      std::fprintf(g_report,
                   "%-10s library: %.1f new composites/s, %.1f calls/s (%.2f s in do_vbg), %d of %d calls at "
                   "the 45 ms bound\n",
                   pass.name, r.call_seconds > 0 ? r.new_composites / r.call_seconds : 0.0,
                   r.call_seconds > 0 ? r.frames / r.call_seconds : 0.0, r.call_seconds, r.calls_at_bound, r.frames);
      if (r.first && r.first->match_percent < kKeepsAFramePercent) {
        std::fprintf(g_report,
                     "%-10s first composite after %.2f s, at call %zu: keeps no offered frame (%d %% matching)\n",
                     pass.name, r.first_composite_s, r.first->call, r.first->match_percent);
      } else if (r.first) {
        std::fprintf(g_report, "%-10s first composite after %.2f s, at call %zu: %s, %d frames old (%d %% matching)\n",
                     pass.name, r.first_composite_s, r.first->call, frame_name(r.first->frame).c_str(), r.first->age,
                     r.first->match_percent);
      } else {
        std::fprintf(g_report, "%-10s no composite\n", pass.name);
      }
      if (!r.of_earlier_passes.empty()) {
        // Composites of a frame offered before the pass began: the effect
        // of the pass before, until the switch shows.
        std::string list;
        constexpr std::size_t kListed = 5;
        for (std::size_t k = 0; k < r.of_earlier_passes.size() && k < kListed; ++k) {
          const Shown& shown = r.of_earlier_passes[k];
          list += (k == 0 ? "" : ", ") + std::string("call ") + std::to_string(shown.call) + ": " +
                  frame_name(shown.frame) + " (" + std::to_string(shown.age) + " old, " +
                  std::to_string(shown.match_percent) + " % of it matching)";
        }
        if (r.of_earlier_passes.size() > kListed) list += ", ...";
        std::fprintf(g_report, "%-10s %zu new composites show frames of an earlier pass: %s\n", pass.name,
                     r.of_earlier_passes.size(), list.c_str());
      }
      if (!r.of_no_frame.empty()) {
        // Not in the ages above: the background alone, as for a frame with
        // nobody in it, or a composite that lost its person.
        std::string list;
        constexpr std::size_t kListed = 5;
        for (std::size_t k = 0; k < r.of_no_frame.size() && k < kListed; ++k) {
          list += (k == 0 ? "" : ", ") + std::string("call ") + std::to_string(r.of_no_frame[k].call) + " (" +
                  std::to_string(r.of_no_frame[k].match_percent) + " %)";
        }
        if (r.of_no_frame.size() > kListed) list += ", ...";
        std::fprintf(g_report, "%-10s %zu new composites keep no offered frame: %s\n", pass.name,
                     r.of_no_frame.size(), list.c_str());
      }
      if (!r.ok) status = 1;
    }
  }
  vbg.uninit_vbg();
  std::fprintf(g_report, "output: %s\n", out.c_str());
  // The library stays loaded until the process ends: its helper is gone already.
  return status;
}
