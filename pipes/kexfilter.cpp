/*
 * Evaluates reconstruction kernels and hands them out by name as shared, immutable objects. A
 * request goes through CreateFilter to the global pool, which returns an existing filter or builds
 * one from the static table and keeps it. Callers get bare pointers that the pool owns, so they
 * must not delete them. Most entries wrap a plain function; the Mitchell and Kaiser filters are
 * classes because they precompute values from parameters. Several kernels, such as the sinc,
 * Gaussian and cosine ones, are not zero outside their support, so a sampler has to limit x by
 * Support() itself.
 */
#include "pipes/kexfilter.h"

#include <cctype>
#include <cmath>
#include <math.h>
#include <string>

#include "foundation/kexerror.h"
#include "pipes/kexfilter_pvt.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

double Sinc(double x)
{
    // The limit at zero, where the quotient would be 0/0.
    if (x == 0.0)
        return 1.0;
    x *= kPi;
    return std::sin(x) / x;
}

// Modified Bessel function of order 0, summed until a term is not greater than 1e-7.
double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 500; ++k) {
        // Each term follows from the last, giving (x/2)^2k / (k!)^2 without computing powers or
        // factorials. For x = 2, q is 1 and the sum runs 1 + 1 + 0.25 + 0.028 and so on.
        term *= q / (double(k) * double(k));
        sum += term;
        if (term <= 1e-7)
            break;
    }
    return sum;
}

// A filter given by a plain function.
class FunctionFilter final : public KEXFilter {
public:
    using Fn = double (*)(double);
    FunctionFilter(const char* name, double support, bool cardinal, Fn fn)
        : KEXFilter(name, support, cardinal)
        , fn_(fn)
    {
    }
    double Eval(double x) const override { return fn_(x); }

private:
    Fn fn_;
};

// A piecewise cubic in |x| whose coefficients are worked out once from b and c. With b = c = 1/3
// the centre value is 8/9, and both pieces give 1/18 at |x| = 1, so the curve has no step there.
class MitchellFilter final : public KEXFilter {
public:
    MitchellFilter(double b, double c)
        : KEXFilter("mitchell", 2.0, false)
    {
        p0_ = (6 - 2 * b) / 6;
        p2_ = (-18 + 12 * b + 6 * c) / 6;
        p3_ = (12 - 9 * b - 6 * c) / 6;
        q0_ = (8 * b + 24 * c) / 6;
        q1_ = (-12 * b - 48 * c) / 6;
        q2_ = (6 * b + 30 * c) / 6;
        q3_ = (-b - 6 * c) / 6;
    }
    double Eval(double x) const override
    {
        const double t = std::fabs(x);
        if (t < 1)
            return p0_ + t * t * (p2_ + t * p3_);
        if (t < 2)
            return q0_ + t * (q1_ + t * (q2_ + t * q3_));
        return 0;
    }

private:
    double p0_, p2_, p3_, q0_, q1_, q2_, q3_;
};

// A Bessel-shaped window scaled by 1 / I0(a), so that Eval(0) is 1. At |x| = 1 it is still 1 /
// I0(a), not zero; beyond that it is cut to 0.
class KaiserFilter final : public KEXFilter {
public:
    explicit KaiserFilter(double a)
        : KEXFilter("kaiser", 1.0, true)
        , a_(a)
        , i0a_(1.0 / BesselI0(a))
    {
    }
    double Eval(double x) const override
    {
        const double r = 1.0 - x * x;
        // The test also keeps a negative number out of the square root.
        return r < 0 ? 0.0 : BesselI0(a_ * std::sqrt(r)) * i0a_;
    }

private:
    double a_, i0a_;
};

double Box(double x)
{
    // Half open, so a sample exactly midway between two centres counts for one of them and not for
    // both.
    return (x >= -0.5 && x < 0.5) ? 1.0 : 0.0;
}
double Triangle(double x)
{
    const double t = std::fabs(x);
    return t < 1 ? 1 - t : 0;
}
double Quadratic(double x)
{
    const double t = std::fabs(x);
    if (t < 0.5)
        return 0.75 - t * t;
    if (t < 1.5)
        return (t - 1.5) * (t - 1.5) / 2;
    return 0;
}
double Cubic(double x)
{
    const double t = std::fabs(x);
    if (t < 1)
        return (3 * t * t * t - 6 * t * t + 4) / 6;
    if (t < 2)
        return (2 - t) * (2 - t) * (2 - t) / 6;
    return 0;
}
double Catrom(double x)
{
    const double t = std::fabs(x);
    if (t < 1)
        return (3 * t * t * t - 5 * t * t + 2) / 2;
    if (t < 2)
        return (-t * t * t + 5 * t * t - 8 * t + 4) / 2;
    return 0;
}
double Gaussian(double x)
{
    return std::exp(-2 * x * x) * std::sqrt(2 / kPi);
}
double Bessel(double x)
{
    // J1(z) approaches z/2 for small z, so the quotient below tends to pi/4.
    if (x == 0)
        return kPi / 4;
    return ::j1(kPi * std::fabs(x)) / (2 * std::fabs(x));
}
double Hanning(double x)
{
    return 0.5 + 0.5 * std::cos(kPi * x);
}
double Hamming(double x)
{
    return 0.54 + 0.46 * std::cos(kPi * x);
}
double Blackman(double x)
{
    return 0.42 + 0.5 * std::cos(kPi * x) + 0.08 * std::cos(2 * kPi * x);
}
double Hermite(double x)
{
    const double t = std::fabs(x);
    return t < 1 ? 2 * t * t * t - 3 * t * t + 1 : 0;
}
double Lanczos(double x)
{
    return std::fabs(x) < 3 ? Sinc(x) * Sinc(x / 3) : 0;
}
double Normal(double x)
{
    return std::exp(-x * x / 2) / std::sqrt(2 * kPi);
}

