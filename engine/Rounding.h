#pragma once

#include <climits>
#include <cmath>

namespace Rounding
{
    /** Nearest integer, halves away from zero, in the precision of the argument.
        Saturates at the int range instead of overflowing; NaN gives 0. */
    inline int roundToInt (double value) noexcept
    {
        const double rounded = std::round (value);

        if (rounded != rounded)
            return 0;

        if (rounded >= static_cast<double> (INT_MAX))
            return INT_MAX;

        if (rounded <= static_cast<double> (INT_MIN))
            return INT_MIN;

        return static_cast<int> (rounded);
    }

    inline int roundToInt (float value) noexcept
    {
        return roundToInt (static_cast<double> (std::round (value)));
    }
}
