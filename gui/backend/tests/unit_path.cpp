/*
 * Checks polygon triangulation and the path objects built on point arrays. Triangulation is tested
 * by the number and order of vertices it returns, and through captured log lines when a polygon
 * can't be cut up fully. The path tests follow points through copying, bounding box, rotation and
 * translation. The last one covers paths that also keep a fixed-point copy of their points, which
 * changes when a call asks for it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gui/backend/backend.h"
#include "gui/backend/tests/log_capture.h"

namespace {

std::vector<float> triangulate(const std::vector<float>& pts) {
  int n = (int)pts.size() / 2;
  // A polygon of n points gives at most n - 2 triangles of 6 floats each, so 6n + 6 leaves room to
  // spare. The result counts vertices, hence two floats for each when the vector is cut to size.
  std::vector<float> out(6 * (size_t)n + 6);
  int v = swr_triangulate(nullptr, pts.data(), out.data(), n);
  out.resize(2 * (size_t)v);
  return out;
}

TEST(Triangulate, VertexCountsByShape) {
  struct Case {
    const char* name;
    std::vector<float> pts;
    size_t vertices;
  } cases[] = {
      {"triangle", {0, 0, 10, 0, 0, 10}, 3},
      {"convex quadrilateral", {0, 0, 10, 0, 12, 8, 0, 10}, 6},
      {"collinear points give one degenerate triangle", {0, 0, 5, 0, 10, 0}, 3},
      {"two points", {0, 0, 5, 5}, 0},
      {"concave L shape", {0, 0, 20, 0, 20, 10, 10, 10, 10, 20, 0, 20}, 12},
  };
  for (auto& c : cases) EXPECT_EQ(triangulate(c.pts).size() / 2, c.vertices) << c.name;
}

TEST(Triangulate, ClockwiseSquareGivesSameTrianglesAsCounterClockwise) {
  std::vector<float> ccw = {0, 0, 10, 0, 10, 10, 0, 10};
  // The same corners in exactly reversed order. Equal output means that the winding is evened out
  // before any triangle is cut off.
  std::vector<float> cw = {0, 10, 10, 10, 10, 0, 0, 0};
  EXPECT_EQ(triangulate(ccw), triangulate(cw));
  EXPECT_EQ(triangulate(ccw).size(), 12u);
}

TEST(Triangulate, SelfIntersectingPolygonLogsLostVerticesOnce) {
  LogCapture log;
  // A bow tie drawn through a crossing with extra points: no corner is an ear once
  // the first triangles are gone.
  std::vector<float> pts = {0, 0, 20, 20, 20, 0, 0, 20, 10, 30, 10, -10};
  int n = (int)pts.size() / 2;
  std::vector<float> out(6 * (size_t)n);
  int v = swr_triangulate(nullptr, pts.data(), out.data(), n);
  EXPECT_EQ(v % 3, 0);
  // A full result would be 3 * (6 - 2) = 12 vertices; fewer, but still whole triangles, shows that
  // cutting stopped early.
  EXPECT_LT(v, 3 * (n - 2));
  EXPECT_EQ(log.count("Error in polygon points:"), 1);
  EXPECT_EQ(log.count("vertices lost"), 1);
}

TEST(Path, CreateCopiesAndComputesBoundingBox) {
  float pts[] = {1.7f, 2.2f, -3.5f, 8.9f, 4.0f, -1.0f};
  swr_path_t* p = swr_path_create(2, pts, 3, SWR_PATH_COPIED | SWR_PATH_FILL);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->points, pts);
  // Box edges are cut toward zero, not rounded outward: -3.5 gives -3 and 8.9 gives 8.
  EXPECT_EQ(p->bbox.x1, -3);
  EXPECT_EQ(p->bbox.y1, -1);
  EXPECT_EQ(p->bbox.x2, 4);
  EXPECT_EQ(p->bbox.y2, 8);
  swr_path_t* e = swr_path_create(0, nullptr, 0, SWR_PATH_COPIED);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bbox.x1, -1);
  EXPECT_EQ(e->bbox.x2, 0);
  swr_path_free(e);
  swr_path_free(p);
}

TEST(Path, TransformIdentityReturnsSamePathAndRotationTurnsPoint) {
  float pts[] = {1, 0, 3, 0};
  swr_path_t* p = swr_path_create(0, pts, 2, SWR_PATH_COPIED);
  // With nothing to do, the call returns the very same pointer, so a caller must compare before
  // freeing both; the rotated and moved paths below are separate objects.
  EXPECT_EQ(swr_transform_path(p, 0.0f, nullptr, 0, 0), p);
  float centre[2] = {0, 0};
  swr_path_t* r = swr_transform_path(p, 90.0f, centre, 0, 0);
  ASSERT_NE(r, p);
  EXPECT_NEAR(r->points[0], 0.0f, 1e-5);
  EXPECT_NEAR(r->points[1], 1.0f, 1e-5);
  EXPECT_EQ(p->points[0], 1.0f);  // the original is untouched
  swr_path_t* m = swr_transform_path(p, 0.0f, nullptr, 5, -2);
  EXPECT_EQ(m->points[2], 8.0f);
  EXPECT_EQ(m->bbox.y1, -2);
  swr_path_free(m);
  swr_path_free(r);
  swr_path_free(p);
}

TEST(Path, GpuCopyFollowsOnlyWhenSynced) {
  float pts[] = {1.5f, -2.9f, 10.0f, 4.06f};
  dave2d_path_t* h = dave2d_path_create(nullptr, 1, pts, 2, SWR_PATH_COPIED);
  ASSERT_NE(h, nullptr);
  // Fixed point with 4 fraction bits: 1.5 * 16 = 24, -2.9 * 16 = -46.4 and 4.06 * 16 = 64.96, cut
  // to -46 and 64.
  EXPECT_EQ(h->gpu[0], 24);
  EXPECT_EQ(h->gpu[1], -46);  // truncated toward zero
  EXPECT_EQ(h->gpu[3], 64);
  // The last argument asks for the fixed-point copy to be renewed. With 0 just the float points
  // move; the later call with no shift and 1 brings the copy up to 2.5 * 16 = 40.
  dave2d_translate_path(nullptr, h, 1, 1, 0);
  EXPECT_EQ(h->gpu[0], 24);
  EXPECT_FLOAT_EQ(h->path->points[0], 2.5f);
  dave2d_translate_path(nullptr, h, 0, 0, 1);
  EXPECT_EQ(h->gpu[0], 40);
  float centre[2] = {0, 0};
  dave2d_path_t* t = dave2d_transform_path(nullptr, h, 180.0f, centre, 0, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->gpu[0], -40);
  dave2d_path_free(nullptr, t);
  int16_t* a = dave2d_create_float_array(nullptr, pts, 2);
  EXPECT_EQ(a[2], 160);
  free(a);
  dave2d_path_free(nullptr, h);
}

}  // namespace
