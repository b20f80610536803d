// The built Kestrune.vst3's saved state as a VST3 host handles it: IComponent::getState
// and setState with the host's own streams, the edit controller told of every restore,
// and the audio that follows it. Only the VST3 SDK's interfaces are used.

#include "DelayedMultiTone.h"
#include "ToneMeasurement.h"
#include "Vst3MemoryStream.h"
#include "Vst3TestHost.h"

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace Vst3TestHost;

namespace
{
using Bytes = std::vector<char>;

constexpr double testRate = 48000.0;
constexpr int blockSize = 512;

// VST3 parameter ids: the identifier's 31-hash with the top bit cleared.
constexpr Vst::ParamID cutoffId = 0x2f96ebed;
constexpr Vst::ParamID smoothingId = 0x096f1b74;
constexpr Vst::ParamID sonifyGainId = 0x10b2b2c9;
constexpr Vst::ParamID bypassId = 0x62797073;

const std::string privateDataId = "JUCEPrivateData";

using HostStream = Vst3MemoryStream<char>;

std::uint32_t wordAt (const Bytes& bytes, size_t offset)
{
    std::uint32_t word = 0;

    for (size_t i = 0; i < 4; ++i)
        word |= std::uint32_t (std::uint8_t (bytes[offset + i])) << (8 * i);

    return word;
}

// The processor's blob: magic, length, text, zero.
Bytes makeBlob (const std::string& text)
{
    Bytes bytes;

    for (const std::uint32_t word : { std::uint32_t (0x21324356), static_cast<std::uint32_t> (text.size()) })
        for (int i = 0; i < 4; ++i)
            bytes.push_back (static_cast<char> ((word >> (8 * i)) & 0xff));

    bytes.insert (bytes.end(), text.begin(), text.end());
    bytes.push_back (0);
    return bytes;
}

size_t blobSize (const Bytes& state)
{
    return wordAt (state, 4) + size_t (9);
}

std::string blobText (const Bytes& state)
{
    return { state.data() + 8, wordAt (state, 4) };
}

Bytes trailerOf (const Bytes& state)
{
    return { state.begin() + static_cast<std::ptrdiff_t> (blobSize (state)), state.end() };
}

Bytes concat (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

Bytes prefix (const Bytes& bytes, size_t size)
{
    return { bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t> (size) };
}

const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?> )";

const std::string freshText = declaration + R"(<Kestrune><PARAM id="cutoff" value="6000.0"/>)"
                              R"(<PARAM id="smoothing" value="0.25"/><PARAM id="sonifyGain" value="0.4000000059604645"/></Kestrune>)";

// A calibration 100 us off the tape's zero delay, and settings other than the defaults.
const std::string calibratedText = declaration + R"(<Kestrune targetDelayUs="100.0" azimuthCalibrated="1">)"
                                   R"(<PARAM id="cutoff" value="2500.0"/><PARAM id="smoothing" value="0.5"/>)"
                                   R"(<PARAM id="sonifyGain" value="0.5"/></Kestrune>)";

// The framework's record behind a state: eight zero bytes, its private tree, the tree's
// size as 64 bits, then the identifier.
Bytes privateRecord (const Bytes& tree, std::uint64_t sizeField)
{
    Bytes bytes (8, 0);
    bytes.insert (bytes.end(), tree.begin(), tree.end());

    for (int i = 0; i < 8; ++i)
        bytes.push_back (static_cast<char> ((sizeField >> (8 * i)) & 0xff));

    return concat (bytes, Bytes (privateDataId.begin(), privateDataId.end()));
}

Bytes privateRecord (const Bytes& tree)
{
    return privateRecord (tree, tree.size());
}

// A zero-terminated name, and raw bytes, of a private tree written out by hand.
Bytes name (const std::string& text)
{
    return Bytes (text.c_str(), text.c_str() + text.size() + 1);
}

Bytes raw (std::initializer_list<unsigned char> bytes)
{
    return Bytes (bytes.begin(), bytes.end());
}

// The private tree as the framework writes it: the type, one property "Bypass" holding
// a flag, no children. Counts are JUCE's compressed integers ({1, 1} is one).
Bytes bypassTree (bool bypassed)
{
    return concat (concat (name (privateDataId), raw ({ 1, 1 })),
                   concat (name ("Bypass"), raw ({ 1, 1, static_cast<unsigned char> (bypassed ? 2 : 3), 0 })));
}

// One plug-in instance as a host holds it: component and controller, connected,
// set up for 48 kHz and processing.
class Instance
{
public:
    Instance (const Module& module, FUnknown* host)
        : component (queryAs<Vst::IComponent> (module.create (asTuid (componentClassId), Vst::IComponent::iid).get())),
          controller (queryAs<Vst::IEditController> (module.create (asTuid (controllerClassId), Vst::IEditController::iid).get()))
    {
        if (component == nullptr || controller == nullptr)
            return;

        component->initialize (host);
        controller->initialize (host);
        connection = std::make_unique<Connection> (component.get(), controller.get());
        connection->connect();

        processor = queryAs<Vst::IAudioProcessor> (component.get());
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, testRate };
        processor->setupProcessing (setup);
        component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        component->setActive (true);
        processor->setProcessing (true);
    }

