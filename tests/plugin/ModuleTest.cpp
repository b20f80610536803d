// The built Kestrune.vst3 as a VST3 host sees it: loaded with dlopen and queried
// only through the VST3 SDK's interfaces, without any of the plug-in's own code.

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

using namespace Steinberg;

namespace
{
using GetFactoryProc = IPluginFactory* (PLUGIN_API*) ();
using ModuleEntryProc = bool (*) (void*);
using ModuleExitProc = bool (*) ();

std::string toAscii (const Vst::TChar* text)
{
    std::string result;

    for (; *text != 0; ++text)
        result.push_back (*text < 128 ? static_cast<char> (*text) : '?');

    return result;
}

std::array<unsigned char, 16> bytesOf (const TUID id)
{
    std::array<unsigned char, 16> bytes {};
    std::memcpy (bytes.data(), id, 16);
    return bytes;
}

// Four 32-bit words as the SDK lays them out on this platform: big-endian words
// (the COM byte order applies to Windows builds only).
std::array<unsigned char, 16> classIdBytes (std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    std::array<unsigned char, 16> bytes {};
    const std::uint32_t words[] = { a, b, c, d };

    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<size_t> (w * 4 + i)] = static_cast<unsigned char> (words[w] >> (24 - 8 * i));

    return bytes;
}

std::uint32_t fourCharCode (const char* code)
{
    return (std::uint32_t (std::uint8_t (code[0])) << 24) | (std::uint32_t (std::uint8_t (code[1])) << 16)
         | (std::uint32_t (std::uint8_t (code[2])) << 8) | std::uint32_t (std::uint8_t (code[3]));
}

// A minimal host context, as hosts hand to initialize().
class TestHostApplication final : public Vst::IHostApplication
{
public:
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const char* text = "Kestrune module test";

        for (int i = 0;; ++i)
            if ((name[i] = static_cast<Vst::TChar> (text[i])) == 0)
                break;

        return kResultOk;
    }

    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, Vst::IHostApplication::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
        {
            *obj = static_cast<Vst::IHostApplication*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override  { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

template <typename Interface>
struct Releaser
{
    void operator() (Interface* object) const
    {
        if (object != nullptr)
            object->release();
    }
};

template <typename Interface>
using Owned = std::unique_ptr<Interface, Releaser<Interface>>;

template <typename Interface>
Owned<Interface> queryAs (FUnknown* object)
{
    void* result = nullptr;

    if (object == nullptr || object->queryInterface (Interface::iid, &result) != kResultOk)
        return {};

    return Owned<Interface> (static_cast<Interface*> (result));
}

class ModuleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        handle = dlopen (KESTRUNE_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE (handle, nullptr) << dlerror();

        auto entry = reinterpret_cast<ModuleEntryProc> (dlsym (handle, "ModuleEntry"));
        ASSERT_NE (entry, nullptr);
        ASSERT_TRUE (entry (handle));

        auto getFactory = reinterpret_cast<GetFactoryProc> (dlsym (handle, "GetPluginFactory"));
        ASSERT_NE (getFactory, nullptr);
        factory = getFactory();
        ASSERT_NE (factory, nullptr);
    }

    static void TearDownTestSuite()
    {
        if (factory != nullptr)
            factory->release();

        factory = nullptr;

        if (handle != nullptr)
        {
            if (auto exit = reinterpret_cast<ModuleExitProc> (dlsym (handle, "ModuleExit")))
            {
                EXPECT_TRUE (exit());
            }

            dlclose (handle);
        }

        handle = nullptr;
    }

    static const char* asTuid (const std::array<unsigned char, 16>& bytes)
    {
        return reinterpret_cast<const char*> (bytes.data());
    }

    static Owned<FUnknown> create (const char* classId, const TUID interfaceId)
    {
        void* object = nullptr;

        if (factory->createInstance (classId, interfaceId, &object) != kResultOk)
            return {};

        return Owned<FUnknown> (static_cast<FUnknown*> (object));
    }

    static inline void* handle = nullptr;
    static inline IPluginFactory* factory = nullptr;
    TestHostApplication host;
};

const auto componentId = classIdBytes (0xABCDEF01, 0x9182FAEB, fourCharCode ("Kvnd"), fourCharCode ("Kvtr"));
const auto controllerId = classIdBytes (0xABCDEF01, 0x1234ABCD, fourCharCode ("Kvnd"), fourCharCode ("Kvtr"));
} // namespace

