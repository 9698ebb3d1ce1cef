#pragma once
// The convex hull of integer device values in the 256^3 cube, built incrementally with exact
// 64-bit arithmetic, and the classification of points against it.
//
// Coordinates are small integers, so every orientation determinant is exact in 64 bits and the
// classification is deterministic: for a convex hull, a point is inside when it lies strictly
// below every face plane, on the boundary when it lies on or below all of them and on at least one,
// and outside otherwise. Degenerate sets (a point, collinear or coplanar points) have no interior:
// their points classify as on the boundary and everything else as outside.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kexengine {

enum class HullClass { Inside, Outside, Vertex, Edge, Face };

inline bool OnBoundary(HullClass c)
{
    return c == HullClass::Vertex || c == HullClass::Edge || c == HullClass::Face;
}

class GamutHull {
public:
    using Point = std::array<int64_t, 3>;

    void Clear();
    // Adds a point (coordinates are clamped to 0 ... 255 by the caller's rounding).
    void Add(int r, int g, int b);
    // Builds the hull of the points added so far (idempotent; Classify builds on demand).
    void Build();
    HullClass Classify(int r, int g, int b);

    // 0 empty, 1 a point, 2 a segment, 3 a polygon, 4 a solid.
    int Dimension();
    size_t VertexCount();
    size_t FaceCount();

private:
    struct Face {
        int v[3];
        Point normal; // outward, reduced by the gcd of its components
        int64_t offset; // normal . p == offset on the plane
        bool alive;
    };
    void BuildSolid(int i0, int i1, int i2, int i3);
    void AddFace(int a, int b, int c);
    HullClass ClassifyDegenerate(const Point& p) const;

    std::vector<Point> points_;
    std::vector<Point> unique_;
    std::vector<Face> faces_;
    Point boxMin_ { 0, 0, 0 }, boxMax_ { 0, 0, 0 };
    int dim_ = 0;
    bool built_ = false;
    // For degenerate sets: the extreme points (segment) or the polygon in order (coplanar).
    std::vector<Point> flat_;
    Point planeNormal_ { 0, 0, 0 };
    int64_t planeOffset_ = 0;
};

} // namespace kexengine
