// The backdrop library's whole face: seven plain C functions through which the
// client switches background blur or replacement and pushes each I420 camera
// frame through the effects processor.
//
// Every function takes one process-wide lock for its whole run, so calls from
// several threads run one at a time. `err` is a caller buffer of at least 256
// bytes; where a function writes a message there, it is at most 255
// characters and always terminated. A null `err` is never written.
//
// Results: 0 success, 1 no helper (init_vbg has not run, or uninit_vbg has),
// 3 an invalid argument (a null or empty path, a bad out buffer), 4 a failure
// whose message is in `err`.
//
// Modes of set_vbg_mode: 0 off, 1 to 5 blur of strength 0 to 4, 11 the
// background image file (set_vbg_background, else the default one), any other
// value blur of strength 4.
#ifndef LIBBACKDROP_BACKDROP_H_
#define LIBBACKDROP_BACKDROP_H_

#define BACKDROP_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

BACKDROP_API int init_vbg(char* err);
BACKDROP_API int set_vbg_log_dir(const char* path, char* err);
BACKDROP_API int set_vbg_background(const char* path, char* err);
BACKDROP_API int set_vbg_mode(int mode, char* err);
// Starts the processor and applies the settings; may block for up to 20 s
// (the handshake wait and the wait for the processor to report running).
BACKDROP_API int start_vbg(char* err);
// `frame` holds width x height I420 bytes (width and height even and
// positive); on success it holds the composite, and when `out` is another
// buffer its first `out_len` bytes (at most the frame's size) are copied there.
BACKDROP_API int do_vbg(unsigned char* frame, int width, int height, unsigned char* out, int out_len, char* err);
BACKDROP_API void uninit_vbg(void);

#ifdef __cplusplus
}
#endif

#endif  // LIBBACKDROP_BACKDROP_H_
