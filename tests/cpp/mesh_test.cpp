// Mesh: building the geometry (refusals, degenerate triangles) and the proxy,
// cycle by cycle, against the analytic Sphere and Box, in an inside corner,
// through a thin wall and on a friction cone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Trevu/HardwareAPI/Servo/Effects.h"
#include "Trevu/HardwareAPI/Servo/MeshGeometry.h"

namespace {

using namespace Trevu::HardwareAPI::Servo;

struct Soup {
    std::vector<double> vertices;
    std::vector<std::int64_t> faces;
    std::shared_ptr<const MeshGeometry> Build() const {
        return MeshGeometry::Build(vertices.data(), vertices.size() / 3, faces.data(), faces.size() / 3);
    }
    std::int64_t Vertex(double x, double y, double z) {
        vertices.insert(vertices.end(), {x, y, z});
        return static_cast<std::int64_t>(vertices.size() / 3 - 1);
    }
    // A quad a b c d, counter-clockwise seen from outside.
    void Quad(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
        faces.insert(faces.end(), {a, b, c, a, c, d});
    }
};

double Length(const Vector3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
Vector3 Sub(const Vector3& a, const Vector3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// The unit sphere's icosahedron, each triangle split in four `levels` times,
// every vertex pushed out onto the sphere of `radius`.
Soup Icosphere(int levels, double radius) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Vector3> points{{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                                {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<std::int64_t, 3>> faces{{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10},
                                                   {0, 10, 11}, {1, 5, 9},  {5, 11, 4}, {11, 10, 2},
                                                   {10, 7, 6},  {7, 1, 8},  {3, 9, 4},  {3, 4, 2},
                                                   {3, 2, 6},   {3, 6, 8},  {3, 8, 9},  {4, 9, 5},
                                                   {2, 4, 11},  {6, 2, 10}, {8, 6, 7},  {9, 8, 1}};
    auto onto = [&](Vector3 p) {
        const double l = Length(p);
        return Vector3{p[0] / l, p[1] / l, p[2] / l};
    };
    for (auto& p : points) p = onto(p);
    for (int level = 0; level < levels; ++level) {
        std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> middles;
        auto middle = [&](std::int64_t a, std::int64_t b) {
            const auto key = std::minmax(a, b);
            auto found = middles.find(key);
            if (found != middles.end()) return found->second;
            points.push_back(onto({(points[a][0] + points[b][0]) / 2, (points[a][1] + points[b][1]) / 2,
                                   (points[a][2] + points[b][2]) / 2}));
            const auto index = static_cast<std::int64_t>(points.size() - 1);
            middles[key] = index;
            return index;
        };
        std::vector<std::array<std::int64_t, 3>> split;
        for (const auto& f : faces) {
            const std::int64_t ab = middle(f[0], f[1]), bc = middle(f[1], f[2]), ca = middle(f[2], f[0]);
            split.push_back({f[0], ab, ca});
            split.push_back({f[1], bc, ab});
            split.push_back({f[2], ca, bc});
            split.push_back({ab, bc, ca});
        }
        faces = split;
    }
    Soup soup;
    for (const auto& p : points) soup.Vertex(radius * p[0], radius * p[1], radius * p[2]);
    for (const auto& f : faces) soup.faces.insert(soup.faces.end(), f.begin(), f.end());
    return soup;
}

// An axis-aligned box around `center`, of edge lengths `size`.
Soup Cube(const Vector3& center, const Vector3& size) {
    Soup soup;
    std::int64_t v[8];
    for (int i = 0; i < 8; ++i) {
        v[i] = soup.Vertex(center[0] + (i & 1 ? 0.5 : -0.5) * size[0],
                           center[1] + (i & 2 ? 0.5 : -0.5) * size[1],
                           center[2] + (i & 4 ? 0.5 : -0.5) * size[2]);
    }
    soup.Quad(v[0], v[2], v[3], v[1]);  // -z
    soup.Quad(v[4], v[5], v[7], v[6]);  // +z
    soup.Quad(v[0], v[1], v[5], v[4]);  // -y
    soup.Quad(v[2], v[6], v[7], v[3]);  // +y
    soup.Quad(v[0], v[4], v[6], v[2]);  // -x
    soup.Quad(v[1], v[3], v[7], v[5]);  // +x
    return soup;
}

// The inside corner of a floor (z = 0) and two walls (x = 0, y = 0), each a
// square of edge 1 facing into the room x, y, z > 0.
Soup Corner() {
    Soup soup;
    const auto o = soup.Vertex(0, 0, 0), x = soup.Vertex(1, 0, 0), y = soup.Vertex(0, 1, 0),
               z = soup.Vertex(0, 0, 1), xy = soup.Vertex(1, 1, 0), yz = soup.Vertex(0, 1, 1),
               xz = soup.Vertex(1, 0, 1);
    soup.Quad(o, x, xy, y);  // floor, +z
    soup.Quad(o, y, yz, z);  // wall, +x
    soup.Quad(o, z, xz, x);  // wall, +y
    return soup;
}

// The steps of a straight move from `from` to `to`, both included.
std::vector<Vector3> Path(const Vector3& from, const Vector3& to, int steps) {
    std::vector<Vector3> path;
    for (int i = 0; i <= steps; ++i) {
        const double f = static_cast<double>(i) / steps;
        path.push_back({from[0] + f * (to[0] - from[0]), from[1] + f * (to[1] - from[1]),
                        from[2] + f * (to[2] - from[2])});
    }
    return path;
}

Vector3 Cycle(const Effect& effect, EffectMemory& memory, const Vector3& position,
              const Vector3& velocity = {}) {
    EffectInput input;
    input.position = position;
    input.velocity = velocity;
    return Force(effect, input, memory);
}

// --- Building -----------------------------------------------------------------------------------

struct Refusal {
    std::string name;
    std::vector<double> vertices;
    std::vector<std::int64_t> faces;
    std::string message;
};

class MeshRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(MeshRefusal, NamesWhatCannotBeRendered) {
    const Refusal& c = GetParam();
    try {
        MeshGeometry::Build(c.vertices.data(), c.vertices.size() / 3, c.faces.data(), c.faces.size() / 3);
        FAIL() << "built";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshRefusal,
    ::testing::Values(
        Refusal{"no_faces", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, "the mesh has no triangles"},
        Refusal{"index_past_the_end",
                {0, 0, 0, 1, 0, 0, 0, 1, 0},
                {0, 1, 3},
                "face 0 refers to vertex 3, outside 0..2"},
        Refusal{"negative_index",
                {0, 0, 0, 1, 0, 0, 0, 1, 0},
                {0, 1, 2, 0, -1, 2},
                "face 1 refers to vertex -1, outside 0..2"},
        Refusal{"no_vertices", {}, {0, 0, 0}, "face 0 refers to vertex 0, outside 0..(no vertices)"},
        Refusal{"nan_vertex", {0, 0, 0, 1, kNaN, 0, 0, 1, 0}, {0, 1, 2}, "vertex 1 is not finite"},
        Refusal{"infinite_vertex", {0, 0, 0, 1, 0, 0, 0, 1, -kInf}, {0, 1, 2}, "vertex 2 is not finite"},
        Refusal{"only_degenerate",
                {0, 0, 0, 1, 0, 0, 2, 0, 0},
                {0, 1, 2, 0, 0, 1},
                "every triangle of the mesh is degenerate (zero area)"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(MeshGeometry, CountsDegenerateTrianglesAndLeavesThemUntouchable) {
    Soup soup;
    const auto a = soup.Vertex(0, 0, 0), b = soup.Vertex(1, 0, 0), c = soup.Vertex(0, 1, 0),
               d = soup.Vertex(2, 0, 0);
    soup.faces = {a, b, c, a, a, b,
                  a, b, d, b, a, c};  // good, repeated vertex, collinear, good (facing down)
    const auto mesh = soup.Build();
    EXPECT_EQ(mesh->FaceCount(), 4u);
    EXPECT_EQ(mesh->Degenerate(), 2u);
    MeshGeometry::Hit hit;
    ASSERT_TRUE(mesh->FirstHit({0.2, 0.2, 1}, {0.2, 0.2, -1}, hit));
    EXPECT_EQ(hit.face, 0u);
    EXPECT_NEAR(hit.t, 0.5, 1e-12);
    // From below only the downward face counts.
    ASSERT_TRUE(mesh->FirstHit({0.2, 0.2, -1}, {0.2, 0.2, 1}, hit));
    EXPECT_EQ(hit.face, 3u);
    EXPECT_FALSE(mesh->FirstHit({1.5, 0.0, 1}, {1.5, 0.0, -1}, hit));  // the collinear one is not there
}

TEST(MeshGeometry, FirstHitFindsTheNearestOfManyTriangles) {
    const Soup sphere = Icosphere(5, 0.1);
    const auto mesh = sphere.Build();
    ASSERT_EQ(mesh->FaceCount(), 20480u);
    const Vector3 directions[] = {{1, 0, 0}, {0, -1, 0}, {0.3, 0.4, -0.866}, {-0.577, 0.577, 0.577}};
    for (const Vector3& d : directions) {
        const double l = Length(d);
        MeshGeometry::Hit hit;
        ASSERT_TRUE(mesh->FirstHit({0.2 * d[0] / l, 0.2 * d[1] / l, 0.2 * d[2] / l}, {0, 0, 0}, hit));
        // Within the faceting of a 20480-triangle sphere of 0.1 m.
        EXPECT_NEAR(Length(hit.point), 0.1, 1e-4);
        EXPECT_GT(hit.normal[0] * d[0] + hit.normal[1] * d[1] + hit.normal[2] * d[2], 0.99 * l);
    }
}

// --- The proxy ------------------------------------------------------------------------------------

Mesh MeshOf(const Soup& soup, double stiffness, double damping = 0.0, double friction = 0.0) {
    Mesh mesh;
    mesh.geometry = soup.Build();
    mesh.stiffness = stiffness;
    mesh.damping = damping;
    mesh.friction = friction;
    return mesh;
}

struct SphereCase {
    std::string name;
    Vector3 direction;  // where the arm comes from
    Vector3 slide;      // how far it slides sideways once in
    double ball = 0.0;  // the proxy's radius: the mesh then feels like a sphere that much larger
};

class MeshAgainstSphere : public ::testing::TestWithParam<SphereCase> {};

// With no damping, the sphere's force is k (s - x), s the nearest point of the
// sphere, and the mesh's k (p - x), p the proxy on the polyhedron inscribed
// in it: they differ by k |p - s|. A face whose corners lie at most theta
// (seen from the centre) from its normal lies between R cos(theta) and R;
// a point x at depth d beneath it lies at most theta' = atan(R tan(theta) /
// (R - d)) from the normal, so |p - s| <= R (1 - cos(theta)) + |x| (1 -
// cos(theta')) + d sin(theta'): the bound checked here.
TEST_P(MeshAgainstSphere, GivesTheAnalyticForceWithinTheFacetingError) {
    const SphereCase& c = GetParam();
    const double radius = 0.1, stiffness = 1000.0;
    const Soup soup = Icosphere(5, radius);
    Mesh mesh = MeshOf(soup, stiffness);
    mesh.radius = c.ball;
    double theta = 0.0;  // the largest angle between a face's normal and its corners
    for (std::size_t f = 0; f < soup.faces.size() / 3; ++f) {
        const Vector3 n = mesh.geometry->Normal(f);
        for (int k = 0; k < 3; ++k) {
            const double* v = &soup.vertices[3 * static_cast<std::size_t>(soup.faces[3 * f + k])];
            theta =
                std::max(theta, std::acos(std::min(1.0, (n[0] * v[0] + n[1] * v[1] + n[2] * v[2]) / radius)));
        }
    }
    const double felt = radius + c.ball;  // the analytic sphere's radius
    const Effect analytic = Sphere{{0, 0, 0}, felt, stiffness, 0.0, false};
    const double l = Length(c.direction);
    const Vector3 unit{c.direction[0] / l, c.direction[1] / l, c.direction[2] / l};
    // With a ball, less deep than its radius: an arm that reaches the mesh
    // itself is as far from every side of the ball around a vertex.
    const double deepest = c.ball > 0.0 ? c.ball / 2 : 0.01;
    auto at = [&](double r) { return Vector3{r * unit[0], r * unit[1], r * unit[2]}; };
    std::vector<Vector3> path = Path(at(felt + 0.01), at(felt - deepest), 200);  // 0.1 mm a cycle
    for (const Vector3& p :
         Path(path.back(),
              {path.back()[0] + c.slide[0], path.back()[1] + c.slide[1], path.back()[2] + c.slide[2]}, 100))
        path.push_back(p);
    EffectMemory memory;
    int touching = 0;
    for (const Vector3& x : path) {
        const Vector3 got = Cycle(mesh, memory, x);
        const Vector3 want = Force(analytic, x, {0, 0, 0});
        const double depth = std::max(0.0, felt - Length(x));
        const double tilted = std::atan(felt * std::tan(theta) / (felt - depth));
        const double bound = stiffness * (radius * (1 - std::cos(theta)) +
                                          Length(x) * (1 - std::cos(tilted)) + depth * std::sin(tilted)) +
                             1e-9;
        EXPECT_LE(Length(Sub(got, want)), bound) << "at " << x[0] << ", " << x[1] << ", " << x[2];
        if (Length(got) > 0.0) ++touching;
    }
    EXPECT_GT(touching, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshAgainstSphere,
    ::testing::Values(SphereCase{"from_above", {0, 0, 1}, {0.004, 0, 0}},
                      SphereCase{"from_the_side", {-1, 0, 0}, {0, 0.003, -0.003}},
                      SphereCase{"oblique", {0.3, -0.5, 0.8}, {0.002, 0.002, 0.0}},
                      SphereCase{"near_a_corner", {0, 1, 1.618}, {0, 0, 0}},
                      SphereCase{"a_ball_from_above", {0, 0, 1}, {0.004, 0, 0}, 0.01},
                      SphereCase{"a_ball_oblique", {0.3, -0.5, 0.8}, {0.002, 0.002, 0.0}, 0.005}),
    [](const ::testing::TestParamInfo<SphereCase>& info) { return info.param.name; });

struct BoxCase {
    std::string name;
    Vector3 from, to;
};

class MeshAgainstBox : public ::testing::TestWithParam<BoxCase> {};

// Entered through a face and pushed in no farther than to the nearest face,
// the proxy of a cube mesh gives exactly the Box's force.
TEST_P(MeshAgainstBox, GivesTheBoxForce) {
    const BoxCase& c = GetParam();
    const Vector3 center{0.01, -0.02, 0.03}, size{0.1, 0.06, 0.08};
    const Mesh mesh = MeshOf(Cube(center, size), 800.0);
    const Effect box = Box{center, size, 800.0, 0.0, false};
    EffectMemory memory;
    const auto path = Path(c.from, c.to, 100);
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Vector3 got = Cycle(mesh, memory, path[i]);
        const Vector3 want = Force(box, path[i], {0, 0, 0});
        for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(got[axis], want[axis], 1e-6) << "cycle " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshAgainstBox,
    ::testing::Values(BoxCase{"top", {0.02, -0.01, 0.09}, {0.025, -0.012, 0.065}},
                      BoxCase{"bottom", {0.0, -0.03, -0.03}, {0.004, -0.028, 0.0}},
                      BoxCase{"side_x", {0.08, -0.02, 0.03}, {0.05, -0.01, 0.035}},
                      BoxCase{"side_minus_y", {0.01, -0.07, 0.03}, {0.02, -0.045, 0.02}},
                      BoxCase{"near_an_edge", {0.0575, 0.0, 0.09}, {0.058, 0.0085, 0.0685}}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return info.param.name; });

TEST(MeshProxy, RestsInAnInsideCornerAndPushesAlongThePenetration) {
    const Mesh mesh = MeshOf(Corner(), 1000.0);
    EffectMemory memory;
    const Vector3 deepest{-0.01, -0.02, -0.03};
    int cornered = 0;
    for (const Vector3& x : Path({0.3, 0.25, 0.2}, deepest, 400)) {
        const Vector3 force = Cycle(mesh, memory, x);
        if (x[0] < 0 && x[1] < 0 && x[2] < 0) {
            // Every cycle behind all three faces: at the corner, no hopping between faces.
            EXPECT_LT(Length(memory.proxy_position), 1e-9) << x[0] << ", " << x[1] << ", " << x[2];
            for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(force[axis], -1000.0 * x[axis], 1e-6);
            ++cornered;
        }
    }
    EXPECT_GT(cornered, 10);
}

TEST(MeshProxy, ABallRestsInAnInsideCornerItsRadiusFromEachFace) {
    Mesh mesh = MeshOf(Corner(), 1000.0);
    mesh.radius = 0.01;
    EffectMemory memory;
    for (const Vector3& x : Path({0.3, 0.25, 0.2}, {-0.01, -0.02, -0.03}, 400)) Cycle(mesh, memory, x);
    const Vector3 force = Cycle(mesh, memory, {-0.01, -0.02, -0.03});
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(memory.proxy_position[axis], 0.01, 1e-9);
    EXPECT_NEAR(force[0], 20.0, 1e-6);
    EXPECT_NEAR(force[1], 30.0, 1e-6);
    EXPECT_NEAR(force[2], 40.0, 1e-6);
}

struct EdgeCase {
    std::string name;
    Vector3 across;  // where the arm ends, from the edge, across it (x, z)
};

class MeshBallOnAnEdge : public ::testing::TestWithParam<EdgeCase> {};

// A ball proxy on the outside edge of a cube (x = z = 0.05) is pushed out
// along the line from the edge to the arm, by stiffness (radius - distance):
// the edge feels rounded.
TEST_P(MeshBallOnAnEdge, FeelsRounded) {
    const EdgeCase& c = GetParam();
    Mesh mesh = MeshOf(Cube({0, 0, 0}, {0.1, 0.1, 0.1}), 1000.0);
    mesh.radius = 0.01;
    const Vector3 end{0.05 + c.across[0], 0.01, 0.05 + c.across[2]};
    EffectMemory memory;
    Vector3 force{};
    for (const Vector3& x : Path({end[0] + 0.02 * c.across[0] / Length(c.across), 0.01,
                                  end[2] + 0.02 * c.across[2] / Length(c.across)},
                                 end, 100))
        force = Cycle(mesh, memory, x);
    const double distance = Length(c.across);
    for (int axis : {0, 2})
        EXPECT_NEAR(force[axis], 1000.0 * (0.01 - distance) * c.across[axis] / distance, 1e-6);
    EXPECT_NEAR(force[1], 0.0, 1e-6);
    EXPECT_NEAR(Length(Sub(memory.proxy_position, {0.05, 0.01, 0.05})), 0.01, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, MeshBallOnAnEdge,
                         ::testing::Values(EdgeCase{"diagonal", {0.004, 0, 0.004}},
                                           EdgeCase{"steep", {0.001, 0, 0.006}},
                                           EdgeCase{"flat", {0.007, 0, 0.002}}),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST(MeshProxy, ABallIsFeltWithinItsRadiusOfTheSurface) {
    Soup soup;
    soup.Quad(soup.Vertex(-1, -1, 0), soup.Vertex(1, -1, 0), soup.Vertex(1, 1, 0), soup.Vertex(-1, 1, 0));
    Mesh mesh = MeshOf(soup, 1000.0);
    mesh.radius = 0.005;
    EffectMemory memory;
    for (const Vector3& x : Path({0, 0, 0.02}, {0, 0, 0.002}, 180)) {
        const Vector3 force = Cycle(mesh, memory, x);
        EXPECT_NEAR(force[2], 1000.0 * std::max(0.0, 0.005 - x[2]), 1e-6) << x[2];
    }
    EXPECT_NEAR(memory.proxy_position[2], 0.005, 1e-12);
}

TEST(MeshProxy, SlidesAlongAnInsideEdge) {
    const Mesh mesh = MeshOf(Corner(), 1000.0);
    EffectMemory memory;
    for (const Vector3& x : Path({0.2, 0.5, 0.2}, {-0.01, 0.5, -0.02}, 100)) Cycle(mesh, memory, x);
    for (const Vector3& x : Path({-0.01, 0.5, -0.02}, {-0.01, 0.7, -0.02}, 50)) {
        const Vector3 force = Cycle(mesh, memory, x);
        EXPECT_NEAR(memory.proxy_position[0], 0.0, 1e-9);
        EXPECT_NEAR(memory.proxy_position[1], x[1], 1e-9);
        EXPECT_NEAR(memory.proxy_position[2], 0.0, 1e-9);
        EXPECT_NEAR(force[0], 10.0, 1e-6);
        EXPECT_NEAR(force[1], 0.0, 1e-6);
        EXPECT_NEAR(force[2], 20.0, 1e-6);
    }
}

struct WallCase {
    std::string name;
    Vector3 from, to;  // one cycle at 1 kHz: 1 mm is 1 m/s
    double held_z;     // where the proxy stays
    double radius = 0.0;
};

class MeshThinWall : public ::testing::TestWithParam<WallCase> {};

// A slab 0.1 mm thick, crossed whole within one cycle: the proxy stays on
// the side the arm came from, and the force pushes the arm back there.
TEST_P(MeshThinWall, HoldsTheProxyOnTheSideTheArmCameFrom) {
    const WallCase& c = GetParam();
    Soup soup;
    const double top = 1e-4;
    std::int64_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = soup.Vertex(i & 1 ? 0.1 : -0.1, i & 2 ? 0.1 : -0.1, i & 4 ? top : 0.0);
    soup.Quad(v[4], v[5], v[7], v[6]);  // the top, facing +z
    soup.Quad(v[0], v[2], v[3], v[1]);  // the bottom, facing -z
    Mesh mesh = MeshOf(soup, 2000.0);
    mesh.radius = c.radius;
    EffectMemory memory;
    EXPECT_EQ(Length(Cycle(mesh, memory, c.from)), 0.0);
    for (int cycle = 0; cycle < 3; ++cycle) {  // and it stays there while the arm waits beyond
        const Vector3 force = Cycle(mesh, memory, c.to);
        EXPECT_NEAR(memory.proxy_position[2], c.held_z, 1e-12);
        EXPECT_NEAR(force[2], 2000.0 * (c.held_z - c.to[2]), 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshThinWall,
    ::testing::Values(WallCase{"down", {0, 0, 0.00055}, {0, 0, -0.00045}, 1e-4},
                      WallCase{"up", {0.01, 0, -0.00045}, {0.01, 0, 0.00055}, 0.0},
                      WallCase{"oblique", {0.02, 0.03, 0.0005}, {0.0207, 0.0307, -0.0002}, 1e-4}),
    [](const ::testing::TestParamInfo<WallCase>& info) { return info.param.name; });

TEST(MeshProxy, AnOpenMeshIsSolidOnlyOnItsOutside) {
    Soup soup;
    soup.Quad(soup.Vertex(-1, -1, 0), soup.Vertex(1, -1, 0), soup.Vertex(1, 1, 0), soup.Vertex(-1, 1, 0));
    const Mesh mesh = MeshOf(soup, 1000.0);
    EffectMemory from_behind;
    for (const Vector3& x : Path({0, 0, -0.01}, {0, 0, 0.01}, 20))
        EXPECT_EQ(Length(Cycle(mesh, from_behind, x)), 0.0);
    EffectMemory from_outside;
    Cycle(mesh, from_outside, {0, 0, 0.01});
    const Vector3 force = Cycle(mesh, from_outside, {0, 0, -0.002});
    EXPECT_NEAR(force[2], 2.0, 1e-9);
}

struct FrictionCase {
    std::string name;
    double sideways;  // m, after pressing 1 mm into the floor
    double proxy_x;   // where the proxy ends
    double force_x;   // N
};

class MeshFriction : public ::testing::TestWithParam<FrictionCase> {};

// k = 1000 N/m, 1 mm deep: 1 N normal, mu = 0.5: it sticks while the arm is
// within 0.5 mm of the proxy sideways, then slides 0.5 mm behind it.
TEST_P(MeshFriction, SticksWithinTheConeAndSlidesOnIt) {
    const FrictionCase& c = GetParam();
    Soup soup;
    soup.Quad(soup.Vertex(-1, -1, 0), soup.Vertex(1, -1, 0), soup.Vertex(1, 1, 0), soup.Vertex(-1, 1, 0));
    const Mesh mesh = MeshOf(soup, 1000.0, 0.0, 0.5);
    EffectMemory memory;
    Cycle(mesh, memory, {0, 0, 0.001});
    Cycle(mesh, memory, {0, 0, -0.001});
    Vector3 force{};
    for (const Vector3& x : Path({0, 0, -0.001}, {c.sideways, 0, -0.001}, 20)) force = Cycle(mesh, memory, x);
    EXPECT_NEAR(memory.proxy_position[0], c.proxy_x, 1e-9);
    EXPECT_NEAR(memory.proxy_position[2], 0.0, 1e-12);
    EXPECT_NEAR(force[0], c.force_x, 1e-6);
    EXPECT_NEAR(force[2], 1.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, MeshFriction,
                         ::testing::Values(FrictionCase{"sticks", 0.0003, 0.0, -0.3},
                                           FrictionCase{"at_the_edge_of_the_cone", 0.0005, 0.0, -0.5},
                                           FrictionCase{"slides", 0.002, 0.0015, -0.5},
                                           FrictionCase{"slides_back", -0.004, -0.0035, 0.5}),
                         [](const ::testing::TestParamInfo<FrictionCase>& info) { return info.param.name; });

TEST(MeshProxy, DampingWeakensThePushButNeverPulls) {
    Soup soup;
    soup.Quad(soup.Vertex(-1, -1, 0), soup.Vertex(1, -1, 0), soup.Vertex(1, 1, 0), soup.Vertex(-1, 1, 0));
    const Mesh mesh = MeshOf(soup, 1000.0, 20.0);
    EffectMemory memory;
    Cycle(mesh, memory, {0, 0, 0.001});
    // 2 mm deep: 2 N, less 20 N*s/m times the speed into the surface.
    EXPECT_NEAR(Cycle(mesh, memory, {0, 0, -0.002}, {0, 0, -0.05})[2], 3.0, 1e-9);
    EXPECT_NEAR(Cycle(mesh, memory, {0, 0, -0.002}, {0, 0, 0.05})[2], 1.0, 1e-9);
    const Vector3 leaving = Cycle(mesh, memory, {0, 0, -0.002}, {0.1, 0, 0.5});
    EXPECT_NEAR(leaving[2], 0.0, 1e-12);
    EXPECT_NEAR(leaving[0], -2.0, 1e-9);  // damping resists sliding too
}

TEST(MeshProxy, PlacesTheMeshWithPositionRotationAndScale) {
    Soup soup;
    soup.Quad(soup.Vertex(-1, -1, 0), soup.Vertex(1, -1, 0), soup.Vertex(1, 1, 0), soup.Vertex(-1, 1, 0));
    Mesh mesh = MeshOf(soup, 1000.0);
    // A quarter turn about x takes the floor's normal +z to -y; scale 0.1 makes it 0.2 m wide.
    mesh.position = {0.5, 0.2, 0.0};
    mesh.rotation = {2.0 * std::cos(M_PI / 4), 2.0 * std::sin(M_PI / 4), 0.0, 0.0};  // any length
    mesh.scale = 0.1;
    EffectMemory memory;
    Cycle(mesh, memory, {0.55, 0.19, 0.05});
    const Vector3 force = Cycle(mesh, memory, {0.55, 0.203, 0.05});
    EXPECT_NEAR(force[0], 0.0, 1e-9);
    EXPECT_NEAR(force[1], -3.0, 1e-9);
    EXPECT_NEAR(force[2], 0.0, 1e-9);
    EXPECT_NEAR(memory.proxy_position[1], 0.2, 1e-12);
    // Beyond its edge (0.1 m from the position) nothing is there.
    EffectMemory outside;
    Cycle(mesh, outside, {0.65, 0.19, 0.05});
    EXPECT_EQ(Length(Cycle(mesh, outside, {0.65, 0.203, 0.05})), 0.0);
}

TEST(MeshProxy, WithoutGeometryOrAtTheFirstCycleGivesNoForce) {
    EXPECT_EQ(Length(Force(Mesh{}, {0, 0, 0}, {1, 0, 0})), 0.0);
    const Mesh mesh = MeshOf(Cube({0, 0, 0}, {1, 1, 1}), 1000.0);
    EXPECT_EQ(Length(Force(mesh, {0, 0, 0}, {0, 0, 0})), 0.0);  // an arm that starts inside feels nothing
}

// --- Force shading ------------------------------------------------------------------------------

double Dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The angle between two directions.
double Angle(const Vector3& a, const Vector3& b) {
    return std::acos(std::max(-1.0, std::min(1.0, Dot(a, b) / (Length(a) * Length(b)))));
}

struct FlatCase {
    std::string name;
    double damping, friction, radius;
    Vector3 from, to;
};

class MeshShadingOnAFlatMesh : public ::testing::TestWithParam<FlatCase> {};

// Every vertex normal of a flat floor is its face's normal: shading changes
// neither the force nor the proxy, whatever the damping, friction or ball.
TEST_P(MeshShadingOnAFlatMesh, ChangesNothing) {
    const FlatCase& c = GetParam();
    Soup soup;
    soup.Quad(soup.Vertex(-1, -1, 0), soup.Vertex(1, -1, 0), soup.Vertex(1, 1, 0), soup.Vertex(-1, 1, 0));
    Mesh plain = MeshOf(soup, 1000.0, c.damping, c.friction);
    plain.radius = c.radius;
    Mesh shaded = plain;
    shaded.shading = true;
    for (std::size_t v = 0; v < 4; ++v) EXPECT_EQ(plain.geometry->VertexNormal(v), (Vector3{0, 0, 1}));
    EffectMemory plain_memory, shaded_memory;
    int touching = 0;
    for (const Vector3& x : Path(c.from, c.to, 50)) {
        const Vector3 velocity = Sub(c.to, c.from);
        const Vector3 want = Cycle(plain, plain_memory, x, velocity);
        const Vector3 got = Cycle(shaded, shaded_memory, x, velocity);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(got[axis], want[axis], 1e-12);
            EXPECT_NEAR(shaded_memory.proxy_position[axis], plain_memory.proxy_position[axis], 1e-15);
        }
        if (Length(want) > 0.0) ++touching;
    }
    EXPECT_GT(touching, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshShadingOnAFlatMesh,
    ::testing::Values(FlatCase{"pressed", 0.0, 0.0, 0.0, {0.1, 0.2, 0.01}, {0.1, 0.2, -0.01}},
                      FlatCase{"oblique_with_damping", 20.0, 0.0, 0.0, {0.1, 0.2, 0.01}, {0.13, 0.15, -0.01}},
                      FlatCase{"sliding_on_the_cone", 0.0, 0.5, 0.0, {0, 0, 0.002}, {0.02, 0.01, -0.002}},
                      FlatCase{"a_ball", 5.0, 0.3, 0.005, {0.3, 0.1, 0.02}, {0.32, 0.1, 0.001}}),
    [](const ::testing::TestParamInfo<FlatCase>& info) { return info.param.name; });

struct ShadedSphereCase {
    std::string name;
    Vector3 direction;  // where the arm comes from
};

class MeshShadingOnACoarseSphere : public ::testing::TestWithParam<ShadedSphereCase> {};

// An icosahedron split once (80 faces, up to 18 degrees between a face's
// normal and its corners) is symmetric about every vertex, so its vertex
// normals point away from the centre, and the shaded normal at a contact
// point p is the direction of p itself. The analytic Sphere pushes along the
// direction of the arm x = p - d n (d the depth below the face, frictionless):
// the two differ by at most asin(d sin(theta) / |x|), theta the largest angle
// between a face's normal and its corners; unshaded, the force is along n,
// up to theta from it. The size of the force is the same either way.
TEST_P(MeshShadingOnACoarseSphere, PointsTheForceAsTheSphereDoes) {
    const ShadedSphereCase& c = GetParam();
    const double radius = 0.1, stiffness = 1000.0;
    const Soup soup = Icosphere(1, radius);
    Mesh plain = MeshOf(soup, stiffness);
    Mesh shaded = plain;
    shaded.shading = true;
    double theta = 0.0;
    for (std::size_t f = 0; f < soup.faces.size() / 3; ++f) {
        for (int k = 0; k < 3; ++k) {
            const double* v = &soup.vertices[3 * static_cast<std::size_t>(soup.faces[3 * f + k])];
            theta = std::max(theta, Angle(plain.geometry->Normal(f), {v[0], v[1], v[2]}));
        }
    }
    ASSERT_GT(theta, 0.25);  // coarse indeed
    for (std::size_t v = 0; v < soup.vertices.size() / 3; ++v) {
        const Vector3 normal = plain.geometry->VertexNormal(v);
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(normal[axis], soup.vertices[3 * v + axis] / radius, 1e-12);
    }
    const double l = Length(c.direction);
    const Vector3 unit{c.direction[0] / l, c.direction[1] / l, c.direction[2] / l};
    auto at = [&](double r) { return Vector3{r * unit[0], r * unit[1], r * unit[2]}; };
    EffectMemory plain_memory, shaded_memory;
    double worst_plain = 0.0, worst_shaded = 0.0;
    for (const Vector3& x : Path(at(radius + 0.01), at(radius - 0.012), 220)) {
        const Vector3 want = Cycle(plain, plain_memory, x);
        const Vector3 got = Cycle(shaded, shaded_memory, x);
        EXPECT_EQ(shaded_memory.proxy_position, plain_memory.proxy_position);  // the same proxy
        if (Length(want) == 0.0) {
            EXPECT_EQ(Length(got), 0.0);
            continue;
        }
        EXPECT_NEAR(Length(got), Length(want), 1e-9);
        const double depth = Length(want) / stiffness;
        const double bound = std::asin(depth * std::sin(theta) / Length(x)) + 1e-9;
        EXPECT_LE(Angle(got, x), bound) << "at " << x[0] << ", " << x[1] << ", " << x[2];
        worst_shaded = std::max(worst_shaded, Angle(got, x));
        worst_plain = std::max(worst_plain, Angle(want, x));
    }
    EXPECT_GT(worst_plain, 0.05);              // unshaded, the facet is felt (more than 3 degrees) ...
    EXPECT_LT(worst_shaded, worst_plain / 5);  // ... shaded, five times less at least, 12 mm deep
}

INSTANTIATE_TEST_SUITE_P(Cases, MeshShadingOnACoarseSphere,
                         ::testing::Values(ShadedSphereCase{"near_a_vertex", {0.02, 1, 1.6}},
                                           ShadedSphereCase{"near_an_edge", {0.5, 0.05, 1}},
                                           ShadedSphereCase{"oblique", {0.3, -0.5, 0.8}},
                                           ShadedSphereCase{"from_below", {-0.2, 0.1, -1}}),
                         [](const ::testing::TestParamInfo<ShadedSphereCase>& info) {
                             return info.param.name;
                         });

// Damping may weaken the shaded push to nothing, never reverse it, and the
// shaded spring never pulls the arm into the surface, with friction too.
TEST(MeshShading, DampingWeakensTheShadedPushButNeverPulls) {
    const Soup soup = Icosphere(1, 0.1);
    Mesh spring_only = MeshOf(soup, 1000.0, 0.0, 0.4);
    spring_only.shading = true;
    Mesh damped = spring_only;
    damped.damping = 50.0;
    EffectMemory spring_memory, damped_memory;
    std::vector<Vector3> path = Path({0.03, 0.02, 0.11}, {0.03, 0.02, 0.085}, 40);
    for (const Vector3& x : Path(path.back(), {0.05, 0.0, 0.077}, 40)) path.push_back(x);
    int weakened = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Leaving the surface fast, every other cycle: the damping outweighs the spring.
        const Vector3 velocity = i % 2 ? Vector3{0.0, 0.0, 0.5} : Vector3{0.0, 0.0, -0.05};
        const Vector3 spring = Cycle(spring_only, spring_memory, path[i]);
        const Vector3 force = Cycle(damped, damped_memory, path[i], velocity);
        if (Length(spring) == 0.0) continue;
        EXPECT_GT(Dot(spring, Sub(spring_memory.proxy_position, path[i])), 0.0);
        EXPECT_GE(Dot(force, spring), -1e-12);
        if (i % 2 && Dot(force, spring) < 1e-9) ++weakened;
    }
    EXPECT_GT(weakened, 5);
}

// Sliding on the friction cone, the proxy is the same with shading and the
// force's normal part is shaded: near a vertex of a coarse sphere, where the
// vertex normals lean far from the faces', the force turns.
TEST(MeshShading, ShadesTheForceOfAProxySlidingWithFriction) {
    Mesh plain = MeshOf(Icosphere(1, 0.1), 1000.0, 0.0, 0.3);
    Mesh shaded = plain;
    shaded.shading = true;
    const double l = Length({0.02, 1, 1.6});
    const Vector3 unit{0.02 / l, 1 / l, 1.6 / l};
    auto at = [&](double r, double sideways) {
        return Vector3{r * unit[0] + sideways, r * unit[1], r * unit[2]};
    };
    std::vector<Vector3> path = Path(at(0.11, 0), at(0.094, 0), 40);
    for (const Vector3& x : Path(path.back(), at(0.094, 0.01), 40)) path.push_back(x);
    EffectMemory plain_memory, shaded_memory;
    int turned = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Vector3 before = plain_memory.proxy_position;
        const Vector3 want = Cycle(plain, plain_memory, path[i]);
        const Vector3 got = Cycle(shaded, shaded_memory, path[i]);
        EXPECT_EQ(shaded_memory.proxy_position, plain_memory.proxy_position);
        const bool sliding = i > 41 && Length(Sub(plain_memory.proxy_position, before)) > 1e-6;
        if (sliding && Length(want) > 0.0 && Angle(got, want) > 0.05) ++turned;
    }
    EXPECT_GT(turned, 20);
}

// An inside corner and an inside edge hold the proxy with two or three
// planes: the force is the unshaded one there, along the penetration.
TEST(MeshShading, LeavesInsideCornersAndEdgesUnshaded) {
    Mesh mesh = MeshOf(Corner(), 1000.0);
    mesh.shading = true;
    EffectMemory memory;
    int cornered = 0;
    for (const Vector3& x : Path({0.3, 0.25, 0.2}, {-0.01, -0.02, -0.03}, 400)) {
        const Vector3 force = Cycle(mesh, memory, x);
        if (x[0] < 0 && x[1] < 0 && x[2] < 0) {
            for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(force[axis], -1000.0 * x[axis], 1e-6);
            ++cornered;
        }
    }
    EXPECT_GT(cornered, 10);
    EffectMemory edge;
    for (const Vector3& x : Path({0.2, 0.5, 0.2}, {-0.01, 0.5, -0.02}, 100)) Cycle(mesh, edge, x);
    for (const Vector3& x : Path({-0.01, 0.5, -0.02}, {-0.01, 0.7, -0.02}, 50)) {
        const Vector3 force = Cycle(mesh, edge, x);
        EXPECT_NEAR(force[0], 10.0, 1e-6);
        EXPECT_NEAR(force[1], 0.0, 1e-6);
        EXPECT_NEAR(force[2], 20.0, 1e-6);
    }
}

// A vertex shared by the two sides of a sheet has no outside: its normal is
// zero, and a face whose shaded normal vanishes keeps its own.
TEST(MeshShading, FallsBackToTheFaceNormalWhereVertexNormalsCancel) {
    Soup soup;
    const auto a = soup.Vertex(0, 0, 0), b = soup.Vertex(1, 0, 0), c = soup.Vertex(0, 1, 0);
    soup.faces.insert(soup.faces.end(), {a, b, c, a, c, b});  // both sides
    const auto geometry = soup.Build();
    EXPECT_EQ(geometry->VertexNormal(static_cast<std::size_t>(a)), (Vector3{0, 0, 0}));
    EXPECT_EQ(geometry->ShadedNormal(0, {0.2, 0.2, 0}), (Vector3{0, 0, 1}));
    EXPECT_EQ(geometry->ShadedNormal(1, {0.2, 0.2, 0}), (Vector3{0, 0, -1}));
}

}  // namespace
