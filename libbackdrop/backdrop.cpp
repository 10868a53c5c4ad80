// The seven exports over the one process-wide helper.
#include "libbackdrop/backdrop.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "libbackdrop/err_text.h"
#include "libbackdrop/vbg_helper.h"
#include "velmora_comms/controller/velmora_error.h"

namespace {

// Declared in this order so that, at unload, the helper goes before the lock.
std::recursive_mutex g_lock;
// Null until init_vbg and again after uninit_vbg; the other exports test it under g_lock before
// using it.
std::shared_ptr<backdrop::VelmoraVbgHelper> g_helper;

using backdrop::write_err;

// An error_code tests true when its value is nonzero, so success writes "no error" instead of the
// category's own text for zero.
void write_outcome(char* err, const std::error_code& outcome) {
  write_err(err, outcome ? outcome.message() : std::string("no error"));
}

}  // namespace

extern "C" {

int init_vbg(char* err) {
  std::lock_guard lock(g_lock);
  // A repeated call keeps the existing helper and still returns 0.
  if (!g_helper) g_helper = std::make_shared<backdrop::VelmoraVbgHelper>();
  if (!g_helper) {
    write_err(err, "No helper");
    return 1;
  }
  write_err(err, "no error");
  return 0;
}

int set_vbg_log_dir(const char* path, char* err) {
  std::lock_guard lock(g_lock);
  if (!g_helper) {
    write_err(err, "No helper");
    return 1;
  }
  if (path == nullptr || path[0] == '\0') {
    write_err(err, "log_path is not valid");
    return 3;
  }
  const std::error_code outcome = g_helper->setLogDir(std::string(path));
  write_outcome(err, outcome);
  return outcome ? 4 : 0;
}

int set_vbg_background(const char* path, char* err) {
  std::lock_guard lock(g_lock);
  if (!g_helper) {
    write_err(err, "No helper");
    return 1;
  }
  if (path == nullptr || path[0] == '\0') {
    write_err(err, "background path is not valid");
    return 3;
  }
  const std::error_code outcome = g_helper->setBackgroundPath(std::string(path));
  write_outcome(err, outcome);
  return outcome ? 4 : 0;
}

int set_vbg_mode(int mode, char* err) {
  std::lock_guard lock(g_lock);
  // Unlike its siblings, this path leaves err untouched, as does success, so callers must go by
  // the return code.
  if (!g_helper) return 1;
  const std::error_code outcome = g_helper->setBlurStrength(backdrop::mode_for_client(mode));
  if (outcome) {
    write_outcome(err, outcome);
    return 4;
  }
  return 0;
}

int start_vbg(char* err) {
  std::lock_guard lock(g_lock);
  if (!g_helper) {
    write_err(err, "No helper");
    return 1;
  }
  // g_lock stays held while this blocks, so a do_vbg or uninit_vbg from another thread waits until
  // the start ends.
  const std::error_code outcome = g_helper->start();
  if (outcome) {
    write_outcome(err, outcome);
    return 4;
  }
  return 0;
}

int do_vbg(unsigned char* frame, int width, int height, unsigned char* out, int out_len, char* err) {
  std::lock_guard lock(g_lock);
  if (!g_helper) return 1;
  // Empty for refused dimensions; 1280x720 gives 1280 * 720 * 3 / 2 = 1382400, the upper limit for
  // out_len.
  const std::optional<std::uint32_t> frame_bytes = backdrop::i420_frame_bytes(width, height);
  if (frame == nullptr || !frame_bytes) {
    write_outcome(err, velmora::comms::errc::velmora_errc::kInvalidImage);
    return 4;
  }
  // The copy below must stay inside both buffers.
  if (out == nullptr || out_len < 0 || static_cast<std::uint32_t>(out_len) > *frame_bytes) {
    write_err(err, "out_len is not valid");
    return 3;
  }
  // Height comes before width here, the reverse of do_vbg's own order; both are ints, so a swap
  // would compile silently.
  const std::error_code outcome = g_helper->processVbgI420(frame, height, width);
  if (outcome) {
    write_outcome(err, outcome);
    return 4;
  }
  // The composite is already in frame, so out == frame needs no copy. memmove allows out to
  // overlap frame partly. A shorter out_len truncates: 921600 at 1280x720 copies just the Y plane.
  if (out != frame && out_len > 0) std::memmove(out, frame, static_cast<std::size_t>(out_len));
  return 0;
}

void uninit_vbg(void) {
  std::lock_guard lock(g_lock);
  if (!g_helper) return;
  // Called explicitly because reset drops only this reference; the lock ensures no do_vbg is
  // mid-frame.
  g_helper->uninit();
  g_helper.reset();
}

}  // extern "C"
