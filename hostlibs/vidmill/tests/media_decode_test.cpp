#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <png.h>
}

#include "hostlibs/vidmill/testing/recorder.h"
#include "hostlibs/vidmill/vidmill.h"

namespace {

namespace fs = std::filesystem;

struct VidmillDeleter {
  void operator()(IVidmill* v) const { DestroyVidmill(v); }
};
using VidmillPtr = std::unique_ptr<IVidmill, VidmillDeleter>;

VidmillPtr make_vidmill() {
  IVidmill* raw = nullptr;
  EXPECT_EQ(CreateVidmill(&raw), VP_RET_SUCCESS);
  return VidmillPtr(raw);
}

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A solid BGRA PNG.
void write_png(const fs::path& p, int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = a;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_BGRA;
  ASSERT_TRUE(png_image_write_to_file(&image, p.c_str(), 0, px.data(), 0, nullptr));
}

// A solid grey JPEG.
void write_jpeg(const fs::path& p, int w, int h, uint8_t grey) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w), grey);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(f);
}

struct VideoPicture {
  uint8_t grey;
  int64_t duration;  // in the time base of the writer
};

// Encodes solid grey pictures into an mp4 with FFmpeg's own MPEG-4 part 2
// encoder; durations are in `time_base`.
bool write_mp4(const fs::path& p, int w, int h, AVRational time_base,
                 const std::vector<VideoPicture>& pictures) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) return false;
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp4", p.c_str()) < 0) return false;
  AVStream* st = avformat_new_stream(out, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = w;
  enc->height = h;
  enc->time_base = time_base;
  enc->framerate = AVRational{time_base.den, time_base.num};
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->gop_size = 1;
  enc->max_b_frames = 0;
  if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  bool ok = avcodec_open2(enc, codec, nullptr) >= 0 && avcodec_parameters_from_context(st->codecpar, enc) >= 0;
  st->time_base = time_base;
  ok = ok && avio_open(&out->pb, p.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  frame->width = w;
  frame->height = h;
  frame->format = enc->pix_fmt;
  ok = ok && av_frame_get_buffer(frame, 0) >= 0;
  std::vector<int64_t> durations;
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      pkt->duration = durations[static_cast<size_t>(pkt->pts)];
      int64_t pts = 0;
      for (int64_t i = 0; i < pkt->pts; ++i) pts += durations[static_cast<size_t>(i)];
      pkt->pts = pkt->dts = pts;
      av_packet_rescale_ts(pkt, time_base, st->time_base);
      pkt->stream_index = st->index;
      av_write_frame(out, pkt);
      av_packet_unref(pkt);
    }
  };
  for (size_t i = 0; ok && i < pictures.size(); ++i) {
    ok = av_frame_make_writable(frame) >= 0;
    for (int y = 0; y < h; ++y) std::memset(frame->data[0] + y * frame->linesize[0], pictures[i].grey, w);
    for (int c = 1; c <= 2; ++c)
      for (int y = 0; y < h / 2; ++y) std::memset(frame->data[c] + y * frame->linesize[c], 128, w / 2);
    // Encoder pts is the picture's index; the writer turns it into time.
    frame->pts = static_cast<int64_t>(i);
    durations.push_back(pictures[i].duration);
    ok = ok && avcodec_send_frame(enc, frame) >= 0;
    drain();
  }
  avcodec_send_frame(enc, nullptr);
  drain();
  if (ok) ok = av_write_trailer(out) >= 0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&enc);
  avio_closep(&out->pb);
  avformat_free_context(out);
  return ok;
}

