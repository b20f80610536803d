#include "PrivateDataTrailer.h"
#include "StrictUtf8.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace PrivateDataTrailer
{
namespace
{
// The markers JUCE's var writes in front of a value's bytes.
enum Marker : std::uint8_t
{
    intMarker = 1,
    boolTrueMarker = 2,
    boolFalseMarker = 3,
    doubleMarker = 4,
    stringMarker = 5,
    int64Marker = 6,
    arrayMarker = 7
};

// A read position over bytes that never moves past their end.
struct Reader
{
    const std::uint8_t* next;
    std::size_t left;

    void skip (std::size_t numBytes) noexcept
    {
        next += numBytes;
        left -= numBytes;
    }

    // A zero-terminated name of at least one character, in strict UTF-8, ending inside
    // the bytes.
    bool name() noexcept
    {
        const auto* end = left > 0 ? static_cast<const std::uint8_t*> (std::memchr (next, 0, left)) : nullptr;

        if (end == nullptr || end == next || ! StrictUtf8::isValid (text (static_cast<std::size_t> (end - next))))
            return false;

        skip (static_cast<std::size_t> (end - next) + 1);
        return true;
    }

    std::string_view text (std::size_t numBytes) const noexcept
    {
        return { reinterpret_cast<const char*> (next), numBytes };
    }

    // JUCE's compressed integer: a byte holding the sign and the number of value bytes
    // (at most four), then the value, little-endian. Negative or past-the-end is false.
    bool count (std::size_t& value) noexcept
    {
        if (left == 0)
            return false;

        const auto sizeByte = *next;
        skip (1);

        const std::size_t numBytes = sizeByte & 0x7fu;

        if (numBytes > 4 || numBytes > left || (sizeByte & 0x80u) != 0)
            return false;

        std::uint32_t magnitude = 0;

        for (std::size_t i = 0; i < numBytes; ++i)
            magnitude |= std::uint32_t (next[i]) << (8 * i);

        skip (numBytes);

        if (magnitude > INT_MAX)
            return false;

        value = magnitude;
        return true;
    }

    // A count of things that each take at least one byte can be no larger than what is left.
    bool boundedCount (std::size_t& value) noexcept
    {
        return count (value) && value <= left;
    }

    // One var: its byte count, then that many bytes, which begin with the marker. JUCE's
    // reader takes fixed-size values and arrays by their own lengths, not by the count,
    // so those must agree with it.
    bool value (int depth) noexcept
    {
        std::size_t numBytes = 0;

        if (! count (numBytes) || numBytes > left)
            return false;

        if (numBytes == 0)
            return true;

        const auto marker = *next;
        const auto payload = numBytes - 1;
        Reader inside { next + 1, payload };
        skip (numBytes);

        switch (marker)
        {
            case boolTrueMarker:
            case boolFalseMarker: return payload == 0;
            case intMarker:       return payload == 4;
            case doubleMarker:
            case int64Marker:     return payload == 8;

            case arrayMarker:
            {
                std::size_t numElements = 0;

                if (depth >= maxNestingDepth || ! inside.boundedCount (numElements))
                    return false;

                for (std::size_t i = 0; i < numElements; ++i)
                    if (! inside.value (depth + 1))
                        return false;

                return inside.left == 0;
            }

            // A string becomes a juce::String up to its first zero, which need not be there.
            case stringMarker:
            {
                const auto* zero = payload > 0 ? std::memchr (inside.next, 0, payload) : nullptr;
                const auto* end = zero != nullptr ? static_cast<const std::uint8_t*> (zero) : inside.next + payload;
                return StrictUtf8::isValid (inside.text (static_cast<std::size_t> (end - inside.next)));
            }

            // Binary data and kinds JUCE does not know are read or skipped by the count.
            default:              return true;
        }
    }

    // A value tree: its type, properties (name and var), then its children.
    bool tree (int depth) noexcept
    {
        std::size_t numProperties = 0;
        std::size_t numChildren = 0;

        if (depth >= maxNestingDepth || ! name() || ! boundedCount (numProperties))
            return false;

        for (std::size_t i = 0; i < numProperties; ++i)
            if (! name() || ! value (depth + 1))
                return false;

        if (! boundedCount (numChildren))
            return false;

        for (std::size_t i = 0; i < numChildren; ++i)
            if (! tree (depth + 1))
                return false;

        return true;
    }
};
} // namespace

Verdict check (const void* state, int sizeInBytes) noexcept
{
    constexpr std::size_t sizeFieldBytes = 8;
    constexpr std::size_t zeroBytes = 8;

    // JUCE's client looks for the identifier only in states of at least this size.
    if (state == nullptr || sizeInBytes < static_cast<int> (identifierBytes + sizeFieldBytes))
        return Verdict::absent;

    const auto* bytes = static_cast<const std::uint8_t*> (state);
    const auto size = static_cast<std::size_t> (sizeInBytes);

    if (std::memcmp (bytes + size - identifierBytes, identifier, identifierBytes) != 0)
        return Verdict::absent;

    // Everything before the size field: the blob, the zero bytes and the tree.
    const auto beforeSizeField = size - identifierBytes - sizeFieldBytes;

    std::uint64_t treeBytes = 0;

    for (std::size_t i = 0; i < sizeFieldBytes; ++i)
        treeBytes |= std::uint64_t (bytes[beforeSizeField + i]) << (8 * i);

    if (beforeSizeField < zeroBytes || treeBytes > beforeSizeField - zeroBytes || treeBytes > maxTreeBytes)
        return Verdict::damaged;

    const auto treeStart = beforeSizeField - static_cast<std::size_t> (treeBytes);

    for (std::size_t i = treeStart - zeroBytes; i < treeStart; ++i)
        if (bytes[i] != 0)
            return Verdict::damaged;

    // A client whose plug-in has a bypass parameter of its own writes no tree.
    if (treeBytes == 0)
        return Verdict::sound;

    Reader reader { bytes + treeStart, static_cast<std::size_t> (treeBytes) };

    return reader.tree (0) && reader.left == 0 ? Verdict::sound : Verdict::damaged;
}
} // namespace PrivateDataTrailer