    ~Instance()
    {
        if (processor != nullptr)
        {
            processor->setProcessing (false);
            component->setActive (false);
        }

        if (connection != nullptr && connection->isValid())
            connection->disconnect();

        if (controller != nullptr)
            controller->terminate();

        if (component != nullptr)
            component->terminate();
    }

    bool isValid() const { return processor != nullptr; }

    Bytes getState (bool tellsSize = true)
    {
        HostStream stream ({}, tellsSize);
        EXPECT_EQ (component->getState (&stream), kResultOk);
        return stream.bytes;
    }

    // As hosts restore: the component first, then the controller from the same stream.
    void setState (const Bytes& state, bool tellsSize = true)
    {
        HostStream stream (state, tellsSize);
        component->setState (&stream);
        stream.seek (0, IBStream::kIBSeekSet, nullptr);
        controller->setComponentState (&stream);
    }

    double parameter (Vst::ParamID id) { return controller->getParamNormalized (id); }

    // Plays the tape; returns the last numKept blocks of both output channels.
    std::array<std::vector<float>, 2> play (DelayedMultiTone& tape, int numBlocks, int numKept)
    {
        std::array<std::vector<float>, 2> in, out, kept;

        for (int channel = 0; channel < 2; ++channel)
        {
            in[channel].resize (blockSize);
            out[channel].resize (blockSize);
        }

        float* inputs[] = { in[0].data(), in[1].data() };
        float* outputs[] = { out[0].data(), out[1].data() };

        Vst::AudioBusBuffers inputBus {};
        inputBus.numChannels = 2;
        inputBus.channelBuffers32 = inputs;
        Vst::AudioBusBuffers outputBus {};
        outputBus.numChannels = 2;
        outputBus.channelBuffers32 = outputs;

        Vst::ProcessData data;
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = blockSize;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inputBus;
        data.outputs = &outputBus;

        for (int block = 0; block < numBlocks; ++block)
        {
            tape.fill (in[0].data(), in[1].data(), blockSize);
            EXPECT_EQ (processor->process (data), kResultOk);

            if (block >= numBlocks - numKept)
                for (int channel = 0; channel < 2; ++channel)
                    kept[channel].insert (kept[channel].end(), out[channel].begin(), out[channel].end());
        }

        return kept;
    }

    Owned<Vst::IComponent> component;
    Owned<Vst::IEditController> controller;
    std::unique_ptr<Connection> connection;
    Owned<Vst::IAudioProcessor> processor;
};

class ModuleStateTest : public ModuleSuite
{
protected:
    std::unique_ptr<Instance> makeInstance()
    {
        auto instance = std::make_unique<Instance> (module, &host);
        EXPECT_TRUE (instance->isValid());
        return instance->isValid() ? std::move (instance) : nullptr;
    }

