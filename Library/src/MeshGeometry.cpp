// MeshGeometry: checking a mesh, its bounding-volume tree (median splits,
// up to four triangles a leaf) and the first-hit query of a segment.
#include "Trevu/HardwareAPI/Servo/MeshGeometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

using Vector3 = MeshGeometry::Vector3;

namespace {

constexpr std::size_t kLeafSize = 4;
constexpr std::size_t kStackDepth = 64;  // a median-split tree of 2^60 triangles is shallower
constexpr std::uint32_t kNoTriangle = 0xFFFFFFFFu;

double Dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vector3 Sub(const Vector3& a, const Vector3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vector3 Cross(const Vector3& a, const Vector3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vector3 Scaled(const Vector3& a, double f) { return {a[0] * f, a[1] * f, a[2] * f}; }

}  // namespace

// A triangle as the query reads it: its plane (unit normal, offset) and, for
// each edge, the in-plane unit normal pointing into the triangle with its
// offset, so that "inside" is three signed distances.
struct MeshGeometry::Triangle {
    Vector3 normal;
    double offset;
    std::array<Vector3, 3> edge_normal;
    std::array<double, 3> edge_offset;
    std::array<Vector3, 3> corner;
    std::uint32_t face;
};

// A box and either two children (count 0: `first` is the left child, the
// right one follows it) or `count` triangles from `first` on.
struct MeshGeometry::Node {
    Vector3 lower, upper;
    std::uint32_t first;
    std::uint32_t count;
};

MeshGeometry::~MeshGeometry() = default;

Vector3 MeshGeometry::Normal(std::size_t face) const {
    return face < normals_.size() ? normals_[face] : Vector3{};
}

Vector3 MeshGeometry::VertexNormal(std::size_t vertex) const {
    return vertex < vertex_normals_.size() ? vertex_normals_[vertex] : Vector3{};
}

Vector3 MeshGeometry::ShadedNormal(std::size_t face, const Vector3& point) const {
    if (face >= face_triangle_.size() || face_triangle_[face] == kNoTriangle) return Normal(face);
    const Triangle& t = triangles_[face_triangle_[face]];
    // Barycentric coordinates of the point's projection onto the plane.
    const Vector3 ab = Sub(t.corner[1], t.corner[0]), ac = Sub(t.corner[2], t.corner[0]);
    const Vector3 ap = Sub(point, t.corner[0]);
    const double d00 = Dot(ab, ab), d01 = Dot(ab, ac), d11 = Dot(ac, ac);
    const double d20 = Dot(ap, ab), d21 = Dot(ap, ac);
    const double denominator = d00 * d11 - d01 * d01;  // > 0: the triangle is not degenerate
    const double v = (d11 * d20 - d01 * d21) / denominator;
    const double w = (d00 * d21 - d01 * d20) / denominator;
    std::array<double, 3> weight{1.0 - v - w, v, w};
    // A point just outside (a ball's contact, rounding at an edge) counts as on the nearest edge.
    double sum = 0.0;
    for (double& value : weight) {
        value = std::isfinite(value) && value > 0.0 ? value : 0.0;
        sum += value;
    }
    if (!(sum > 0.0)) return t.normal;
    Vector3 shaded{};
    for (std::size_t c = 0; c < 3; ++c) {
        const Vector3& corner_normal = vertex_normals_[face_vertices_[face][c]];
        for (std::size_t axis = 0; axis < 3; ++axis) shaded[axis] += weight[c] / sum * corner_normal[axis];
    }
    const double length = std::sqrt(Dot(shaded, shaded));
    if (!(length > 1e-9) || !(Dot(shaded, t.normal) > 0.0)) return t.normal;
    return Scaled(shaded, 1.0 / length);
}

std::size_t MeshGeometry::MemoryBytes() const {
    return sizeof(MeshGeometry) + triangles_.capacity() * sizeof(Triangle) +
           nodes_.capacity() * sizeof(Node) + normals_.capacity() * sizeof(Vector3) +
           vertex_normals_.capacity() * sizeof(Vector3) +
           face_vertices_.capacity() * sizeof(face_vertices_[0]) +
           face_triangle_.capacity() * sizeof(std::uint32_t);
}

std::shared_ptr<const MeshGeometry> MeshGeometry::Build(const double* vertices, std::size_t vertex_count,
                                                        const std::int64_t* faces, std::size_t face_count) {
    if (face_count == 0) throw std::invalid_argument("the mesh has no triangles");
    if (face_count > 0xFFFFFFF0u) throw std::invalid_argument("the mesh has too many triangles");
    if (vertex_count > 0xFFFFFFFFu) throw std::invalid_argument("the mesh has too many vertices");
    for (std::size_t i = 0; i < 3 * vertex_count; ++i) {
        if (!std::isfinite(vertices[i])) {
            throw std::invalid_argument("vertex " + std::to_string(i / 3) + " is not finite");
        }
    }
    for (std::size_t i = 0; i < 3 * face_count; ++i) {
        if (faces[i] < 0 || static_cast<std::uint64_t>(faces[i]) >= vertex_count) {
            throw std::invalid_argument(
                "face " + std::to_string(i / 3) + " refers to vertex " + std::to_string(faces[i]) +
                ", outside 0.." +
                (vertex_count == 0 ? std::string("(no vertices)") : std::to_string(vertex_count - 1)));
        }
    }
    std::shared_ptr<MeshGeometry> mesh(new MeshGeometry());
    mesh->vertex_count_ = vertex_count;
    mesh->face_count_ = face_count;
    auto vertex = [&](std::int64_t index) {
        const double* v = vertices + 3 * static_cast<std::size_t>(index);
        return Vector3{v[0], v[1], v[2]};
    };
    mesh->lower_ = mesh->upper_ = vertex(faces[0]);
    for (std::size_t i = 0; i < 3 * face_count; ++i) {
        const Vector3 v = vertex(faces[i]);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            mesh->lower_[axis] = std::min(mesh->lower_[axis], v[axis]);
            mesh->upper_[axis] = std::max(mesh->upper_[axis], v[axis]);
        }
    }
    const Vector3 diagonal = Sub(mesh->upper_, mesh->lower_);
    mesh->tolerance_ = std::max(1e-9 * std::sqrt(Dot(diagonal, diagonal)), 1e-15);

    mesh->normals_.assign(face_count, Vector3{});
    mesh->vertex_normals_.assign(vertex_count, Vector3{});
    mesh->face_vertices_.resize(face_count);
    mesh->face_triangle_.assign(face_count, kNoTriangle);
    mesh->triangles_.reserve(face_count);
    std::vector<Vector3> lower, upper;  // each triangle's box
    lower.reserve(face_count);
    upper.reserve(face_count);
    for (std::size_t f = 0; f < face_count; ++f) {
        const std::array<Vector3, 3> corner{vertex(faces[3 * f]), vertex(faces[3 * f + 1]),
                                            vertex(faces[3 * f + 2])};
        for (std::size_t c = 0; c < 3; ++c)
            mesh->face_vertices_[f][c] = static_cast<std::uint32_t>(faces[3 * f + c]);
        const Vector3 ab = Sub(corner[1], corner[0]);
        const Vector3 ac = Sub(corner[2], corner[0]);
        const Vector3 cross = Cross(ab, ac);
        const double twice_area = std::sqrt(Dot(cross, cross));
        // Zero area, up to the rounding of collinear corners.
        if (!(twice_area > 1e-12 * std::max(Dot(ab, ab), Dot(ac, ac)))) {
            ++mesh->degenerate_;
            continue;
        }
        Triangle triangle;
        triangle.normal = Scaled(cross, 1.0 / twice_area);
        triangle.offset = Dot(triangle.normal, corner[0]);
        for (std::size_t e = 0; e < 3; ++e) {
            const Vector3 edge = Sub(corner[(e + 1) % 3], corner[e]);
            const Vector3 inward = Cross(triangle.normal, edge);
            triangle.edge_normal[e] = Scaled(inward, 1.0 / std::sqrt(Dot(inward, inward)));
            triangle.edge_offset[e] = Dot(triangle.edge_normal[e], corner[e]);
        }
        triangle.corner = corner;
        triangle.face = static_cast<std::uint32_t>(f);
        mesh->normals_[f] = triangle.normal;
        // Weighted by the angle at each corner: a vertex's normal does not
        // depend on how the faces around it are split into triangles.
        for (std::size_t c = 0; c < 3; ++c) {
            const Vector3 to_next = Sub(corner[(c + 1) % 3], corner[c]);
            const Vector3 to_previous = Sub(corner[(c + 2) % 3], corner[c]);
            const Vector3 across = Cross(to_next, to_previous);
            const double angle = std::atan2(std::sqrt(Dot(across, across)), Dot(to_next, to_previous));
            Vector3& sum = mesh->vertex_normals_[mesh->face_vertices_[f][c]];
            for (std::size_t axis = 0; axis < 3; ++axis) sum[axis] += angle * triangle.normal[axis];
        }
        mesh->triangles_.push_back(triangle);
        Vector3 low = corner[0], high = corner[0];
        for (std::size_t c = 1; c < 3; ++c) {
            for (std::size_t axis = 0; axis < 3; ++axis) {
                low[axis] = std::min(low[axis], corner[c][axis]);
                high[axis] = std::max(high[axis], corner[c][axis]);
            }
        }
        lower.push_back(low);
        upper.push_back(high);
    }
    if (mesh->triangles_.empty()) {
        throw std::invalid_argument("every triangle of the mesh is degenerate (zero area)");
    }
    std::vector<std::uint32_t> order(mesh->triangles_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    for (Vector3& normal : mesh->vertex_normals_) {
        const double length = std::sqrt(Dot(normal, normal));
        // Opposite faces cancel to rounding: that vertex has no outside.
        normal = length > 1e-9 ? Scaled(normal, 1.0 / length) : Vector3{};
    }
    mesh->BuildTree(order, lower, upper);
    for (std::size_t i = 0; i < mesh->triangles_.size(); ++i)
        mesh->face_triangle_[mesh->triangles_[i].face] = static_cast<std::uint32_t>(i);
    return mesh;
}

void MeshGeometry::BuildTree(std::vector<std::uint32_t>& order, const std::vector<Vector3>& lower,
                             const std::vector<Vector3>& upper) {
    std::vector<Vector3> centre(triangles_.size());
    for (std::size_t i = 0; i < triangles_.size(); ++i) {
        for (std::size_t axis = 0; axis < 3; ++axis) centre[i][axis] = (lower[i][axis] + upper[i][axis]) / 2;
    }

    nodes_.reserve(2 * (order.size() / kLeafSize + 1));
    nodes_.push_back(Node{});
    struct Pending {
        std::uint32_t node, begin, end;
    };
    std::vector<Pending> pending{{0, 0, static_cast<std::uint32_t>(order.size())}};
    while (!pending.empty()) {
        const Pending job = pending.back();
        pending.pop_back();
        Node& node = nodes_[job.node];
        node.lower = lower[order[job.begin]];
        node.upper = upper[order[job.begin]];
        Vector3 centre_lower = centre[order[job.begin]], centre_upper = centre_lower;
        for (std::uint32_t i = job.begin; i < job.end; ++i) {
            for (std::size_t axis = 0; axis < 3; ++axis) {
                node.lower[axis] = std::min(node.lower[axis], lower[order[i]][axis]);
                node.upper[axis] = std::max(node.upper[axis], upper[order[i]][axis]);
                centre_lower[axis] = std::min(centre_lower[axis], centre[order[i]][axis]);
                centre_upper[axis] = std::max(centre_upper[axis], centre[order[i]][axis]);
            }
        }
        if (job.end - job.begin <= kLeafSize) {
            node.first = job.begin;
            node.count = job.end - job.begin;
            continue;
        }
        std::size_t axis = 0;
        for (std::size_t a = 1; a < 3; ++a) {
            if (centre_upper[a] - centre_lower[a] > centre_upper[axis] - centre_lower[axis]) axis = a;
        }
        const std::uint32_t middle = job.begin + (job.end - job.begin) / 2;
        std::nth_element(order.begin() + job.begin, order.begin() + middle, order.begin() + job.end,
                         [&](std::uint32_t x, std::uint32_t y) { return centre[x][axis] < centre[y][axis]; });
        const auto left = static_cast<std::uint32_t>(nodes_.size());
        node.first = left;
        node.count = 0;
        nodes_.push_back(Node{});  // invalidates `node`
        nodes_.push_back(Node{});
        pending.push_back({left, job.begin, middle});
        pending.push_back({left + 1, middle, job.end});
    }
    // The triangles in leaf order, so that a leaf's are side by side.
    std::vector<Triangle> sorted;
    sorted.reserve(triangles_.size());
    for (std::uint32_t index : order) sorted.push_back(triangles_[index]);
    triangles_.swap(sorted);
}

namespace {

// The first t in [0, `best`) at which a point moving from `start` by
// `direction` (t from 0 to 1) comes within `radius` of a point or line:
// |w + t d|^2 = radius^2, w and d the start and the direction relative to
// it (across the line for a line). Only a point that starts outside (within
// the tolerance) and moves in counts.
bool Reaches(const Vector3& w, const Vector3& d, double radius, double eps, double best, double& t) {
    const double a = Dot(d, d);
    const double half_b = Dot(w, d);
    const double c = Dot(w, w) - radius * radius;
    if (!(half_b < 0.0) || !(a > 0.0)) return false;  // moving away, or not moving
    if (c < -2.0 * radius * eps) return false;        // starts inside
    // A path that only grazes the surface (coming no deeper than the
    // tolerance: a proxy sliding along a plane tangent to it) does not count.
    const double discriminant = half_b * half_b - a * c;
    if (discriminant <= 2.0 * radius * eps * a) return false;
    t = c <= 0.0 ? 0.0 : c / (-half_b + std::sqrt(discriminant));  // the smaller root, without cancellation
    return t < best && t <= 1.0;
}

}  // namespace

bool MeshGeometry::FirstHit(const Vector3& from, const Vector3& to, Hit& hit, double radius) const {
    const Vector3 direction = Sub(to, from);
    const double eps = tolerance_;
    radius = radius > 0.0 ? radius : 0.0;
    const double reach = eps + radius;
    // The segment's box, widened by the radius and the tolerance: a node outside it holds nothing to hit.
    Vector3 seg_lower, seg_upper;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        seg_lower[axis] = std::min(from[axis], to[axis]) - reach;
        seg_upper[axis] = std::max(from[axis], to[axis]) + reach;
    }
    Vector3 inverse;
    for (std::size_t axis = 0; axis < 3; ++axis)
        inverse[axis] = direction[axis] != 0.0 ? 1.0 / direction[axis] : 0.0;
    double best = 2.0;
    // Whether the part of the segment from t = 0 to `limit` passes through a node's box.
    auto enters = [&](const Node& node, double limit) {
        double near = 0.0, far = limit;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const double lo = node.lower[axis] - reach, hi = node.upper[axis] + reach;
            if (seg_upper[axis] < lo || seg_lower[axis] > hi) return false;
            if (direction[axis] == 0.0) continue;  // inside the slab all along (checked above)
            double t0 = (lo - from[axis]) * inverse[axis], t1 = (hi - from[axis]) * inverse[axis];
            if (t0 > t1) std::swap(t0, t1);
            near = std::max(near, t0);
            far = std::min(far, t1);
            if (near > far) return false;
        }
        return true;
    };
    auto take = [&](const Triangle& t, double along, const Vector3& normal) {
        best = along;
        for (std::size_t axis = 0; axis < 3; ++axis) hit.point[axis] = from[axis] + along * direction[axis];
        hit.t = along;
        hit.normal = normal;
        hit.face = t.face;
    };
    bool found = false;
    std::uint32_t stack[kStackDepth];
    std::size_t depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const Node& node = nodes_[stack[--depth]];
        if (!enters(node, std::min(best, 1.0))) continue;
        if (node.count == 0) {
            if (depth + 2 > kStackDepth) continue;  // cannot happen for a median-split tree
            stack[depth++] = node.first + 1;
            stack[depth++] = node.first;
            continue;
        }
        for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
            const Triangle& t = triangles_[i];
            // The face, raised by the radius along its normal.
            const double d0 = Dot(t.normal, from) - t.offset - radius;
            const double d1 = Dot(t.normal, to) - t.offset - radius;
            if (d0 >= -eps && d1 < -eps) {
                const double along = d0 > 0.0 ? d0 / (d0 - d1) : 0.0;
                if (along < best) {
                    bool inside = true;
                    for (std::size_t e = 0; e < 3 && inside; ++e) {
                        const double at =
                            Dot(t.edge_normal[e], from) + along * Dot(t.edge_normal[e], direction);
                        inside = at - t.edge_offset[e] >= -eps;
                    }
                    if (inside) {
                        take(t, along, t.normal);
                        found = true;
                        continue;  // nothing of this triangle comes sooner
                    }
                }
            }
            if (radius == 0.0) continue;
            // Edges and corners lie in the face's plane: a ball whose centre
            // stays farther than its radius from that plane, on either side
            // all along, touches none of them.
            if (d0 > eps && d1 > eps) continue;
            if (d0 + 2.0 * radius < -eps && d1 + 2.0 * radius < -eps) continue;
            // The edges' cylinders and the corners' balls, seen from the face's front.
            for (std::size_t e = 0; e < 3; ++e) {
                const Vector3& a = t.corner[e];
                const Vector3 edge = Sub(t.corner[(e + 1) % 3], a);
                const double length = std::sqrt(Dot(edge, edge));
                const Vector3 unit{edge[0] / length, edge[1] / length, edge[2] / length};
                const Vector3 w = Sub(from, a);
                const Vector3 w_across = Sub(w, Scaled(unit, Dot(w, unit)));
                const Vector3 d_across = Sub(direction, Scaled(unit, Dot(direction, unit)));
                double along = 0.0;
                if (Reaches(w_across, d_across, radius, eps, best, along)) {
                    const double s = Dot(w, unit) + along * Dot(direction, unit);
                    Vector3 normal;
                    for (std::size_t axis = 0; axis < 3; ++axis)
                        normal[axis] = (w_across[axis] + along * d_across[axis]) / radius;
                    if (s >= 0.0 && s <= length && Dot(normal, t.normal) >= 0.0) {
                        take(t, along, Scaled(normal, 1.0 / std::sqrt(Dot(normal, normal))));
                        found = true;
                    }
                }
                if (Reaches(w, direction, radius, eps, best, along)) {
                    Vector3 normal;
                    for (std::size_t axis = 0; axis < 3; ++axis)
                        normal[axis] = (w[axis] + along * direction[axis]) / radius;
                    if (Dot(normal, t.normal) >= 0.0) {
                        take(t, along, Scaled(normal, 1.0 / std::sqrt(Dot(normal, normal))));
                        found = true;
                    }
                }
            }
        }
    }
    return found;
}

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
