#pragma once

#include <string_view>

/** UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800 to U+DFFF),
    nothing above U+10FFFF, no stray continuation bytes and no character cut short.

    JUCE 7 takes overlong forms and cut characters from outside text as they stand. A
    juce::String built from an overlong form is sized by the character's shortest form
    while its bytes are copied as they are, past the end of the copy; one whose last
    character is cut short is stepped over, terminator and all. So every text from a
    saved state passes this before it becomes a juce::String.
*/
namespace StrictUtf8
{
    /** True when every byte of the text belongs to a well-formed character. */
    bool isValid (std::string_view text) noexcept;
}
