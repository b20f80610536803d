// A minimal VST3 host, built for Windows and run under Wine: it loads Kestrune.vst3 the way a
// host does and checks what a host relies on. It has no test framework (there is no mingw
// GoogleTest in Debian), so every check counts into the closing "N passed, N failed" line.
#include <windows.h>
#include <shellapi.h>

#include "WindowsMessageLoop.h"

#include "Vst3MemoryStream.h"

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace Steinberg;

namespace
{
// Tallies of every check in the run; main prints both in the closing line and exits with 1 when
// failed is not zero.
int passed = 0;
int failed = 0;

// Counts one result and returns the condition unchanged, so callers can write if (! check (...))
// return; to stop a sequence whose later steps depend on it. Failure messages are flushed at once,
// so they reach the output even if a later step ends the process.
bool check (bool condition, const std::string& what)
{
    if (condition)
    {
        ++passed;
    }
    else
    {
        ++failed;
        std::printf ("FAILED: %s\n", what.c_str());
        std::fflush (stdout);
    }

    return condition;
}

// Turns a zero-terminated string of wide or 16-bit characters into ASCII for comparisons and
// messages; any code unit of 128 or above becomes '?'.
template <typename Char>
std::string narrow (const Char* text)
{
    std::string result;

    for (; *text != 0; ++text)
        result += *text < 128 ? static_cast<char> (*text) : '?';

    return result;
}

// Formats a 16-byte class id as the SDK's hexadecimal text for failure messages; the buffer holds
// 32 characters plus the terminator.
std::string tuidHex (const TUID tuid)
{
    char8 text[33] {};
    FUID::fromTUID (tuid).toString (text);
    return text;
}

// Packs four characters into one word with the first in the top byte, so "Kvnd" gives 'K' << 24 |
// 'v' << 16 | 'n' << 8 | 'd'. Each character goes through uint8 first, so a character with its
// high bit set is not sign-extended into the upper bytes.
constexpr uint32 fourCharCode (const char (&code)[5])
{
    return (uint32 (uint8 (code[0])) << 24) | (uint32 (uint8 (code[1])) << 16)
         | (uint32 (uint8 (code[2])) << 8) | uint32 (uint8 (code[3]));
}

// Releases a COM-style pointer when it goes out of scope.
template <typename Interface>
class Ptr
{
public:
    Ptr() = default;
    // Takes over one reference the caller already holds and calls no addRef, so wrapping a
    // borrowed pointer needs an explicit addRef first, as checkFactory does.
    explicit Ptr (Interface* p) : object (p) {}
    // Copying is disabled because two owners would each release the same single reference.
    Ptr (const Ptr&) = delete;
    Ptr& operator= (const Ptr&) = delete;
    // Moving leaves the source empty, so only the destination releases the object.
    Ptr (Ptr&& other) noexcept : object (other.object) { other.object = nullptr; }

    Ptr& operator= (Ptr&& other) noexcept
    {
        // Without this self-move test, reset() would release the object and the assignment would
        // then keep the released pointer.
        if (this != &other)
        {
            reset();
            object = other.object;
            other.object = nullptr;
        }

        return *this;
    }

    ~Ptr() { reset(); }

    // Drops the held reference, if any; a second call does nothing because the pointer is cleared.
    void reset()
    {
        if (object != nullptr)
            object->release();

        object = nullptr;
    }

    Interface* get() const { return object; }
    Interface* operator->() const { return object; }
    Interface& operator*() const { return *object; }
    explicit operator bool() const { return object != nullptr; }
    // Releases any held object and hands out the address of the raw pointer, for SDK calls that
    // write a new, already-referenced object through a void**.
    void** out() { reset(); return reinterpret_cast<void**> (&object); }

    // Asks the held object for another interface and returns it owned: a successful queryInterface
    // adds the reference that the returned Ptr later releases, and on failure reset clears
    // whatever the callee wrote. An empty Ptr gives an empty result.
    template <typename Other>
    Ptr<Other> query() const
    {
        Ptr<Other> result;

        if (object != nullptr && object->queryInterface (Other::iid, result.out()) != kResultOk)
            result.reset();

        return result;
    }

private:
    Interface* object = nullptr;
};

// Reference counting for objects this test creates itself: the count starts at 1 for the creator.
// release never deletes, so these objects must live as long as anything may call them; main keeps
// its host on the stack for the whole run.
#define KESTRUNE_REFCOUNT_METHODS                                              \
    uint32 PLUGIN_API addRef() override { return ++refCount; }                 \
    uint32 PLUGIN_API release() override { return --refCount; }                \
    std::atomic<uint32> refCount { 1 };

// The host's application context. It offers no messages or attribute lists, which the
// framework's component and controller do without when connected directly.
class HostApplication : public Vst::IHostApplication
{
public:
    // Copies the UTF-16 name with its terminator: 20 characters plus the zero, 42 bytes, well
    // inside String128's 128 characters.
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const char16_t hostName[] = u"Kestrune module test";
        std::memcpy (name, hostName, sizeof (hostName));
        return kResultOk;
    }

    // Clears the output before failing, so a caller that ignores the result reads null.
    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }

    // Answers only FUnknown and IHostApplication, adding a reference for each successful query as
    // the COM rule requires; every other id gets null and kNoInterface.
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, Vst::IHostApplication::iid))
        {
            addRef();
            *obj = this;
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    KESTRUNE_REFCOUNT_METHODS
};

// The Windows module's stream offers no size, as some hosts' streams do not.
class MemoryStream final : public Vst3MemoryStream<uint8>
{
public:
    // Starts empty for getState, or filled with saved bytes for setState and setComponentState;
    // whatever the plug-in writes is read back through the base's bytes member.
    explicit MemoryStream (std::vector<uint8> initial = {}) : Vst3MemoryStream (std::move (initial), false) {}
};

//==============================================================================
struct ClassExpectation
{
    // The PClassInfo category string that tells the two classes apart when searching the factory.
    const char* category;
    // The second 32-bit word of the expected class id, the only word in which the two classes
    // differ.
    uint32 secondWord;
};

// Expected identities, written out here rather than taken from the plug-in's code; both classes
// share firstWord and the last two words "Kvnd" and "Kvtr".
constexpr const char* expectedName = "Kestrune";
constexpr const char* expectedVendor = "Vennacort";
constexpr uint32 firstWord = 0xABCDEF01;
constexpr ClassExpectation componentClass { "Audio Module Class", 0x9182FAEB };
constexpr ClassExpectation controllerClass { "Component Controller Class", 0x1234ABCD };

// Settings for every activation in this test; readTone derives its block counts from them.
constexpr double sampleRate = 48000.0;
constexpr int32 blockSize = 512;

