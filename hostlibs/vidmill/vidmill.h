// vidmill: scaling, colour conversion, blur and blend of pictures.
//
// A caller creates one object with CreateVidmill, prepares each method it
// uses with Init (after setting its parameters), runs it with Process and
// frees the object with DestroyVidmill. Pictures are described by
// SVPPictureInfo records that the caller owns together with their pixels;
// the library never keeps a pointer into a picture beyond the call, except
// the mask handed to Init of VP_METHOD_ALPHABLEND, which must stay valid
// until the next Init of that method or the object's destruction.
//
// Thread safety: one object is used by one thread at a time; distinct
// objects are independent.
#ifndef HOSTLIBS_VIDMILL_VIDMILL_H_
#define HOSTLIBS_VIDMILL_VIDMILL_H_

#include <cstddef>
#include <cstdint>

// Zero-filled by its owner; every field not named is reserved.
struct SVPPictureInfo {
  uint8_t* pPlane[3];        // plane pointers
  int32_t iStride[3];        // row strides of the planes, in bytes
  int32_t iWidth;
  int32_t iHeight;
  int32_t iBytes;            // byte count of encoded input (decoding)
  int32_t iFormat;           // VP_FMT_* code
  uint8_t reserved0[36];
  uint8_t* pSecondPlane;     // second source plane (motion)
  uint8_t reserved1[8];
  uint8_t* pData;            // encoded input or decoded output
  uint8_t reserved2[4];
  int32_t iDuration;         // picture duration in milliseconds (decoding)
};
static_assert(sizeof(SVPPictureInfo) == 120);
static_assert(offsetof(SVPPictureInfo, pPlane) == 0);
static_assert(offsetof(SVPPictureInfo, iStride) == 24);
static_assert(offsetof(SVPPictureInfo, iWidth) == 36);
static_assert(offsetof(SVPPictureInfo, iHeight) == 40);
static_assert(offsetof(SVPPictureInfo, iBytes) == 44);
static_assert(offsetof(SVPPictureInfo, iFormat) == 48);
static_assert(offsetof(SVPPictureInfo, pSecondPlane) == 88);
static_assert(offsetof(SVPPictureInfo, pData) == 104);
static_assert(offsetof(SVPPictureInfo, iDuration) == 116);

// Format codes.
enum : int32_t {
  VP_FMT_RGB = 1,    // packed R, G, B
  VP_FMT_BGR = 5,    // packed B, G, R
  VP_FMT_BGRA = 6,   // packed B, G, R, A
  VP_FMT_BGRP = 10,  // planar: full B, G and R planes
  VP_FMT_I420 = 23,  // Y, then U and V at half width and half height
  VP_FMT_NV12 = 26,  // Y, then interleaved U/V at half width and half height
  VP_FMT_GRAY = 31,  // 8-bit gray
};

// Methods.
enum : int {
  VP_METHOD_COLORSPACE_CONVERT = 1,
  VP_METHOD_DOWNSAMPLE = 8,
  VP_METHOD_UPSAMPLE = 21,
  VP_METHOD_ALPHABLEND = 24,
  VP_METHOD_GAUSSBLUR = 25,
  VP_METHOD_MOTION_DETECT = 26,
  VP_METHOD_MEDIA_DECODE = 27,
};

// Parameter ids for SetParam.
enum : int32_t {
  VP_PARAM_CALLBACK = 43,         // value: address of a variable holding a callback
  VP_PARAM_MOTION_VERDICT = 57,   // motion detection: address of the byte its Process writes
  VP_PARAM_FILTER_BOX = 60,       // scalers: box (area-averaging) filter; no value
  VP_PARAM_FILTER_BILINEAR = 61,  // scalers: bilinear filter; no value
};

// Results of Init, Process and SetParam.
enum : int {
  VP_RET_SUCCESS = 0,
  VP_RET_INVALID_ARG = 1,       // a null plane, a zero size, a short stride, mismatched pictures
  VP_RET_UNSUPPORTED = 2,       // a format or format pair the method does not handle
  VP_RET_NOT_INITIALIZED = 3,   // Process before Init
  VP_RET_UNKNOWN_METHOD = 4,
  VP_RET_UNKNOWN_PARAM = 5,
  VP_RET_BAD_MEDIA = 6,         // media decode: a file that cannot be opened or decoded
  VP_RET_END_OF_MEDIA = 7,      // media decode: no picture left; the next Process starts again
  VP_RET_MEDIA_TOO_LARGE = 8,   // media decode: a picture over 8192 pixels wide or high, or over
                                // 128 MiB as BGRA; refused from its header, before any allocation
};

