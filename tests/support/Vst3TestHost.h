#pragma once

// What every test that loads the built Kestrune.vst3 does as a host does: dlopen, the
// module's entry points, the factory, and the two halves of the plug-in, connected.
// Only the VST3 SDK's interfaces; none of the plug-in's own code.

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace Vst3TestHost
{
using namespace Steinberg;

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

inline bool sameId (const TUID a, const TUID b)
{
    return std::memcmp (a, b, sizeof (TUID)) == 0;
}

inline std::uint32_t fourCharCode (const char* code)
{
    return (std::uint32_t (std::uint8_t (code[0])) << 24) | (std::uint32_t (std::uint8_t (code[1])) << 16)
         | (std::uint32_t (std::uint8_t (code[2])) << 8) | std::uint32_t (std::uint8_t (code[3]));
}

// Four 32-bit words as the SDK lays them out on this platform: big-endian words
// (the COM byte order applies to Windows builds only).
inline std::array<unsigned char, 16> classIdBytes (std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    std::array<unsigned char, 16> bytes {};
    const std::uint32_t words[] = { a, b, c, d };

    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<size_t> (w * 4 + i)] = static_cast<unsigned char> (words[w] >> (24 - 8 * i));

    return bytes;
}

inline const char* asTuid (const std::array<unsigned char, 16>& bytes)
{
    return reinterpret_cast<const char*> (bytes.data());
}

// The plug-in's two classes, written out here rather than taken from its code.
inline const auto componentClassId = classIdBytes (0xABCDEF01, 0x9182FAEB, fourCharCode ("Kvnd"), fourCharCode ("Kvtr"));
inline const auto controllerClassId = classIdBytes (0xABCDEF01, 0x1234ABCD, fourCharCode ("Kvnd"), fourCharCode ("Kvtr"));

inline void copyName (const char* text, Vst::String128 name)
{
    for (int i = 0;; ++i)
        if ((name[i] = static_cast<Vst::TChar> (text[i])) == 0)
            break;
}

// A minimal host context, as hosts hand to initialize(). Lives on the test's stack.
class HostApplication final : public Vst::IHostApplication
{
public:
    explicit HostApplication (const char* hostName) : name (hostName) {}

    tresult PLUGIN_API getName (Vst::String128 result) override
    {
        copyName (name, result);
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

private:
    const char* const name;
};

// The built bundle, loaded and entered as a host loads it.
class Module
{
public:
    using GetFactoryProc = IPluginFactory* (PLUGIN_API*) ();
    using ModuleEntryProc = bool (*) (void*);
    using ModuleExitProc = bool (*) ();

    // Fatal failures return early: call through ASSERT_NO_FATAL_FAILURE outside a set-up.
    void open()
    {
        handle = dlopen (KESTRUNE_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE (handle, nullptr) << dlerror();

        auto entry = reinterpret_cast<ModuleEntryProc> (dlsym (handle, "ModuleEntry"));
        ASSERT_NE (entry, nullptr);
        ASSERT_NE (dlsym (handle, "ModuleExit"), nullptr);
        ASSERT_TRUE (entry (handle));

        auto getFactory = reinterpret_cast<GetFactoryProc> (dlsym (handle, "GetPluginFactory"));
        ASSERT_NE (getFactory, nullptr);
        factory = getFactory();
        ASSERT_NE (factory, nullptr);
    }

    // The factory goes back before the module is left and unloaded.
    void close()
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

    Owned<FUnknown> create (const char* classId, const TUID interfaceId) const
    {
        void* object = nullptr;

        if (factory->createInstance (classId, interfaceId, &object) != kResultOk)
            return {};

        return Owned<FUnknown> (static_cast<FUnknown*> (object));
    }

    // The two halves of the plug-in, as the factory lists them: component first.
    Owned<FUnknown> createClass (int32 index, const TUID interfaceId) const
    {
        PClassInfo info {};

        if (factory->getClassInfo (index, &info) != kResultOk)
            return {};

        return create (info.cid, interfaceId);
    }

    void* handle = nullptr;
    IPluginFactory* factory = nullptr;
};

// A suite sharing one loaded module, as a host keeps a module for all its instances.
class ModuleSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()    { module.open(); }
    static void TearDownTestSuite() { module.close(); }

    static inline Module module;
};

// Component and controller talking to each other, as hosts connect the two halves.
struct Connection
{
    Connection (FUnknown* component, FUnknown* controller)
        : componentPoint (queryAs<Vst::IConnectionPoint> (component)),
          controllerPoint (queryAs<Vst::IConnectionPoint> (controller))
    {
    }

    bool isValid() const { return componentPoint != nullptr && controllerPoint != nullptr; }

    void connect()
    {
        componentPoint->connect (controllerPoint.get());
        controllerPoint->connect (componentPoint.get());
    }

    void disconnect()
    {
        componentPoint->disconnect (controllerPoint.get());
        controllerPoint->disconnect (componentPoint.get());
    }

    Owned<Vst::IConnectionPoint> componentPoint, controllerPoint;
};
} // namespace Vst3TestHost
