// Test media of known content: stills, GIFs and movies whose every picture is
// one solid colour, so a test can tell which picture it sees. Writers return
// false when the file could not be made (a missing encoder included).
#ifndef HOSTLIBS_VIDMILL_TESTING_MEDIA_FILES_H_
#define HOSTLIBS_VIDMILL_TESTING_MEDIA_FILES_H_

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vidmill::testing {

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);
bool write_file_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A solid BGRA PNG.
bool write_png(const std::filesystem::path& path, int width, int height, uint8_t b, uint8_t g, uint8_t r,
               uint8_t a = 255);
// A solid grey JPEG (quality 95: decodes within a level or two of `grey`).
bool write_jpeg(const std::filesystem::path& path, int width, int height, uint8_t grey);
// An uncompressed BMP of `bits` 24 or 32, bottom-up unless `top_down`.
std::vector<uint8_t> make_bmp(int width, int height, uint8_t b, uint8_t g, uint8_t r, int bits = 24,
                              bool top_down = false);

struct VideoPicture {
  uint8_t grey;
  int64_t duration;  // in the writer's time base (a GIF's: hundredths)
};

struct TimeBase {
  int num;
  int den;
};

// An mp4 of solid grey I420 pictures (FFmpeg's MPEG-4 part 2 encoder, every
// picture a key picture), each lasting its duration in `time_base`; with
// `streams` above 1, that many video streams of the same pictures.
bool write_mp4(const std::filesystem::path& path, int width, int height, TimeBase time_base,
               const std::vector<VideoPicture>& pictures, int streams = 1);

// A GIF of solid grey pictures with the given delays, 0-delay pictures
// allowed (FFmpeg's muxer cannot write those).
std::vector<uint8_t> make_gif(int width, int height, const std::vector<VideoPicture>& pictures);

}  // namespace vidmill::testing

#endif  // HOSTLIBS_VIDMILL_TESTING_MEDIA_FILES_H_