// Returns the first class whose category matches exactly and copies its 16-byte id into cidOut;
// cidOut is left untouched when nothing matches, and entries whose getClassInfo fails are skipped.
bool findClass (IPluginFactory& factory, const ClassExpectation& expected, TUID cidOut)
{
    for (int32 i = 0; i < factory.countClasses(); ++i)
    {
        PClassInfo info {};

        if (factory.getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, expected.category) == 0)
        {
            std::memcpy (cidOut, info.cid, sizeof (TUID));
            return true;
        }
    }

    return false;
}

// Checks the factory's own description, then each class entry in every info form the factory
// offers: plain, IPluginFactory2 and the UTF-16 form of IPluginFactory3.
void checkFactory (IPluginFactory& factory)
{
    PFactoryInfo info {};
    check (factory.getFactoryInfo (&info) == kResultOk, "getFactoryInfo succeeds");
    check (std::strcmp (info.vendor, expectedVendor) == 0, std::string ("factory vendor is Vennacort, got ") + info.vendor);
    check (info.url[0] == 0, std::string ("factory web address is empty, got ") + info.url);
    check (info.email[0] == 0, std::string ("factory e-mail address is empty, got ") + info.email);
    check (info.flags == PFactoryInfo::kUnicode, "factory flags are 16 (Unicode), got " + std::to_string (info.flags));
    check (factory.countClasses() == 2, "factory has two classes, got " + std::to_string (factory.countClasses()));

    // Wraps the borrowed factory only to use query(); the addRef balances the release this Ptr
    // performs at the end of the function, so main's reference is left intact.
    Ptr<IPluginFactory> self (&factory);
    self->addRef();
    auto factory2 = self.query<IPluginFactory2>();
    auto factory3 = self.query<IPluginFactory3>();
    check (static_cast<bool> (factory2), "factory offers IPluginFactory2");
    check (static_cast<bool> (factory3), "factory offers IPluginFactory3");

    // Each class is found by category, its id is split into words and compared, and then its entry
    // is found again by id, because no class is assumed to sit at a fixed index.
    for (const auto* expected : { &componentClass, &controllerClass })
    {
        const std::string label = std::string (expected->category) + ": ";
        TUID cid {};

        if (! check (findClass (factory, *expected, cid), label + "class present"))
            continue;

        uint32 words[4] {};
        // Splits the id into its four 32-bit words, the same form that firstWord, secondWord and
        // fourCharCode use, so the expectation is written as numbers instead of bytes.
        FUID::fromTUID (cid).to4Int (words[0], words[1], words[2], words[3]);
        check (words[0] == firstWord && words[1] == expected->secondWord
                   && words[2] == fourCharCode ("Kvnd") && words[3] == fourCharCode ("Kvtr"),
               label + "class identifier, got " + tuidHex (cid));

        // The index of the matching entry is needed because getClassInfo2 and getClassInfoUnicode
        // take an index, not an id.
        for (int32 i = 0; i < factory.countClasses(); ++i)
        {
            PClassInfo info {};
            factory.getClassInfo (i, &info);

            if (std::memcmp (info.cid, cid, sizeof (TUID)) != 0)
                continue;

            check (info.cardinality == PClassInfo::kManyInstances, label + "any number of instances");
            check (std::strcmp (info.name, expectedName) == 0, label + "name, got " + info.name);

            // The extended entries are read only when the factory answered the query; a missing
            // interface was already counted as a failure above.
            if (factory2)
            {
                PClassInfo2 info2 {};
                check (factory2->getClassInfo2 (i, &info2) == kResultOk, label + "getClassInfo2 succeeds");
                check (std::strcmp (info2.subCategories, "Fx") == 0, label + "sub-category, got " + info2.subCategories);
                check (std::strcmp (info2.vendor, expectedVendor) == 0, label + "vendor, got " + info2.vendor);
                check (std::strcmp (info2.version, "1.1") == 0, label + "version, got " + info2.version);
                // The plug-in must report the same SDK version string as the headers this test was
                // built with.
                check (std::strcmp (info2.sdkVersion, kVstVersionString) == 0, label + "SDK version, got " + info2.sdkVersion);
                check (info2.classFlags == 0, label + "class flags 0, got " + std::to_string (info2.classFlags));
            }

            if (factory3)
            {
                PClassInfoW infoW {};
                check (factory3->getClassInfoUnicode (i, &infoW) == kResultOk, label + "getClassInfoUnicode succeeds");
                check (narrow (infoW.name) == expectedName, label + "UTF-16 name, got " + narrow (infoW.name));
                check (narrow (infoW.vendor) == expectedVendor, label + "UTF-16 vendor, got " + narrow (infoW.vendor));
                check (narrow (infoW.version) == "1.1", label + "UTF-16 version, got " + narrow (infoW.version));
            }
        }
    }
}

// The version record that Windows shows in the module's properties.
void checkVersionRecord (const wchar_t* path)
{
    // GetFileVersionInfoSizeW returns 0 when the file has no version resource or cannot be read;
    // its second argument is an output the API requires and is not used here.
    DWORD unused = 0;
    const auto size = GetFileVersionInfoSizeW (path, &unused);

    if (! check (size > 0, "module has a version record"))
        return;

    std::vector<uint8> record (size);

    if (! check (GetFileVersionInfoW (path, 0, size, record.data()) != 0, "version record readable"))
        return;

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;

    // The root query "\\" yields the fixed block; 0x00010001 in the high doubleword is major 1 and
    // minor 1, and a zero low doubleword makes build and revision 0.
    if (check (VerQueryValueW (record.data(), L"\\", reinterpret_cast<void**> (&fixed), &length) != 0 && fixed != nullptr,
               "version record has fixed file information"))
        check (fixed->dwFileVersionMS == 0x00010001 && fixed->dwFileVersionLS == 0,
               "file version 1.1.0.0, got " + std::to_string (fixed->dwFileVersionMS >> 16) + "." + std::to_string (fixed->dwFileVersionMS & 0xffff)
                   + "." + std::to_string (fixed->dwFileVersionLS >> 16) + "." + std::to_string (fixed->dwFileVersionLS & 0xffff));

    // Each string is read from block 040904E4, language 0x0409 (US English) with code page 0x04E4
    // (1252); a missing key is reported as "nothing" in the message.
    for (const auto& [key, expected] : { std::pair { L"CompanyName", "Vennacort" }, std::pair { L"ProductName", "Kestrune" },
                                         std::pair { L"FileDescription", "Kestrune" }, std::pair { L"FileVersion", "1.1" },
                                         std::pair { L"ProductVersion", "1.1" } })
    {
        const auto query = std::wstring (L"\\StringFileInfo\\040904E4\\") + key;
        wchar_t* value = nullptr;
        const auto found = VerQueryValueW (record.data(), query.c_str(), reinterpret_cast<void**> (&value), &length) != 0 && value != nullptr;
        check (found && narrow (value) == expected,
               "version record " + narrow (key) + " is " + expected + ", got " + (found ? narrow (value) : std::string ("nothing")));
    }
}

