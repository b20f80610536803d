/*
 * Tests the processor's saved state, a blob of magic word, 32-bit length, XML text and terminating
 * zero, all little-endian. Restore must take every blob JUCE could have written and leave the
 * processor untouched by any other. Helpers build blobs by hand (makeBlob, firstBytes, followedBy)
 * and XML documents (document, paddedDocument, nested, calibratedNote). calibrate sets the atomic
 * fields and the value tree the way a calibration does. A large table drives restore through
 * accepted and refused inputs, checking either the restored values or that a fresh save equals the
 * one taken before. Further tests cover negative sizes, case in the root name, non-finite targets,
 * and restoring before or after prepareToPlay.
 */
#include "DelayedMultiTone.h"
#include "KestruneAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
// The first word of every blob, least significant byte first. expectBlobFraming checks its four
// bytes one by one, and the table's magic cases change its lowest bit or reverse its byte order.
constexpr std::uint32_t blobMagic = 0x21324356;

// The exact start of every saved text, trailing blank included. document builds each root on it,
// and expectBlobFraming requires every saved text to begin with it.
const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?> )";

// The defaults as JUCE writes a float widened to double.
const std::string defaultParams = R"(<PARAM id="cutoff" value="6000.0"/>)"
                                  R"(<PARAM id="smoothing" value="0.25"/>)"
                                  R"(<PARAM id="sonifyGain" value="0.4000000059604645"/>)";

// What the restore cases carry: other values than the defaults, each exact on its parameter's steps.
const std::string otherParams = R"(<PARAM id="cutoff" value="2500.0"/>)"
                                R"(<PARAM id="smoothing" value="0.5"/>)"
                                R"(<PARAM id="sonifyGain" value="0.5"/>)";

// Builds a fresh block on each call, so comparing two saves compares whole blobs.
juce::MemoryBlock save (KestruneAudioProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

// Narrows the size to int as the host interface takes it. NegativeSizeIsIgnored calls
// setStateInformation directly to pass a negative one.
void restore (KestruneAudioProcessor& processor, const juce::MemoryBlock& blob)
{
    processor.setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
}

// Reads four bytes from offset as a little-endian word. The uint8_t cast stops a byte such as
// 0xa5, held in a signed char, from sign-extending into the upper bits.
std::uint32_t wordAt (const juce::MemoryBlock& blob, size_t offset)
{
    std::uint32_t word = 0;

    for (size_t i = 0; i < 4; ++i)
        word |= std::uint32_t (std::uint8_t (blob[offset + i])) << (8 * i);

    return word;
}

// A blob made by hand, little-endian: magic, length field (the text's length unless
// given), text, terminating zero.
juce::MemoryBlock makeBlob (const std::string& text, std::int64_t lengthField = -1, std::uint32_t magic = blobMagic)
{
    // A negative lengthField, the default, means the text's own size. Any other value is converted
    // to 32 bits as given, so the table can write lengths such as 0xffffffff or 0x7fffffff that no
    // text has.
    const auto length = static_cast<std::uint32_t> (lengthField < 0 ? std::int64_t (text.size()) : lengthField);
    std::vector<char> bytes;

    // Magic, then length, each written low byte first, the order wordAt reads back.
    for (const auto word : { magic, length })
        for (int i = 0; i < 4; ++i)
            bytes.push_back (static_cast<char> ((word >> (8 * i)) & 0xff));

    bytes.insert (bytes.end(), text.begin(), text.end());
    // The terminator lies outside the length field, so a default blob is the text's size plus 9
    // bytes.
    bytes.push_back (0);
    return { bytes.data(), bytes.size() };
}

// Copies only the first size bytes, making blobs whose data ends before the length field says.
// size must not exceed the blob's.
juce::MemoryBlock firstBytes (const juce::MemoryBlock& blob, size_t size)
{
    return { blob.getData(), size };
}

// rootName closes the root and must match the tag's name for a well-formed document; the root-name
// cases pass their own.
std::string document (const std::string& rootStartTag, const std::string& params, const std::string& rootName = "Kestrune")
{
    return declaration + rootStartTag + params + "</" + rootName + ">";
}

// The longest state text the restore takes, in bytes.
constexpr size_t stateTextLimit = 65536;

// A document numBytes long, made so by blanks after the root's start tag.
std::string paddedDocument (const std::string& rootStartTag, const std::string& params, size_t numBytes)
{
    // numBytes must be at least the unpadded size, since the subtraction is unsigned. For example,
    // a 300-byte document padded to 65536 gets 65236 blanks inside its start tag.
    const auto blanks = numBytes - document (rootStartTag, params).size();
    return document (rootStartTag + std::string (blanks, ' '), params);
}

// The extra bytes follow the terminator, so they are in the data but beyond the text's first zero
// byte.
juce::MemoryBlock followedBy (juce::MemoryBlock blob, size_t numBytes, char byte)
{
    const std::string extra (numBytes, byte);
    blob.append (extra.data(), extra.size());
    return blob;
}

// Elements nested depth deep, each start tag written as given and closed by name.
std::string nested (const std::string& startTag, int depth)
{
    // The name is the start tag up to its first blank, so a v="/>" closes as </a>. A tag with no
    // blank gives npos, and the whole tag becomes the name.
    const auto name = startTag.substr (0, startTag.find (' '));
    std::string text;

    // All start tags come before all end tags, so depth 3 of "a" gives <a><a><a></a></a></a> and
    // the nesting really is depth deep.
    for (int i = 0; i < depth; ++i)
        text += "<" + startTag + ">";

    for (int i = 0; i < depth; ++i)
        text += "</" + name + ">";

    return text;
}

// A calibrated root start tag with one more attribute, whose value is written as given.
std::string calibratedNote (const std::string& note)
{
    // The note is placed raw between double quotes, so the table can put references, raw bytes or
    // stray ampersands into an attribute value.
    return R"(<Kestrune targetDelayUs="187.5" azimuthCalibrated="1" note=")" + note + "\">";
}

