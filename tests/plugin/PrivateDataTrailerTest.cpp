// The check of the record JUCE's VST3 client keeps behind a saved state: trailers as
// the client writes them (built here with JUCE's own value-tree writer), and damaged
// ones that would send the client's reader outside the state, round a loop billions of
// times or recurse without end. Every state is checked from a heap block of exactly its
// size, so that the AddressSanitizer build sees any read past its end.

#include "KestruneAudioProcessor.h"
#include "PrivateDataTrailer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;
using PrivateDataTrailer::Verdict;

Bytes operator+ (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat (const Bytes& part, int times)
{
    Bytes all;

    for (int i = 0; i < times; ++i)
        all.insert (all.end(), part.begin(), part.end());

    return all;
}

// A name as the value-tree writer stores it: its bytes and a terminating zero.
Bytes name (const std::string& text)
{
    Bytes bytes (text.begin(), text.end());
    bytes.push_back (0);
    return bytes;
}

Bytes littleEndian64 (std::uint64_t value)
{
    Bytes bytes;

    for (int i = 0; i < 8; ++i)
        bytes.push_back (static_cast<std::uint8_t> (value >> (8 * i)));

    return bytes;
}

const Bytes identifier (PrivateDataTrailer::identifier, PrivateDataTrailer::identifier + PrivateDataTrailer::identifierBytes);

// The record as the client appends it: eight zero bytes, the tree, its size, the identifier.
Bytes record (const Bytes& tree, std::uint64_t sizeField)
{
    return Bytes (8, 0) + tree + littleEndian64 (sizeField) + identifier;
}

Bytes record (const Bytes& tree)
{
    return record (tree, tree.size());
}

Bytes written (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    const auto* data = static_cast<const std::uint8_t*> (out.getData());
    return { data, data + out.getDataSize() };
}

// The tree the client writes: the state of its bypass parameter.
Bytes bypassTree (bool bypassed)
{
    juce::ValueTree tree (PrivateDataTrailer::identifier);
    tree.setProperty ("Bypass", bypassed, nullptr);
    return written (tree);
}

// Counts in JUCE's compressed form: a byte with the sign and the number of value bytes,
// then the value. Its writer never makes the last two.
const Bytes countOne { 0x01, 0x01 };
const Bytes countMax { 0x04, 0xff, 0xff, 0xff, 0x7f };   // 2^31 - 1
const Bytes countNegative { 0x81, 0x01 };
const Bytes countFiveBytes { 0x05, 0x01, 0x00, 0x00, 0x00, 0x00 };

// The bypass property: its name, then a one-byte var holding "true".
const Bytes bypassProperty = name ("Bypass") + countOne + Bytes { 0x02 };

// The bypass property holding a string, as JUCE's writer stores one (with its zero) or
// without the zero, then no children.
Bytes stringBypass (const std::string& text, bool withZero = true)
{
    auto payload = Bytes { 0x05 } + Bytes (text.begin(), text.end());

    if (withZero)
        payload.push_back (0);

    return name ("Bypass") + Bytes { 0x01, static_cast<std::uint8_t> (payload.size()) } + payload + Bytes { 0x00 };
}

// A chain of trees, each the only child of the one before.
Bytes nestedTrees (int levels)
{
    const Bytes opening = name ("a") + Bytes { 0x00 } + countOne;
    return repeat (opening, levels - 1) + name ("a") + Bytes { 0x00, 0x00 };
}

// A tree whose one property is an array holding an array holding ... levels deep.
Bytes nestedArrays (int levels)
{
    Bytes value { 0x01, 0x02, 0x07, 0x00 };   // the innermost: an empty array

    for (int i = 1; i < levels; ++i)
    {
        const auto payload = Bytes { 0x07 } + countOne + value;
        value = Bytes { 0x01, static_cast<std::uint8_t> (payload.size()) } + payload;
    }

    return name ("JUCEPrivateData") + countOne + name ("Deep") + value + Bytes { 0x00 };
}

// A tree of exactly the given size: one string property filling it up.
Bytes treeOfSize (std::size_t numBytes)
{
    const auto header = name ("JUCEPrivateData") + countOne + name ("s");
    const auto textBytes = numBytes - header.size() - 5;
    const auto varBytes = textBytes + 1;
    const Bytes var { 0x02, static_cast<std::uint8_t> (varBytes & 0xff), static_cast<std::uint8_t> (varBytes >> 8), 0x05 };
    return header + var + Bytes (textBytes, 'x') + Bytes { 0x00 };
}

// A tree with many properties, each with a name of its own.
Bytes manyProperties (int count)
{
    auto tree = name ("JUCEPrivateData")
              + Bytes { 0x03, static_cast<std::uint8_t> (count), static_cast<std::uint8_t> (count >> 8), static_cast<std::uint8_t> (count >> 16) };

    for (int i = 0; i < count; ++i)
    {
        const auto property = name (std::to_string (i)) + countOne + Bytes { 0x02 };
        tree.insert (tree.end(), property.begin(), property.end());
    }

    return tree + Bytes { 0x00 };
}

Verdict checkExactCopy (const Bytes& state)
{
    // Exactly the state's size on the heap, so that a read past the end is an overflow.
    const auto copy = std::make_unique<std::uint8_t[]> (state.size());

    if (! state.empty())
        std::memcpy (copy.get(), state.data(), state.size());

    return PrivateDataTrailer::check (state.empty() ? nullptr : copy.get(), static_cast<int> (state.size()));
}

std::uint64_t sizeFieldOf (const Bytes& state)
{
    std::uint64_t treeBytes = 0;
    std::memcpy (&treeBytes, state.data() + state.size() - identifier.size() - 8, 8);
    return treeBytes;
}

// The tree as the client splits it off and reads it.
juce::ValueTree readAsTheClientDoes (const Bytes& state)
{
    const auto treeBytes = static_cast<size_t> (sizeFieldOf (state));
    const auto treeStart = state.size() - identifier.size() - 8 - treeBytes;
    return juce::ValueTree::readFromData (state.data() + treeStart, treeBytes);
}

class PrivateDataTrailerTest : public ::testing::Test
{
protected:
    // A real state of the plug-in's own, as the client finds it in front of its record.
    static Bytes blob()
    {
        KestruneAudioProcessor processor;
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        const auto* data = static_cast<const std::uint8_t*> (block.getData());
        return { data, data + block.getSize() };
    }
};
} // namespace