// One component with its controller, initialised and connected as a host does.
struct PluginInstance
{
    // Creates, initialises and connects the two halves in a host's order; a step that fails counts
    // a failure and returns early, leaving later members empty so ok() is false. Only a reference
    // to host is kept, so the HostApplication must outlive the instance.
    PluginInstance (IPluginFactory& factory, HostApplication& host) : hostContext (host)
    {
        TUID componentCid {};
        TUID controllerCid {};

        // A missing class counts no failure here; the instance just stays empty.
        if (! findClass (factory, componentClass, componentCid) || ! findClass (factory, controllerClass, controllerCid))
            return;

        check (factory.createInstance (componentCid, Vst::IComponent::iid, component.out()) == kResultOk && component,
               "component created");

        if (! component)
            return;

        check (component->initialize (&host) == kResultOk, "component initialised");

        // The component must name the same controller id that the factory lists, since a host
        // creates the controller from this id.
        TUID reportedController {};
        check (component->getControllerClassId (reportedController) == kResultOk
                   && std::memcmp (reportedController, controllerCid, sizeof (TUID)) == 0,
               "component names the controller class");

        check (factory.createInstance (controllerCid, Vst::IEditController::iid, controller.out()) == kResultOk && controller,
               "controller created");

        if (! controller)
            return;

        check (controller->initialize (&host) == kResultOk, "controller initialised");

        // Both halves are initialised before their connection points are queried, and they are
        // connected in both directions.
        componentPoint = component.query<Vst::IConnectionPoint>();
        controllerPoint = controller.query<Vst::IConnectionPoint>();

        if (check (componentPoint && controllerPoint, "component and controller are connection points"))
        {
            check (componentPoint->connect (controllerPoint.get()) == kResultOk, "component connects to controller");
            check (controllerPoint->connect (componentPoint.get()) == kResultOk, "controller connects to component");
        }

        processor = component.query<Vst::IAudioProcessor>();
        check (static_cast<bool> (processor), "component is an audio processor");
    }

    // Tears down in reverse: disconnect both ways, drop the queried interfaces, then terminate the
    // controller before the component. The component and controller Ptrs release only after the
    // body, as members are destroyed.
    ~PluginInstance()
    {
        if (componentPoint && controllerPoint)
        {
            componentPoint->disconnect (controllerPoint.get());
            controllerPoint->disconnect (componentPoint.get());
        }

        processor.reset();
        componentPoint.reset();
        controllerPoint.reset();

        if (controller)
            controller->terminate();

        if (component)
            component->terminate();
    }

    // True only when construction got as far as the processor query; the check functions
    // dereference all three, so callers test this first.
    bool ok() const { return component && controller && processor; }

    // Follows a host's activation order: layout, sample size, setup, bus activation, setActive,
    // then setProcessing. Every step runs even after one fails, and the result says whether all
    // passed; setProcessing's own result is not checked.
    bool startProcessing()
    {
        Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
        bool good = check (processor->setBusArrangements (&stereo, 1, &stereo, 1) == kResultTrue, "stereo layout accepted");
        good &= check (processor->canProcessSampleSize (Vst::kSample32) == kResultTrue, "32-bit samples supported");

        // Fields in order: process mode, sample size, maximum block size, sample rate.
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, sampleRate };
        good &= check (processor->setupProcessing (setup) == kResultOk, "setupProcessing succeeds");
        good &= check (component->activateBus (Vst::kAudio, Vst::kInput, 0, true) == kResultOk, "input bus activated");
        good &= check (component->activateBus (Vst::kAudio, Vst::kOutput, 0, true) == kResultOk, "output bus activated");
        good &= check (component->setActive (true) == kResultOk, "component activated");
        processor->setProcessing (true);
        return good;
    }

    // Undoes startProcessing in reverse order, so the same instance can be activated again by the
    // next readTone.
    void stopProcessing()
    {
        processor->setProcessing (false);
        check (component->setActive (false) == kResultOk, "component deactivated");
    }

    // Runs one block through the plug-in; the output replaces the contents of left and right.
    bool process (std::vector<float>& left, std::vector<float>& right, std::vector<float>& outLeft, std::vector<float>& outRight)
    {
        // Both arrays point into the callers' vectors, which must each hold at least left.size()
        // samples; the block length is taken from left alone.
        float* inputs[2] { left.data(), right.data() };
        float* outputs[2] { outLeft.data(), outRight.data() };

        Vst::AudioBusBuffers inBus {};
        inBus.numChannels = 2;
        inBus.channelBuffers32 = inputs;

        Vst::AudioBusBuffers outBus {};
        outBus.numChannels = 2;
        outBus.channelBuffers32 = outputs;

        // A playing transport whose position advances by each block's length, so the plug-in sees
        // one continuous timeline across calls and across readTone runs on the same instance.
        Vst::ProcessContext context {};
        context.sampleRate = sampleRate;
        context.state = Vst::ProcessContext::kPlaying;
        context.projectTimeSamples = samplesProcessed;

        Vst::ProcessData data {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = static_cast<int32> (left.size());
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        data.processContext = &context;

        // The counter moves on before the call, so a failing block still advances the timeline.
        samplesProcessed += data.numSamples;
        return processor->process (data) == kResultOk;
    }

    // Serialises the component into a fresh stream and returns the bytes written; a failed
    // getState is counted and still returns whatever was written.
    std::vector<uint8> getState()
    {
        MemoryStream stream;
        check (component->getState (&stream) == kResultOk, "getState succeeds");
        return stream.bytes;
    }

    // Borrowed, not owned; the constructor passes it to both initialize calls.
    HostApplication& hostContext;
    Ptr<Vst::IComponent> component;
    Ptr<Vst::IEditController> controller;
    Ptr<Vst::IAudioProcessor> processor;
    Ptr<Vst::IConnectionPoint> componentPoint;
    Ptr<Vst::IConnectionPoint> controllerPoint;
    // The projectTimeSamples for the next block, kept for the life of the instance and never
    // reset.
    int64 samplesProcessed = 0;
};

// Expects exactly one stereo main audio bus each way, named "Input" and "Output" and active by
// default, and no event buses.
void checkBuses (Vst::IComponent& component)
{
    check (component.getBusCount (Vst::kAudio, Vst::kInput) == 1, "one audio input bus");
    check (component.getBusCount (Vst::kAudio, Vst::kOutput) == 1, "one audio output bus");
    check (component.getBusCount (Vst::kEvent, Vst::kInput) == 0, "no event input bus");
    check (component.getBusCount (Vst::kEvent, Vst::kOutput) == 0, "no event output bus");

    for (auto [direction, name] : { std::pair { Vst::kInput, "Input" }, std::pair { Vst::kOutput, "Output" } })
    {
        Vst::BusInfo info {};
        check (component.getBusInfo (Vst::kAudio, direction, 0, info) == kResultOk, std::string (name) + " bus info");
        check (narrow (info.name) == name, std::string (name) + " bus name, got " + narrow (info.name));
        check (info.channelCount == 2, std::string (name) + " bus is stereo");
        check (info.busType == Vst::kMain, std::string (name) + " bus is a main bus");
        check ((info.flags & Vst::BusInfo::kDefaultActive) != 0, std::string (name) + " bus active by default");
    }
}