// A GIF of solid grey pictures with the given delays (hundredths), written
// by hand: FFmpeg's muxer drops pictures that share a time, so it cannot make
// 0-delay pictures. Each picture has a two-colour local table and its LZW data
// starts afresh every two codes, so the code width never grows.
std::vector<uint8_t> make_gif(int w, int h, const std::vector<VideoPicture>& pictures) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  auto u16 = [&g](int v) {
    g.push_back(static_cast<uint8_t>(v & 0xff));
    g.push_back(static_cast<uint8_t>(v >> 8));
  };
  u16(w);
  u16(h);
  g.insert(g.end(), {0x00, 0x00, 0x00});
  for (const VideoPicture& p : pictures) {
    g.insert(g.end(), {0x21, 0xf9, 0x04, 0x04});
    u16(static_cast<int>(p.duration));
    g.insert(g.end(), {0x00, 0x00, 0x2c});
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    g.insert(g.end(), {0x80, p.grey, p.grey, p.grey, 0, 0, 0, 0x02});
    std::vector<uint8_t> data;
    uint32_t acc = 0;
    int bits = 0;
    auto code = [&](uint32_t c) {
      acc |= c << bits;
      bits += 3;
      while (bits >= 8) {
        data.push_back(static_cast<uint8_t>(acc & 0xff));
        acc >>= 8;
        bits -= 8;
      }
    };
    for (int i = 0; i < w * h; ++i) {
      if (i % 2 == 0) code(4);
      code(0);
    }
    code(5);
    if (bits > 0) data.push_back(static_cast<uint8_t>(acc & 0xff));
    for (size_t at = 0; at < data.size(); at += 255) {
      const size_t n = std::min<size_t>(255, data.size() - at);
      g.push_back(static_cast<uint8_t>(n));
      g.insert(g.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    g.push_back(0x00);
  }
  g.push_back(0x3b);
  return g;
}

class MediaDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitMediaDecoderEnvironment();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) /
           ("vidmill_media_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    vm_ = make_vidmill();
    ASSERT_NE(vm_, nullptr);
    static VPCallback callback = [](void*, int, void*) {};
    ASSERT_EQ(vm_->SetParam(VP_METHOD_MEDIA_DECODE, VP_PARAM_CALLBACK, &callback), VP_RET_SUCCESS);
  }
  void TearDown() override {
    vm_.reset();
    UninitMediaDecoderEnvironment();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  int open(const fs::path& p, int32_t kind) {
    path_ = p.string();
    SVPMediaDecodeParam param{path_.c_str(), kind, 8, 1};
    return vm_->Init(VP_METHOD_MEDIA_DECODE, &param, false);
  }
  int next() {
    pic_ = SVPPictureInfo{};
    return vm_->Process(VP_METHOD_MEDIA_DECODE, nullptr, &pic_, 0);
  }
  // The grey level of the picture's first pixel (luma for I420/NV12).
  int grey() const { return pic_.pData[0]; }

  fs::path dir_;
  std::string path_;
  VidmillPtr vm_;
  SVPPictureInfo pic_{};
};

TEST_F(MediaDecodeTest, RedPngDecodesExactlyAsBgra) {
  write_png(dir_ / "red.png", 37, 23, 0, 0, 255);
  ASSERT_EQ(open(dir_ / "red.png", VP_MEDIA_STILL), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 37);
  EXPECT_EQ(pic_.iHeight, 23);
  EXPECT_EQ(pic_.iFormat, VP_FMT_BGRA);
  EXPECT_EQ(pic_.iBytes, 37 * 23 * 4);
  EXPECT_EQ(pic_.iDuration, 0);
  for (int i = 0; i < 37 * 23; ++i) {
    ASSERT_EQ(0, std::memcmp(pic_.pData + i * 4, "\x00\x00\xff\xff", 4)) << "pixel " << i;
  }
  // One picture, then the end, then the picture again.
  EXPECT_EQ(next(), VP_RET_END_OF_MEDIA);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 37);
}

