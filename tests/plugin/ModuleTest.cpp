// The built Kestrune.vst3 as a VST3 host sees it: loaded with dlopen and queried
// only through the VST3 SDK's interfaces, without any of the plug-in's own code.

#include "Vst3TestHost.h"

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

using namespace Steinberg;
using namespace Vst3TestHost;

namespace
{
// Copies a zero-terminated VST3 UTF-16 string one code unit at a time and turns every unit of 128
// or more into '?', so comparisons against ASCII literals fail visibly rather than matching a
// mangled string; a name holding U+00FC, for instance, comes back with '?' in its place. The text
// must not be null and must end in a zero unit.
std::string toAscii (const Vst::TChar* text)
{
    std::string result;

    for (; *text != 0; ++text)
        result.push_back (*text < 128 ? static_cast<char> (*text) : '?');

    return result;
}

// Copies a 16-byte TUID into a std::array so that EXPECT_EQ compares whole class ids by value and
// prints them on failure; a raw char array would decay to a pointer and be compared by address.
std::array<unsigned char, 16> bytesOf (const TUID id)
{
    std::array<unsigned char, 16> bytes {};
    std::memcpy (bytes.data(), id, 16);
    return bytes;
}

// The ModuleSuite base provides the loaded module, read below as module.handle, module.factory and
// module.create. Each test also gets its own host application object to pass to initialize.
class ModuleTest : public ModuleSuite
{
protected:
    HostApplication host { "Kestrune module test" };
};

// Short names for the tables below; these are references to the same class ids.
const auto& componentId = componentClassId;
const auto& controllerId = controllerClassId;
} // namespace

//==============================================================================
TEST_F (ModuleTest, IsABundleExportingTheLinuxEntryPoints)
{
    // The four checks walk up the built binary's path and require the bundle layout
    // Name.vst3/Contents/x86_64-linux/Name.so, where Linux hosts look for the library.
    const std::filesystem::path binary (KESTRUNE_VST3_BINARY);
    EXPECT_EQ (binary.filename(), "Kestrune.so");
    EXPECT_EQ (binary.parent_path().filename(), "x86_64-linux");
    EXPECT_EQ (binary.parent_path().parent_path().filename(), "Contents");
    EXPECT_EQ (binary.parent_path().parent_path().parent_path().filename(), "Kestrune.vst3");

    // Each symbol is looked up by name on the already opened handle; streaming the symbol after
    // the check names the missing one in the failure message.
    for (const char* symbol : { "GetPluginFactory", "ModuleEntry", "ModuleExit" })
        EXPECT_NE (dlsym (module.handle, symbol), nullptr) << symbol;
}

TEST_F (ModuleTest, FactoryNamesTheVendorWithoutAddresses)
{
    PFactoryInfo info {};
    ASSERT_EQ (module.factory->getFactoryInfo (&info), kResultOk);

    EXPECT_STREQ (info.vendor, "Vennacort");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, 16);
}