// The 31-hash of a parameter's string id with the top bit cleared: the number the framework's
// client gives the parameter and hosts store automation under.
Vst::ParamID vst3ParamId (const char* id)
{
    // Computes hash = 31 * hash + byte over the string in 32-bit unsigned arithmetic, which wraps
    // on overflow, then clears bit 31; "ab", for instance, gives 31 * 97 + 98 = 3105.
    uint32 hash = 0;

    for (; *id != 0; ++id)
        hash = 31 * hash + static_cast<uint8> (*id);

    return hash & 0x7fffffffu;
}

// Expects the parameters in a fixed order: the three named ones under their hashed ids, then the
// bypass at index 3 under a fixed id.
void checkParameters (Vst::IEditController& controller)
{
    struct Expected
    {
        Vst::ParamID id;
        const char* title;
        double defaultNormalised;
    };

    // Defaults in normalised form: ((6000 - 1000) / 15000)^0.5, ((0.25 - 0.01) / 1.99)^0.4, 0.4.
    const Expected expected[] {
        { vst3ParamId ("cutoff"), "Analysis Cutoff", 0.5773503 },
        { vst3ParamId ("smoothing"), "Smoothing", 0.4290849 },
        { vst3ParamId ("sonifyGain"), "Tone Level", 0.4 },
        { 0x62797073, "Bypass", 0.0 },
    };

    // Stops when the count differs, because the loop pairs info and expected[] by position and
    // would compare the wrong entries.
    if (! check (controller.getParameterCount() == 4, "three parameters and the bypass, got " + std::to_string (controller.getParameterCount())))
        return;

    for (int32 i = 0; i < 4; ++i)
    {
        Vst::ParameterInfo info {};
        const auto& want = expected[i];
        check (controller.getParameterInfo (i, info) == kResultOk, std::string (want.title) + ": parameter info");
        check (info.id == want.id, std::string (want.title) + ": VST3 id " + std::to_string (want.id) + ", got " + std::to_string (info.id));
        check (narrow (info.title) == want.title, std::string (want.title) + ": title, got " + narrow (info.title));
        // Defaults are compared within 1e-5 because the expected values are rounded to seven
        // decimals.
        check (std::abs (info.defaultNormalizedValue - want.defaultNormalised) < 1.0e-5,
               std::string (want.title) + ": default " + std::to_string (want.defaultNormalised) + ", got " + std::to_string (info.defaultNormalizedValue));
        // Also checks the controller's live value, not only the declared default.
        check (std::abs (controller.getParamNormalized (info.id) - want.defaultNormalised) < 1.0e-5, std::string (want.title) + ": starts at its default");
        check ((info.flags & Vst::ParameterInfo::kCanAutomate) != 0, std::string (want.title) + ": automatable");
        // The bypass flag must be set at index 3 and clear at the other three.
        check (((info.flags & Vst::ParameterInfo::kIsBypass) != 0) == (i == 3), std::string (want.title) + ": bypass flag only on the bypass");
    }
}

// Checks the starting layout and the tail, then refused layouts; the last call both checks
// acceptance of stereo and leaves both buses stereo.
void checkLayouts (Vst::IAudioProcessor& processor)
{
    Vst::SpeakerArrangement arrangement = 0;
    check (processor.getBusArrangement (Vst::kInput, 0, arrangement) == kResultOk && arrangement == Vst::SpeakerArr::kStereo, "input starts stereo");
    check (processor.getBusArrangement (Vst::kOutput, 0, arrangement) == kResultOk && arrangement == Vst::SpeakerArr::kStereo, "output starts stereo");
    check (processor.getTailSamples() == 0, "no tail");

    Vst::SpeakerArrangement mono = Vst::SpeakerArr::kMono;
    Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
    Vst::SpeakerArrangement surround = Vst::SpeakerArr::k51;
    check (processor.setBusArrangements (&mono, 1, &mono, 1) != kResultTrue, "mono in and out refused");
    check (processor.setBusArrangements (&stereo, 1, &surround, 1) != kResultTrue, "stereo in with 5.1 out refused");
    check (processor.setBusArrangements (&stereo, 1, &stereo, 1) == kResultTrue, "stereo in and out accepted");
}

// A deterministic broadband signal in which one channel is a delayed copy of the other:
// a positive delay delays the left channel (the right leads), a negative one the right.
class DelayedNoise
{
public:
    // The history holds delay + 1 samples, so the sample written delaySamples steps ago is still
    // present; a zero delay gives a one-slot history and identical channels.
    explicit DelayedNoise (int delaySamplesIn)
        : delaySamples (std::abs (delaySamplesIn)), leftIsDelayed (delaySamplesIn > 0), history (size_t (delaySamples) + 1)
    {
    }

    void fill (std::vector<float>& left, std::vector<float>& right)
    {
        for (size_t i = 0; i < left.size(); ++i)
        {
            // A linear congruential generator from a fixed seed, so every instance produces the
            // same noise; the multiply-add wraps modulo 2^32.
            state = state * 1664525u + 1013904223u;
            // The top 24 bits scaled to [0, 1), centred and halved give samples in [-0.25, 0.25).
            const auto sample = (static_cast<float> (state >> 8) / 16777216.0f - 0.5f) * 0.5f;
            history[writeIndex] = sample;
            // Reads the sample written delaySamples calls ago: with delay 2 the history has 3
            // slots, and at writeIndex 0 it reads slot (0 + 3 - 2) % 3 = 1. Until the history
            // fills, the delayed channel reads its starting zeros.
            const auto delayed = history[(writeIndex + history.size() - size_t (delaySamples)) % history.size()];
            writeIndex = (writeIndex + 1) % history.size();
            // The delayed copy goes left when the constructor's delay was positive, else right.
            left[i] = leftIsDelayed ? delayed : sample;
            right[i] = leftIsDelayed ? sample : delayed;
        }
    }

private:
    int delaySamples;
    bool leftIsDelayed;
    std::vector<float> history;
    size_t writeIndex = 0;
    // Carried across fill calls, so consecutive blocks continue one noise stream.
    uint32_t state = 0x12345678u;
};

struct ToneReading
{
    // processed: every process call returned kResultOk; finite: no NaN or infinity in any output
    // sample.
    bool processed = false;
    bool finite = false;
    double rmsLeft = 0.0;
    double rmsRight = 0.0;
    // Stays 0 when fewer than two rising zero crossings were found.
    double pitchHz = 0.0;

    // Right level over left, so above 1 means the tone sits to the right; a silent left gives 0
    // instead of a division by zero.
    double ratio() const { return rmsLeft > 0.0 ? rmsRight / rmsLeft : 0.0; }
};