std::string afterABlank (const std::string& text)
{
    // One space before the whole document, ahead of the declaration.
    return std::string (1, ' ').append (text);
}

std::string repeated (const std::string& text, int times)
{
    std::string result;

    for (int i = 0; i < times; ++i)
        result += text;

    return result;
}

// The text between the length field and the terminator.
std::string textOf (const juce::MemoryBlock& blob)
{
    // Skips the 8-byte header and drops the last byte. It assumes a blob of at least 9 bytes
    // ending in its terminator, which expectBlobFraming asserts before calling it.
    return { static_cast<const char*> (blob.getData()) + 8, blob.getSize() - 9 };
}

// A successful calibration's two steps: the fields, then the tree.
void calibrate (KestruneAudioProcessor& processor, float targetUs)
{
    // Sets the fields the audio path reads, then the tree properties a save writes. Both are set
    // so they agree, as after a real calibration.
    processor.targetDelayUs.store (targetUs);
    processor.azimuthCalibrated.store (true);
    processor.parameters.state.setProperty (KestruneAudioProcessor::targetDelayUsId, static_cast<double> (targetUs), nullptr);
    processor.parameters.state.setProperty (KestruneAudioProcessor::azimuthCalibratedId, true, nullptr);
}

void setParameter (KestruneAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter (id);
    // ASSERT_NE leaves only this helper on an unknown id, not the test. The value is mapped to the
    // 0..1 range the host sends.
    ASSERT_NE (parameter, nullptr) << id;
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

float parameterValue (KestruneAudioProcessor& processor, const char* id)
{
    // The raw, denormalised value, so comparisons use the parameter's own units, such as 2500 for
    // cutoff.
    return processor.parameters.getRawParameterValue (id)->load();
}

void expectBlobFraming (const juce::MemoryBlock& blob)
{
    // More than 9 bytes means some text besides the 8-byte header and the terminator.
    ASSERT_GT (blob.getSize(), 9u);
    const auto* bytes = static_cast<const std::uint8_t*> (blob.getData());
    // The magic's bytes in the order makeBlob writes them, low byte first.
    EXPECT_EQ (bytes[0], 0x56);
    EXPECT_EQ (bytes[1], 0x43);
    EXPECT_EQ (bytes[2], 0x32);
    EXPECT_EQ (bytes[3], 0x21);
    // The length field counts only the text, neither the header nor the terminator.
    EXPECT_EQ (wordAt (blob, 4), blob.getSize() - 9);
    EXPECT_EQ (bytes[blob.getSize() - 1], 0);

    const auto text = textOf (blob);
    EXPECT_EQ (text.rfind (declaration, 0), 0u) << text;
    // The text must contain no carriage return, newline, tab or zero byte. The explicit length of
    // 4 keeps the zero in the set.
    EXPECT_EQ (text.find_first_of (std::string ("\r\n\t\0", 4)), std::string::npos) << text;
}
} // namespace