TEST_F (PrivateDataTrailerTest, VerdictOnEachTrailer)
{
    const auto state = blob();
    const auto tree = bypassTree (true);
    const std::uint64_t size = tree.size();
    const auto header = name ("JUCEPrivateData");

    auto notZero = record (tree);
    notZero[7] = 0x55;

    struct Case
    {
        const char* name;
        Bytes state;
        Verdict verdict;
    };

    const Case table[] = {
        { "intact, bypassed", state + record (tree), Verdict::sound },
        { "intact, not bypassed", state + record (bypassTree (false)), Verdict::sound },
        { "the record alone", record (tree), Verdict::sound },
        { "an empty record, as for a plug-in with its own bypass", state + record ({}), Verdict::sound },
        { "no record", state, Verdict::absent },
        { "nothing at all", {}, Verdict::absent },
        { "the identifier alone", identifier, Verdict::absent },
        { "the identifier behind fewer bytes than a size field", Bytes (7, 0) + identifier, Verdict::absent },
        { "the identifier in the middle", record (tree) + state, Verdict::absent },

        { "size field one byte too large", state + record (tree, size + 1), Verdict::damaged },
        { "size field one byte too small", state + record (tree, size - 1), Verdict::damaged },
        { "size field 2^32 + 256", state + record (tree, 0x0000000100000100), Verdict::damaged },
        { "size field 2^44 + 256", state + record (tree, 0x0000100000000100), Verdict::damaged },
        { "size field with its top bits set", state + record (tree, 0xF000000000000100), Verdict::damaged },
        { "size field that wraps past zero", state + record (tree, ~std::uint64_t (0)), Verdict::damaged },
        { "size field that points eight bytes past the end", state + record (tree, ~std::uint64_t (0) - 30), Verdict::damaged },
        { "the record alone, size field one byte too large", record (tree, size + 1), Verdict::damaged },
        { "size field zero, the tree left in place", state + record (tree, 0), Verdict::damaged },
        { "size field without room for the zero bytes", Bytes (4, 0) + littleEndian64 (0) + identifier, Verdict::damaged },
        { "zero bytes that are not zero", state + notZero, Verdict::damaged },

        { "property count 2^31 - 1", state + record (header + countMax + bypassProperty + Bytes { 0x00 }), Verdict::damaged },
        { "child count 2^31 - 1", state + record (header + countOne + bypassProperty + countMax), Verdict::damaged },
        { "negative property count", state + record (header + countNegative + bypassProperty + Bytes { 0x00 }), Verdict::damaged },
        { "a count of five bytes", state + record (header + countFiveBytes + bypassProperty + Bytes { 0x00 }), Verdict::damaged },
        { "a type without its terminating zero", state + record (Bytes (header.begin(), header.end() - 1)), Verdict::damaged },
        { "a name without its terminating zero", state + record (header + countOne + Bytes { 'B', 'y', 'p' }), Verdict::damaged },
        { "an empty type", state + record (name ("") + Bytes { 0x00, 0x00 }), Verdict::damaged },
        { "an empty property name", state + record (header + countOne + name ("") + countOne + Bytes { 0x02, 0x00 }), Verdict::damaged },
        { "a value length past the end",
          state + record (header + countOne + name ("Bypass") + countMax + Bytes { 0x08, 0x00, 0x00 }), Verdict::damaged },
        { "a flag with bytes after it",
          state + record (header + countOne + name ("Bypass") + Bytes { 0x01, 0x02, 0x02, 0xff, 0x00 }), Verdict::damaged },
        { "an integer one byte short",
          state + record (header + countOne + name ("Bypass") + Bytes { 0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x00 }), Verdict::damaged },
        { "a double one byte short",
          state + record (header + countOne + name ("Bypass") + Bytes { 0x01, 0x08, 0x04 } + Bytes (7, 0) + Bytes { 0x00 }), Verdict::damaged },
        { "an array with bytes after its elements",
          state + record (header + countOne + name ("a") + Bytes { 0x01, 0x04, 0x07, 0x00, 0xaa, 0xbb, 0x00 }), Verdict::damaged },
        { "an array of 2^31 - 1 elements",
          state + record (header + countOne + name ("a") + Bytes { 0x01, 0x06, 0x07 } + countMax + Bytes { 0x00 }), Verdict::damaged },
        // The client reads the bypass of a string as a number or a word, stepping over
        // leading blanks; a cut character that decodes as one steps over the terminator.
        { "a string bypass with a character cut short", state + record (header + countOne + stringBypass ("\xe0\xa0", false)), Verdict::damaged },
        { "a string bypass with an overlong form cut short", state + record (header + countOne + stringBypass ("\xf0\x80\xa0", false)), Verdict::damaged },
        { "a string bypass with an overlong blank", state + record (header + countOne + stringBypass ("\xc0\xa0" "1")), Verdict::damaged },
        { "a string bypass with a surrogate", state + record (header + countOne + stringBypass ("\xed\xa0\x80")), Verdict::damaged },
        { "a string bypass beyond ASCII", state + record (header + countOne + stringBypass ("\xc3\xbc" "1")), Verdict::sound },
        { "a string bypass without its zero", state + record (header + countOne + stringBypass ("1", false)), Verdict::sound },
        { "a string bypass with bytes after its zero", state + record (header + countOne + stringBypass (std::string ("1\0\xff", 3), false)), Verdict::sound },
        { "a string cut short inside an array",
          state + record (header + countOne + name ("a") + Bytes { 0x01, 0x07, 0x07, 0x01, 0x01, 0x01, 0x02, 0x05, 0xc3, 0x00 }), Verdict::damaged },
        { "a type with an overlong form", state + record (name ("JUCEPrivate\xc1\x84" "ata") + countOne + bypassProperty + Bytes { 0x00 }), Verdict::damaged },
        { "a property name with a character cut short", state + record (header + countOne + name ("Bypass\xe2\x80") + countOne + Bytes { 0x02, 0x00 }), Verdict::damaged },
        { "a byte after the tree", state + record (tree + Bytes { 0x00 }), Verdict::damaged },
        { "a tree cut short", state + record (Bytes (tree.begin(), tree.end() - 1)), Verdict::damaged },

        { "trees nested to the limit", state + record (nestedTrees (PrivateDataTrailer::maxNestingDepth)), Verdict::sound },
        { "trees nested one deeper", state + record (nestedTrees (PrivateDataTrailer::maxNestingDepth + 1)), Verdict::damaged },
        { "trees nested 100000 deep", state + record (nestedTrees (100000)), Verdict::damaged },
        { "arrays nested to the limit", state + record (nestedArrays (PrivateDataTrailer::maxNestingDepth - 1)), Verdict::sound },
        { "arrays nested one deeper", state + record (nestedArrays (PrivateDataTrailer::maxNestingDepth)), Verdict::damaged },
        { "a tree as long as may be", state + record (treeOfSize (PrivateDataTrailer::maxTreeBytes)), Verdict::sound },
        { "a tree one byte longer", state + record (treeOfSize (PrivateDataTrailer::maxTreeBytes + 1)), Verdict::damaged },
        { "100000 properties with names of their own", state + record (manyProperties (100000)), Verdict::damaged },
    };

    for (const auto& c : table)
    {
        SCOPED_TRACE (c.name);
        const auto verdict = checkExactCopy (c.state);
        EXPECT_EQ (verdict, c.verdict);

        // What is sound, the client's own reader takes in one piece, and reads the
        // bypass from it as the client does.
        if (verdict == Verdict::sound && sizeFieldOf (c.state) > 0)
        {
            const auto privateTree = readAsTheClientDoes (c.state);
            EXPECT_TRUE (privateTree.isValid());
            // Under AddressSanitizer, a read outside the tree's strings fails here.
            [[maybe_unused]] const auto bypassed = static_cast<bool> (privateTree.getProperty ("Bypass", false));
        }
    }

    for (const bool bypassed : { true, false })
        EXPECT_EQ (static_cast<bool> (readAsTheClientDoes (state + record (bypassTree (bypassed))).getProperty ("Bypass")), bypassed);

    // No state to look at, or a size no host passes.
    EXPECT_EQ (PrivateDataTrailer::check (nullptr, 100), Verdict::absent);
    EXPECT_EQ (PrivateDataTrailer::check (table[0].state.data(), -1), Verdict::absent);
}