TEST_F(MediaDecodeTest, JpegDecodesToItsGreyWhateverItsName) {
  write_jpeg(dir_ / "grey.jpg", 64, 48, 100);
  fs::copy_file(dir_ / "grey.jpg", dir_ / "named.png");
  for (const char* name : {"grey.jpg", "named.png"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(open(dir_ / name, VP_MEDIA_STILL), VP_RET_SUCCESS);
    ASSERT_EQ(next(), VP_RET_SUCCESS);
    EXPECT_EQ(pic_.iWidth, 64);
    EXPECT_EQ(pic_.iHeight, 48);
    EXPECT_EQ(pic_.iFormat, VP_FMT_BGRA);
    for (int i = 0; i < 64 * 48; ++i) {
      ASSERT_NEAR(pic_.pData[i * 4], 100, 2);
      ASSERT_EQ(pic_.pData[i * 4 + 3], 255);
    }
  }
}

TEST_F(MediaDecodeTest, EncodedBytesWithoutPathDecodeAtProcess) {
  write_png(dir_ / "a.png", 5, 3, 10, 20, 30);
  std::vector<uint8_t> bytes = read_all(dir_ / "a.png");
  SVPMediaDecodeParam param{nullptr, VP_MEDIA_STILL, 0, 1};
  ASSERT_EQ(vm_->Init(VP_METHOD_MEDIA_DECODE, &param, false), VP_RET_SUCCESS);
  SVPPictureInfo src{};
  src.pData = bytes.data();
  src.iBytes = static_cast<int32_t>(bytes.size());
  for (int round = 0; round < 2; ++round) {
    SVPPictureInfo dst{};
    ASSERT_EQ(vm_->Process(VP_METHOD_MEDIA_DECODE, &src, &dst, 0), VP_RET_SUCCESS);
    EXPECT_EQ(dst.iWidth, 5);
    EXPECT_EQ(dst.iHeight, 3);
    EXPECT_EQ(0, std::memcmp(dst.pData, "\x0a\x14\x1e\xff", 4));
  }
  SVPPictureInfo none{}, dst{};
  EXPECT_NE(vm_->Process(VP_METHOD_MEDIA_DECODE, &none, &dst, 0), VP_RET_SUCCESS);
  EXPECT_NE(vm_->Process(VP_METHOD_MEDIA_DECODE, nullptr, &dst, 0), VP_RET_SUCCESS);
}

TEST_F(MediaDecodeTest, GifGivesEachPictureWithItsDelayThenEndsAndRestarts) {
  // Delays in hundredths: 0-delay pictures among them.
  const std::vector<VideoPicture> pictures = {{10, 5}, {60, 0}, {110, 0}, {160, 12}, {210, 3}};
  write_all(dir_ / "a.gif", make_gif(16, 8, pictures));
  ASSERT_EQ(open(dir_ / "a.gif", VP_MEDIA_GIF), VP_RET_SUCCESS);
  for (int round = 0; round < 2; ++round) {
    for (const VideoPicture& want : pictures) {
      ASSERT_EQ(next(), VP_RET_SUCCESS) << "round " << round << " grey " << int(want.grey);
      EXPECT_EQ(pic_.iFormat, VP_FMT_BGRA);
      EXPECT_EQ(pic_.iWidth, 16);
      EXPECT_EQ(pic_.iHeight, 8);
      EXPECT_EQ(pic_.iBytes, 16 * 8 * 4);
      EXPECT_EQ(grey(), want.grey);
      // A 0 delay comes out as the file's time unit, one hundredth.
      EXPECT_EQ(pic_.iDuration, std::max<int64_t>(want.duration, 1) * 10);
    }
    EXPECT_EQ(next(), VP_RET_END_OF_MEDIA);
  }
}

TEST_F(MediaDecodeTest, Mp4GivesI420PicturesWithTheirDurations) {
  // Durations in 1/25 s: 40, 80, 40 and 120 ms.
  const std::vector<VideoPicture> pictures = {{20, 1}, {90, 2}, {160, 1}, {230, 3}};
  if (!write_mp4(dir_ / "a.mp4", 32, 16, AVRational{1, 25}, pictures)) GTEST_SKIP() << "no MPEG-4 encoder";
  ASSERT_EQ(open(dir_ / "a.mp4", VP_MEDIA_MOVIE), VP_RET_SUCCESS);
  for (int round = 0; round < 2; ++round) {
    for (const VideoPicture& want : pictures) {
      ASSERT_EQ(next(), VP_RET_SUCCESS) << "round " << round;
      EXPECT_EQ(pic_.iFormat, VP_FMT_I420);
      EXPECT_EQ(pic_.iWidth, 32);
      EXPECT_EQ(pic_.iHeight, 16);
      EXPECT_EQ(pic_.iBytes, 32 * 16 * 3 / 2);
      EXPECT_EQ(pic_.iStride[0], 32);
      EXPECT_EQ(pic_.pPlane[1], pic_.pData + 32 * 16);
      EXPECT_NEAR(grey(), want.grey, 3);
      EXPECT_EQ(pic_.iDuration, want.duration * 40);
    }
    EXPECT_EQ(next(), VP_RET_END_OF_MEDIA);
  }
}

TEST_F(MediaDecodeTest, InitOnANewPathReplacesTheOpenFile) {
  write_png(dir_ / "a.png", 4, 4, 1, 2, 3);
  write_png(dir_ / "b.png", 6, 2, 4, 5, 6);
  ASSERT_EQ(open(dir_ / "a.png", VP_MEDIA_STILL), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 4);
  vm_->Uninit(VP_METHOD_MEDIA_DECODE);
  EXPECT_EQ(next(), VP_RET_NOT_INITIALIZED);
  ASSERT_EQ(open(dir_ / "b.png", VP_MEDIA_STILL), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 6);
  // And without Uninit: the second Init takes the place of the first.
  ASSERT_EQ(open(dir_ / "a.png", VP_MEDIA_STILL), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 4);
}

TEST_F(MediaDecodeTest, EnvironmentCountsItsUsers) {
  const int before = MediaDecoderEnvironmentUsers();
  InitMediaDecoderEnvironment();
  InitMediaDecoderEnvironment();
  EXPECT_EQ(MediaDecoderEnvironmentUsers(), before + 2);
  UninitMediaDecoderEnvironment();
  UninitMediaDecoderEnvironment();
  EXPECT_EQ(MediaDecoderEnvironmentUsers(), before);
}

TEST_F(MediaDecodeTest, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo.mp4").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.png");
  write_all(dir_ / "empty.png", {});
  struct Case {
    std::string path;
    int32_t kind;
  };
  const std::vector<Case> cases = {
      {(dir_ / "fifo.mp4").string(), VP_MEDIA_MOVIE}, {(dir_ / "fifo.mp4").string(), VP_MEDIA_STILL},
      {(dir_ / "folder.png").string(), VP_MEDIA_STILL}, {(dir_ / "missing.png").string(), VP_MEDIA_STILL},
      {(dir_ / "missing.gif").string(), VP_MEDIA_GIF},  {(dir_ / "empty.png").string(), VP_MEDIA_STILL},
      {(dir_ / "empty.png").string(), VP_MEDIA_MOVIE},  {"/dev/zero", VP_MEDIA_MOVIE},
      {"", VP_MEDIA_STILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SVPMediaDecodeParam param{c.path.c_str(), c.kind, 8, 1};
    EXPECT_NE(vm_->Init(VP_METHOD_MEDIA_DECODE, &param, false), VP_RET_SUCCESS);
    EXPECT_EQ(next(), VP_RET_NOT_INITIALIZED);
  }
  SVPMediaDecodeParam no_path{nullptr, VP_MEDIA_GIF, 8, 1};
  EXPECT_EQ(vm_->Init(VP_METHOD_MEDIA_DECODE, &no_path, false), VP_RET_INVALID_ARG);
  SVPMediaDecodeParam bad_kind{path_.c_str(), 9, 8, 1};
  EXPECT_EQ(vm_->Init(VP_METHOD_MEDIA_DECODE, &bad_kind, false), VP_RET_INVALID_ARG);
  EXPECT_EQ(vm_->Init(VP_METHOD_MEDIA_DECODE, nullptr, false), VP_RET_INVALID_ARG);
}

// The demuxer is held to the file protocol and to the format the kind names:
// a colon in the name stays part of the name, and a playlist named ".mp4"
// cannot send it to another file.
TEST_F(MediaDecodeTest, OpensOnlyTheNamedFileAsTheNamedFormat) {
  if (!write_mp4(dir_ / "a.mp4", 32, 16, AVRational{1, 25}, {{50, 1}})) GTEST_SKIP() << "no MPEG-4 encoder";
  fs::copy_file(dir_ / "a.mp4", dir_ / "file:b.mp4");
  ASSERT_EQ(open(dir_ / "file:b.mp4", VP_MEDIA_MOVIE), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_NEAR(grey(), 50, 3);
  const std::string playlist = "ffconcat version 1.0\nfile '" + (dir_ / "a.mp4").string() + "'\n";
  write_all(dir_ / "list.mp4", std::vector<uint8_t>(playlist.begin(), playlist.end()));
  EXPECT_EQ(open(dir_ / "list.mp4", VP_MEDIA_MOVIE), VP_RET_BAD_MEDIA);
  // An mp4 is not a GIF.
  EXPECT_EQ(open(dir_ / "a.mp4", VP_MEDIA_GIF), VP_RET_BAD_MEDIA);
}

TEST_F(MediaDecodeTest, RefusesPicturesBeyondTheSizeLimit) {
  // A PNG header claiming 20000 × 1: refused before its pixels are allocated.
  write_png(dir_ / "wide.png", 20000, 1, 0, 0, 0);
  EXPECT_EQ(open(dir_ / "wide.png", VP_MEDIA_STILL), VP_RET_BAD_MEDIA);
  write_jpeg(dir_ / "tall.jpg", 1, 17000, 0);
  EXPECT_EQ(open(dir_ / "tall.jpg", VP_MEDIA_STILL), VP_RET_BAD_MEDIA);
}

// Every format cut short and with flipped bytes: a clear failure or a
// picture, never a crash or a hang.
TEST_F(MediaDecodeTest, BrokenFilesNeverCrash) {
  write_png(dir_ / "src.png", 40, 30, 1, 2, 3);
  write_jpeg(dir_ / "src.jpg", 40, 30, 77);
  write_all(dir_ / "src.gif", make_gif(16, 8, {{10, 5}, {60, 0}, {110, 4}}));
  const bool have_gif = true;
  const bool have_mp4 = write_mp4(dir_ / "src.mp4", 32, 16, AVRational{1, 25}, {{20, 1}, {90, 1}, {160, 1}});
  struct Source {
    const char* name;
    int32_t kind;
    bool present;
  };
  const std::vector<Source> sources = {{"src.png", VP_MEDIA_STILL, true},
                                       {"src.jpg", VP_MEDIA_STILL, true},
                                       {"src.gif", VP_MEDIA_GIF, have_gif},
                                       {"src.mp4", VP_MEDIA_MOVIE, have_mp4}};
  std::mt19937 rng(1234);
  for (const Source& s : sources) {
    if (!s.present) continue;
    const std::vector<uint8_t> good = read_all(dir_ / s.name);
    ASSERT_FALSE(good.empty());
    std::vector<std::vector<uint8_t>> variants;
    for (size_t cut : {size_t{1}, size_t{7}, size_t{8}, size_t{30}, good.size() / 4, good.size() / 2,
                       good.size() - 1}) {
      variants.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(std::min(cut, good.size())));
    }
    for (int n = 0; n < 12; ++n) {
      std::vector<uint8_t> flipped = good;
      for (int k = 0; k < 4; ++k) flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      variants.push_back(std::move(flipped));
    }
    const fs::path broken = dir_ / (std::string("broken_") + s.name);
    for (size_t v = 0; v < variants.size(); ++v) {
      SCOPED_TRACE(std::string(s.name) + " variant " + std::to_string(v));
      write_all(broken, variants[v]);
      if (open(broken, s.kind) != VP_RET_SUCCESS) continue;
      // A bounded number of pictures, then the end or a failure.
      int pictures = 0;
      while (next() == VP_RET_SUCCESS) {
        ASSERT_GT(pic_.iWidth, 0);
        ASSERT_GT(pic_.iHeight, 0);
        ASSERT_NE(pic_.pData, nullptr);
        ASSERT_GT(pic_.iBytes, 0);
        // Touch both ends of what the record claims, for the sanitizer.
        volatile uint8_t ends = pic_.pData[0] ^ pic_.pData[pic_.iBytes - 1];
        (void)ends;
        ASSERT_LT(++pictures, 1000);
      }
    }
  }
}

}  // namespace
