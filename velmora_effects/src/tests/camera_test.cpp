// Cameras: placement, projections as the renderer's math builds them, and
// when the view transform is handed over.
#include "velmora_effects/src/camera.h"

#include <gtest/gtest.h>

#include "velmora_effects/src/tests/test_support.h"

namespace velmora::effects {
namespace {

// homogeneous() appends w = 1. The result stays undivided, so callers can test the sign of w and
// must divide z by w themselves to get a depth.
Eigen::Vector4f project(const Eigen::Matrix4f& m, const Eigen::Vector3f& p) { return m * p.homogeneous(); }

class CameraTest : public test::NoopTest {};

TEST_F(CameraTest, ViewCameraLooksAtTheParentsPlaneFromOneUnit) {
  ViewCamera camera;
  on_worker([&] { camera.render(10, Eigen::Affine3f::Identity()); });
  // The parent is the identity, so the point lies on its z = 0 plane: x passes through, y changes
  // sign and depth becomes 1.
  const Eigen::Vector4f v = camera.view_matrix * Eigen::Vector4f(0.25f, 0.5f, 0.0f, 1.0f);
  EXPECT_NEAR(v.x(), 0.25f, 1e-6f);
  EXPECT_NEAR(v.y(), -0.5f, 1e-6f);
  EXPECT_NEAR(v.z(), 1.0f, 1e-6f);
  // A y scale of 1 is 1 / tan(45°), a vertical field of 90 degrees. The x scale is that divided by
  // the aspect ratio: 9 / 16 = 0.5625.
  EXPECT_NEAR(camera.projection(1, 1), 1.0f, 1e-6f);
  EXPECT_NEAR(camera.projection(0, 0), 0.5625f, 1e-6f);
  EXPECT_EQ(camera.name, "camera");
  // The recorder reports no homogeneous depth: near maps to 0, far to 1.
  ASSERT_FALSE(bgfx::getCaps()->homogeneousDepth);
  const Eigen::Vector4f n = project(camera.projection, {0, 0, 0.1f});
  const Eigen::Vector4f f = project(camera.projection, {0, 0, 100.0f});
  EXPECT_NEAR(n.z() / n.w(), 0.0f, 1e-5f);
  EXPECT_NEAR(f.z() / f.w(), 1.0f, 1e-5f);
}

TEST(Projection, DepthRangesAndHandedness) {
  const Eigen::Matrix4f homogeneous = perspective_projection(90, 1, 0.1f, 100, true, true);
  const Eigen::Vector4f n = project(homogeneous, {0, 0, 0.1f});
  const Eigen::Vector4f f = project(homogeneous, {0, 0, 100.0f});
  EXPECT_NEAR(n.z() / n.w(), -1.0f, 1e-5f);
  EXPECT_NEAR(f.z() / f.w(), 1.0f, 1e-5f);
  const Eigen::Matrix4f right = perspective_projection(60, 2, 1, 10, false, false);
  const Eigen::Vector4f in_front = project(right, {0, 0, -5});
  EXPECT_GT(in_front.w(), 0.0f) << "right-handed: in front is negative z";
  const Eigen::Vector4f r_near = project(right, {0, 0, -1});
  EXPECT_NEAR(r_near.z() / r_near.w(), 0.0f, 1e-5f);
  // Only the last flag differs from `right`, yet the same point now gets a negative w, which puts
  // it behind the camera.
  EXPECT_LT(project(perspective_projection(60, 2, 1, 10, false, true), {0, 0, -5}).w(), 0.0f);
  // Eigen stores columns first, so data()[5] is element (1, 1) and data()[0] is (0, 0). For 60
  // degrees the y scale is 1 / tan(30°) = 1.732, and aspect 2 halves it to 0.866 for x.
  EXPECT_NEAR(right.data()[5], 1.0f / std::tan(30.0f * 3.1415927f / 180.0f), 1e-5f);
  EXPECT_NEAR(right.data()[0], right.data()[5] / 2.0f, 1e-5f);
}

TEST_F(CameraTest, PerspectiveCameraSitsBehindAndLooksDownNegativeZ) {
  PerspectiveCamera camera(45, 1.5f, 0.5f, 50);
  EXPECT_TRUE(camera.transform.translation().isApprox(Eigen::Vector3f(0, 0, -29)));
  // With -1 in row 3, column 2, w becomes -z, so points at negative z count as in front.
  EXPECT_EQ(camera.projection(3, 2), -1.0f);
  EXPECT_NEAR(camera.projection(0, 0) * 1.5f, camera.projection(1, 1), 1e-5f);
}

TEST_F(CameraTest, ViewTransformIsSetOnlyWhenDirty) {
  auto camera = std::make_shared<ViewCamera>();
  auto parent = std::make_shared<Object>("rig", std::vector<std::shared_ptr<Object>>{camera});
  on_worker([&] { parent->render(10, Eigen::Affine3f::Identity()); });
  // A stale view matrix stays stale while nothing is marked: the camera made
  // no new view transform.
  camera->view_matrix.setZero();
  on_worker([&] { parent->render(10, Eigen::Affine3f::Identity()); });
  EXPECT_TRUE(camera->view_matrix.isZero());
  parent->transform = Eigen::Affine3f(Eigen::Translation3f(0, 0, 5));
  parent->mark_dirty();
  on_worker([&] { parent->render(10, Eigen::Affine3f::Identity()); });
  // The parent's offset of 5 adds to the camera's own distance of 1, giving 6.
  const Eigen::Vector4f origin = camera->view_matrix * Eigen::Vector4f(0, 0, 0, 1);
  EXPECT_NEAR(origin.z(), 6.0f, 1e-5f) << "the camera moved with its parent to z 6";
}

}  // namespace
}  // namespace velmora::effects
