// The vidmill object: one dispatch over the methods built here, each in its
// own file (method.h). Methods not built answer VP_RET_UNKNOWN_METHOD.
#include "hostlibs/vidmill/vidmill.h"

#include <map>
#include <memory>
#include <new>

#include "hostlibs/vidmill/method.h"
#include "hostlibs/vidmill/testing/recorder_internal.h"

namespace vidmill::internal {
namespace {

using testing::Call;

// Process logs refused calls too, so a null picture can arrive here and yields an empty shape
// instead of being read.
testing::PictureShape shape_of(const SVPPictureInfo* p) {
  if (p == nullptr) return {};
  return {p->iFormat, p->iWidth, p->iHeight};
}

Call make_call(Call::Op op, int method, int result) {
  Call call;
  call.op = op;
  call.method = method;
  call.result = result;
  return call;
}

// Owns one slot per method and sends each call to it by method id. The entry points settle the
// result first and then log it when recording is active, so refused calls appear in the log as
// well. There is no locking; one object belongs to one thread at a time.
class Vidmill final : public IVidmill {
 public:
  Vidmill() {
    slots_[VP_METHOD_COLORSPACE_CONVERT].method = make_colorspace_convert();
    slots_[VP_METHOD_DOWNSAMPLE].method = make_downsample();
    slots_[VP_METHOD_UPSAMPLE].method = make_upsample();
    slots_[VP_METHOD_ALPHABLEND].method = make_alphablend();
    slots_[VP_METHOD_GAUSSBLUR].method = make_gaussblur();
    slots_[VP_METHOD_MOTION_DETECT].method = make_motion_detect();
    slots_[VP_METHOD_MEDIA_DECODE].method = make_media_decode();
  }
  ~Vidmill() override = default;

  int Init(int method, void* param, bool flag) override {
    int rc;
    Slot* slot = find(method);
    if (slot == nullptr) {
      rc = VP_RET_UNKNOWN_METHOD;
    } else if (int forced = forced_failure(method); forced != 0) {
      rc = forced;
    } else {
      rc = slot->method->init(param, flag);
      // A failed repeat Init clears the flag, so Process is refused afterwards even if an earlier
      // Init had succeeded.
      slot->prepared = rc == VP_RET_SUCCESS;
    }
    if (testing::internal::active()) {
      Call call = make_call(Call::Op::kInit, method, rc);
      call.has_param = param != nullptr;
      // Only the blur's parameter is known to be a float; other methods pass a mask or a struct,
      // which must not be read as one.
      if (method == VP_METHOD_GAUSSBLUR && param != nullptr) call.float_param = *static_cast<const float*>(param);
      testing::internal::record(call);
    }
    return rc;
  }

  void Uninit(int method) override {
    if (Slot* slot = find(method)) {
      slot->method->uninit();
      slot->prepared = false;
    }
    if (testing::internal::active()) testing::internal::record(make_call(Call::Op::kUninit, method, VP_RET_SUCCESS));
  }

  // The checks run in a fixed order: unknown method, bad arguments, not prepared, forced failure.
  // A null destination on an unprepared method therefore answers VP_RET_INVALID_ARG, and a forced
  // failure shows only once Init has succeeded.
  int Process(int method, const SVPPictureInfo* source, SVPPictureInfo* destination, int reserved) override {
    int rc;
    Slot* slot = find(method);
    if (slot == nullptr) {
      rc = VP_RET_UNKNOWN_METHOD;
    } else if ((source == nullptr && method != VP_METHOD_MEDIA_DECODE) || destination == nullptr || reserved != 0) {
      // The decoder reads a file, so it alone needs no source picture.
      rc = VP_RET_INVALID_ARG;
    } else if (!slot->prepared) {
      rc = VP_RET_NOT_INITIALIZED;
    } else if (int forced = forced_failure(method); forced != 0) {
      rc = forced;
    } else {
      // The methods take the source by reference, so a decode call without one gets this zeroed
      // record, whose null pData and zero iBytes say that there is no encoded input.
      static const SVPPictureInfo kNoSource{};
      rc = slot->method->process(source != nullptr ? *source : kNoSource, *destination);
    }
    if (testing::internal::active()) {
      Call call = make_call(Call::Op::kProcess, method, rc);
      call.source = shape_of(source);
      call.destination = shape_of(destination);
      testing::internal::record(call);
    }
    return rc;
  }

  int SetParam(int method, int32_t id, void* value) override {
    int rc;
    Slot* slot = find(method);
    if (slot == nullptr) {
      rc = VP_RET_UNKNOWN_METHOD;
    } else if (id == VP_PARAM_CALLBACK) {
      // Kept for methods that report progress; none built here does.
      slot->callback = value;
      rc = VP_RET_SUCCESS;
    } else {
      rc = slot->method->set_param(id, value);
    }
    if (testing::internal::active()) {
      Call call = make_call(Call::Op::kSetParam, method, rc);
      call.has_param = value != nullptr;
      call.param_id = id;
      testing::internal::record(call);
    }
    return rc;
  }

 private:
  // State of one method. The flag guards Process and changes only in Init and Uninit; parameters
  // can be set while it is still false.
  struct Slot {
    std::unique_ptr<Method> method;
    bool prepared = false;
    void* callback = nullptr;
  };

  Slot* find(int method) {
    // Looks up without operator[], which would insert an empty slot for an unknown id and make it
    // look like a built method with a null pointer.
    auto it = slots_.find(method);
    return it == slots_.end() ? nullptr : &it->second;
  }
  static int forced_failure(int method) {
    // Outside a test the switch is not consulted and 0 means no forced failure.
    return testing::internal::active() ? testing::internal::forced_failure(method) : 0;
  }

  std::map<int, Slot> slots_;
};

}  // namespace
}  // namespace vidmill::internal

int CreateVidmill(IVidmill** out) {
  if (out == nullptr) return VP_RET_INVALID_ARG;
  *out = new (std::nothrow) vidmill::internal::Vidmill();
  return VP_RET_SUCCESS;
}

// The cast to the concrete class is needed because the interface's destructor is protected;
// deleting null does nothing.
void DestroyVidmill(IVidmill* object) { delete static_cast<vidmill::internal::Vidmill*>(object); }