//==============================================================================
TEST (ProcessorState, FreshInstanceSavesTheBareTreeInJucesBlob)
{
    KestruneAudioProcessor processor;
    const auto blob = save (processor);

    expectBlobFraming (blob);
    EXPECT_EQ (textOf (blob), document ("<Kestrune>", defaultParams));
    // Nine bytes beyond the text: four of magic, four of length and one terminator.
    EXPECT_EQ (blob.getSize(), document ("<Kestrune>", defaultParams).size() + 9);

    // Whatever the block held before, it ends up exactly the new blob.
    juce::MemoryBlock longer (4 * blob.getSize());
    // Four times the size and filled with 0xa5, so leftover bytes, or an append in place of a
    // replace, would show in the comparison.
    longer.fillWith (0xa5);
    processor.getStateInformation (longer);
    EXPECT_EQ (longer, blob);
}

TEST (ProcessorState, CalibrationIsSavedAsTargetThenFlagOnTheRoot)
{
    KestruneAudioProcessor processor;
    // 187.5 is exact in binary, so the tree writes it with no extra digits.
    calibrate (processor, 187.5f);
    setParameter (processor, ParameterIds::cutoff, 2500.0f);
    setParameter (processor, ParameterIds::smoothing, 0.5f);
    setParameter (processor, ParameterIds::sonifyGain, 0.5f);

    const auto blob = save (processor);
    expectBlobFraming (blob);
    // On the root the target precedes the flag, and the three parameters set here are exactly
    // otherParams.
    EXPECT_EQ (textOf (blob), document (R"(<Kestrune targetDelayUs="187.5" azimuthCalibrated="1">)", otherParams));
}

TEST (ProcessorState, RoundTripsParametersAndTheExactTarget)
{
    // 12.3f has no short decimal form: the double text must bring back the same float.
    for (const float targetUs : { 12.3f, -187.51f, 0.0f })
    {
        SCOPED_TRACE (targetUs);

        KestruneAudioProcessor original;
        calibrate (original, targetUs);
        setParameter (original, ParameterIds::cutoff, 1234.0f);
        setParameter (original, ParameterIds::smoothing, 1.5f);
        setParameter (original, ParameterIds::sonifyGain, 0.125f);
        // A property whose text JUCE's writer escapes with every kind of reference it uses.
        const auto note = juce::String::fromUTF8 ("Side \"A\" & <B> \xc3\xa9\t\x01 \xf0\x9f\x8e\xb5");
        // A tree property the processor never reads must still travel through save and restore.
        original.parameters.state.setProperty ("note", note, nullptr);
        const char bytes[] = { 0, 1, 2, 3, static_cast<char> (0xff) };
        // A binary property, written in JUCE's base64 attribute form, with a zero byte and 0xff
        // among its bytes.
        original.parameters.state.setProperty ("data", juce::var (juce::MemoryBlock (bytes, sizeof (bytes))), nullptr);
        const auto blob = save (original);

        KestruneAudioProcessor restored;
        restore (restored, blob);

        // Exact float equality: the saved double text must parse back to the very same float for
        // 12.3, -187.51 and 0 alike.
        EXPECT_EQ (restored.targetDelayUs.load(), targetUs);
        EXPECT_TRUE (restored.azimuthCalibrated.load());
        EXPECT_EQ (restored.parameters.state.getProperty ("note").toString(), note);

        for (const char* id : { ParameterIds::cutoff, ParameterIds::smoothing, ParameterIds::sonifyGain })
            EXPECT_EQ (parameterValue (restored, id), parameterValue (original, id)) << id;

        // Saving the restored processor reproduces the blob byte for byte, note and binary data
        // included.
        EXPECT_EQ (save (restored), blob);
    }
}

