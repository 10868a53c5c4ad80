// The video-file source per clock tick on a 1280 x 720 mp4 at 30 pictures a
// second, against decoding the same file with libavcodec and converting each
// picture to BGRA with libswscale directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "hostlibs/vidmill/testing/media_files.h"
#include "testkit/bench_ratio/bench_ratio.h"

namespace {

namespace fs = std::filesystem;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;

constexpr int kW = 1280, kH = 720;
constexpr int kPictures = 60;
// Ticks per iteration: the graph is waited for once per batch, so that thread
// wake-ups on a busy machine do not stand in for the work.
constexpr int kBatch = 8;

// The test video, made once per run in the temporary folder and removed with
// its folder when the program ends.
class TestVideo {
 public:
  TestVideo() : dir_(fs::temp_directory_path() / ("trv_vp_media_bench_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    std::vector<vidmill::testing::VideoPicture> pictures;
    for (int i = 0; i < kPictures; ++i) pictures.push_back({static_cast<uint8_t>(16 + 3 * i), 1});
    const fs::path file = dir_ / "hd.mp4";
    if (vidmill::testing::write_mp4(file, kW, kH, {1, 30}, pictures)) path_ = file.string();
  }
  ~TestVideo() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  fs::path dir_;
  std::string path_;  // empty when the video could not be made
};

const std::string& video_path() {
  static const TestVideo video;
  return video.path();
}

void BM_VideoSourcePerTick(benchmark::State& state) {
  if (video_path().empty()) return state.SkipWithError("no MPEG-4 encoder");
  mediapipe::CalculatorGraph graph;
  auto config = mediapipe::ParseTextProtoOrDie<mediapipe::CalculatorGraphConfig>(R"pb(
    input_stream: "clock"
    input_stream: "path"
    node {
      calculator: "VpVideoToImageFrameCalculator"
      input_stream: "CLOCK:clock"
      input_stream: "PATH:path"
      output_stream: "OUTPUT_IMAGE:out"
    }
  )pb");
  int outputs = 0;  // written on a scheduler thread; read after WaitUntilIdle
  if (!graph.Initialize(config).ok() ||
      !graph.ObserveOutputStream("out", [&outputs](const Packet&) {
              ++outputs;
              return absl::OkStatus();
            }).ok() ||
      !graph.StartRun({}).ok()) {
    return state.SkipWithError("graph did not start");
  }
  const Packet path = mediapipe::MakePacket<std::string>(video_path());
  const Packet tick = mediapipe::MakePacket<int>(0);
  int64_t k = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i, ++k) {
      const Timestamp ts(k * 1000000 / 30);
      graph.AddPacketToInputStream("clock", tick.At(ts)).IgnoreError();
      graph.AddPacketToInputStream("path", path.At(ts)).IgnoreError();
    }
    graph.WaitUntilIdle().IgnoreError();
  }
  graph.CloseAllInputStreams().IgnoreError();
  if (!graph.WaitUntilDone().ok() || outputs != k) state.SkipWithError("frames lost");
}
BENCHMARK(BM_VideoSourcePerTick)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same pictures, decoded in order and started over at the end, each
// converted into a new BGRA frame.
class DirectDecoder {
 public:
  bool open(const std::string& path) {
    close();
    if (avformat_open_input(&format_, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(format_, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0) return false;
    codec_ = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(codec_, format_->streams[stream_]->codecpar);
    codec_->thread_count = 1;
    return avcodec_open2(codec_, codec, nullptr) >= 0;
  }
  ~DirectDecoder() {
    close();
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    sws_freeContext(sws_);
  }

  // The next picture as BGRA; false when the file could not be read again.
  bool next(ImageFrame& out) {
    for (;;) {
      if (avcodec_receive_frame(codec_, frame_) == 0) {
        sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                                    kW, kH, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
        uint8_t* dst[4] = {out.MutablePixelData(), nullptr, nullptr, nullptr};
        int stride[4] = {out.WidthStep(), 0, 0, 0};
        sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, stride);
        av_frame_unref(frame_);
        return true;
      }
      if (draining_) {
        if (!open(path_)) return false;
        continue;
      }
      if (av_read_frame(format_, packet_) < 0) {
        draining_ = true;
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
    }
  }
  std::string path_;

 private:
  void close() {
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    draining_ = false;
  }

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* packet_ = av_packet_alloc();
  SwsContext* sws_ = nullptr;
  int stream_ = -1;
  bool draining_ = false;
};

void BM_LibavcodecAndSwscale(benchmark::State& state) {
  if (video_path().empty()) return state.SkipWithError("no MPEG-4 encoder");
  DirectDecoder decoder;
  decoder.path_ = video_path();
  if (!decoder.open(decoder.path_)) return state.SkipWithError("file did not open");
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // A new frame each time, as the node sends new frames.
      auto bgra = std::make_unique<ImageFrame>(ImageFormat::SBGRA, kW, kH, 1);
      if (!decoder.next(*bgra)) return state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(bgra->PixelData());
    }
  }
}
BENCHMARK(BM_LibavcodecAndSwscale)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Target: at most 1.1 times the time of libavcodec and libswscale.
PARLUNE_BENCHMARK_BASELINE(BM_VideoSourcePerTick, BM_LibavcodecAndSwscale,
                           {.min_speed = parlune::bench::TimeAtMost(1.1)});

}  // namespace
