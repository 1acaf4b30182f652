// MeshGeometry: a triangle mesh made ready for the servo loop's queries, with
// a bounding-volume tree over its triangles and the vertex normals that force
// shading interpolates.
//
// Built once, off the loop's thread (Build may take a second at a million
// triangles), and never changed afterwards: loops share it through a
// std::shared_ptr<const MeshGeometry> held by the Mesh effect. A thread that
// only reads it allocates nothing.
//
// Outside is where the triangles' normals point: a triangle (a, b, c) faces
// the side from which a, b, c turn counter-clockwise. Only that side is
// solid to touch; a segment that meets a triangle from behind passes through
// it, so an open mesh is allowed and acts as a shell with a solid outside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Trevu {
namespace HardwareAPI {
namespace Servo {

class MeshGeometry {
public:
    using Vector3 = std::array<double, 3>;

    // The mesh of `vertex_count` vertices (x, y, z each, in `vertices`) and
    // `face_count` triangles (three vertex indices each, in `faces`).
    // Throws std::invalid_argument for an index out of range, a vertex that
    // is not finite, no triangles at all, or only degenerate ones (of zero
    // area), with a message that names the first offender. Degenerate
    // triangles among others are left out of the tree and counted.
    static std::shared_ptr<const MeshGeometry> Build(const double* vertices, std::size_t vertex_count,
                                                     const std::int64_t* faces, std::size_t face_count);

    std::size_t VertexCount() const { return vertex_count_; }
    std::size_t FaceCount() const { return face_count_; }
    // Triangles of zero area (also with a repeated vertex): never touched.
    std::size_t Degenerate() const { return degenerate_; }
    // Corners of the box that holds every vertex.
    const Vector3& Lower() const { return lower_; }
    const Vector3& Upper() const { return upper_; }
    // The distance below which two points count as one (1e-9 of the box's
    // diagonal): a point this far behind a face still counts as on it.
    double Tolerance() const { return tolerance_; }

    struct Hit {
        double t = 0.0;          // along the segment, 0 at `from`, 1 at `to`
        Vector3 point{};         // where it meets the triangle
        Vector3 normal{};        // the triangle's outward unit normal
        std::uint32_t face = 0;  // the triangle's index in the faces given to Build
    };
    // The first triangle whose front the segment from `from` to `to` enters:
    // `from` lies in front of the triangle's plane (or on it, within
    // Tolerance()) and `to` lies behind it by more than Tolerance(). With a
    // radius, the first that a ball of that radius moving along the segment
    // runs into (its face raised by the radius, its edges' cylinders and its
    // corners' balls, from the face's front side only): point is then where
    // the ball's centre stops, normal the way out from the contact. False
    // when there is none. Allocates nothing.
    bool FirstHit(const Vector3& from, const Vector3& to, Hit& hit, double radius = 0.0) const;

    // The bytes the geometry holds (its triangles, tree and normals).
    std::size_t MemoryBytes() const;

    // The outward normal of a triangle of FaceCount() (zero for a degenerate one).
    Vector3 Normal(std::size_t face) const;

    // A vertex's normal for force shading: the normals of the triangles
    // that share the vertex (by index), each weighted by the triangle's
    // angle at it, normalised; zero where they cancel (a vertex shared by
    // the two sides of a sheet) or for a vertex no triangle uses. Vertices
    // that are not shared keep their triangles apart: a mesh whose creases
    // should stay sharp gives each side of a crease vertices of its own.
    Vector3 VertexNormal(std::size_t vertex) const;
    // The shaded normal of `face` at `point`: its corners' VertexNormal
    // interpolated by the barycentric coordinates of `point` (projected onto
    // the triangle, and into it when outside), normalised. The face's own
    // Normal where that vanishes or does not point to the face's outside.
    // Allocates nothing.
    Vector3 ShadedNormal(std::size_t face, const Vector3& point) const;

    // What Build does not copy: the layout is private to the source file.
    struct Triangle;
    struct Node;
    ~MeshGeometry();
    MeshGeometry(const MeshGeometry&) = delete;
    MeshGeometry& operator=(const MeshGeometry&) = delete;

private:
    MeshGeometry() = default;
    void BuildTree(std::vector<std::uint32_t>& order, const std::vector<Vector3>& lower,
                   const std::vector<Vector3>& upper);

    std::size_t vertex_count_ = 0;
    std::size_t face_count_ = 0;
    std::size_t degenerate_ = 0;
    Vector3 lower_{}, upper_{};
    double tolerance_ = 0.0;
    // The triangles that can be touched, in the tree's leaf order.
    std::vector<Triangle> triangles_;
    std::vector<Node> nodes_;       // nodes_[0] is the root
    std::vector<Vector3> normals_;  // by face index, for Normal()
    // For ShadedNormal: by vertex; and by face index, its corners' vertex
    // indices and its place in triangles_ (kNoTriangle for a degenerate face).
    std::vector<Vector3> vertex_normals_;
    std::vector<std::array<std::uint32_t, 3>> face_vertices_;
    std::vector<std::uint32_t> face_triangle_;
};

}  // namespace Servo
}  // namespace HardwareAPI
}  // namespace Trevu