    // A host's saved state: the calibrated blob followed by the trailer JUCE wrote.
    static Bytes calibratedState (Instance& fresh)
    {
        return concat (makeBlob (calibratedText), trailerOf (fresh.getState()));
    }

    HostApplication host { "Kestrune state test" };
};
} // namespace

//==============================================================================
TEST_F (ModuleStateTest, SavedStateIsTheBlobFollowedByJucesTrailer)
{
    auto instance = makeInstance();
    ASSERT_NE (instance, nullptr);

    for (const bool tellsSize : { true, false })
    {
        const auto state = instance->getState (tellsSize);
        ASSERT_GT (state.size(), 9u);
        EXPECT_EQ (wordAt (state, 0), 0x21324356u);
        EXPECT_EQ (blobText (state), freshText);
        ASSERT_LT (blobSize (state), state.size());
        EXPECT_EQ (state[blobSize (state) - 1], 0);

        // Eight zero bytes, the bypass record, its 64-bit size and the identifier.
        const auto trailer = trailerOf (state);
        ASSERT_GT (trailer.size(), 8 + 8 + privateDataId.size());
        EXPECT_EQ (Bytes (trailer.begin(), trailer.begin() + 8), Bytes (8, 0));
        EXPECT_EQ (std::string (trailer.end() - static_cast<std::ptrdiff_t> (privateDataId.size()), trailer.end()), privateDataId);

        const auto sizeAt = trailer.size() - privateDataId.size() - 8;
        std::uint64_t recordSize = 0;
        std::memcpy (&recordSize, trailer.data() + sizeAt, 8);
        EXPECT_EQ (recordSize, sizeAt - 8);

        const std::string record (trailer.data() + 8, sizeAt - 8);
        EXPECT_NE (record.find ("Bypass"), std::string::npos);
    }
}

TEST_F (ModuleStateTest, RestoreRoundTripsParametersAndCalibration)
{
    auto first = makeInstance();
    auto second = makeInstance();
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);

    const auto saved = calibratedState (*first);
    first->setState (saved, true);

    // The host's copy comes back byte for byte, trailer included.
    const auto state = first->getState();
    EXPECT_EQ (state, saved);
    EXPECT_EQ (blobText (state), calibratedText);

    // Into another instance through a stream that does not tell its size.
    second->setState (state, false);
    EXPECT_EQ (second->getState(), state);

    for (auto* instance : { first.get(), second.get() })
    {
        EXPECT_NEAR (instance->parameter (cutoffId), std::sqrt (1500.0 / 15000.0), 1.0e-6);
        EXPECT_NEAR (instance->parameter (smoothingId), std::pow (0.49 / 1.99, 0.4), 1.0e-6);
        EXPECT_NEAR (instance->parameter (sonifyGainId), 0.5, 1.0e-6);
    }

    // Identical channels measure 0 us, 100 us short of the restored target: the
    // tone sits at its lowest pitch, fully left.
    DelayedMultiTone tape (testRate, 0.0);
    const auto output = second->play (tape, 150, 20);
    const auto n = static_cast<int> (output[0].size());
    const double leftRms = rootMeanSquare (output[0].data(), n);

    EXPECT_NEAR (measurePitchHz (output[0].data(), n, testRate), 200.0, 4.0);
    EXPECT_GT (leftRms, 0.05);
    EXPECT_LT (rootMeanSquare (output[1].data(), n), 0.01 * leftRms);
}