TEST_F (ModuleTest, ClassInfoDescribesComponentAndController)
{
    struct Expected
    {
        const char* category;
        std::array<unsigned char, 16> id;
    };

    const Expected table[] = {
        { "Audio Module Class", componentId },
        { "Component Controller Class", controllerId },
    };

    // Exactly two classes are required because the loop below indexes the table by class index, so
    // index 0 must be the component and index 1 the controller. Both extended factory interfaces
    // are asserted non-null so that the loop never dereferences a null pointer.
    ASSERT_EQ (module.factory->countClasses(), 2);
    auto factory2 = queryAs<IPluginFactory2> (module.factory);
    auto factory3 = queryAs<IPluginFactory3> (module.factory);
    ASSERT_NE (factory2, nullptr);
    ASSERT_NE (factory3, nullptr);

    for (int32 i = 0; i < 2; ++i)
    {
        const auto& expected = table[i];
        SCOPED_TRACE (expected.category);

        // The same facts are checked through all three class-info structs, since a host may read
        // any of them.
        PClassInfo info {};
        ASSERT_EQ (module.factory->getClassInfo (i, &info), kResultOk);
        EXPECT_EQ (bytesOf (info.cid), expected.id);
        EXPECT_EQ (info.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ (info.category, expected.category);
        EXPECT_STREQ (info.name, "Kestrune");

        PClassInfo2 info2 {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &info2), kResultOk);
        EXPECT_EQ (bytesOf (info2.cid), expected.id);
        EXPECT_EQ (info2.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ (info2.category, expected.category);
        EXPECT_STREQ (info2.name, "Kestrune");
        EXPECT_EQ (info2.classFlags, 0u);
        EXPECT_STREQ (info2.subCategories, "Fx");
        EXPECT_STREQ (info2.vendor, "Vennacort");
        EXPECT_STREQ (info2.version, "1.1");
        EXPECT_STREQ (info2.sdkVersion, "VST 3.7.2");

        // In PClassInfoW the name, vendor, version and SDK version are UTF-16 and go through
        // toAscii, while category and subCategories stay 8-bit and are compared with EXPECT_STREQ.
        PClassInfoW infoW {};
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &infoW), kResultOk);
        EXPECT_EQ (bytesOf (infoW.cid), expected.id);
        EXPECT_EQ (infoW.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ (infoW.category, expected.category);
        EXPECT_EQ (toAscii (infoW.name), "Kestrune");
        EXPECT_EQ (infoW.classFlags, 0u);
        EXPECT_STREQ (infoW.subCategories, "Fx");
        EXPECT_EQ (toAscii (infoW.vendor), "Vennacort");
        EXPECT_EQ (toAscii (infoW.version), "1.1");
        EXPECT_EQ (toAscii (infoW.sdkVersion), "VST 3.7.2");
    }
}

TEST_F (ModuleTest, ComponentHasOneStereoInputAndOutputAndNoMidi)
{
    auto component = queryAs<Vst::IComponent> (module.create (asTuid (componentId), Vst::IComponent::iid).get());
    ASSERT_NE (component, nullptr);
    // The component has to be initialized before its buses and controller class are queried.
    ASSERT_EQ (component->initialize (&host), kResultOk);

    TUID controllerClass {};
    ASSERT_EQ (component->getControllerClassId (controllerClass), kResultOk);
    EXPECT_EQ (bytesOf (controllerClass), controllerId);

    struct Bus
    {
        Vst::BusDirection direction;
        const char* name;
    };

    // The same checks run for both directions: exactly one audio bus, no event bus, two channels,
    // main type and active by default.
    for (const auto& bus : { Bus { Vst::kInput, "Input" }, Bus { Vst::kOutput, "Output" } })
    {
        SCOPED_TRACE (bus.name);
        ASSERT_EQ (component->getBusCount (Vst::kAudio, bus.direction), 1);
        EXPECT_EQ (component->getBusCount (Vst::kEvent, bus.direction), 0);

        Vst::BusInfo info {};
        ASSERT_EQ (component->getBusInfo (Vst::kAudio, bus.direction, 0, info), kResultOk);
        EXPECT_EQ (toAscii (info.name), bus.name);
        EXPECT_EQ (info.channelCount, 2);
        EXPECT_EQ (info.busType, Vst::kMain);
        // The flags are masked so that other bits may be set; only kDefaultActive is required.
        EXPECT_EQ (info.flags & Vst::BusInfo::kDefaultActive, static_cast<uint32> (Vst::BusInfo::kDefaultActive));
    }

    auto processor = queryAs<Vst::IAudioProcessor> (component.get());
    ASSERT_NE (processor, nullptr);

    Vst::SpeakerArrangement arrangement = 0;
    ASSERT_EQ (processor->getBusArrangement (Vst::kInput, 0, arrangement), kResultOk);
    EXPECT_EQ (arrangement, Vst::SpeakerArr::kStereo);
    ASSERT_EQ (processor->getBusArrangement (Vst::kOutput, 0, arrangement), kResultOk);
    EXPECT_EQ (arrangement, Vst::SpeakerArr::kStereo);
    EXPECT_EQ (processor->getTailSamples(), 0u);
    EXPECT_EQ (processor->canProcessSampleSize (Vst::kSample32), kResultTrue);
    // Checking against kResultTrue lets any other result pass, not only kResultFalse.
    EXPECT_NE (processor->canProcessSampleSize (Vst::kSample64), kResultTrue);

    struct Layout
    {
        const char* name;
        Vst::SpeakerArrangement input, output;
        bool accepted;
    };

    // Only stereo in with stereo out is accepted. The stereo row comes last, so the arrangement
    // left in place before terminate is the accepted one.
    const Layout layouts[] = {
        { "mono in", Vst::SpeakerArr::kMono, Vst::SpeakerArr::kStereo, false },
        { "mono out", Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kMono, false },
        { "5.1 out", Vst::SpeakerArr::kStereo, Vst::SpeakerArr::k51, false },
        { "stereo", Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kStereo, true },
    };

    for (const auto& layout : layouts)
    {
        // setBusArrangements takes non-const pointers, so the const row's arrangements are copied
        // first.
        auto in = layout.input;
        auto out = layout.output;
        // The result is reduced to a bool, so kResultFalse and any error code both count as a
        // rejection.
        EXPECT_EQ (processor->setBusArrangements (&in, 1, &out, 1) == kResultTrue, layout.accepted) << layout.name;
    }

    EXPECT_EQ (component->terminate(), kResultOk);
}