// Plays three seconds of the delayed noise from a fresh activation and reads the tone over the
// last second: by then the analysis, the quality gate and the tone's glides have settled.
ToneReading readTone (PluginInstance& instance, int delaySamples)
{
    ToneReading reading;

    // When activation fails nothing is played, processed stays false and stopProcessing is not
    // called.
    if (! instance.startProcessing())
        return reading;

    // 281 blocks in all (144000 / 512, truncated), of which the last 93 (48000 / 512) are
    // measured: 47616 samples, just under a second.
    constexpr int totalBlocks = int (3 * sampleRate) / blockSize;
    constexpr int measuredBlocks = int (sampleRate) / blockSize;

    DelayedNoise noise (delaySamples);
    std::vector<float> left (blockSize), right (blockSize), outLeft (blockSize), outRight (blockSize);
    // Collects each measured block as 512 left samples followed by 512 right ones, so the louder
    // channel can be chosen once both levels are known.
    std::vector<float> louder;
    reading.processed = true;
    reading.finite = true;
    double sumLeft = 0.0, sumRight = 0.0;

    for (int block = 0; block < totalBlocks; ++block)
    {
        noise.fill (left, right);
        // The &= keeps processed false once any block fails.
        reading.processed &= instance.process (left, right, outLeft, outRight);

        // Finiteness is checked over all 281 blocks, not only the measured ones.
        for (int i = 0; i < blockSize; ++i)
            reading.finite &= std::isfinite (outLeft[size_t (i)]) && std::isfinite (outRight[size_t (i)]);

        if (block >= totalBlocks - measuredBlocks)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                sumLeft += double (outLeft[size_t (i)]) * outLeft[size_t (i)];
                sumRight += double (outRight[size_t (i)]) * outRight[size_t (i)];
            }

            louder.insert (louder.end(), outLeft.begin(), outLeft.end());
            louder.insert (louder.end(), outRight.begin(), outRight.end());
        }
    }

    // RMS over the 93 measured blocks of each channel.
    const auto measured = size_t (measuredBlocks) * size_t (blockSize);
    reading.rmsLeft = std::sqrt (sumLeft / double (measured));
    reading.rmsRight = std::sqrt (sumRight / double (measured));

    // Pitch from the rising zero crossings of the louder channel, interpolated between samples.
    const bool useRight = reading.rmsRight >= reading.rmsLeft;
    // Rebuilds one continuous channel from the interleaved blocks: measured block b of the chosen
    // channel starts at b * 1024, plus 512 for the right.
    std::vector<float> channel;

    for (size_t block = 0; block < size_t (measuredBlocks); ++block)
        for (size_t i = 0; i < size_t (blockSize); ++i)
            channel.push_back (louder[block * 2 * size_t (blockSize) + (useRight ? size_t (blockSize) : 0) + i]);

    // first and last are the fractional positions of the first and the latest rising crossing;
    // crossings counts the whole periods between them.
    double first = -1.0, last = -1.0;
    int crossings = 0;

    for (size_t i = 1; i < channel.size(); ++i)
    {
        if (channel[i - 1] < 0.0f && channel[i] >= 0.0f)
        {
            // Linear interpolation of the zero: with -0.1 at i - 1 and 0.3 at i, the crossing lies
            // at (i - 1) + 0.1 / 0.4, a quarter sample on.
            const auto at = double (i - 1) + double (-channel[i - 1]) / double (channel[i] - channel[i - 1]);

            if (first < 0.0)
                first = at;
            else
                ++crossings;

            last = at;
        }
    }

    // Periods over elapsed seconds: 199 periods across 47760 samples at 48 kHz give 199 * 48000 /
    // 47760 = 200 Hz.
    if (crossings > 0)
        reading.pitchHz = crossings * sampleRate / (last - first);

    // Leaves the instance inactive, so the next readTone can run startProcessing on it again.
    instance.stopProcessing();
    return reading;
}

// Formats the three measured values for failure messages.
std::string describe (const ToneReading& reading)
{
    return "pitch " + std::to_string (reading.pitchHz) + " Hz, rms left " + std::to_string (reading.rmsLeft)
         + ", rms right " + std::to_string (reading.rmsRight);
}

// The guidance tone replaces the audio. Two samples of delay at 48 kHz are 41.7 us: past the
// 25 us knee, so the pitch is the flat 200 Hz, with the pan at position 0.61 (cos 0.30 and
// sin 0.95 of the constant-power law, a level ratio of about 3.2) towards the leading side.
// Identical channels give the aligned tone: 2000 Hz, centred.
void checkGuidanceTone (PluginInstance& instance)
{
    const auto aligned = readTone (instance, 0);
    check (aligned.processed && aligned.finite, "aligned: every block processed, output finite");
    // The pitch tolerance is 20 Hz around 2000 Hz here and 4 Hz around 200 Hz below.
    check (std::abs (aligned.pitchHz - 2000.0) < 20.0, "aligned: 2000 Hz tone, " + describe (aligned));
    // Audible means left RMS above 0.1; centred means the two levels within 1% of each other.
    check (aligned.rmsLeft > 0.1 && std::abs (aligned.ratio() - 1.0) < 0.01, "aligned: audible and centred, " + describe (aligned));

    const auto rightLeads = readTone (instance, 2);
    check (rightLeads.processed && rightLeads.finite, "right leads: every block processed, output finite");
    check (std::abs (rightLeads.pitchHz - 200.0) < 4.0, "right leads by 41.7 us: 200 Hz tone, " + describe (rightLeads));
    // The same 2.6 to 3.9 window is applied mirrored for the left lead, as 1 / 3.9 to 1 / 2.6.
    check (rightLeads.ratio() > 2.6 && rightLeads.ratio() < 3.9, "right leads by 41.7 us: tone on the right, " + describe (rightLeads));

    const auto leftLeads = readTone (instance, -2);
    check (std::abs (leftLeads.pitchHz - 200.0) < 4.0, "left leads by 41.7 us: 200 Hz tone, " + describe (leftLeads));
    check (leftLeads.ratio() > 1.0 / 3.9 && leftLeads.ratio() < 1.0 / 2.6, "left leads by 41.7 us: tone on the left, " + describe (leftLeads));
}

// The processor's own part of a saved state: magic 0x21324356, the XML text's length, the text
// and a zero byte, little-endian. The framework's client appends its own record after it.
bool splitState (const std::vector<uint8>& state, std::string& xml)
{
    // Nine bytes is the smallest blob: 4 magic, 4 length, an empty text and its zero byte.
    if (state.size() < 9)
        return false;

    const auto readLittleEndian = [&state] (size_t offset)
    {
        return uint32 (state[offset]) | uint32 (state[offset + 1]) << 8 | uint32 (state[offset + 2]) << 16 | uint32 (state[offset + 3]) << 24;
    };

    const auto magic = readLittleEndian (0);
    const auto length = readLittleEndian (4);

    // The text and its terminator must fit, length + 9 bytes in all, with a zero right after the
    // text; a 100-byte text needs at least 109 bytes and state[108] == 0. Bytes past that belong
    // to the framework's record and are ignored here.
    if (magic != 0x21324356u || size_t (length) + 9 > state.size() || state[8 + length] != 0)
        return false;

    // The text is copied without its terminator.
    xml.assign (reinterpret_cast<const char*> (state.data() + 8), length);
    return true;
}