TEST (ProcessorState, RestoresTheBlobsItShouldAndIgnoresTheRest)
{
    const auto uncalibrated = document ("<Kestrune>", otherParams);
    const std::string calibratedTag = R"(<Kestrune targetDelayUs="187.5" azimuthCalibrated="1">)";
    const auto calibrated = document (calibratedTag, otherParams);
    const auto valid = makeBlob (calibrated);
    // Exactly stateTextLimit bytes of text, and one byte more. Both are padded with blanks in the
    // root tag, so their content is the calibrated document.
    const auto atLimit = paddedDocument (calibratedTag, otherParams, stateTextLimit);
    // The limit also binds the text a save would produce. A note of 6000 four-byte characters
    // saves as 54000 bytes of references and passes. 16000 of them read as only 64000 bytes but
    // would save as 144000, and are refused.
    const auto overLimit = paddedDocument (calibratedTag, otherParams, stateTextLimit + 1);

    // restores says whether the blob must take effect. targetUs and calibrated are checked only
    // then, so refused rows leave them at their defaults.
    struct Case
    {
        const char* name;
        bool startCalibrated;
        juce::MemoryBlock blob;
        bool restores;
        float targetUs = 0.0f;
        bool calibrated = false;
    };

    // Accepted rows come first and refused ones from the empty blob on, with the shallow nesting
    // row among the refused as the accepted side of the depth limit. For example,
    // calibrated.size() - 8 keeps only "</K" of the 11-byte end tag. declaration.size() + 21 is
    // the 8-byte header plus the declaration and 13 more characters, so the data stops right after
    // "&#x", with no terminator.
    const Case table[] = {
        { "uncalibrated blob clears a calibration", true, makeBlob (uncalibrated), true, 0.0f, false },
        { "calibrated blob calibrates", false, valid, true, 187.5f, true },
        { "calibrated blob replaces a calibration", true, valid, true, 187.5f, true },
        { "without terminator", false, firstBytes (valid, valid.getSize() - 1), true, 187.5f, true },
        { "length beyond the data", false, makeBlob (calibrated, calibrated.size() + 1000), true, 187.5f, true },
        { "largest positive length", false, makeBlob (calibrated, 0x7fffffff), true, 187.5f, true },
        // JUCE's parser ends the root at its first "</", so a cut inside the end tag loses nothing.
        { "length cutting only into the root end tag", false, makeBlob (calibrated, calibrated.size() - 8), true, 187.5f, true },
        { "target that is no number", true,
          makeBlob (document (R"(<Kestrune targetDelayUs="abc" azimuthCalibrated="1">)", otherParams)), true, 0.0f, true },
        { "target with trailing text", false,
          makeBlob (document (R"(<Kestrune targetDelayUs=" 1.25e2us">)", otherParams)), true, 125.0f, false },
        { "flag 0", true, makeBlob (document (R"(<Kestrune targetDelayUs="-40.0" azimuthCalibrated="0">)", otherParams)),
          true, -40.0f, false },
        { "flag 1 without a target", false, makeBlob (document (R"(<Kestrune azimuthCalibrated="1">)", otherParams)),
          true, 0.0f, true },
        { "flag yes", false, makeBlob (document (R"(<Kestrune targetDelayUs="3.5" azimuthCalibrated=" Yes ">)", otherParams)),
          true, 3.5f, true },
        { "text beyond ASCII", false,
          makeBlob (document ("<Kestrune note=\"Bandmaschine \xce\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5\" targetDelayUs=\"-2.5\">", otherParams)),
          true, -2.5f, false },
        { "target beyond single precision", true,
          makeBlob (document (R"(<Kestrune targetDelayUs="1e39" azimuthCalibrated="1">)", otherParams)), true, 0.0f, false },
        // Every reference JUCE's writer and this plug-in's write, and their longest legal forms.
        { "every reference a writer uses", false,
          makeBlob (document (calibratedNote ("&amp;&quot;&apos;&lt;&gt;&#9;&#233;&#127925;&#1114111;&#x41;&#XfF;"
                                              "&#x0010FFFF;&#000000000065;"), otherParams)),
          true, 187.5f, true },
        { "every boundary of strict UTF-8", false,
          makeBlob (document (calibratedNote ("\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"
                                              "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf&#xD7FF;&#xE000;&#x10FFFF;&#1;"), otherParams)),
          true, 187.5f, true },
        { "comments, CDATA, blanks and single quotes where JUCE reads them", false,
          makeBlob (" \n" + declaration + "<!-- saved -->\n<Kestrune\n  targetDelayUs = '187.5'\tazimuthCalibrated=\"1\" >"
                    "<!-- a --> text <![CDATA[ <x> ]]>" + otherParams + "</Kestrune> not read <"),
          true, 187.5f, true },
        { "binary data in JUCE's form", false,
          makeBlob (document (R"(<Kestrune base64:x="3.AQID" base64:empty="0." targetDelayUs="187.5" azimuthCalibrated="1">)", otherParams)),
          true, 187.5f, true },
        // JUCE saves each of these four-byte characters as a nine-byte reference.
        { "text beyond ASCII whose save stays within the limit", false,
          makeBlob (document (calibratedNote (repeated ("\xf0\x9f\x8e\xb5", 6000)), otherParams)), true, 187.5f, true },
        { "text padded to the size limit", false, makeBlob (atLimit), true, 187.5f, true },
        // Only the text up to its first zero byte counts, and only as far as the length field reaches.
        { "text at the size limit, its zero ahead of more data", false,
          followedBy (makeBlob (atLimit, 0x7fffffff), 100, 'x'), true, 187.5f, true },
        { "length field cutting a longer text to the limit", false,
          makeBlob (overLimit, stateTextLimit), true, 187.5f, true },

        { "empty", true, juce::MemoryBlock(), false },
        { "text one byte over the size limit", false, makeBlob (overLimit), false },
        { "text beyond ASCII whose save would pass the limit", true,
          makeBlob (document (calibratedNote (repeated ("\xf0\x9f\x8e\xb5", 16000)), otherParams)), false },
        { "eight bytes", true, firstBytes (valid, 8), false },
        { "another magic", false, makeBlob (calibrated, -1, 0x21324357), false },
        { "magic in the other byte order", true, makeBlob (uncalibrated, -1, 0x56433221), false },
        { "length 0", true, makeBlob (uncalibrated, 0), false },
        { "length with the top bit set", true, makeBlob (uncalibrated, 0x80000000u + uncalibrated.size()), false },
        { "length -1", true, makeBlob (uncalibrated, 0xffffffffu), false },
        { "length cutting the last parameter", true, makeBlob (uncalibrated, uncalibrated.size() - 30), false },
        { "length ending between two parameters", true,
          makeBlob (uncalibrated, uncalibrated.find ("<PARAM id=\"sonifyGain\"")), false },
        { "data cut inside the text", true, firstBytes (makeBlob (uncalibrated), 100), false },
        { "zero byte inside the text", true, makeBlob (uncalibrated.substr (0, 60) + '\0' + uncalibrated.substr (60)), false },
        { "empty text", true, makeBlob ("", 1), false },
        { "text that is no XML", true, makeBlob ("Kestrune targetDelayUs=0"), false },
        // JUCE's parser would step over the bytes a cut character announces, past the text's end.
        { "text ending in a cut character", true,
          makeBlob (declaration + "<Kestrune>" + otherParams + "<PARAM id=\"x\" value=\"0.5\"\xd0"), false },
        // ... and would loop for ever on a processing instruction followed by text.
        { "processing instruction inside the root", true,
          makeBlob (document ("<Kestrune targetDelayUs=\"9.0\" azimuthCalibrated=\"1\"><?x?>a", otherParams)), false },
        { "processing instruction after the declaration", false,
          makeBlob (declaration + "<?x?>" + calibrated.substr (declaration.size())), false },
        { "stray continuation byte", true,
          makeBlob (document ("<Kestrune targetDelayUs=\"\x80\" azimuthCalibrated=\"1\">", otherParams)), false },
        { "character cut by the next one", false,
          makeBlob (document ("<Kestrune targetDelayUs=\"7.0\" azimuthCalibrated=\"1\" note=\"\xe2\x80" "A\">", otherParams)), false },
        { "character beyond Unicode", false,
          makeBlob (document ("<Kestrune targetDelayUs=\"7.0\" azimuthCalibrated=\"1\" note=\"\xf7\xbf\xbf\xbf\">", otherParams)), false },
        // Overlong forms after leading whitespace: JUCE sizes a copy of the trimmed text by
        // each character's shortest form and then copies the bytes as they stand.
        { "overlong two-byte forms after a blank", true,
          makeBlob (afterABlank (document (calibratedNote (repeated ("\xc1\x8c", 64)), otherParams))), false },
        { "overlong three-byte forms after a blank", true,
          makeBlob (afterABlank (document (calibratedNote (repeated ("\xe0\x80\xaf", 64)), otherParams))), false },
        { "overlong four-byte forms after a blank", true,
          makeBlob (afterABlank (document (calibratedNote (repeated ("\xf0\x80\x80\x81", 64)), otherParams))), false },
        { "overlong forms without a blank", false, makeBlob (document (calibratedNote ("\xf0\x80\x80\x81"), otherParams)), false },
        { "a surrogate", false, makeBlob (document (calibratedNote ("\xed\xa0\x80"), otherParams)), false },
        { "a character above U+10FFFF", false, makeBlob (document (calibratedNote ("\xf4\x90\x80\x80"), otherParams)), false },
        // JUCE's parser steps over whatever ends a hexadecimal reference, the text's end included.
        { "hexadecimal reference cut by the end of the data", true,
          firstBytes (makeBlob (declaration + "<Kestrune>&#x"), declaration.size() + 21), false },
        { "hexadecimal reference cut by a zero", true, makeBlob (declaration + "<Kestrune>&#x"), false },
        { "hexadecimal reference cut inside an attribute value", true,
          makeBlob (declaration + "<Kestrune targetDelayUs=\"&#x"), false },
        // An unknown name stands for itself, and a name starting with "<" is parsed as XML.
        { "named reference holding a cut reference", true,
          makeBlob (document ("<Kestrune>&<A>&#x;", otherParams)), false },
        { "a stray ampersand", false, makeBlob (document (calibratedNote ("Side A & B"), otherParams)), false },
        { "a reference without its semicolon", false, makeBlob (document (calibratedNote ("&amp"), otherParams)), false },
        { "an unknown named reference", false, makeBlob (document (calibratedNote ("&nbsp;"), otherParams)), false },
        { "a reference in capitals", false, makeBlob (document (calibratedNote ("&AMP;"), otherParams)), false },
        { "an empty hexadecimal reference", false, makeBlob (document (calibratedNote ("&#x;"), otherParams)), false },
        { "a hexadecimal reference of nine digits", false,
          makeBlob (document (calibratedNote ("&#x000000041;"), otherParams)), false },
        { "a decimal reference of thirteen digits", false,
          makeBlob (document (calibratedNote ("&#0000000000065;"), otherParams)), false },
        { "a reference to U+0000", false, makeBlob (document (calibratedNote ("&#0;"), otherParams)), false },
        { "a reference to a surrogate", false, makeBlob (document (calibratedNote ("&#xD800;"), otherParams)), false },
        { "a reference above U+10FFFF", false, makeBlob (document (calibratedNote ("&#1114112;"), otherParams)), false },
        { "a reference to the largest code JUCE reads", false,
          makeBlob (document (calibratedNote ("&#xFFFFFFFF;"), otherParams)), false },
        { "a few nested elements", false,
          makeBlob (document ("<Kestrune targetDelayUs=\"9.0\" azimuthCalibrated=\"1\">" + nested ("a v=\"/>\"", 8), otherParams)),
          true, 9.0f, true },
        // ... and would run out of stack on deep nesting, which no saved state has.
        { "elements nested far too deep", true,
          makeBlob (document ("<Kestrune targetDelayUs=\"9.0\" azimuthCalibrated=\"1\">" + nested ("a", 200000), otherParams)), false },
        { "nesting hidden in quoted slashes", false,
          makeBlob (document ("<Kestrune targetDelayUs=\"9.0\" azimuthCalibrated=\"1\">" + nested ("a v=\"/>\"", 100), otherParams)), false },
        // JUCE ends an element at an unquoted value, and an end tag at its first ">",
        // quotes or not: a scan that skips from quote to quote would see two levels here.
        { "nesting behind an unquoted value", true,
          makeBlob (document ("<Kestrune targetDelayUs=\"9.0\" azimuthCalibrated=\"1\"><x a=b \"" + repeated ("<a>", 9000) + "\"" + repeated ("</a>", 9000), otherParams)),
          false },
        { "nesting behind a quote in an end tag", true,
          makeBlob (document ("<Kestrune targetDelayUs=\"9.0\" azimuthCalibrated=\"1\"><b></b \"" + repeated ("<a>", 9000) + "\"" + repeated ("</a>", 9000), otherParams)),
          false },
        { "an unquoted value", false, makeBlob (document ("<Kestrune targetDelayUs=9.0 azimuthCalibrated=\"1\">", otherParams)), false },
        { "a blank after the opening bracket", false,
          makeBlob (document ("< Kestrune targetDelayUs=\"9.0\" azimuthCalibrated=\"1\">", otherParams)), false },
        { "a comment inside a tag", false,
          makeBlob (document ("<Kestrune <!-- c --> targetDelayUs=\"9.0\" azimuthCalibrated=\"1\">", otherParams)), false },
        { "a document type", false,
          makeBlob (declaration + "<!DOCTYPE Kestrune>" + calibrated.substr (declaration.size())), false },
        // JUCE allocates the byte count of a "base64:" attribute as it stands.
        { "binary data of a negative size", true,
          makeBlob (document (R"(<Kestrune base64:x="-1." targetDelayUs="9.0" azimuthCalibrated="1">)", otherParams)), false },
        { "binary data larger than its characters", true,
          makeBlob (document (R"(<Kestrune base64:x="2147483647.AAAA" targetDelayUs="9.0" azimuthCalibrated="1">)", otherParams)), false },
        { "binary data in other characters", true,
          makeBlob (document (R"(<Kestrune base64:x="3.AA&amp;A" targetDelayUs="9.0" azimuthCalibrated="1">)", otherParams)), false },
        { "another root name", true, makeBlob (document ("<Kestrun>", otherParams, "Kestrun")), false },
        { "root name with a suffix", false,
          makeBlob (document (R"(<KestruneX targetDelayUs="9.0" azimuthCalibrated="1">)", otherParams, "KestruneX")), false },
        { "parameter child as root", true, makeBlob (declaration + R"(<PARAM id="cutoff" value="2500.0"/>)"), false },
    };

    for (const auto& c : table)
    {
        SCOPED_TRACE (c.name);

        KestruneAudioProcessor processor;
        // Values other than those in otherParams, so an accepted blob shows by changing them and a
        // refused one by leaving them.
        setParameter (processor, ParameterIds::cutoff, 3000.0f);
        setParameter (processor, ParameterIds::smoothing, 1.0f);

        // A 55.5 calibration, which an accepted uncalibrated blob must clear and a refused blob
        // must keep.
        if (c.startCalibrated)
            calibrate (processor, 55.5f);

        // The save taken before restoring is the reference for refused blobs. A refused restore
        // must leave the whole tree unchanged, not only the fields read back below.
        const auto before = save (processor);
        const float targetBefore = processor.targetDelayUs.load();
        const bool calibratedBefore = processor.azimuthCalibrated.load();
        const float cutoffBefore = parameterValue (processor, ParameterIds::cutoff);
        const float smoothingBefore = parameterValue (processor, ParameterIds::smoothing);

        restore (processor, c.blob);

        if (c.restores)
        {
            EXPECT_EQ (processor.targetDelayUs.load(), c.targetUs);
            EXPECT_EQ (processor.azimuthCalibrated.load(), c.calibrated);
            // Every accepted row carries otherParams, so all three parameters must show its values
            // whatever the root held.
            EXPECT_EQ (parameterValue (processor, ParameterIds::cutoff), 2500.0f);
            EXPECT_EQ (parameterValue (processor, ParameterIds::smoothing), 0.5f);
            EXPECT_EQ (parameterValue (processor, ParameterIds::sonifyGain), 0.5f);
        }
        else
        {
            // On failure the saved text shows what the refused blob changed.
            EXPECT_EQ (save (processor), before) << textOf (save (processor));
            EXPECT_EQ (processor.targetDelayUs.load(), targetBefore);
            EXPECT_EQ (processor.azimuthCalibrated.load(), calibratedBefore);
            EXPECT_EQ (parameterValue (processor, ParameterIds::cutoff), cutoffBefore);
            EXPECT_EQ (parameterValue (processor, ParameterIds::smoothing), smoothingBefore);
        }
    }
}

