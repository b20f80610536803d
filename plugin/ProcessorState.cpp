#include "KestruneAudioProcessor.h"
#include "StrictUtf8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

const juce::Identifier KestruneAudioProcessor::targetDelayUsId { "targetDelayUs" };
const juce::Identifier KestruneAudioProcessor::azimuthCalibratedId { "azimuthCalibrated" };

// The host's copy of this instance: the value tree in JUCE's XML blob (magic,
// text length, single-line XML, terminating zero). JUCE's VST3 client adds its
// own bypass record behind it and takes it off again before a restore.

namespace
{
constexpr juce::uint32 blobMagic = 0x21324356;

// The longest state text accepted, in bytes. This plug-in writes under 1 KiB; a
// longer text is refused before it is scanned or parsed, so that a damaged project
// cannot hold the host's thread for seconds nor bloat every later save.
constexpr int maxStateTextBytes = 64 * 1024;

// Room left under maxStateTextBytes for what the processor adds to a restored tree when
// it saves: each parameter's "value", and a child for a parameter the tree lacks.
constexpr int parameterHeadroomBytes = 1024;

// The length of the text the instance would save with the tree as its state.
int savedTextBytes (const juce::ValueTree& tree)
{
    juce::MemoryBlock blob;

    if (const auto xml = tree.createXml())
        juce::AudioProcessor::copyXmlToBinary (*xml, blob);

    return static_cast<int> (blob.getSize()) - 9;
}

// Every '&' starts a complete reference: one of the five named ones or a character
// reference to a Unicode scalar value, ended by ';'. JUCE's parser steps over whatever
// ends a numeric reference, the end of the text included, and takes any other name as
// the name of an entity, whose text it may parse as XML again. JUCE's writer and this
// plug-in's write nothing else. The digit limits are the parser's own.
bool hasOnlyCompleteReferences (std::string_view text)
{
    static constexpr std::string_view named[] = { "amp;", "quot;", "apos;", "lt;", "gt;" };

    for (auto ampersand = text.find ('&'); ampersand != std::string_view::npos; ampersand = text.find ('&', ampersand + 1))
    {
        const auto rest = text.substr (ampersand + 1);

        if (std::any_of (std::begin (named), std::end (named), [rest] (std::string_view name) { return rest.starts_with (name); }))
            continue;

        if (! rest.starts_with ('#'))
            return false;

        const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
        const auto digits = rest.substr (hex ? 2 : 1);
        const size_t maxDigits = hex ? 8 : 12;
        std::uint64_t code = 0;
        size_t numDigits = 0;

        for (; numDigits < digits.size() && numDigits <= maxDigits; ++numDigits)
        {
            const auto c = digits[numDigits];
            int value = -1;

            if (c >= '0' && c <= '9')                value = c - '0';
            else if (hex && c >= 'a' && c <= 'f')    value = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')    value = c - 'A' + 10;

            if (value < 0)
                break;

            code = code * (hex ? 16u : 10u) + static_cast<std::uint64_t> (value);
        }

        if (numDigits == 0 || numDigits > maxDigits || numDigits == digits.size() || digits[numDigits] != ';')
            return false;

        if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
    }

    return true;
}

// How deep elements may nest. The states this plug-in writes nest two deep; JUCE's
// parser recurses once per level and runs out of stack long before any limit of its
// own (thousands of levels on a host thread, fewer on Windows with its 1 MiB stacks).
constexpr int maxElementDepth = 64;

bool isBlank (char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The characters JUCE's parser takes into a tag or attribute name whatever the locale.
bool isNameChar (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || c == '_' || c == '-' || c == ':' || c == '.';
}

// JUCE takes an attribute named "base64:..." as binary data: the decimal byte count in
// front of the dot is allocated as it stands (a negative one throws out of the host's
// call), then filled six bits per character. Its writer gives the exact count, so a
// count larger than the characters can fill is refused.
bool isPlainBase64 (std::string_view value)
{
    const auto dot = value.find ('.');

    if (dot == 0 || dot == std::string_view::npos || dot > 10)
        return false;

    std::uint64_t numBytes = 0;

    for (const auto c : value.substr (0, dot))
    {
        if (c < '0' || c > '9')
            return false;

        numBytes = numBytes * 10 + static_cast<std::uint64_t> (c - '0');
    }

    // JUCE's own alphabet: '.', letters, digits and '+'.
    const auto isBase64Char = [] (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+';
    };

    const auto data = value.substr (dot + 1);
    return std::all_of (data.begin(), data.end(), isBase64Char) && numBytes <= data.size() * 6 / 8;
}

// Whether JUCE's parser will read the text as a document in the forms its writer
// produces, nested at most maxElementDepth deep: blanks, an optional declaration first,
// comments, then one root element whose attribute values are all quoted, with text,
// comments, CDATA sections, child elements and end tags inside. The scan takes the
// parser's own steps (an end tag runs to its first ">"; one without any closes every
// element; nothing after the root is read), so its count of levels is the parser's.
// Anything else is refused: another processing instruction (text after one inside an
// element makes the parser loop for ever), a DOCTYPE, an unquoted value (which ends
// an element without a word), a blank after "<", a comment inside a tag. There the
// parser's idea of where elements start and end could part from any scan of ours.
bool isPlainDocument (std::string_view xml)
{
    size_t i = 0;
    const auto rest = [&xml, &i] { return xml.substr (i); };
    const auto skipBlanks = [&xml, &i] { while (i < xml.size() && isBlank (xml[i])) ++i; };

    const auto skipPast = [&xml, &i] (std::string_view end, size_t from)
    {
        const auto found = xml.find (end, from);
        i = (found == std::string_view::npos) ? xml.size() : found + end.size();
        return found != std::string_view::npos;
    };

    const auto name = [&xml, &i]
    {
        const auto start = i;

        while (i < xml.size() && isNameChar (xml[i]))
            ++i;

        return xml.substr (start, i - start);
    };

    skipBlanks();

    if (rest().starts_with ("<?xml") && ! skipPast ("?>", i + 5))
        return false;

    for (skipBlanks(); rest().starts_with ("<!--"); skipBlanks())
        if (! skipPast ("-->", i + 4))
            return false;

    int depth = 0;

    do
    {
        // A start tag: "<", its name, quoted attributes, then "/>" or ">".
        if (! rest().starts_with ('<'))
            return false;

        ++i;

        if (name().empty())
            return false;

        for (;;)
        {
            skipBlanks();

            if (rest().starts_with ("/>"))
            {
                i += 2;
                break;
            }

            if (rest().starts_with ('>'))
            {
                ++i;

                if (++depth > maxElementDepth)
                    return false;

                break;
            }

            const auto attribute = name();
            skipBlanks();

            if (attribute.empty() || ! rest().starts_with ('='))
                return false;

            ++i;
            skipBlanks();

            if (i == xml.size() || (xml[i] != '"' && xml[i] != '\''))
                return false;

            const auto quote = xml.find (xml[i], i + 1);

            if (quote == std::string_view::npos)
                return false;

            const auto value = xml.substr (i + 1, quote - i - 1);
            i = quote + 1;

            if (attribute.starts_with ("base64:") && ! isPlainBase64 (value))
                return false;
        }

        // Inside an element: up to the next child's start tag, or until the root ends.
        while (depth > 0)
        {
            i = std::min (xml.find ('<', i), xml.size());

            if (i == xml.size())
                return false;

            if (rest().starts_with ("<!--"))
            {
                if (! skipPast ("-->", i + 4))
                    return false;
            }
            else if (rest().starts_with ("<![CDATA["))
            {
                if (! skipPast ("]]>", i + 9))
                    return false;
            }
            else if (rest().starts_with ("</"))
            {
                if (! skipPast (">", i + 2))
                    return true;

                --depth;
            }
            else
            {
                break;
            }
        }
    }
    while (depth > 0);

    return true;
}

// JUCE's getXmlFromBinary, step for step, with checks more that keep texts JUCE 7's
// parser cannot cope with away from it, all made on the bytes before any juce::String
// holds them. The text, up to its first zero byte, may be no longer than
// maxStateTextBytes; that comes first, so an oversized state costs only a bounded look.
// Then it must be strict UTF-8 (StrictUtf8.h), its references complete, and the
// document plain and shallow enough for the parser (isPlainDocument).
std::unique_ptr<juce::XmlElement> parseStateBlob (const void* data, int sizeInBytes)
{
    if (sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != blobMagic)
        return {};

    const auto length = static_cast<int> (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4)));