// Builds the inverse of splitState's layout, magic, length, text and zero byte, with nothing
// behind the zero.
std::vector<uint8> makeState (const std::string& xml)
{
    std::vector<uint8> state;
    // Writes the least significant byte first, matching readLittleEndian.
    const auto putLittleEndian = [&state] (uint32 value)
    {
        for (int shift = 0; shift < 32; shift += 8)
            state.push_back (static_cast<uint8> (value >> shift));
    };

    putLittleEndian (0x21324356u);
    putLittleEndian (static_cast<uint32> (xml.size()));

    for (const auto c : xml)
        state.push_back (static_cast<uint8> (c));

    state.push_back (0);
    return state;
}

bool contains (const std::string& text, const std::string& part) { return text.find (part) != std::string::npos; }

void checkStateRoundTrip (IPluginFactory& factory, HostApplication& host, PluginInstance& first)
{
    const auto saved = first.getState();
    std::string xml;

    if (check (splitState (saved, xml), "state starts with the framework's XML blob"))
    {
        // rfind at position 0 tests for a prefix: the declaration, one blank, then the start of
        // the root element.
        check (xml.rfind ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Kestrune", 0) == 0, "state: declaration, a blank, then the root, got " + xml.substr (0, 60));
        // Values are matched by prefix, so "6000" also matches "6000.0" or any longer number
        // starting with those digits.
        check (contains (xml, "<PARAM id=\"cutoff\" value=\"6000") && contains (xml, "<PARAM id=\"smoothing\" value=\"0.25")
                   && contains (xml, "<PARAM id=\"sonifyGain\" value=\"0.4"),
               "state: the three parameters at their defaults, got " + xml);
        check (! contains (xml, "targetDelayUs") && ! contains (xml, "azimuthCalibrated"), "state: no calibration before one was made");
    }

    // A second instance on the same factory and host receives the saved bytes, as when a project
    // is reopened.
    PluginInstance second (factory, host);

    if (! second.ok())
        return;

    // Each call gets its own stream that starts at the first byte of the saved state.
    MemoryStream restoreStream (saved);
    check (second.component->setState (&restoreStream) == kResultOk, "setState succeeds");

    // The framework's controller reads the values from the connected processor and reports
    // kNotImplemented from the SDK's base class, so only its values say whether it worked.
    MemoryStream controllerStream (saved);
    second.controller->setComponentState (&controllerStream);
    // Compares every parameter's normalised value between the two controllers, stopping at the
    // first difference of 1e-6 or more.
    bool valuesMatch = second.controller->getParameterCount() == first.controller->getParameterCount();

    for (int32 i = 0; valuesMatch && i < first.controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        first.controller->getParameterInfo (i, info);
        valuesMatch = std::abs (second.controller->getParamNormalized (info.id) - first.controller->getParamNormalized (info.id)) < 1.0e-6;
    }

    check (valuesMatch, "controller shows the restored parameter values");
    // Byte-for-byte equality covers both the XML and the record appended behind it.
    check (second.getState() == saved, "state survives a save, restore and save unchanged");
}

// Builds a state text in the layout checked by checkStateRoundTrip, with smoothing fixed at 0.25;
// rootAttributes must start with a blank when not empty.
std::string stateXml (const std::string& rootAttributes, const std::string& cutoff, const std::string& level)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Kestrune" + rootAttributes + ">"
           "<PARAM id=\"cutoff\" value=\"" + cutoff + "\"/><PARAM id=\"smoothing\" value=\"0.25\"/>"
           "<PARAM id=\"sonifyGain\" value=\"" + level + "\"/></Kestrune>";
}

// Restores a state as a host does: the component first, then the controller.
void restoreState (PluginInstance& instance, const std::string& xml, const std::string& label)
{
    // setComponentState's result is not checked; callers judge it by the controller's values.
    MemoryStream stream (makeState (xml));
    check (instance.component->setState (&stream) == kResultOk, label + ": setState succeeds");

    MemoryStream controllerStream (makeState (xml));
    instance.controller->setComponentState (&controllerStream);
}

// A state written by a host project: the parameters it holds take effect in the controller,
// in the next saved state and in the sound.
void checkRestoredParameters (IPluginFactory& factory, HostApplication& host)
{
    PluginInstance instance (factory, host);

    if (! instance.ok())
        return;

    // 0.800000011920929 is the float nearest 0.8 written out as a double.
    restoreState (instance, stateXml ("", "8000.0", "0.800000011920929"), "project state");
    // 0.6831301 follows the cutoff mapping in checkParameters: ((8000 - 1000) / 15000)^0.5 =
    // 0.46667^0.5.
    check (std::abs (instance.controller->getParamNormalized (vst3ParamId ("cutoff")) - 0.6831301) < 1.0e-5,
           "controller shows the restored cutoff of 8000 Hz");
    check (std::abs (instance.controller->getParamNormalized (vst3ParamId ("sonifyGain")) - 0.8) < 1.0e-5,
           "controller shows the restored tone level of 0.8");

    std::string xml;

    if (check (splitState (instance.getState(), xml), "restored state saves again"))
        check (contains (xml, "<PARAM id=\"cutoff\" value=\"8000") && contains (xml, "<PARAM id=\"sonifyGain\" value=\"0.8"),
               "restored parameters are saved again, got " + xml);

    // Centred at level 0.8: 0.8 x 0.7071 / sqrt 2 = 0.4 on each side, twice the default's.
    const auto reading = readTone (instance, 0);
    check (std::abs (reading.pitchHz - 2000.0) < 20.0, "restored state: aligned tone, " + describe (reading));
    // Each side must be within 0.02 of 0.4.
    check (std::abs (reading.rmsLeft - 0.4) < 0.02 && std::abs (reading.rmsRight - 0.4) < 0.02,
           "restored state: tone at the restored level, " + describe (reading));
}

