#include "engine/internal/hull.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

namespace kexengine {

namespace {

using Point = GamutHull::Point;

Point Sub(const Point& a, const Point& b)
{
    return { a[0] - b[0], a[1] - b[1], a[2] - b[2] };
}
Point Cross(const Point& a, const Point& b)
{
    return { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0] };
}
int64_t Dot(const Point& a, const Point& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
bool IsZero(const Point& a)
{
    return a[0] == 0 && a[1] == 0 && a[2] == 0;
}

Point Reduce(Point n)
{
    int64_t g = std::gcd(std::gcd(n[0] < 0 ? -n[0] : n[0], n[1] < 0 ? -n[1] : n[1]), n[2] < 0 ? -n[2] : n[2]);
    if (g > 1)
        for (auto& c : n)
            c /= g;
    return n;
}

// Is p on the closed segment ab (a != b)?
bool OnSegment(const Point& a, const Point& b, const Point& p)
{
    if (!IsZero(Cross(Sub(b, a), Sub(p, a))))
        return false;
    int64_t t = Dot(Sub(p, a), Sub(b, a));
    return t >= 0 && t <= Dot(Sub(b, a), Sub(b, a));
}

} // namespace

void GamutHull::Clear()
{
    points_.clear();
    unique_.clear();
    faces_.clear();
    flat_.clear();
    dim_ = 0;
    built_ = false;
}

void GamutHull::Add(int r, int g, int b)
{
    points_.push_back({ std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255) });
    built_ = false;
}

void GamutHull::AddFace(int a, int b, int c)
{
    Face f;
    f.v[0] = a;
    f.v[1] = b;
    f.v[2] = c;
    f.normal = Reduce(Cross(Sub(unique_[b], unique_[a]), Sub(unique_[c], unique_[a])));
    f.offset = Dot(f.normal, unique_[a]);
    f.alive = true;
    faces_.push_back(f);
}

void GamutHull::BuildSolid(int i0, int i1, int i2, int i3)
{
    // Orient the first tetrahedron so that every face normal points away from the fourth vertex.
    const Point& p0 = unique_[i0];
    Point n = Cross(Sub(unique_[i1], p0), Sub(unique_[i2], p0));
    if (Dot(n, Sub(unique_[i3], p0)) > 0)
        std::swap(i1, i2);
    AddFace(i0, i1, i2);
    AddFace(i0, i3, i1);
    AddFace(i1, i3, i2);
    AddFace(i2, i3, i0);

    for (int p = 0; p < static_cast<int>(unique_.size()); ++p) {
        if (p == i0 || p == i1 || p == i2 || p == i3)
            continue;
        const Point& q = unique_[p];
        std::vector<size_t> visible;
        for (size_t f = 0; f < faces_.size(); ++f)
            if (faces_[f].alive && Dot(faces_[f].normal, q) > faces_[f].offset)
                visible.push_back(f);
        if (visible.empty())
            continue; // inside or on the hull so far
        // The horizon: directed edges of visible faces whose reverse belongs to no visible face.
        std::set<std::pair<int, int>> edges;
        for (size_t f : visible)
            for (int k = 0; k < 3; ++k)
                edges.insert({ faces_[f].v[k], faces_[f].v[(k + 1) % 3] });
        for (size_t f : visible)
            faces_[f].alive = false;
        for (const auto& e : edges)
            if (!edges.count({ e.second, e.first }))
                AddFace(e.first, e.second, p);
        // Keep the face list compact so later scans stay short.
        faces_.erase(std::remove_if(faces_.begin(), faces_.end(), [](const Face& f) { return !f.alive; }),
            faces_.end());
    }
}

