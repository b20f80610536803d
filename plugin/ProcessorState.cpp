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

// A processing instruction other than a leading declaration. The states this
// plug-in writes have none.
bool hasFurtherProcessingInstruction (const juce::String& text)
{
    const auto trimmed = text.trimStart();
    const auto from = trimmed.startsWith ("<?") ? trimmed.indexOf ("?>") : 0;

    return from < 0 || trimmed.indexOf (from, "<?") >= 0;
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
// own (tens of thousands of levels on a Linux host thread, far fewer on Windows).
constexpr int maxElementDepth = 64;

// The deepest element nesting in the text, counted without parsing: every start tag
// opens a level and every end tag or "/>" closes one. Quoted attribute values,
// comments, CDATA sections and declarations are skipped, so nothing inside them can
// hide a level. Malformed text may count deeper than it is, never shallower.
int deepestNesting (std::string_view xml)
{
    int depth = 0;
    int deepest = 0;
    size_t i = 0;

    const auto skipPast = [&xml, &i] (std::string_view end)
    {
        const auto found = xml.find (end, i);
        i = (found == std::string_view::npos) ? xml.size() : found + end.size();
    };

    while (i < xml.size())
    {
        if (xml[i] != '<')
        {
            ++i;
            continue;
        }

        const auto rest = xml.substr (i);

        if (rest.starts_with ("<!--"))      { skipPast ("-->"); continue; }
        if (rest.starts_with ("<![CDATA[")) { skipPast ("]]>"); continue; }
        if (rest.starts_with ("<!") || rest.starts_with ("<?")) { skipPast (">"); continue; }

        const bool endTag = rest.starts_with ("</");

        if (endTag)
            --depth;
        else
            deepest = std::max (deepest, ++depth);

        // The rest of the tag, with quoted values skipped as a whole.
        ++i;

        while (i < xml.size() && xml[i] != '>')
        {
            if (xml[i] == '"' || xml[i] == '\'')
            {
                const auto quote = xml.find (xml[i], i + 1);
                i = (quote == std::string_view::npos) ? xml.size() : quote + 1;
                continue;
            }

            if (! endTag && xml[i] == '/' && i + 1 < xml.size() && xml[i + 1] == '>')
                --depth;

            ++i;
        }
    }

    return deepest;
}

// JUCE's getXmlFromBinary, step for step, with checks more that keep texts JUCE 7's
// parser cannot cope with away from it, all made on the bytes before any juce::String
// holds them. The text, up to its first zero byte, may be no longer than
// maxStateTextBytes; that comes first, so an oversized state costs only a bounded look.
// It must be strict UTF-8 (StrictUtf8.h), and its references must be complete. A processing instruction followed by text inside an element makes the
// parser loop for ever, so the declaration at the start is the only one allowed. And
// deep nesting would exhaust the stack of the host's thread.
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

    if (! StrictUtf8::isValid (xml) || ! hasOnlyCompleteReferences (xml))
        return {};

    if (deepestNesting (xml) > maxElementDepth)
        return {};

    const auto xmlText = juce::String::fromUTF8 (xml.data(), static_cast<int> (xml.size()));

    if (hasFurtherProcessingInstruction (xmlText))
        return {};

    return juce::parseXML (xmlText);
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

    parameters.replaceState (juce::ValueTree::fromXml (*xml));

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