// A state saved after a calibration to 41.7 us: the same 41.7 us delay then reads as aligned,
// so the tone is the high centred one instead of the low one on the right.
void checkRestoredCalibration (IPluginFactory& factory, HostApplication& host)
{
    PluginInstance instance (factory, host);

    if (! instance.ok())
        return;

    // 41.66666793823242 is 2 / 48000 s, 41.667 us, held as a float and printed as a double.
    restoreState (instance, stateXml (" targetDelayUs=\"41.66666793823242\" azimuthCalibrated=\"1\"", "6000.0", "0.4"), "calibrated state");

    std::string xml;

    if (check (splitState (instance.getState(), xml), "calibrated state saves again"))
        check (contains (xml, "targetDelayUs=\"41.66") && contains (xml, "azimuthCalibrated=\"1\""),
               "calibration survives the restore, got " + xml);

    // A damaged project: another calibration after a blank, holding 64 characters each
    // written in four bytes where one would do. It is refused whole.
    std::string overlong;

    // Builds 256 bytes of four-byte sequences for the note attribute.
    for (int i = 0; i < 64; ++i)
        overlong += "\xf0\x80\x80\x81";

    // The leading blank goes before the declaration, and the damaged state carries its own
    // targetDelayUs of 5.0, which must not replace the restored 41.66.
    MemoryStream damaged (makeState (std::string (1, ' ').append (
        stateXml (" targetDelayUs=\"5.0\" azimuthCalibrated=\"1\" note=\"" + overlong + "\"", "6000.0", "0.4"))));
    // Only a return of kResultOk is required here; the saved state that follows shows whether the
    // earlier calibration was kept.
    check (instance.component->setState (&damaged) == kResultOk, "overlong characters: setState returns");

    if (check (splitState (instance.getState(), xml), "overlong characters: the state saves again"))
        check (contains (xml, "targetDelayUs=\"41.66") && ! contains (xml, "note="),
               "overlong characters: the calibration stays, got " + xml);

    // With a 41.7 us target the two-sample delay should read as aligned; the thresholds are looser
    // than checkGuidanceTone's: above 1500 Hz and a ratio within 10% of 1.
    const auto reading = readTone (instance, 2);
    check (reading.pitchHz > 1500.0, "41.7 us against a 41.7 us target: the high tone, " + describe (reading));
    check (std::abs (reading.ratio() - 1.0) < 0.1, "41.7 us against a 41.7 us target: centred, " + describe (reading));
}

// A project damaged on disk: the size field of the framework's record behind the state says
// 2^32 + 256 bytes. The host's call returns, the calibration in front of the record comes
// back, and the bypass keeps the value an intact record gave it.
void checkDamagedPrivateRecord (IPluginFactory& factory, HostApplication& host)
{
    PluginInstance instance (factory, host);

    if (! instance.ok())
        return;

    // A fresh state supplies an intact framework record to reuse.
    const auto fresh = instance.getState();
    std::string xml;

    if (! check (splitState (fresh, xml), "fresh state starts with the framework's XML blob"))
        return;

    // Eight zero bytes, the tree, its 64-bit size, the 15-byte identifier. The tree ends with
    // the bypass flag's marker (3 for false, 2 for true) and a zero child count.
    const std::vector<uint8> record (fresh.begin() + static_cast<std::ptrdiff_t> (xml.size() + 9), fresh.end());

    // Counting back past the 15 identifier bytes and the 8 size bytes leaves the child count at
    // size - 24 and the bypass marker at size - 25; more than 31 bytes means at least one tree
    // byte besides those and the 8 leading zeros.
    if (! check (record.size() > 31 && record[record.size() - 25] == 3, "fresh state ends with the framework's record, not bypassed"))
        return;

    auto bypassedRecord = record;
    // The same record with the marker set to 2, used to put the plug-in into bypass before the
    // damaged state arrives.
    bypassedRecord[record.size() - 25] = 2;

    // Appends a record to a copy of a blob; state is taken by value, so the blob passed in is
    // unchanged.
    const auto withRecord = [] (std::vector<uint8> state, const std::vector<uint8>& trailer)
    {
        state.insert (state.end(), trailer.begin(), trailer.end());
        return state;
    };

    const std::vector<uint8> freshBlob (fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t> (xml.size() + 9));
    MemoryStream bypassStream (withRecord (freshBlob, bypassedRecord));
    instance.component->setState (&bypassStream);

    // Unless the bypassed record comes back byte for byte, the final check on the bypass staying
    // on would prove nothing, so the test stops here.
    if (! check (instance.getState() == withRecord (freshBlob, bypassedRecord), "an intact record restores the bypass"))
        return;

    // A calibrated blob in front and the original, not bypassed, record behind, whose size field
    // is overwritten next.
    auto damaged = withRecord (makeState (stateXml (" targetDelayUs=\"41.66666793823242\" azimuthCalibrated=\"1\"", "6000.0", "0.4")), record);
    // 2^32 + 256 as a 64-bit value; memcpy stores it in this platform's byte order in the 8 bytes
    // just before the 15-byte identifier.
    const uint64 sizeField = 0x0000000100000100ull;
    std::memcpy (damaged.data() + damaged.size() - 15 - 8, &sizeField, 8);

    MemoryStream stream (damaged);
    check (instance.component->setState (&stream) == kResultOk, "damaged record: setState returns");

    const auto restored = instance.getState();

    if (check (splitState (restored, xml), "damaged record: the state saves again"))
        check (contains (xml, "targetDelayUs=\"41.66") && contains (xml, "azimuthCalibrated=\"1\""),
               "damaged record: the calibration in front of it is restored, got " + xml);

    // The new state must end with the bypassed record, so the damaged record, whose marker said
    // not bypassed, left the bypass as it was.
    check (restored.size() > bypassedRecord.size()
               && std::equal (bypassedRecord.begin(), bypassedRecord.end(), restored.end() - static_cast<std::ptrdiff_t> (bypassedRecord.size())),
           "damaged record: set aside, the bypass stays on");
}