TEST (ProcessorState, NegativeSizeIsIgnored)
{
    KestruneAudioProcessor processor;
    calibrate (processor, 55.5f);
    const auto before = save (processor);
    const auto blob = makeBlob (document ("<Kestrune>", otherParams));

    // The negated size reaches setStateInformation as it stands. Had the blob been read, its
    // uncalibrated root would have cleared the 55.5 calibration.
    processor.setStateInformation (blob.getData(), -static_cast<int> (blob.getSize()));

    EXPECT_EQ (save (processor), before);
    EXPECT_TRUE (processor.azimuthCalibrated.load());
}

TEST (ProcessorState, RootNameInAnotherCaseIsAcceptedAndKept)
{
    KestruneAudioProcessor processor;
    restore (processor, makeBlob (document (R"(<KESTRUNE targetDelayUs="20.0" azimuthCalibrated="1">)", otherParams, "KESTRUNE")));

    // The tree keeps the root name in the case the blob wrote it, and the next save writes it back
    // the same way.
    EXPECT_EQ (processor.parameters.state.getType().toString(), "KESTRUNE");
    EXPECT_EQ (processor.targetDelayUs.load(), 20.0f);
    EXPECT_EQ (textOf (save (processor)),
               document (R"(<KESTRUNE targetDelayUs="20.0" azimuthCalibrated="1">)", otherParams, "KESTRUNE"));

    // Every case form is still accepted, another name still refused.
    restore (processor, makeBlob (document ("<kestrune>", defaultParams, "kestrune")));
    // A lower-case root is accepted too. Its default parameters and missing flag replace the
    // earlier calibration and cutoff.
    EXPECT_EQ (processor.parameters.state.getType().toString(), "kestrune");
    EXPECT_FALSE (processor.azimuthCalibrated.load());
    EXPECT_EQ (parameterValue (processor, ParameterIds::cutoff), 6000.0f);

    const auto before = save (processor);
    // Kestrel differs in letters, not only in case, so the restore changes nothing.
    restore (processor, makeBlob (document ("<Kestrel>", otherParams, "Kestrel")));
    EXPECT_EQ (save (processor), before);
}

