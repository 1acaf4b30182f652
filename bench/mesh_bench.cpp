// The Mesh effect's cost per cycle: icospheres of 20,480 and 327,680
// triangles (radius 0.1 m), touched at 1 kHz along a path that enters the
// surface, slides 2 mm deep round it (tilting up and down across faces) at
// 0.2 and at 1 m/s (and at 0.2 m/s with force shading, and with a ball proxy
// of 1 and 5 mm), and leaves again, with friction. Prints the time to build
// each mesh, the memory it holds, and the cost of one cycle's Force call (in
// contact and free: p50, p99, max in microseconds). `--cycles N` sets the
// cycles of each run (default 20000). Output: one line per run, `key=value`.
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Trevu/HardwareAPI/Servo/Effects.h"
#include "Trevu/HardwareAPI/Servo/MeshGeometry.h"

using namespace Trevu::HardwareAPI::Servo;

namespace {

std::int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The icosahedron split `levels` times onto the sphere: 20 * 4^levels triangles.
void Icosphere(int levels, double radius, std::vector<double>& vertices, std::vector<std::int64_t>& faces) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Vector3> points{{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                                {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<std::int64_t, 3>> triangles{{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10},
                                                       {0, 10, 11}, {1, 5, 9},  {5, 11, 4}, {11, 10, 2},
                                                       {10, 7, 6},  {7, 1, 8},  {3, 9, 4},  {3, 4, 2},
                                                       {3, 2, 6},   {3, 6, 8},  {3, 8, 9},  {4, 9, 5},
                                                       {2, 4, 11},  {6, 2, 10}, {8, 6, 7},  {9, 8, 1}};
    auto onto = [](Vector3 p) {
        const double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return Vector3{p[0] / l, p[1] / l, p[2] / l};
    };
    for (auto& p : points) p = onto(p);
    for (int level = 0; level < levels; ++level) {
        std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> middles;
        auto middle = [&](std::int64_t a, std::int64_t b) {
            const auto key = std::minmax(a, b);
            const auto found = middles.find(key);
            if (found != middles.end()) return found->second;
            points.push_back(onto(
                {points[a][0] + points[b][0], points[a][1] + points[b][1], points[a][2] + points[b][2]}));
            return middles[key] = static_cast<std::int64_t>(points.size() - 1);
        };
        std::vector<std::array<std::int64_t, 3>> split;
        split.reserve(4 * triangles.size());
        for (const auto& f : triangles) {
            const std::int64_t ab = middle(f[0], f[1]), bc = middle(f[1], f[2]), ca = middle(f[2], f[0]);
            split.push_back({f[0], ab, ca});
            split.push_back({f[1], bc, ab});
            split.push_back({f[2], ca, bc});
            split.push_back({ab, bc, ca});
        }
        triangles.swap(split);
    }
    vertices.clear();
    faces.clear();
    for (const auto& p : points)
        vertices.insert(vertices.end(), {radius * p[0], radius * p[1], radius * p[2]});
    for (const auto& f : triangles) faces.insert(faces.end(), f.begin(), f.end());
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 20000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::max(100, std::atoi(argv[i + 1]));
    }
    const double radius = 0.1, rate = 1000.0, depth = 0.002;
    for (int levels : {5, 7}) {
        std::vector<double> vertices;
        std::vector<std::int64_t> faces;
        Icosphere(levels, radius, vertices, faces);
        const std::int64_t built_at = NowNs();
        Mesh mesh;
        mesh.geometry =
            MeshGeometry::Build(vertices.data(), vertices.size() / 3, faces.data(), faces.size() / 3);
        const double build_ms = static_cast<double>(NowNs() - built_at) / 1e6;
        mesh.stiffness = 1000.0;
        mesh.damping = 1.0;
        mesh.friction = 0.3;
        struct Run {
            double speed, ball;
            bool shading;
        };
        for (const Run& run : {Run{0.2, 0.0, false}, Run{1.0, 0.0, false}, Run{0.2, 0.0, true},
                               Run{0.2, 0.001, false}, Run{0.2, 0.005, false}}) {
            const double speed = run.speed;
            mesh.radius = run.ball;
            mesh.shading = run.shading;
            std::vector<double> proxy_us, free_us;
            proxy_us.reserve(cycles);
            EffectMemory memory;
            // In from 5 mm above the equator, round it 2 mm deep (tilting up and
            // down to cross many faces), and out again: a tenth of the cycles free.
            for (int cycle = 0; cycle < cycles; ++cycle) {
                const double time = cycle / rate;
                const double angle = speed * time / radius;
                const int phase = cycle % 1000;
                const double r = phase < 50 ? radius + 0.005 - 0.007 * phase / 50.0
                                            : (phase >= 950 ? radius - depth + 0.007 * (phase - 950) / 50.0
                                                            : radius - depth);
                const double tilt = 0.4 * std::sin(3.0 * angle);
                EffectInput input;
                input.time = time;
                input.period = 1.0 / rate;
                input.position = {r * std::cos(angle) * std::cos(tilt), r * std::sin(angle) * std::cos(tilt),
                                  r * std::sin(tilt)};
                input.velocity = {speed * -std::sin(angle), speed * std::cos(angle), 0.0};
                const Effect& effect = mesh;  // evaluated as the loop does, through the variant
                const std::int64_t start = NowNs();
                const Vector3 force = Force(effect, input, memory);
                const double us = static_cast<double>(NowNs() - start) / 1e3;
                (r < radius ? proxy_us : free_us).push_back(us);
                if (!std::isfinite(force[0])) return 1;
            }
            std::printf(
                "triangles=%zu build_ms=%.1f memory_mb=%.1f speed=%.1f ball_mm=%g shading=%d "
                "contact_cycles=%zu "
                "p50_us=%.2f "
                "p99_us=%.2f max_us=%.2f free_cycles=%zu free_p50_us=%.2f free_p99_us=%.2f\n",
                faces.size() / 3, build_ms, mesh.geometry->MemoryBytes() / 1e6, speed, mesh.radius * 1e3,
                run.shading ? 1 : 0, proxy_us.size(), Percentile(proxy_us, 0.5), Percentile(proxy_us, 0.99),
                *std::max_element(proxy_us.begin(), proxy_us.end()), free_us.size(), Percentile(free_us, 0.5),
                Percentile(free_us, 0.99));
        }
    }
    return 0;
}