TEST_F (ModuleStateTest, TruncatedOrGarbageStateLeavesTheInstanceAsItWas)
{
    auto instance = makeInstance();
    ASSERT_NE (instance, nullptr);

    const auto good = calibratedState (*instance);
    instance->setState (good);
    const auto state = instance->getState();
    ASSERT_EQ (blobText (state), calibratedText);

    std::mt19937 random (7);
    Bytes noise (3000);
    std::generate (noise.begin(), noise.end(), [&random] { return static_cast<char> (random()); });

    auto otherMagic = good;
    otherMagic[3] = 0x22;

    const auto text = blobText (good);

    // Another calibration, with blanks inside the root to one byte more text than a
    // state may hold.
    const std::string otherStart = declaration + R"(<Kestrune targetDelayUs="5.0" azimuthCalibrated="1">)";
    const std::string otherRest = R"(<PARAM id="cutoff" value="6000.0"/></Kestrune>)";
    const auto overLimit = otherStart + std::string (65537 - otherStart.size() - otherRest.size(), ' ') + otherRest;

    // Another calibration after a blank, holding 64 characters each written in four bytes
    // where one would do (U+0001).
    std::string overlong = std::string (1, ' ').append (otherStart).append (R"(<PARAM id="x" value=")");

    for (int i = 0; i < 64; ++i)
        overlong += "\xf0\x80\x80\x81";

    overlong += "\"/>" + otherRest;

    struct Case
    {
        const char* name;
        Bytes stream;
    };

    const Case table[] = {
        { "empty", {} },
        { "magic only", prefix (good, 4) },
        { "header only", prefix (good, 8) },
        { "cut inside the text", prefix (good, 8 + text.size() / 2) },
        { "cut before the root end tag", prefix (good, 8 + text.size() - 11) },
        { "random bytes", noise },
        { "zeros", Bytes (100, 0) },
        { "another magic, with the trailer", otherMagic },
        { "another plug-in's tree, with the trailer",
          concat (makeBlob (declaration + R"(<OtherPlugin targetDelayUs="5.0" azimuthCalibrated="1"/>)"), trailerOf (good)) },
        { "the trailer alone", trailerOf (good) },
        { "a text over the size limit, with the trailer", concat (makeBlob (overLimit), trailerOf (good)) },
        { "overlong characters after a blank, with the trailer", concat (makeBlob (overlong), trailerOf (good)) },
        // JUCE would allocate the binary attribute's byte count as it stands, and throw.
        { "binary data of a negative size, with the trailer",
          concat (makeBlob (otherStart.substr (0, otherStart.size() - 1) + R"( base64:x="-1.">)" + otherRest), trailerOf (good)) },
    };

    for (const auto& c : table)
    {
        for (const bool tellsSize : { true, false })
        {
            SCOPED_TRACE (std::string (c.name) + (tellsSize ? ", sized stream" : ", plain stream"));

            instance->setState (c.stream, tellsSize);

            EXPECT_EQ (instance->getState(), state);
            EXPECT_NEAR (instance->parameter (cutoffId), std::sqrt (1500.0 / 15000.0), 1.0e-6);
        }
    }

    // Still running, still calibrated: the tone at its lowest pitch, fully left.
    DelayedMultiTone tape (testRate, 0.0);
    const auto output = instance->play (tape, 150, 20);
    const auto n = static_cast<int> (output[0].size());
    EXPECT_NEAR (measurePitchHz (output[0].data(), n, testRate), 200.0, 4.0);
    EXPECT_LT (rootMeanSquare (output[1].data(), n), 0.01 * rootMeanSquare (output[0].data(), n));
}

