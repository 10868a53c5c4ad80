// Media decoding: PNG and JPEG stills on libpng and libjpeg-turbo, BMP stills
// on our own reader, GIF and mp4/mov on FFmpeg's libraries.
//
// Paths reach us from users' settings, so a file is opened only when it is an
// existing regular file (a FIFO or a device would block or never end), and
// FFmpeg is held to its file protocol and to the one demuxer the kind names,
// so no name or file content can make it open a URL, a pipe or another file.
// Every picture size a header claims is checked against the decoder's limits
// (check_decoded_size: 8192 a side, 128 MiB as BGRA) before anything is
// allocated for it; larger pictures answer VP_RET_MEDIA_TOO_LARGE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
#include <png.h>
}

#include "hostlibs/vidmill/bmp_reader.h"
#include "hostlibs/vidmill/method.h"
#include "platform/unique_fd.h"

namespace {
std::atomic<int> g_environment_users{0};
}  // namespace

void InitMediaDecoderEnvironment() {
  // FFmpeg 5 registers its components statically; the count keeps the
  // bracket meaningful for users that share the process.
  if (g_environment_users.fetch_add(1) == 0) av_log_set_level(AV_LOG_QUIET);
}

void UninitMediaDecoderEnvironment() {
  int users = g_environment_users.load();
  while (users > 0 && !g_environment_users.compare_exchange_weak(users, users - 1)) {
  }
}

int MediaDecoderEnvironmentUsers() { return g_environment_users.load(); }

namespace vidmill::internal {
namespace {

// Encoded stills larger than this are refused before reading.
constexpr off_t kMaxStillFileBytes = 256 << 20;


// The canonical name of an existing regular file, or empty.
std::string regular_file(const char* path) {
  if (path == nullptr || *path == '\0') return {};
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return {};
  if (!std::filesystem::is_regular_file(canonical, ec) || ec) return {};
  return canonical.string();
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  // O_NONBLOCK: should the name have been swapped for a FIFO since the check,
  // open does not wait for a writer; fstat then refuses it.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st {};
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxStillFileBytes;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    ok = got > 0;
  }
  return ok;
}

// The decoders answer VP_RET_SUCCESS, VP_RET_MEDIA_TOO_LARGE or
// VP_RET_BAD_MEDIA.
int decode_png(const uint8_t* data, size_t size, std::vector<uint8_t>& pixels, int& w, int& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return VP_RET_BAD_MEDIA;
  if (const int rc = check_decoded_size(image.width, image.height); rc != VP_RET_SUCCESS) {
    png_image_free(&image);
    return rc;
  }
  image.format = PNG_FORMAT_BGRA;
  pixels.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return VP_RET_BAD_MEDIA;
  }
  w = static_cast<int>(image.width);
  h = static_cast<int>(image.height);
  return VP_RET_SUCCESS;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void jpeg_silent(j_common_ptr, int) {}

int decode_jpeg(const uint8_t* data, size_t size, std::vector<uint8_t>& pixels, int& w, int& h) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_fail;
  error.mgr.emit_message = jpeg_silent;
  // Nothing with a destructor lives between setjmp and a longjmp here.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return VP_RET_BAD_MEDIA;
  }
  jpeg_create_decompress(&info);
  // The library's own whole-picture buffers (a progressive file keeps every
  // coefficient) are bounded too: past this it fails rather than allocate.
  info.mem->max_memory_to_use = static_cast<long>(2 * kMaxDecodedBytes);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return VP_RET_BAD_MEDIA;
  }
  if (const int rc = check_decoded_size(info.image_width, info.image_height); rc != VP_RET_SUCCESS) {
    jpeg_destroy_decompress(&info);
    return rc;
  }
  info.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&info);
  const size_t row = static_cast<size_t>(info.output_width) * 4;
  pixels.assign(row * info.output_height, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {pixels.data() + row * info.output_scanline};
    jpeg_read_scanlines(&info, rows, 1);
  }
  w = static_cast<int>(info.output_width);
  h = static_cast<int>(info.output_height);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return VP_RET_SUCCESS;
}

int decode_still(const uint8_t* data, size_t size, std::vector<uint8_t>& pixels, int& w, int& h) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data == nullptr || size < 8) return VP_RET_BAD_MEDIA;
  if (std::memcmp(data, kPng, 8) == 0) return decode_png(data, size, pixels, w, h);
  if (data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) return decode_jpeg(data, size, pixels, w, h);
  if (looks_like_bmp(data, size)) return decode_bmp(data, size, pixels, w, h);
  return VP_RET_BAD_MEDIA;
}