TEST_F (ModuleTest, ControllerListsTheThreeParametersAndTheHostBypass)
{
    auto component = queryAs<Vst::IComponent> (module.create (asTuid (componentId), Vst::IComponent::iid).get());
    auto controller = queryAs<Vst::IEditController> (module.create (asTuid (controllerId), Vst::IEditController::iid).get());
    ASSERT_NE (component, nullptr);
    ASSERT_NE (controller, nullptr);
    ASSERT_EQ (component->initialize (&host), kResultOk);
    ASSERT_EQ (controller->initialize (&host), kResultOk);

    // Hosts connect the two halves; JUCE's controller takes the processor's parameters from here.
    Connection connection (component.get(), controller.get());
    // Both halves must expose a connection point for the connect below to link them.
    ASSERT_NE (connection.componentPoint, nullptr);
    ASSERT_NE (connection.controllerPoint, nullptr);
    connection.connect();

    struct Expected
    {
        Vst::ParamID id;
        const char* title;
        int32 flags;
        int32 stepCount;
        double defaultNormalised;
    };

    // Ids: h = 31 h + c over the identifier, top bit cleared ("cutoff" hashes to
    // 0xaf96ebed, "smoothing" to 0x896f1b74); the bypass is 'byps'.
    const Expected table[] = {
        { 0x2f96ebed, "Analysis Cutoff", Vst::ParameterInfo::kCanAutomate, 0, std::pow (5000.0 / 15000.0, 0.5) },
        { 0x096f1b74, "Smoothing", Vst::ParameterInfo::kCanAutomate, 0, std::pow (0.24 / 1.99, 0.4) },
        { 0x10b2b2c9, "Tone Level", Vst::ParameterInfo::kCanAutomate, 0, 0.4 },
        { 0x62797073, "Bypass", Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsBypass, 1, 0.0 },
    };

    // Parameters are read by index, so the table's order must match the controller's order: the
    // three plug-in parameters first, then the bypass.
    ASSERT_EQ (controller->getParameterCount(), 4);

    for (int32 i = 0; i < 4; ++i)
    {
        const auto& expected = table[i];
        SCOPED_TRACE (expected.title);

        Vst::ParameterInfo info {};
        ASSERT_EQ (controller->getParameterInfo (i, info), kResultOk);
        EXPECT_EQ (info.id, expected.id);
        EXPECT_EQ (toAscii (info.title), expected.title);
        EXPECT_EQ (info.flags, expected.flags);
        EXPECT_EQ (info.stepCount, expected.stepCount);
        // The expected defaults are computed in double, hence the 1e-6 tolerance: the cutoff's
        // sqrt(1/3) is about 0.5774 and the smoothing's (0.24/1.99)^0.4 is about 0.429.
        EXPECT_NEAR (info.defaultNormalizedValue, expected.defaultNormalised, 1.0e-6);
    }

    // Teardown runs in the reverse order of setup: disconnect first, then terminate the
    // controller, then the component.
    connection.disconnect();
    EXPECT_EQ (controller->terminate(), kResultOk);
    EXPECT_EQ (component->terminate(), kResultOk);
}