TEST (ProcessorState, TargetThatIsNotFiniteRestoresAsNeverCalibrated)
{
    constexpr double testRate = 48000.0;

    // Spellings of NaN and infinity, and finite-looking texts beyond float range (1e39) and beyond
    // double range (-1e309).
    for (const char* text : { "nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e39", "-1e309" })
    {
        SCOPED_TRACE (text);

        KestruneAudioProcessor processor;
        juce::MidiBuffer midi;
        processor.prepareToPlay (testRate, 512);
        calibrate (processor, 55.5f);

        const std::string tag = std::string (R"(<Kestrune targetDelayUs=")") + text + R"(" azimuthCalibrated="1">)";
        restore (processor, makeBlob (document (tag, otherParams)));

        // A target that is no finite float leaves 0 and uncalibrated even with the flag at 1,
        // while the parameters still restore.
        EXPECT_EQ (processor.targetDelayUs.load(), 0.0f);
        EXPECT_FALSE (processor.azimuthCalibrated.load());
        EXPECT_EQ (parameterValue (processor, ParameterIds::cutoff), 2500.0f);

        // The tree agrees, so a later save carries no calibration either.
        EXPECT_EQ (textOf (save (processor)), document ("<Kestrune>", otherParams));

        DelayedMultiTone tape (testRate, 20.0);
        juce::AudioBuffer<float> buffer (2, 512);

        // Twenty blocks after prepareToPlay check that the error computed against the restored
        // target stays finite.
        for (int block = 0; block < 20; ++block)
        {
            tape.fill (buffer.getWritePointer (0), buffer.getWritePointer (1), buffer.getNumSamples());
            processor.processBlock (buffer, midi);
            ASSERT_TRUE (std::isfinite (processor.errorUs.load())) << "block " << block;
        }
    }
}

TEST (ProcessorState, RestoredParametersReachPrepareAndTheAudioPath)
{
    constexpr double testRate = 48000.0;
    constexpr int blockSize = 256;
    const auto blob = makeBlob (document ("<Kestrune>", otherParams));

    // Restored before the host prepares, and while it plays.
    for (const bool restoreFirst : { true, false })
    {
        SCOPED_TRACE (restoreFirst ? "restored, then prepared" : "prepared, then restored");

        KestruneAudioProcessor processor;
        juce::MidiBuffer midi;

        if (restoreFirst)
            restore (processor, blob);

        // prepareToPlay sits between the two restore positions, so one pass restores before it and
        // the other after it.
        processor.prepareToPlay (testRate, blockSize);

        if (! restoreFirst)
            restore (processor, blob);

        juce::AudioBuffer<float> buffer (2, blockSize);
        buffer.clear();
        // One silent block must be enough for the audio path to hold the restored parameters.
        processor.processBlock (buffer, midi);

        EXPECT_EQ (processor.lastCutoff, 2500.0f);
        EXPECT_EQ (processor.lastSmoothing, 0.5f);
        // The tone's level equals the restored sonifyGain of 0.5.
        EXPECT_EQ (processor.tone.getLevel(), 0.5f);
        // No cutoff change is forwarded when the restore comes before prepareToPlay. Restored
        // afterwards, the block forwards the change exactly once.
        EXPECT_EQ (processor.cutoffChangesForwarded, restoreFirst ? 0u : 1u);
    }
}