void GamutHull::Build()
{
    if (built_)
        return;
    built_ = true;
    faces_.clear();
    flat_.clear();
    unique_ = points_;
    std::sort(unique_.begin(), unique_.end());
    unique_.erase(std::unique(unique_.begin(), unique_.end()), unique_.end());
    dim_ = 0;
    if (unique_.empty())
        return;
    boxMin_ = boxMax_ = unique_[0];
    for (const Point& q : unique_)
        for (int k = 0; k < 3; ++k) {
            boxMin_[k] = std::min(boxMin_[k], q[k]);
            boxMax_[k] = std::max(boxMax_[k], q[k]);
        }
    dim_ = 1;
    const int n = static_cast<int>(unique_.size());
    // Find affinely independent points in a deterministic order.
    int i1 = -1, i2 = -1, i3 = -1;
    for (int i = 1; i < n && i1 < 0; ++i)
        i1 = i;
    if (i1 < 0) {
        flat_ = { unique_[0] };
        return;
    }
    dim_ = 2;
    Point d1 = Sub(unique_[i1], unique_[0]);
    for (int i = 1; i < n && i2 < 0; ++i)
        if (!IsZero(Cross(d1, Sub(unique_[i], unique_[0]))))
            i2 = i;
    if (i2 < 0) {
        // Collinear: the segment between the extreme points (sorted order is along the line).
        flat_ = { unique_.front(), unique_.back() };
        return;
    }
    dim_ = 3;
    Point normal = Cross(d1, Sub(unique_[i2], unique_[0]));
    for (int i = 1; i < n && i3 < 0; ++i)
        if (Dot(normal, Sub(unique_[i], unique_[0])) != 0)
            i3 = i;
    if (i3 < 0) {
        // Coplanar: a 2D hull (monotone chain) in the projection that drops the largest normal axis.
        planeNormal_ = Reduce(normal);
        planeOffset_ = Dot(planeNormal_, unique_[0]);
        int drop = 0;
        for (int k = 1; k < 3; ++k)
            if (std::abs(planeNormal_[k]) > std::abs(planeNormal_[drop]))
                drop = k;
        int u = (drop + 1) % 3, v = (drop + 2) % 3;
        std::vector<Point> pts = unique_;
        std::sort(pts.begin(), pts.end(),
            [&](const Point& a, const Point& b) { return a[u] != b[u] ? a[u] < b[u] : a[v] < b[v]; });
        auto cross2 = [&](const Point& o, const Point& a, const Point& b) {
            return (a[u] - o[u]) * (b[v] - o[v]) - (a[v] - o[v]) * (b[u] - o[u]);
        };
        std::vector<Point> h(2 * pts.size());
        size_t k = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
            while (k >= 2 && cross2(h[k - 2], h[k - 1], pts[i]) <= 0)
                --k;
            h[k++] = pts[i];
        }
        for (size_t i = pts.size() - 1, t = k + 1; i-- > 0;) {
            while (k >= t && cross2(h[k - 2], h[k - 1], pts[i]) <= 0)
                --k;
            h[k++] = pts[i];
        }
        h.resize(k - 1);
        flat_ = h;
        return;
    }
    dim_ = 4;
    BuildSolid(0, i1, i2, i3);
}

HullClass GamutHull::ClassifyDegenerate(const Point& p) const
{
    if (flat_.empty())
        return HullClass::Outside;
    if (dim_ == 1)
        return p == flat_[0] ? HullClass::Vertex : HullClass::Outside;
    for (const Point& v : flat_)
        if (p == v)
            return HullClass::Vertex;
    if (dim_ == 2)
        return OnSegment(flat_[0], flat_[1], p) ? HullClass::Edge : HullClass::Outside;
    if (Dot(planeNormal_, p) != planeOffset_)
        return HullClass::Outside;
    // Inside the convex polygon: on the same side of every edge (in 3D, against the plane normal).
    bool onEdge = false;
    for (size_t i = 0; i < flat_.size(); ++i) {
        const Point& a = flat_[i];
        const Point& b = flat_[(i + 1) % flat_.size()];
        int64_t s = Dot(Cross(Sub(b, a), Sub(p, a)), planeNormal_);
        if (s == 0) {
            if (OnSegment(a, b, p))
                onEdge = true;
            else
                return HullClass::Outside;
        }
    }
    if (onEdge)
        return HullClass::Edge;
    int64_t sign = 0;
    for (size_t i = 0; i < flat_.size(); ++i) {
        const Point& a = flat_[i];
        const Point& b = flat_[(i + 1) % flat_.size()];
        int64_t s = Dot(Cross(Sub(b, a), Sub(p, a)), planeNormal_);
        if (sign == 0)
            sign = s > 0 ? 1 : -1;
        else if ((s > 0 ? 1 : -1) != sign)
            return HullClass::Outside;
    }
    return HullClass::Face; // inside the flat polygon: on the boundary of a hull with no interior
}

HullClass GamutHull::Classify(int r, int g, int b)
{
    Build();
    const Point p { r, g, b };
    if (dim_ < 4)
        return ClassifyDegenerate(p);
    // Outside the bounding box of the points: outside (a quick exit before the plane tests).
    for (int k = 0; k < 3; ++k)
        if (p[k] < boxMin_[k] || p[k] > boxMax_[k])
            return HullClass::Outside;
    std::vector<Point> planes;
    for (const Face& f : faces_) {
        if (IsZero(f.normal))
            continue;
        int64_t s = Dot(f.normal, p) - f.offset;
        if (s > 0)
            return HullClass::Outside;
        if (s == 0 && std::find(planes.begin(), planes.end(), f.normal) == planes.end())
            planes.push_back(f.normal);
    }
    // On the boundary: a vertex of a convex solid lies on three or more distinct facet planes, a
    // point of an edge on two, a point of a face on one. Coplanar triangles of one facet share
    // their reduced normal, so the count does not depend on how the facets were triangulated.
    if (planes.empty())
        return HullClass::Inside;
    if (planes.size() == 1)
        return HullClass::Face;
    return planes.size() == 2 ? HullClass::Edge : HullClass::Vertex;
}

int GamutHull::Dimension()
{
    Build();
    return dim_;
}

size_t GamutHull::VertexCount()
{
    Build();
    if (dim_ < 4)
        return flat_.size();
    size_t count = 0;
    for (const Point& q : unique_)
        if (Classify(static_cast<int>(q[0]), static_cast<int>(q[1]), static_cast<int>(q[2]))
            == HullClass::Vertex)
            ++count;
    return count;
}

size_t GamutHull::FaceCount()
{
    Build();
    return faces_.size();
}

} // namespace kexengine
