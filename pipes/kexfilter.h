#pragma once
// Resize filters: the sixteen named reconstruction filters (and "point") of the resampler,
// created on first use and shared through a pool of at most 32 for the life of the process.
// Names are matched without regard to case.
//
//   point box triangle quadratic cubic catrom mitchell gaussian sinc bessel hanning hamming
//   blackman kaiser hermite lanczos normal
#include <string>
#include <string_view>

class KEXFilter {
public:
    virtual ~KEXFilter() = default;
    virtual double Eval(double x) const = 0;

    const char* Name() const { return name_; }
    double Support() const { return support_; }
    double Blur() const { return blur_; }
    bool IsWindow() const { return window_; }
    // f(0) = 1 and f(k) = 0 for the other integers k; such filters may be coerced to point
    // sampling for exact integer reductions.
    bool IsCardinal() const { return cardinal_; }
    bool IsUnitRange() const { return unit_range_; }

protected:
    KEXFilter(const char* name, double support, bool cardinal)
        : name_(name)
        , support_(support)
        , cardinal_(cardinal)
    {
    }

private:
    const char* name_;
    double support_;
    double blur_ = 1.0;
    bool window_ = false;
    bool cardinal_;
    bool unit_range_ = false;
};

// The pooled filter of that name, creating it on first use; null for a name not in the table.
// A 33rd distinct filter raises KEXError -1 "CreateFilter: Pool overflow".
const KEXFilter* CreateFilter(std::string_view name);
// CreateFilter("point").
const KEXFilter* PointFilter();
// A null or empty name means "point"; a slot already holding that name is left alone;
// otherwise the slot receives CreateFilter(name). An unknown name leaves the slot empty and
// raises KEXError -1 "Couldn't find filter 'NAME'".
void SetFilterByName(const KEXFilter*& slot, const char* name);

// The table's names in order (for menus and the configuration pages).
int FilterCount();
const char* FilterNameAt(int index);