//==============================================================================
TEST_F (ModuleTest, IsABundleExportingTheLinuxEntryPoints)
{
    const std::filesystem::path binary (KESTRUNE_VST3_BINARY);
    EXPECT_EQ (binary.filename(), "Kestrune.so");
    EXPECT_EQ (binary.parent_path().filename(), "x86_64-linux");
    EXPECT_EQ (binary.parent_path().parent_path().filename(), "Contents");
    EXPECT_EQ (binary.parent_path().parent_path().parent_path().filename(), "Kestrune.vst3");

    for (const char* symbol : { "GetPluginFactory", "ModuleEntry", "ModuleExit" })
        EXPECT_NE (dlsym (handle, symbol), nullptr) << symbol;
}

TEST_F (ModuleTest, FactoryNamesTheVendorWithoutAddresses)
{
    PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);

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

    ASSERT_EQ (factory->countClasses(), 2);
    auto factory2 = queryAs<IPluginFactory2> (factory);
    auto factory3 = queryAs<IPluginFactory3> (factory);
    ASSERT_NE (factory2, nullptr);
    ASSERT_NE (factory3, nullptr);

    for (int32 i = 0; i < 2; ++i)
    {
        const auto& expected = table[i];
        SCOPED_TRACE (expected.category);

        PClassInfo info {};
        ASSERT_EQ (factory->getClassInfo (i, &info), kResultOk);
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
    auto component = queryAs<Vst::IComponent> (create (asTuid (componentId), Vst::IComponent::iid).get());
    ASSERT_NE (component, nullptr);
    ASSERT_EQ (component->initialize (&host), kResultOk);

    TUID controllerClass {};
    ASSERT_EQ (component->getControllerClassId (controllerClass), kResultOk);
    EXPECT_EQ (bytesOf (controllerClass), controllerId);

    struct Bus
    {
        Vst::BusDirection direction;
        const char* name;
    };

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
    EXPECT_NE (processor->canProcessSampleSize (Vst::kSample64), kResultTrue);

    struct Layout
    {
        const char* name;
        Vst::SpeakerArrangement input, output;
        bool accepted;
    };

    const Layout layouts[] = {
        { "mono in", Vst::SpeakerArr::kMono, Vst::SpeakerArr::kStereo, false },
        { "mono out", Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kMono, false },
        { "5.1 out", Vst::SpeakerArr::kStereo, Vst::SpeakerArr::k51, false },
        { "stereo", Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kStereo, true },
    };

    for (const auto& layout : layouts)
    {
        auto in = layout.input;
        auto out = layout.output;
        EXPECT_EQ (processor->setBusArrangements (&in, 1, &out, 1) == kResultTrue, layout.accepted) << layout.name;
    }

    EXPECT_EQ (component->terminate(), kResultOk);
}

TEST_F (ModuleTest, ControllerListsTheThreeParametersAndTheHostBypass)
{
    auto component = queryAs<Vst::IComponent> (create (asTuid (componentId), Vst::IComponent::iid).get());
    auto controller = queryAs<Vst::IEditController> (create (asTuid (controllerId), Vst::IEditController::iid).get());
    ASSERT_NE (component, nullptr);
    ASSERT_NE (controller, nullptr);
    ASSERT_EQ (component->initialize (&host), kResultOk);
    ASSERT_EQ (controller->initialize (&host), kResultOk);

    // Hosts connect the two halves; JUCE's controller takes the processor's parameters from here.
    auto componentPoint = queryAs<Vst::IConnectionPoint> (component.get());
    auto controllerPoint = queryAs<Vst::IConnectionPoint> (controller.get());
    ASSERT_NE (componentPoint, nullptr);
    ASSERT_NE (controllerPoint, nullptr);
    componentPoint->connect (controllerPoint.get());
    controllerPoint->connect (componentPoint.get());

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
        EXPECT_NEAR (info.defaultNormalizedValue, expected.defaultNormalised, 1.0e-6);
    }

    componentPoint->disconnect (controllerPoint.get());
    controllerPoint->disconnect (componentPoint.get());
    EXPECT_EQ (controller->terminate(), kResultOk);
    EXPECT_EQ (component->terminate(), kResultOk);
}
