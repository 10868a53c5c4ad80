// Cameras: scene-graph objects that, when their tree renders into a view, set
// that view's view and projection matrices. A camera looks along its local +z
// axis with a left-handed projection (ViewCamera) and along -z with a
// right-handed one (PerspectiveCamera).
//
// Thread rules: as the scene graph (scene.h).
#ifndef VELMORA_EFFECTS_SRC_CAMERA_H_
#define VELMORA_EFFECTS_SRC_CAMERA_H_

#include <Eigen/Core>

#include "velmora_effects/src/scene.h"

namespace velmora::effects {

class Camera : public Object {
 public:
  Camera() : Object("camera", {}) {}
};

// The perspective projection as the renderer's math library builds it:
// column-major, m[col * 4 + row].
Eigen::Matrix4f perspective_projection(float fovy_degrees, float aspect, float near, float far,
                                       bool homogeneous_depth, bool left_handed);

class ViewCamera : public Camera {
 public:
  // At (0, 0, 1) of its parent, turned half about x (so its +z looks along
  // the parent's -z); 90 degree vertical field of view, near 0.1, far 100,
  // left-handed, with the depth range the running renderer reports.
  explicit ViewCamera(float aspect = 16.0f / 9.0f);
  // After the Object render: when the camera was dirty, the inverse of its
  // world transform and its projection go to bgfx for `view`.
  void render(bgfx::ViewId view, const Eigen::Affine3f& parent) override;

  Eigen::Matrix4f view_matrix = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f projection = Eigen::Matrix4f::Identity();
};

class PerspectiveCamera : public ViewCamera {
 public:
  // Moved back by 30 along the parent's z (at (0, 0, -29)); right-handed.
  PerspectiveCamera(float fovy_degrees, float aspect, float near, float far);
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_CAMERA_H_
