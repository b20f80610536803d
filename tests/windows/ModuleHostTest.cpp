// A minimal VST3 host, built for Windows and run under Wine: it loads Kestrune.vst3 the way a
// host does and checks what a host relies on. It has no test framework (there is no mingw
// GoogleTest in Debian), so every check counts into the closing "N passed, N failed" line.
#include <windows.h>
#include <shellapi.h>

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Steinberg;

namespace
{
int passed = 0;
int failed = 0;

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

template <typename Char>
std::string narrow (const Char* text)
{
    std::string result;

    for (; *text != 0; ++text)
        result += *text < 128 ? static_cast<char> (*text) : '?';

    return result;
}

std::string tuidHex (const TUID tuid)
{
    char8 text[33] {};
    FUID::fromTUID (tuid).toString (text);
    return text;
}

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
    explicit Ptr (Interface* p) : object (p) {}
    Ptr (const Ptr&) = delete;
    Ptr& operator= (const Ptr&) = delete;
    Ptr (Ptr&& other) noexcept : object (other.object) { other.object = nullptr; }

    Ptr& operator= (Ptr&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            object = other.object;
            other.object = nullptr;
        }

        return *this;
    }

    ~Ptr() { reset(); }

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
    void** out() { reset(); return reinterpret_cast<void**> (&object); }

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

#define KESTRUNE_REFCOUNT_METHODS                                              \
    uint32 PLUGIN_API addRef() override { return ++refCount; }                 \
    uint32 PLUGIN_API release() override { return --refCount; }                \
    std::atomic<uint32> refCount { 1 };

// The host's application context. It offers no messages or attribute lists, which the
// framework's component and controller do without when connected directly.
class HostApplication : public Vst::IHostApplication
{
public:
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const char16_t hostName[] = u"Kestrune module test";
        std::memcpy (name, hostName, sizeof (hostName));
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }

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

// A growable in-memory stream for state chunks.
class MemoryStream : public IBStream
{
public:
    MemoryStream() = default;
    explicit MemoryStream (std::vector<uint8> initial) : bytes (std::move (initial)) {}

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        const auto available = static_cast<int64> (bytes.size()) - position;
        const auto count = static_cast<int32> (std::max<int64> (0, std::min<int64> (numBytes, available)));

        if (count > 0)
            std::memcpy (buffer, bytes.data() + position, static_cast<size_t> (count));

        position += count;

        if (numBytesRead != nullptr)
            *numBytesRead = count;

        return kResultOk;
    }

    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        if (numBytes < 0)
            return kInvalidArgument;

        const auto end = static_cast<size_t> (position + numBytes);

        if (end > bytes.size())
            bytes.resize (end);

        std::memcpy (bytes.data() + position, buffer, static_cast<size_t> (numBytes));
        position += numBytes;

        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;

        return kResultOk;
    }

    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
    {
        const auto base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : static_cast<int64> (bytes.size());
        const auto target = base + pos;

        if (target < 0)
            return kInvalidArgument;

        position = target;

        if (result != nullptr)
            *result = position;

        return kResultOk;
    }

    tresult PLUGIN_API tell (int64* pos) override
    {
        if (pos == nullptr)
            return kInvalidArgument;

        *pos = position;
        return kResultOk;
    }

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, IBStream::iid))
        {
            addRef();
            *obj = this;
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    KESTRUNE_REFCOUNT_METHODS

    std::vector<uint8> bytes;
    int64 position = 0;
};

//==============================================================================
struct ClassExpectation
{
    const char* category;
    uint32 secondWord;
};

constexpr const char* expectedName = "Kestrune";
constexpr const char* expectedVendor = "Vennacort";
constexpr uint32 firstWord = 0xABCDEF01;
constexpr ClassExpectation componentClass { "Audio Module Class", 0x9182FAEB };
constexpr ClassExpectation controllerClass { "Component Controller Class", 0x1234ABCD };

constexpr double sampleRate = 48000.0;
constexpr int32 blockSize = 512;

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

