#pragma once

#include <cstddef>

/** The record JUCE's VST3 client appends to every state it hands the host, behind the
    plug-in's own blob: eight zero bytes, the client's private value tree (it holds the
    bypass), that tree's size as a little-endian 64-bit number, then the 15 bytes
    "JUCEPrivateData".

    When the host hands a state back, the client splits this record off and reads the
    tree before the plug-in sees anything. It trusts the size field and every count in
    the tree, so a damaged project would send it outside the state or round a loop
    billions of times. check() tells, without reading outside the state and in time
    bounded by its size, whether the record is one the client can read safely: it fits
    in the state, its tree is well formed with every count bounded by the bytes left,
    its names and strings are strict UTF-8 (StrictUtf8.h), and the tree is small. The
    client splits off only a sound one.
*/
namespace PrivateDataTrailer
{
    enum class Verdict
    {
        absent,   // the state does not end with the identifier: there is nothing to split off
        sound,    // the record fits in the state and its tree is well formed
        damaged   // it ends with the identifier, but the record cannot be trusted
    };

    inline constexpr char identifier[] = "JUCEPrivateData";
    inline constexpr std::size_t identifierBytes = sizeof (identifier) - 1;

    /** How deep the private tree may nest, children and array values alike. The client
        writes one level; its reader recurses once per level. */
    inline constexpr int maxNestingDepth = 16;

    /** The longest private tree taken, in bytes. The client writes under 40; its reader
        takes time and memory that grow with the square of the number of distinct names,
        so a well-formed tree of a megabyte would still hold the host's thread for seconds. */
    inline constexpr std::size_t maxTreeBytes = 4096;

    Verdict check (const void* state, int sizeInBytes) noexcept;
}