    if (length <= 0)
        return {};

    const auto* text = static_cast<const char*> (data) + 8;
    const auto textBytes = std::min (length, sizeInBytes - 8);

    // Too long unless a zero byte ends the text within the limit; nothing past the
    // limit is looked at, however long the blob.
    if (textBytes > maxStateTextBytes && std::memchr (text, 0, maxStateTextBytes + 1) == nullptr)
        return {};

    const std::string_view xml (text, static_cast<size_t> (std::find (text, text + textBytes, '\0') - text));

    if (! StrictUtf8::isValid (xml) || ! hasOnlyCompleteReferences (xml) || ! isPlainDocument (xml))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (xml.data(), static_cast<int> (xml.size())));
}
} // namespace

void KestruneAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The copy is taken under the value-tree state's lock; turning it into text is not.
    const auto tree = parameters.copyState();

    if (const auto xml = tree.createXml())
        copyXmlToBinary (*xml, destData);
}

void KestruneAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything that fails a check, does not parse or names another root leaves the
    // instance as it was.
    const auto xml = parseStateBlob (data, sizeInBytes);

    if (xml == nullptr || ! xml->hasTagName (parameters.state.getType().toString()))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);

    // JUCE's writer turns every character beyond ASCII into a reference of up to ten
    // bytes, so a text within the limit can save beyond it, and that save would not
    // restore. Only a tree whose save restores is taken.
    if (savedTextBytes (tree) > maxStateTextBytes - parameterHeadroomBytes)
        return;

    parameters.replaceState (tree);

    // Restored properties are text, so these are JUCE's text conversions.
    auto& state = parameters.state;
    const auto storedUs = static_cast<double> (state.getProperty (targetDelayUsId, 0.0));
    const auto calibrated = static_cast<bool> (state.getProperty (azimuthCalibratedId, false));

    // A target of "nan", "inf" or beyond single precision would turn every error
    // reading into NaN or infinity. Such a state carries no usable calibration: the
    // instance restores as never calibrated, and later saves say so too.
    if (! std::isfinite (storedUs) || std::abs (storedUs) > std::numeric_limits<float>::max())
    {
        state.removeProperty (targetDelayUsId, nullptr);
        state.removeProperty (azimuthCalibratedId, nullptr);
        targetDelayUs.store (0.0f, std::memory_order_relaxed);
        azimuthCalibrated.store (false, std::memory_order_relaxed);
        return;
    }

    targetDelayUs.store (static_cast<float> (storedUs), std::memory_order_relaxed);
    azimuthCalibrated.store (calibrated, std::memory_order_relaxed);
}