void checkFactory (IPluginFactory& factory)
{
    PFactoryInfo info {};
    check (factory.getFactoryInfo (&info) == kResultOk, "getFactoryInfo succeeds");
    check (std::strcmp (info.vendor, expectedVendor) == 0, std::string ("factory vendor is Vennacort, got ") + info.vendor);
    check (info.url[0] == 0, std::string ("factory web address is empty, got ") + info.url);
    check (info.email[0] == 0, std::string ("factory e-mail address is empty, got ") + info.email);
    check (info.flags == PFactoryInfo::kUnicode, "factory flags are 16 (Unicode), got " + std::to_string (info.flags));
    check (factory.countClasses() == 2, "factory has two classes, got " + std::to_string (factory.countClasses()));

    Ptr<IPluginFactory> self (&factory);
    self->addRef();
    auto factory2 = self.query<IPluginFactory2>();
    auto factory3 = self.query<IPluginFactory3>();
    check (static_cast<bool> (factory2), "factory offers IPluginFactory2");
    check (static_cast<bool> (factory3), "factory offers IPluginFactory3");

    for (const auto* expected : { &componentClass, &controllerClass })
    {
        const std::string label = std::string (expected->category) + ": ";
        TUID cid {};

        if (! check (findClass (factory, *expected, cid), label + "class present"))
            continue;

        uint32 words[4] {};
        FUID::fromTUID (cid).to4Int (words[0], words[1], words[2], words[3]);
        check (words[0] == firstWord && words[1] == expected->secondWord
                   && words[2] == fourCharCode ("Kvnd") && words[3] == fourCharCode ("Kvtr"),
               label + "class identifier, got " + tuidHex (cid));

        for (int32 i = 0; i < factory.countClasses(); ++i)
        {
            PClassInfo info {};
            factory.getClassInfo (i, &info);

            if (std::memcmp (info.cid, cid, sizeof (TUID)) != 0)
                continue;

            check (info.cardinality == PClassInfo::kManyInstances, label + "any number of instances");
            check (std::strcmp (info.name, expectedName) == 0, label + "name, got " + info.name);

            if (factory2)
            {
                PClassInfo2 info2 {};
                check (factory2->getClassInfo2 (i, &info2) == kResultOk, label + "getClassInfo2 succeeds");
                check (std::strcmp (info2.subCategories, "Fx") == 0, label + "sub-category, got " + info2.subCategories);
                check (std::strcmp (info2.vendor, expectedVendor) == 0, label + "vendor, got " + info2.vendor);
                check (std::strcmp (info2.version, "1.1") == 0, label + "version, got " + info2.version);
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

// One component with its controller, initialised and connected as a host does.
struct PluginInstance
{
    PluginInstance (IPluginFactory& factory, HostApplication& host) : hostContext (host)
    {
        TUID componentCid {};
        TUID controllerCid {};

        if (! findClass (factory, componentClass, componentCid) || ! findClass (factory, controllerClass, controllerCid))
            return;

        check (factory.createInstance (componentCid, Vst::IComponent::iid, component.out()) == kResultOk && component,
               "component created");

        if (! component)
            return;

        check (component->initialize (&host) == kResultOk, "component initialised");

        TUID reportedController {};
        check (component->getControllerClassId (reportedController) == kResultOk
                   && std::memcmp (reportedController, controllerCid, sizeof (TUID)) == 0,
               "component names the controller class");

        check (factory.createInstance (controllerCid, Vst::IEditController::iid, controller.out()) == kResultOk && controller,
               "controller created");

        if (! controller)
            return;

        check (controller->initialize (&host) == kResultOk, "controller initialised");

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

    bool ok() const { return component && controller && processor; }

    bool startProcessing()
    {
        Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
        bool good = check (processor->setBusArrangements (&stereo, 1, &stereo, 1) == kResultTrue, "stereo layout accepted");
        good &= check (processor->canProcessSampleSize (Vst::kSample32) == kResultTrue, "32-bit samples supported");

        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, sampleRate };
        good &= check (processor->setupProcessing (setup) == kResultOk, "setupProcessing succeeds");
        good &= check (component->activateBus (Vst::kAudio, Vst::kInput, 0, true) == kResultOk, "input bus activated");
        good &= check (component->activateBus (Vst::kAudio, Vst::kOutput, 0, true) == kResultOk, "output bus activated");
        good &= check (component->setActive (true) == kResultOk, "component activated");
        processor->setProcessing (true);
        return good;
    }

    void stopProcessing()
    {
        processor->setProcessing (false);
        check (component->setActive (false) == kResultOk, "component deactivated");
    }

    // Runs one block through the plug-in; the output replaces the contents of left and right.
    bool process (std::vector<float>& left, std::vector<float>& right, std::vector<float>& outLeft, std::vector<float>& outRight)
    {
        float* inputs[2] { left.data(), right.data() };
        float* outputs[2] { outLeft.data(), outRight.data() };

        Vst::AudioBusBuffers inBus {};
        inBus.numChannels = 2;
        inBus.channelBuffers32 = inputs;

        Vst::AudioBusBuffers outBus {};
        outBus.numChannels = 2;
        outBus.channelBuffers32 = outputs;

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

        samplesProcessed += data.numSamples;
        return processor->process (data) == kResultOk;
    }

    std::vector<uint8> getState()
    {
        MemoryStream stream;
        check (component->getState (&stream) == kResultOk, "getState succeeds");
        return stream.bytes;
    }

    HostApplication& hostContext;
    Ptr<Vst::IComponent> component;
    Ptr<Vst::IEditController> controller;
    Ptr<Vst::IAudioProcessor> processor;
    Ptr<Vst::IConnectionPoint> componentPoint;
    Ptr<Vst::IConnectionPoint> controllerPoint;
    int64 samplesProcessed = 0;
};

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
        check ((info.flags & Vst::BusInfo::kDefaultActive) != 0, std::string (name) + " bus active by default");
    }
}

// A deterministic broadband signal with the right channel leading by delaySamples.
struct DelayedNoise
{
    explicit DelayedNoise (int delaySamplesIn) : delaySamples (delaySamplesIn), history (static_cast<size_t> (delaySamplesIn) + 1) {}

    void fill (std::vector<float>& left, std::vector<float>& right)
    {
        for (size_t i = 0; i < left.size(); ++i)
        {
            state = state * 1664525u + 1013904223u;
            const auto sample = (static_cast<float> (state >> 8) / 16777216.0f - 0.5f) * 0.5f;
            history[writeIndex] = sample;
            right[i] = sample;
            left[i] = history[(writeIndex + history.size() - static_cast<size_t> (delaySamples)) % history.size()];
            writeIndex = (writeIndex + 1) % history.size();
        }
    }

    int delaySamples;
    std::vector<float> history;
    size_t writeIndex = 0;
    uint32_t state = 0x12345678u;
};

void checkProcessing (PluginInstance& instance)
{
    if (! instance.startProcessing())
        return;

    DelayedNoise noise (3);
    std::vector<float> left (blockSize), right (blockSize), outLeft (blockSize), outRight (blockSize);
    bool allProcessed = true;
    bool allFinite = true;
    double outputEnergy = 0.0;

    for (int block = 0; block < 200; ++block)
    {
        noise.fill (left, right);
        allProcessed &= instance.process (left, right, outLeft, outRight);

        for (int i = 0; i < blockSize; ++i)
        {
            allFinite &= std::isfinite (outLeft[size_t (i)]) && std::isfinite (outRight[size_t (i)]);
            outputEnergy += double (outLeft[size_t (i)]) * outLeft[size_t (i)] + double (outRight[size_t (i)]) * outRight[size_t (i)];
        }
    }

    check (allProcessed, "every block processed");
    check (allFinite, "output is finite");
    check (outputEnergy > 0.0, "output is not silent");

    instance.stopProcessing();
}

void checkStateRoundTrip (IPluginFactory& factory, HostApplication& host, PluginInstance& first)
{
    const auto saved = first.getState();
    check (! saved.empty(), "state is not empty");

    PluginInstance second (factory, host);

    if (! second.ok())
        return;

    MemoryStream restoreStream (saved);
    check (second.component->setState (&restoreStream) == kResultOk, "setState succeeds");

    // The framework's controller reads the values from the connected processor and reports
    // kNotImplemented from the SDK's base class, so only its values say whether it worked.
    MemoryStream controllerStream (saved);
    second.controller->setComponentState (&controllerStream);
    bool valuesMatch = second.controller->getParameterCount() == first.controller->getParameterCount();

    for (int32 i = 0; valuesMatch && i < first.controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        first.controller->getParameterInfo (i, info);
        valuesMatch = std::abs (second.controller->getParamNormalized (info.id) - first.controller->getParamNormalized (info.id)) < 1.0e-6;
    }

    check (valuesMatch, "controller shows the restored parameter values");

    check (second.getState() == saved, "state survives a save, restore and save unchanged");
}
} // namespace

int main()
{
    int argc = 0;
    auto** argv = CommandLineToArgvW (GetCommandLineW(), &argc);

    if (argv == nullptr || argc < 2)
    {
        std::printf ("usage: ModuleHostTest <path to the module's .vst3 file>\n");
        return 2;
    }

    const auto module = LoadLibraryW (argv[1]);

    if (! check (module != nullptr, "LoadLibraryW loads the module (error " + std::to_string (GetLastError()) + ")"))
    {
        std::printf ("%d passed, %d failed\n", passed, failed);
        return 1;
    }

    using BoolEntry = bool (PLUGIN_API*)();
    using FactoryEntry = IPluginFactory* (PLUGIN_API*)();
    const auto initDll = reinterpret_cast<BoolEntry> (reinterpret_cast<void*> (GetProcAddress (module, "InitDll")));
    const auto exitDll = reinterpret_cast<BoolEntry> (reinterpret_cast<void*> (GetProcAddress (module, "ExitDll")));
    const auto getFactory = reinterpret_cast<FactoryEntry> (reinterpret_cast<void*> (GetProcAddress (module, "GetPluginFactory")));

    if (check (initDll != nullptr && exitDll != nullptr && getFactory != nullptr, "module exports its three entry points"))
    {
        check (initDll(), "InitDll returns true");

        {
            HostApplication host;
            Ptr<IPluginFactory> factory (getFactory());

            if (check (static_cast<bool> (factory), "GetPluginFactory returns a factory"))
            {
                checkFactory (*factory);

                PluginInstance instance (*factory, host);

                if (instance.ok())
                {
                    checkBuses (*instance.component);
                    checkProcessing (instance);
                    checkStateRoundTrip (*factory, host, instance);
                }
            }
        }

        check (exitDll(), "ExitDll returns true");
    }

    FreeLibrary (module);
    LocalFree (argv);

    std::printf ("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