// Media kinds of the decode record.
enum : int32_t {
  VP_MEDIA_STILL = 1,  // PNG, JPEG or BMP, told apart by their bytes
  VP_MEDIA_GIF = 2,
  VP_MEDIA_MOVIE = 3,  // mp4 / mov
};

// Init parameter of VP_METHOD_MEDIA_DECODE. Init opens `path` (an existing
// regular file; it is canonicalised first). A still without a path decodes,
// at each Process, the encoded bytes of the source picture (pData, iBytes).
// Process fills width, height, byte count, format, pData (and the planes)
// and duration; the pixels stay valid until the next Process or Uninit.
// After the last picture Process returns VP_RET_END_OF_MEDIA and the next
// Process starts at the first picture again. Stills come out as BGRA; GIF
// as BGRA; movies as I420 or NV12 when the codec gives them, else BGRA.
struct SVPMediaDecodeParam {
  const char* path;    // narrow, NUL-terminated; null for encoded bytes
  int32_t kind;        // VP_MEDIA_*
  int32_t reserved0;   // callers' own value (not read)
  int32_t reserved1;   // callers' own value (not read)
};
static_assert(offsetof(SVPMediaDecodeParam, kind) == 8);
static_assert(offsetof(SVPMediaDecodeParam, reserved0) == 12);
static_assert(offsetof(SVPMediaDecodeParam, reserved1) == 16);

// Init parameter of VP_METHOD_MOTION_DETECT; the method keeps the values.
// Process takes an RGB, BGR, BGRA or BGRP picture of exactly width x height
// (the destination is not read or written; the second source plane is not
// read) and stores into the verdict byte (VP_PARAM_MOTION_VERDICT) 1 when the
// share of pixels with a B, G or R value that moved by more than
// kMotionStep since the previous Process exceeds area_thresh, else 0. The
// first Process after Init, and every min_predict_step-th one when that is
// above 0, answers 1 whatever the picture.
struct SVPMotionDetectParam {
  int32_t width;             // 0 or more
  int32_t height;            // 0 or more
  int32_t min_predict_step;  // 0 or more
  double area_thresh;        // finite
};
static_assert(sizeof(SVPMotionDetectParam) == 24);
static_assert(offsetof(SVPMotionDetectParam, area_thresh) == 16);
inline constexpr int kMotionStep = 12;

// Every user of VP_METHOD_MEDIA_DECODE brackets its objects with these; the
// environment counts its users, so pairs from several users may interleave.
void InitMediaDecoderEnvironment();
void UninitMediaDecoderEnvironment();
// Users of the environment now (for tests).
int MediaDecoderEnvironmentUsers();

// The callback that VP_PARAM_CALLBACK's variable holds; the library never
// needs to call it for the methods built here.
using VPCallback = void (*)(void* context, int event, void* data);

class IVidmill {
 public:
  // Prepares `method`. VP_METHOD_ALPHABLEND takes the mask (one byte a pixel,
  // rows packed, the size of the pictures later processed) as `param`;
  // VP_METHOD_GAUSSBLUR a pointer to a float, the blur's sigma in pixels.
  // The other methods take no parameter. May be called again without Uninit.
  virtual int Init(int method, void* param = nullptr, bool flag = true) = 0;
  // Releases what Init prepared; Process then fails until the next Init.
  virtual void Uninit(int method) = 0;
  // Runs `method` from `source` into `destination`; `reserved` must be 0.
  virtual int Process(int method, const SVPPictureInfo* source, SVPPictureInfo* destination,
                      int reserved = 0) = 0;
  virtual int SetParam(int method, int32_t id, void* value) = 0;

 protected:
  virtual ~IVidmill() = default;
};

// Stores a new object through `out` (null on failure) and returns
// VP_RET_SUCCESS, or VP_RET_INVALID_ARG when `out` is null.
int CreateVidmill(IVidmill** out);
// Frees an object made by CreateVidmill; null is ignored.
void DestroyVidmill(IVidmill* object);

#endif  // HOSTLIBS_VIDMILL_VIDMILL_H_
