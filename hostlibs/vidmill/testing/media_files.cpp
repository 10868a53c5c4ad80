/*
 * Produces solid-colour pictures and clips as PNG, JPEG, BMP, MP4 and GIF, and moves whole files
 * to and from byte vectors. PNG, JPEG and MP4 go through libpng, libjpeg and FFmpeg straight to a
 * path, while BMP and GIF are assembled in memory and returned as bytes that write_file_bytes can
 * store. The functions share no state, so they can be called in any order.
 */
#include "hostlibs/vidmill/testing/media_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <png.h>
}

namespace vidmill::testing {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool write_png(const fs::path& p, int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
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
  // Row stride 0 tells libpng that the rows are packed without padding, as they are in px.
  return png_image_write_to_file(&image, p.c_str(), 0, px.data(), 0, nullptr) != 0;
}

bool write_jpeg(const fs::path& p, int w, int h, uint8_t grey) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  // The standard handler ends the process on a fatal libjpeg error, which is why the calls below
  // have no result checks.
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
  // One row serves the whole picture, since every scanline is the same; libjpeg advances
  // next_scanline as it takes them.
  std::vector<uint8_t> row(static_cast<size_t>(w), grey);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(f) == 0;
}

std::vector<uint8_t> make_bmp(int w, int h, uint8_t b, uint8_t g, uint8_t r, int bits, bool top_down) {
  const int bpp = bits / 8;
  // BMP rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits take 9 bytes and become 12,
  // so 3 zero bytes follow each row.
  const uint32_t row = static_cast<uint32_t>((w * bpp + 3) & ~3);
  const uint32_t pixels = row * static_cast<uint32_t>(h);
  std::vector<uint8_t> out;
  auto u16 = [&out](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  out.push_back('B');
  out.push_back('M');
  u32(14 + 40 + pixels);
  u32(0);
  u32(14 + 40);
  u32(40);
  u32(static_cast<uint32_t>(w));
  // A negative height marks rows stored from the top down. The pixel bytes are the same either way
  // because the picture has one colour.
  u32(top_down ? static_cast<uint32_t>(-h) : static_cast<uint32_t>(h));
  u16(1);
  u16(static_cast<uint32_t>(bits));
  u32(0);  // uncompressed
  u32(pixels);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      out.insert(out.end(), {b, g, r});
      if (bpp == 4) out.push_back(255);
    }
    out.resize(out.size() + (row - static_cast<uint32_t>(w * bpp)), 0);
  }
  return out;
}

// Encodes solid grey pictures into an mp4 with FFmpeg's own MPEG-4 part 2
// encoder; durations are in `tb`.
bool write_mp4(const fs::path& p, int w, int h, TimeBase tb, const std::vector<VideoPicture>& pictures,
               int streams) {
  const AVRational time_base{tb.num, tb.den};
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) return false;
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp4", p.c_str()) < 0) return false;
  std::vector<AVStream*> sts;
  for (int k = 0; k < std::max(streams, 1); ++k) sts.push_back(avformat_new_stream(out, nullptr));
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = w;
  enc->height = h;
  enc->time_base = time_base;
  enc->framerate = AVRational{time_base.den, time_base.num};
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  // With key pictures only and no B-frames, packets leave the encoder in display order, so drain
  // can use one value for both pts and dts.
  enc->gop_size = 1;
  enc->max_b_frames = 0;
  if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  bool ok = avcodec_open2(enc, codec, nullptr) >= 0;
  for (AVStream* st : sts) {
    // Copied only after the encoder is open, so that the global header it creates reaches the
    // stream.
    ok = ok && st != nullptr && avcodec_parameters_from_context(st->codecpar, enc) >= 0;
    if (st != nullptr) st->time_base = time_base;
  }
  ok = ok && avio_open(&out->pb, p.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  AVPacket* copy = av_packet_alloc();
  frame->width = w;
  frame->height = h;
  frame->format = enc->pix_fmt;
  ok = ok && av_frame_get_buffer(frame, 0) >= 0;
  std::vector<int64_t> durations;
  // Takes every packet that is ready and turns its picture index into a start time, the sum of the
  // durations before it: with durations 2, 3 and 4, picture 2 starts at 5.
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      pkt->duration = durations[static_cast<size_t>(pkt->pts)];
      int64_t pts = 0;
      for (int64_t i = 0; i < pkt->pts; ++i) pts += durations[static_cast<size_t>(i)];
      pkt->pts = pkt->dts = pts;
      // Every stream gets the same pictures.
      for (AVStream* st : sts) {
        if (av_packet_ref(copy, pkt) < 0) continue;
        // The muxer may replace a stream's time base when it writes the header, so times are
        // converted to whatever the stream holds now.
        av_packet_rescale_ts(copy, time_base, st->time_base);
        copy->stream_index = st->index;
        av_write_frame(out, copy);
        av_packet_unref(copy);
      }
      av_packet_unref(pkt);
    }
  };
  for (size_t i = 0; ok && i < pictures.size(); ++i) {
    // The encoder may still hold a reference to the last picture's buffer, so the frame needs its
    // own before being overwritten.
    ok = av_frame_make_writable(frame) >= 0;
    for (int y = 0; y < h; ++y) std::memset(frame->data[0] + y * frame->linesize[0], pictures[i].grey, w);
    for (int c = 1; c <= 2; ++c)
      for (int y = 0; y < h / 2; ++y) std::memset(frame->data[c] + y * frame->linesize[c], 128, w / 2);
    // Encoder pts is the picture's index; the writer turns it into time.
    frame->pts = static_cast<int64_t>(i);
    // Must come before the send, because drain looks the duration up by the packet's index.
    durations.push_back(pictures[i].duration);
    ok = ok && avcodec_send_frame(enc, frame) >= 0;
    drain();
  }
  // A null frame ends the input and makes the encoder release any packets it still holds.
  avcodec_send_frame(enc, nullptr);
  drain();
  if (ok) ok = av_write_trailer(out) >= 0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_packet_free(&copy);
  avcodec_free_context(&enc);
  // Freeing the format context does not close the file, so this has to come first.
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
    // Grey is entry 0 of the local table, so every pixel below is code 0. The final 2 is the LZW
    // minimum code size, which makes 4 the clear code, 5 the end code and the first codes 3 bits
    // wide.
    g.insert(g.end(), {0x80, p.grey, p.grey, p.grey, 0, 0, 0, 0x02});
    std::vector<uint8_t> data;
    uint32_t acc = 0;
    int bits = 0;
    // Packs 3-bit codes from the low bit up. A two-pixel picture sends 4, 0, 0, 5: the first byte
    // out is 0x04, and the 4 bits left over become 0x0a.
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
    // GIF data travels in sub-blocks of at most 255 bytes, each led by its length: 300 bytes
    // become blocks of 255 and 45. The zero length after the loop ends the picture's data.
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

}  // namespace vidmill::testing
