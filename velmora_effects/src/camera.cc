/*
 * Builds projection matrices and hands the camera's matrices to bgfx as the scene tree renders.
 * The constructors place the camera and fix its projection; render() runs Object::render first,
 * then inverts world_transform into the view matrix and submits both, unless the camera was not
 * dirty.
 */
#include "velmora_effects/src/camera.h"

#include <cmath>

namespace velmora::effects {
namespace {

bool homogeneous_depth() { return bgfx::getCaps()->homogeneousDepth; }

}  // namespace

Eigen::Matrix4f perspective_projection(float fovy_degrees, float aspect, float near, float far,
                                       bool homogeneous, bool left_handed) {
  const float h = 1.0f / std::tan(fovy_degrees * 3.1415927f / 180.0f / 2.0f);
  const float w = h / aspect;
  float a;
  float b;
  // With near 1 and far 3, left-handed, the homogeneous form gives a = 2 and b = 3, so depth after
  // the division by w runs from -1 to 1; the other gives a = b = 1.5 and runs from 0 to 1.
  if (homogeneous) {
    a = (far + near) / (far - near);
    b = 2.0f * far * near / (far - near);
  } else {
    a = far / (far - near);
    b = near * a;
  }
  Eigen::Matrix4f m = Eigen::Matrix4f::Zero();
  float* d = m.data();
  d[0] = w;
  d[5] = h;
  d[10] = left_handed ? a : -a;
  d[11] = left_handed ? 1.0f : -1.0f;
  d[14] = -b;
  return m;
}

ViewCamera::ViewCamera(float aspect) {
  transform.linear() = Eigen::Vector3f(1.0f, -1.0f, -1.0f).asDiagonal();
  transform.translation() += Eigen::Vector3f(0.0f, 0.0f, 1.0f);
  projection = perspective_projection(90.0f, aspect, 0.1f, 100.0f, homogeneous_depth(), true);
}

void ViewCamera::render(bgfx::ViewId view, const Eigen::Affine3f& parent) {
  // Taken before Object::render, so that a change it makes to the flag cannot skip the upload.
  const bool was_dirty = dirty;
  Object::render(view, parent);
  if (!was_dirty) return;
  Eigen::Matrix4f inverse = Eigen::Matrix4f::Identity();
  const Eigen::Matrix3f linear_inverse = world_transform.linear().inverse();
  inverse.topLeftCorner<3, 3>() = linear_inverse;
  inverse.topRightCorner<3, 1>() = -(linear_inverse * world_transform.translation());
  view_matrix = inverse;
  bgfx::setViewTransform(view, view_matrix.data(), projection.data());
}

PerspectiveCamera::PerspectiveCamera(float fovy_degrees, float aspect, float near, float far) : ViewCamera() {
  transform.translation() += Eigen::Vector3f(0.0f, 0.0f, -30.0f);
  projection = perspective_projection(fovy_degrees, aspect, near, far, homogeneous_depth(), false);
}

}  // namespace velmora::effects
