/*
 * Checks text as strict UTF-8 one character at a time: each lead byte sets how many continuation
 * bytes follow and the range its first one may take. An empty text passes.
 */
#include "StrictUtf8.h"

namespace StrictUtf8
{
bool isValid (std::string_view text) noexcept
{
    size_t i = 0;

    while (i < text.size())
    {
        const auto lead = static_cast<unsigned char> (text[i]);

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        // How many continuation bytes follow, and the range of the first one, which is
        // where overlong forms, surrogates and code points past U+10FFFF show.
        size_t numContinuations = 0;
        unsigned char lowest = 0x80, highest = 0xbf;

        // A stray continuation byte (0x80 to 0xbf) and the leads 0xc0, 0xc1 and 0xf5 upward reach
        // the final else and fail.
        if (lead >= 0xc2 && lead <= 0xdf)       numContinuations = 1;
        else if (lead == 0xe0)                  { numContinuations = 2; lowest = 0xa0; }
        else if (lead == 0xed)                  { numContinuations = 2; highest = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef)  numContinuations = 2;
        else if (lead == 0xf0)                  { numContinuations = 3; lowest = 0x90; }
        else if (lead >= 0xf1 && lead <= 0xf3)  numContinuations = 3;
        else if (lead == 0xf4)                  { numContinuations = 3; highest = 0x8f; }
        else                                    return false;

        // Each continuation byte must lie inside the text: a lone 0xc3 as the last byte leaves 1
        // <= 1, so it fails.
        if (text.size() - i <= numContinuations)
            return false;

        for (size_t n = 1; n <= numContinuations; ++n)
        {
            const auto byte = static_cast<unsigned char> (text[i + n]);

            // Only the first continuation byte has a narrowed range: 0xe0 0x80 0x80 is an overlong
            // form and fails because 0x80 < 0xa0.
            if (byte < (n == 1 ? lowest : 0x80) || byte > (n == 1 ? highest : 0xbf))
                return false;
        }

        i += numContinuations + 1;
    }

    return true;
}
} // namespace StrictUtf8