// Every kind of value JUCE's writer stores: the check accepts what it wrote, and the
// client's reader brings the same tree back from it.
TEST_F (PrivateDataTrailerTest, AcceptsEveryValueTheFrameworkWrites)
{
    const char binary[] = { 0, 1, 2, 3, static_cast<char> (0xff) };
    juce::Array<juce::var> innerArray { 1, "two", 3.0 };
    juce::Array<juce::var> array { juce::var (innerArray), juce::var(), true };

    juce::ValueTree tree (PrivateDataTrailer::identifier);
    tree.setProperty ("Bypass", false, nullptr);
    tree.setProperty ("int", 42, nullptr);
    tree.setProperty ("negative", -7, nullptr);
    tree.setProperty ("int64", juce::int64 (1) << 40, nullptr);
    tree.setProperty ("double", 0.25, nullptr);
    tree.setProperty ("string", juce::String (juce::CharPointer_UTF8 ("Kestr\xc3\xbcne")), nullptr);
    tree.setProperty ("empty string", juce::String(), nullptr);
    tree.setProperty ("binary", juce::var (juce::MemoryBlock (binary, sizeof (binary))), nullptr);
    tree.setProperty ("array", array, nullptr);
    tree.setProperty ("void", juce::var(), nullptr);

    juce::ValueTree child ("Child");
    child.setProperty ("depth", 1, nullptr);
    child.appendChild (juce::ValueTree ("Grandchild"), nullptr);
    tree.appendChild (child, nullptr);

    const auto state = blob() + record (written (tree));

    ASSERT_EQ (checkExactCopy (state), Verdict::sound);
    EXPECT_TRUE (readAsTheClientDoes (state).isEquivalentTo (tree));
}