void fill_packed(SVPPictureInfo& d, std::vector<uint8_t>& pixels, int w, int h, int format, int duration) {
  std::memset(&d, 0, sizeof d);
  d.iWidth = w;
  d.iHeight = h;
  d.iFormat = format;
  d.iBytes = static_cast<int32_t>(pixels.size());
  d.pData = pixels.data();
  d.pPlane[0] = pixels.data();
  d.iDuration = duration;
  switch (format) {
    case VP_FMT_I420:
      d.iStride[0] = w;
      d.iStride[1] = d.iStride[2] = (w + 1) / 2;
      d.pPlane[1] = pixels.data() + static_cast<size_t>(w) * h;
      d.pPlane[2] = d.pPlane[1] + static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
      break;
    case VP_FMT_NV12:
      d.iStride[0] = w;
      d.iStride[1] = 2 * ((w + 1) / 2);
      d.pPlane[1] = pixels.data() + static_cast<size_t>(w) * h;
      break;
    default:
      d.iStride[0] = w * 4;
      break;
  }
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Option dictionaries that FFmpeg takes by address (one for the demuxer, or
// one a stream for the probe), freed on every way out.
class Dictionaries {
 public:
  explicit Dictionaries(size_t count) : dicts_(count, nullptr) {}
  ~Dictionaries() {
    for (AVDictionary*& d : dicts_) av_dict_free(&d);
  }
  Dictionaries(const Dictionaries&) = delete;
  Dictionaries& operator=(const Dictionaries&) = delete;

  AVDictionary*& operator[](size_t i) { return dicts_[i]; }
  AVDictionary** data() { return dicts_.data(); }

 private:
  std::vector<AVDictionary*> dicts_;
};

// One open GIF or movie: the demuxer, the decoder of its video stream and
// the picture last handed out.
class Movie {
 public:
  // VP_RET_SUCCESS, VP_RET_MEDIA_TOO_LARGE or VP_RET_BAD_MEDIA.
  int open(const std::string& path, int32_t kind) {
    kind_ = kind;
    path_ = path;
    if (::stat(path.c_str(), &opened_) != 0) return VP_RET_BAD_MEDIA;
    const AVInputFormat* input = av_find_input_format(kind == VP_MEDIA_GIF ? "gif" : "mov");
    if (input == nullptr) return VP_RET_BAD_MEDIA;
    Dictionaries options(1);
    av_dict_set(&options[0], "protocol_whitelist", "file", 0);
    // Report a GIF's own short delays rather than the demuxer's stand-in of
    // a tenth of a second; a 0 delay then comes out as one hundredth, and
    // pacing such pictures is the caller's.
    if (kind == VP_MEDIA_GIF) av_dict_set(&options[0], "min_delay", "0", 0);
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return VP_RET_BAD_MEDIA;
    raw->format_whitelist = av_strdup(kind == VP_MEDIA_GIF ? "gif" : "mov,mp4,m4a,3gp,3g2,mj2");
    // "file:" keeps a name with a colon from reading as another protocol.
    const std::string url = "file:" + path;
    int rc = avformat_open_input(&raw, url.c_str(), input, &options[0]);
    if (rc < 0) return VP_RET_BAD_MEDIA;  // raw is freed on failure
    format_.reset(raw);
    // The header is read: a size it claims is refused before the probe
    // below decodes a first picture, and the probe's decoders (and ours)
    // are held to the pixel budget for sizes only the pictures tell.
    constexpr int64_t kMaxPixels = static_cast<int64_t>(kMaxDecodedBytes / 4);
    Dictionaries probe(raw->nb_streams);
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
      const AVCodecParameters* p = raw->streams[i]->codecpar;
      if (p->codec_type == AVMEDIA_TYPE_VIDEO && (p->width != 0 || p->height != 0)) {
        if (const int size_rc = check_decoded_size(p->width, p->height); size_rc != VP_RET_SUCCESS) {
          return size_rc;
        }
      }
      av_dict_set_int(&probe[i], "max_pixels", kMaxPixels, 0);
    }
    rc = avformat_find_stream_info(raw, probe.data());
    if (rc < 0) return VP_RET_BAD_MEDIA;
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || codec == nullptr) return VP_RET_BAD_MEDIA;
    const AVCodecParameters* par = raw->streams[stream_]->codecpar;
    if (const int size_rc = check_decoded_size(par->width, par->height); size_rc != VP_RET_SUCCESS) return size_rc;
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), par) < 0) return VP_RET_BAD_MEDIA;
    codec_->thread_count = 1;
    codec_->max_pixels = kMaxPixels;
    if (avcodec_open2(codec_.get(), codec, nullptr) < 0) return VP_RET_BAD_MEDIA;
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    return frame_ && packet_ ? VP_RET_SUCCESS : VP_RET_BAD_MEDIA;
  }

  // Back before the first picture, keeping the demuxer, the decoder and the
  // buffers of both (a new decoder allocates and clears its picture buffers
  // anew). Movies only, and only while the path still names the file that
  // was opened, unchanged: a file replaced or removed since is opened again
  // (or fails to), as a reopened source would. The GIF decoder keeps the
  // canvas it composes onto, which only a new decoder clears. False when the
  // movie is to be opened again.
  bool rewind() {
    if (kind_ != VP_MEDIA_MOVIE) return false;
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0 || now.st_dev != opened_.st_dev || now.st_ino != opened_.st_ino ||
        now.st_size != opened_.st_size || now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec) {
      return false;
    }
    const AVStream* st = format_->streams[stream_];
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    if (av_seek_frame(format_.get(), stream_, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(codec_.get());
    draining_ = false;
    played_ticks_ = 0;
    return true;
  }

  // VP_RET_SUCCESS with a picture, VP_RET_END_OF_MEDIA when none is left,
  // VP_RET_BAD_MEDIA on damage.
  int next(SVPPictureInfo& d) {
    for (;;) {
      int rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc == 0) return deliver(d);
      if (rc == AVERROR_EOF) return VP_RET_END_OF_MEDIA;
      if (rc != AVERROR(EAGAIN)) return VP_RET_BAD_MEDIA;
      if (draining_) return VP_RET_END_OF_MEDIA;
      rc = av_read_frame(format_.get(), packet_.get());
      if (rc < 0) {
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) {
        rc = avcodec_send_packet(codec_.get(), packet_.get());
        // A damaged packet is skipped; the decoder may recover at the next.
        (void)rc;
      }
      av_packet_unref(packet_.get());
    }
  }

 private:
  // The picture's share of whole milliseconds of the time played since the
  // start: a 1/30 s picture lasts 33 or 34 ms, so that the durations add up
  // to the stream's time instead of falling behind it by a third of a
  // millisecond a picture (a paced player would then skip one picture in a
  // hundred).
  int duration_ms() {
    const AVRational tb = format_->streams[stream_]->time_base;
    const int64_t ticks = frame_->pkt_duration;
    if (ticks <= 0 || ticks > INT64_MAX - played_ticks_) return 0;
    const AVRational ms_base{1, 1000};
    const int64_t ms = av_rescale_q(played_ticks_ + ticks, tb, ms_base) - av_rescale_q(played_ticks_, tb, ms_base);
    played_ticks_ += ticks;
    return ms < 0 ? 0 : (ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
  }

  int deliver(SVPPictureInfo& d) {
    const int w = frame_->width, h = frame_->height;
    // A stream may change its size after the header.
    if (const int rc = check_decoded_size(w, h); rc != VP_RET_SUCCESS) return rc;
    const auto fmt = static_cast<AVPixelFormat>(frame_->format);
    int code;
    if (fmt == AV_PIX_FMT_YUV420P && w % 2 == 0 && h % 2 == 0) {
      code = VP_FMT_I420;
    } else if (fmt == AV_PIX_FMT_NV12 && w % 2 == 0 && h % 2 == 0) {
      code = VP_FMT_NV12;
    } else {
      code = VP_FMT_BGRA;
    }
    const size_t luma = static_cast<size_t>(w) * h;
    if (code == VP_FMT_BGRA) {
      // Every byte is written below; the buffer is reused from the last picture.
      pixels_.resize(luma * 4);
      sws_.reset(sws_getCachedContext(sws_.release(), w, h, fmt, w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                                      nullptr, nullptr));
      if (!sws_) return VP_RET_BAD_MEDIA;
      uint8_t* dst[4] = {pixels_.data(), nullptr, nullptr, nullptr};
      int dst_stride[4] = {w * 4, 0, 0, 0};
      if (sws_scale(sws_.get(), frame_->data, frame_->linesize, 0, h, dst, dst_stride) != h) return VP_RET_BAD_MEDIA;
    } else {
      // Rows packed at the picture's width, whatever the decoder's padding.
      pixels_.resize(luma * 3 / 2);
      uint8_t* out = pixels_.data();
      for (int y = 0; y < h; ++y) std::memcpy(out + static_cast<size_t>(y) * w, frame_->data[0] + y * frame_->linesize[0], w);
      out += luma;
      if (code == VP_FMT_I420) {
        for (int p = 1; p <= 2; ++p) {
          for (int y = 0; y < h / 2; ++y) {
            std::memcpy(out + static_cast<size_t>(y) * (w / 2), frame_->data[p] + y * frame_->linesize[p], w / 2);
          }
          out += luma / 4;
        }
      } else {
        for (int y = 0; y < h / 2; ++y) std::memcpy(out + static_cast<size_t>(y) * w, frame_->data[1] + y * frame_->linesize[1], w);
      }
    }
    const int duration = duration_ms();
    av_frame_unref(frame_.get());
    fill_packed(d, pixels_, w, h, code, duration);
    return VP_RET_SUCCESS;
  }

  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  std::unique_ptr<SwsContext, SwsFreer> sws_;
  std::vector<uint8_t> pixels_;
  int32_t kind_ = 0;
  std::string path_;
  struct stat opened_ {};  // the file at path_ when it was opened
  int stream_ = -1;
  bool draining_ = false;
  int64_t played_ticks_ = 0;  // stream time base; the pictures delivered since the start
};