// A project damaged on disk, or made to harm: the framework's record behind the state
// claims more bytes than there are, or its tree counts more than it holds. The host's
// call returns, the plug-in's own settings come back when they are intact, and the
// bypass keeps its value; an intact record still restores both.
TEST_F (ModuleStateTest, DamagedPrivateRecordKeepsTheSettingsAndTheBypass)
{
    auto instance = makeInstance();
    ASSERT_NE (instance, nullptr);

    // The trees written out here are the framework's own bytes.
    ASSERT_EQ (trailerOf (instance->getState()), privateRecord (bypassTree (false)));
    EXPECT_EQ (instance->parameter (bypassId), 0.0);

    // Another calibration, bypassed: where every case starts from.
    const auto otherText = declaration + R"(<Kestrune targetDelayUs="5.0" azimuthCalibrated="1">)"
                           R"(<PARAM id="cutoff" value="6000.0"/><PARAM id="smoothing" value="0.25"/>)"
                           R"(<PARAM id="sonifyGain" value="0.4000000059604645"/></Kestrune>)";
    const auto bypassedOther = concat (makeBlob (otherText), privateRecord (bypassTree (true)));

    const auto calibrated = makeBlob (calibratedText);
    const auto tree = bypassTree (false);
    const auto header = name (privateDataId);
    const auto countMax = raw ({ 4, 0xff, 0xff, 0xff, 0x7f });   // 2^31 - 1

    // Each level a tree "a" with no properties and one child; the last has none.
    const auto level = concat (name ("a"), raw ({ 0, 1, 1 }));
    Bytes deepTree;

    for (int i = 0; i < 100000; ++i)
        deepTree.insert (deepTree.end(), level.begin(), level.end());

    deepTree = concat (deepTree, concat (name ("a"), raw ({ 0, 0 })));

    // 100000 properties, each with a name of its own: well formed, but the framework's
    // reader takes time that grows with the square of their number.
    Bytes manyProperties = concat (header, raw ({ 3, 0xa0, 0x86, 0x01 }));

    for (int i = 0; i < 100000; ++i)
    {
        const auto property = concat (name (std::to_string (i)), raw ({ 1, 1, 3 }));
        manyProperties.insert (manyProperties.end(), property.begin(), property.end());
    }

    manyProperties.push_back (0);

    struct Case
    {
        const char* name;
        Bytes record;
        bool bypassedAfter;
    };

    const Case table[] = {
        { "intact, not bypassed", privateRecord (tree), false },
        { "size field 2^32 + 256", privateRecord (tree, 0x0000000100000100), true },
        { "size field 2^44 + 256", privateRecord (tree, 0x0000100000000100), true },
        { "size field with its top bits set", privateRecord (tree, 0xF000000000000100), true },
        { "size field one byte too large", privateRecord (tree, tree.size() + 1), true },
        { "size field that wraps past zero", privateRecord (tree, ~std::uint64_t (0)), true },
        { "size field zero", privateRecord (tree, 0), true },
        { "the identifier straight after the blob", Bytes (privateDataId.begin(), privateDataId.end()), true },
        { "property count 2^31 - 1", privateRecord (concat (concat (header, countMax), concat (name ("Bypass"), raw ({ 1, 1, 3, 0 })))), true },
        { "child count 2^31 - 1", privateRecord (concat (concat (header, raw ({ 1, 1 })), concat (name ("Bypass"), concat (raw ({ 1, 1, 3 }), countMax)))), true },
        { "a name without its terminating zero", privateRecord (concat (concat (header, raw ({ 1, 1 })), Bytes { 'B', 'y', 'p' })), true },
        // Read as a string, the bypass would step over its terminator.
        { "a string bypass with a character cut short",
          privateRecord (concat (concat (header, raw ({ 1, 1 })), concat (name ("Bypass"), raw ({ 1, 3, 5, 0xe0, 0xa0, 0 })))), true },
        { "a value length past the end", privateRecord (concat (concat (header, raw ({ 1, 1 })), concat (name ("Bypass"), concat (countMax, raw ({ 8, 0 }))))), true },
        { "trees nested 100000 deep", privateRecord (deepTree), true },
        { "100000 properties with names of their own", privateRecord (manyProperties), true },
    };

    for (const auto& c : table)
    {
        SCOPED_TRACE (c.name);

        instance->setState (bypassedOther);
        ASSERT_EQ (instance->getState(), bypassedOther);
        ASSERT_EQ (instance->parameter (bypassId), 1.0);

        instance->setState (concat (calibrated, c.record));

        EXPECT_EQ (instance->getState(), concat (calibrated, privateRecord (bypassTree (c.bypassedAfter))));
        EXPECT_EQ (instance->parameter (bypassId), c.bypassedAfter ? 1.0 : 0.0);
        EXPECT_NEAR (instance->parameter (cutoffId), std::sqrt (1500.0 / 15000.0), 1.0e-6);
    }
}