// Copies a window's client area from the screen into 32-bit pixels (top row first).
std::vector<uint32> captureClientArea (HWND window, int width, int height)
{
    POINT origin { 0, 0 };
    // The copy is taken from the screen's device context, so the client origin is converted to
    // screen coordinates first.
    ClientToScreen (window, &origin);

    const auto screen = GetDC (nullptr);
    const auto memory = CreateCompatibleDC (screen);
    const auto bitmap = CreateCompatibleBitmap (screen, width, height);
    // The bitmap is selected into the memory context for BitBlt and deselected before GetDIBits,
    // which needs a bitmap not selected into any device context.
    const auto previous = SelectObject (memory, bitmap);
    BitBlt (memory, 0, 0, width, height, screen, origin.x, origin.y, SRCCOPY);
    SelectObject (memory, previous);

    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof (BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height asks for top-down rows, so pixels[0] is the top-left pixel.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    std::vector<uint32> pixels (size_t (width) * size_t (height));
    GetDIBits (memory, bitmap, 0, UINT (height), pixels.data(), &info, DIB_RGB_COLORS);

    // The screen context from GetDC goes back through ReleaseDC, while the memory context and
    // bitmap are deleted.
    DeleteObject (bitmap);
    DeleteDC (memory);
    ReleaseDC (nullptr, screen);
    return pixels;
}

bool writeBitmapFile (const std::wstring& path, const std::vector<uint32>& pixels, int width, int height)
{
    // Writes an uncompressed 32-bit BMP with the same top-down negative height; the pixels start
    // right after the two headers, 14 + 40 = 54 bytes in.
    BITMAPINFOHEADER header {};
    header.biSize = sizeof (header);
    header.biWidth = width;
    header.biHeight = -height;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    header.biSizeImage = DWORD (pixels.size() * sizeof (uint32));

    BITMAPFILEHEADER fileHeader {};
    fileHeader.bfType = 0x4D42; // "BM"
    fileHeader.bfOffBits = sizeof (fileHeader) + sizeof (header);
    fileHeader.bfSize = fileHeader.bfOffBits + header.biSizeImage;

    auto* file = _wfopen (path.c_str(), L"wb");

    if (file == nullptr)
        return false;

    // Stops at the first short write; the file is closed either way, and a failed close also
    // counts as a failure.
    bool good = std::fwrite (&fileHeader, sizeof (fileHeader), 1, file) == 1
             && std::fwrite (&header, sizeof (header), 1, file) == 1
             && std::fwrite (pixels.data(), header.biSizeImage, 1, file) == 1;
    good &= std::fclose (file) == 0;
    return good;
}

// Opens the editor in a window of ours, as a host does, and keeps a screenshot of it.
void checkEditor (PluginInstance& instance, const std::wstring& screenshotFolder)
{
    // createView hands over a new reference, which the Ptr takes without an addRef.
    Ptr<IPlugView> view (instance.controller->createView (Vst::ViewType::kEditor));

    if (! check (static_cast<bool> (view), "controller creates the editor view"))
        return;

    check (view->isPlatformTypeSupported (kPlatformTypeHWND) == kResultTrue, "editor view supports HWND parents");

    ViewRect size {};
    check (view->getSize (&size) == kResultOk, "editor view reports its size");
    const auto width = size.getWidth();
    const auto height = size.getHeight();

    // Everything after depends on the exact size: the host window and the screenshot are built
    // from it.
    if (! check (width == 460 && height == 330, "editor is 460 x 330, got " + std::to_string (width) + " x " + std::to_string (height)))
        return;

    check (view->canResize() == kResultFalse, "editor is not resizable");

    WNDCLASSW windowClass {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW (nullptr);
    windowClass.lpszClassName = L"KestruneTestHostWindow";
    windowClass.hbrBackground = static_cast<HBRUSH> (GetStockObject (BLACK_BRUSH));
    RegisterClassW (&windowClass);

    // AdjustWindowRect grows the rectangle by the frame and title bar, so the client area comes
    // out exactly the editor's size.
    RECT frame { 0, 0, width, height };
    AdjustWindowRect (&frame, WS_OVERLAPPEDWINDOW, FALSE);
    const auto window = CreateWindowExW (0, windowClass.lpszClassName, L"Kestrune", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20,
                                         frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, windowClass.hInstance, nullptr);

    if (! check (window != nullptr, "host window created"))
        return;

    if (check (view->attached (window, kPlatformTypeHWND) == kResultOk, "editor view attaches to the host window"))
    {
        // Gives the editor two seconds of message processing to create and paint its child window
        // before it is looked for and captured.
        pumpMessages (2000);

        const auto editorWindow = GetWindow (window, GW_CHILD);
        check (editorWindow != nullptr && IsWindowVisible (editorWindow), "the editor shows a visible child window");

        const auto pixels = captureClientArea (window, width, height);
        // Counts distinct pixel values; an unpainted window on the black background would give one
        // or two, so eight or more is taken as drawn controls.
        const std::set<uint32> colours (pixels.begin(), pixels.end());
        check (colours.size() >= 8, "the editor paints its controls, got " + std::to_string (colours.size()) + " colours");
        check (writeBitmapFile (screenshotFolder + L"\\KestruneEditorUnderWine.bmp", pixels, width, height), "screenshot written");

        check (view->removed() == kResultOk, "editor view detaches");
        pumpMessages (200);
    }

    // The view is released before its parent window is destroyed.
    view.reset();
    DestroyWindow (window);
}
} // namespace

int main()
{
    int argc = 0;
    // argv[0] is the program path, so the module path is argv[1]; the array is freed with
    // LocalFree at the end.
    auto** argv = CommandLineToArgvW (GetCommandLineW(), &argc);

    // Without options the run needs no display; --editor opens the editor and needs one.
    const bool editorOnly = argv != nullptr && argc == 4 && std::wstring (argv[2]) == L"--editor";

    // Accepted forms are the program with a module (argc 2), or the program, the module, --editor
    // and a folder (argc 4); anything else prints the usage and exits with 2.
    if (argv == nullptr || (argc != 2 && ! editorOnly))
    {
        std::printf ("usage: ModuleHostTest <module .vst3 file> [--editor <screenshot folder>]\n");
        return 2;
    }

    // The version record is read from the file before the module is loaded, and only in the full
    // run.
    if (! editorOnly)
        checkVersionRecord (argv[1]);

    const auto module = LoadLibraryW (argv[1]);

    if (! check (module != nullptr, "LoadLibraryW loads the module (error " + std::to_string (GetLastError()) + ")"))
    {
        std::printf ("%d passed, %d failed\n", passed, failed);
        return 1;
    }

    using BoolEntry = bool (PLUGIN_API*)();
    using FactoryEntry = IPluginFactory* (PLUGIN_API*)();
    // InitDll and ExitDll are the Windows module's load and unload entry points; all three must be
    // found before any of them is called.
    const auto initDll = reinterpret_cast<BoolEntry> (reinterpret_cast<void*> (GetProcAddress (module, "InitDll")));
    const auto exitDll = reinterpret_cast<BoolEntry> (reinterpret_cast<void*> (GetProcAddress (module, "ExitDll")));
    const auto getFactory = reinterpret_cast<FactoryEntry> (reinterpret_cast<void*> (GetProcAddress (module, "GetPluginFactory")));

    if (check (initDll != nullptr && exitDll != nullptr && getFactory != nullptr, "module exports its three entry points"))
    {
        check (initDll(), "InitDll returns true");

        {
            // This inner scope ends the instance, the factory and the host, in that order, before
            // ExitDll runs, so no plug-in object outlives the module's exit.
            HostApplication host;
            Ptr<IPluginFactory> factory (getFactory());

            if (check (static_cast<bool> (factory), "GetPluginFactory returns a factory"))
            {
                if (! editorOnly)
                    checkFactory (*factory);

                // This one instance serves either the editor run or the whole sequence; the later
                // checks create further instances of their own.
                PluginInstance instance (*factory, host);

                // The editor run checks only the editor, so it includes no processing or state
                // checks.
                if (instance.ok() && editorOnly)
                {
                    checkEditor (instance, argv[3]);
                }
                else if (instance.ok())
                {
                    checkBuses (*instance.component);
                    checkParameters (*instance.controller);
                    checkLayouts (*instance.processor);
                    checkGuidanceTone (instance);
                    checkStateRoundTrip (*factory, host, instance);
                    checkRestoredParameters (*factory, host);
                    checkRestoredCalibration (*factory, host);
                    checkDamagedPrivateRecord (*factory, host);
                }
            }
        }

        // ExitDll runs only when the entry points were found, and after every plug-in object has
        // been released.
        check (exitDll(), "ExitDll returns true");
    }

    FreeLibrary (module);
    LocalFree (argv);

    std::printf ("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