class MediaDecode final : public Method {
 public:
  int init(void* param, bool /*flag*/) override {
    // A second Init replaces the open file rather than leaking it.
    uninit();
    const auto* p = static_cast<const SVPMediaDecodeParam*>(param);
    if (p == nullptr) return VP_RET_INVALID_ARG;
    kind_ = p->kind;
    if (kind_ == VP_MEDIA_STILL) {
      if (p->path == nullptr) {
        from_source_ = true;
        return VP_RET_SUCCESS;
      }
      std::string path = regular_file(p->path);
      if (path.empty()) return VP_RET_INVALID_ARG;
      std::vector<uint8_t> encoded;
      if (!read_file(path, encoded)) return VP_RET_BAD_MEDIA;
      int w = 0, h = 0;
      if (const int rc = decode_still(encoded.data(), encoded.size(), pixels_, w, h); rc != VP_RET_SUCCESS) {
        pixels_.clear();
        return rc;
      }
      width_ = w;
      height_ = h;
      return VP_RET_SUCCESS;
    }
    if (kind_ != VP_MEDIA_GIF && kind_ != VP_MEDIA_MOVIE) return VP_RET_INVALID_ARG;
    path_ = regular_file(p->path);
    if (path_.empty()) return VP_RET_INVALID_ARG;
    movie_ = std::make_unique<Movie>();
    if (const int rc = movie_->open(path_, kind_); rc != VP_RET_SUCCESS) {
      uninit();
      return rc;
    }
    return VP_RET_SUCCESS;
  }