// One row for each name. The name must be a string that lives as long as the process, because the
// filters keep only the pointer.
struct TableEntry {
    const char* name;
    double support;
    bool cardinal;
    FunctionFilter::Fn fn; // null for the filters with parameters
};

const TableEntry kTable[] = {
    { "point", 0.0, true, Box },
    { "box", 0.5, true, Box },
    { "triangle", 1.0, true, Triangle },
    { "quadratic", 1.5, false, Quadratic },
    { "cubic", 2.0, false, Cubic },
    { "catrom", 2.0, true, Catrom },
    { "mitchell", 2.0, false, nullptr },
    { "gaussian", 1.25, false, Gaussian },
    { "sinc", 4.0, true, Sinc },
    { "bessel", 3.2383, false, Bessel },
    { "hanning", 1.0, true, Hanning },
    { "hamming", 1.0, true, Hamming },
    { "blackman", 1.0, true, Blackman },
    { "kaiser", 1.0, true, nullptr },
    { "hermite", 1.0, false, Hermite },
    { "lanczos", 3.0, false, Lanczos },
    { "normal", 1.0, false, Normal },
};

} // namespace

namespace kexpipes {

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // The casts matter: tolower is undefined for negative char values other than EOF.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::unique_ptr<KEXFilter> MakeTableFilter(std::string_view name)
{
    for (const TableEntry& e : kTable) {
        if (!SameName(name, e.name))
            continue;
        // These two names have a null function in the table, so they must be caught before the
        // general case, which would call it in Eval.
        if (SameName(name, "mitchell"))
            return std::make_unique<MitchellFilter>(1.0 / 3.0, 1.0 / 3.0);
        if (SameName(name, "kaiser"))
            return std::make_unique<KaiserFilter>(6.5);
        // Passes the table's own string, not the caller's, whose storage may end sooner.
        return std::make_unique<FunctionFilter>(e.name, e.support, e.cardinal, e.fn);
    }
    return nullptr;
}

const KEXFilter* FilterPool::Find(std::string_view name) const
{
    for (const auto& f : filters_)
        if (SameName(name, f->Name()))
            return f.get();
    return nullptr;
}

const KEXFilter* FilterPool::Add(std::unique_ptr<KEXFilter> filter)
{
    if (filters_.size() >= kCapacity)
        KEX_RAISE(-1, "CreateFilter: Pool overflow");
    filters_.push_back(std::move(filter));
    // Growth of the vector moves the unique_ptrs but not the filters, so pointers handed out
    // earlier stay valid.
    return filters_.back().get();
}

const KEXFilter* FilterPool::Create(std::string_view name)
{
    // Looking first keeps names unique, so the table can never take more than 17 of the 32 places
    // through this method.
    if (const KEXFilter* f = Find(name))
        return f;
    std::unique_ptr<KEXFilter> made = MakeTableFilter(name);
    if (!made)
        return nullptr;
    return Add(std::move(made));
}

FilterPool& GlobalFilterPool()
{
    // Filters live for the life of the process and are never deleted: the pool is never
    // destroyed, so no user can outlive it.
    static FilterPool* pool = new FilterPool;
    return *pool;
}

} // namespace kexpipes

const KEXFilter* CreateFilter(std::string_view name)
{
    return kexpipes::GlobalFilterPool().Create(name);
}

const KEXFilter* PointFilter()
{
    return CreateFilter("point");
}

void SetFilterByName(const KEXFilter*& slot, const char* name)
{
    std::string_view n = (name && *name) ? std::string_view(name) : std::string_view("point");
    // The comparison uses the effective name, so an empty request leaves a slot that already holds
    // the point filter untouched.
    if (slot && kexpipes::SameName(slot->Name(), n))
        return;
    slot = CreateFilter(n);
    if (!slot)
        KEX_RAISE(-1, "Couldn't find filter '%.*s'", int(n.size()), n.data());
}

int FilterCount()
{
    return int(sizeof kTable / sizeof kTable[0]);
}

const char* FilterNameAt(int index)
{
    return (index >= 0 && index < FilterCount()) ? kTable[index].name : nullptr;
}