  void uninit() override {
    movie_.reset();
    pixels_.clear();
    pixels_.shrink_to_fit();
    path_.clear();
    from_source_ = false;
    still_given_ = false;
    width_ = height_ = 0;
  }

  int process(const SVPPictureInfo& source, SVPPictureInfo& destination) override {
    if (kind_ == VP_MEDIA_STILL) {
      if (from_source_) {
        if (source.pData == nullptr || source.iBytes <= 0) return VP_RET_INVALID_ARG;
        int w = 0, h = 0;
        const int rc = decode_still(source.pData, static_cast<size_t>(source.iBytes), pixels_, w, h);
        if (rc != VP_RET_SUCCESS) return rc;
        fill_packed(destination, pixels_, w, h, VP_FMT_BGRA, 0);
        return VP_RET_SUCCESS;
      }
      // One picture, then the end, then the picture again.
      still_given_ = !still_given_;
      if (!still_given_) return VP_RET_END_OF_MEDIA;
      fill_packed(destination, pixels_, width_, height_, VP_FMT_BGRA, 0);
      return VP_RET_SUCCESS;
    }
    if (!movie_) return VP_RET_NOT_INITIALIZED;
    int rc = movie_->next(destination);
    if (rc == VP_RET_SUCCESS) return rc;
    // Start again from the first picture at the next call: a movie at its
    // end seeks back; a GIF, a damaged file or a movie that cannot seek is
    // opened again, which is the one rewind that every demuxer and decoder
    // honours alike.
    if (rc != VP_RET_END_OF_MEDIA || !movie_->rewind()) {
      auto reopened = std::make_unique<Movie>();
      movie_ = reopened->open(path_, kind_) == VP_RET_SUCCESS ? std::move(reopened) : nullptr;
    }
    std::memset(&destination, 0, sizeof destination);
    return rc;
  }

 private:
  int32_t kind_ = 0;
  bool from_source_ = false;
  bool still_given_ = false;
  int width_ = 0, height_ = 0;
  std::string path_;
  std::vector<uint8_t> pixels_;
  std::unique_ptr<Movie> movie_;
};

}  // namespace

std::unique_ptr<Method> make_media_decode() { return std::make_unique<MediaDecode>(); }

}  // namespace vidmill::internal
