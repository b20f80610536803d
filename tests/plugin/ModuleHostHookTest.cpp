// The built Kestrune.vst3 looking for OSARA the way it does inside REAPER: loaded
// with dlopen, given a host context that also offers REAPER's extension interface,
// and connected to its edit controller as hosts connect the two halves.

#include "ReaperHostApplication.h"
#include "Vst3TestHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Steinberg;
using namespace Vst3TestHost;

// The plug-in is built from its own copy; this executable needs one of its own.
DEF_CLASS_IID (IReaperHostApplication)

namespace
{
void osaraStandIn (const char*) {}

// REAPER's extension interface as a separate object with its own reference count, so
// that the references the plug-in takes on it are told apart from those on the context.
class ReaperInterface final : public IReaperHostApplication
{
public:
    explicit ReaperInterface (void* osaraFunction) : osara (osaraFunction) {}

    tresult PLUGIN_API queryInterface (const TUID, void** obj) override
    {
        ++queries;
        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override  { ++addRefs; return static_cast<uint32> (++references); }
    uint32 PLUGIN_API release() override { ++releases; return static_cast<uint32> (--references); }

    void* PLUGIN_API getReaperApi (const char* name) override
    {
        namesAsked.emplace_back (name);
        return osara;
    }

    void* const osara;
    int references = 0;
    int addRefs = 0;
    int releases = 0;
    int queries = 0;
    std::vector<std::string> namesAsked;
};

// The host context given to initialize(); offers REAPER's interface when it has one.
class HostContext final : public Vst::IHostApplication
{
public:
    explicit HostContext (ReaperInterface* reaperInterface) : reaper (reaperInterface) {}

    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        copyName ("REAPER", name);
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (sameId (iid, IReaperHostApplication::iid))
        {
            ++reaperQueries;

            if (reaper != nullptr)
            {
                reaper->addRef();
                *obj = static_cast<IReaperHostApplication*> (reaper);
                return kResultOk;
            }
        }
        else if (sameId (iid, Vst::IHostApplication::iid) || sameId (iid, FUnknown::iid))
        {
            addRef();
            *obj = static_cast<Vst::IHostApplication*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override  { return static_cast<uint32> (++references); }
    uint32 PLUGIN_API release() override { return static_cast<uint32> (--references); }

    ReaperInterface* const reaper;
    int references = 1; // the test's own
    int reaperQueries = 0;
};

class ModuleHostHookTest : public ModuleSuite
{
};
} // namespace

//==============================================================================
TEST_F (ModuleHostHookTest, ConnectingTheEditControllerLooksForOsaraThroughTheHostContext)
{
    struct Case
    {
        const char* name;
        bool isReaper;
        void* osara;
        std::vector<std::string> expectedNames;
    };

    const std::vector<std::string> osaraName { "osara_outputMessage" };

    const Case cases[] = {
        { "REAPER with OSARA", true, reinterpret_cast<void*> (&osaraStandIn), osaraName },
        { "REAPER without OSARA", true, nullptr, osaraName },
        { "another host", false, nullptr, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        ReaperInterface reaper (c.osara);
        HostContext host (c.isReaper ? &reaper : nullptr);

        {
            auto component = queryAs<Vst::IComponent> (module.createClass (0, Vst::IComponent::iid).get());
            auto controller = queryAs<Vst::IEditController> (module.createClass (1, Vst::IEditController::iid).get());
            ASSERT_NE (component, nullptr);
            ASSERT_NE (controller, nullptr);
            ASSERT_EQ (component->initialize (static_cast<Vst::IHostApplication*> (&host)), kResultOk);
            ASSERT_EQ (controller->initialize (static_cast<Vst::IHostApplication*> (&host)), kResultOk);

            Connection connection (component.get(), controller.get());
            ASSERT_NE (connection.componentPoint, nullptr);
            ASSERT_NE (connection.controllerPoint, nullptr);

            // Nothing is looked up until the edit controller takes hold of the processor.
            connection.componentPoint->connect (connection.controllerPoint.get());
            EXPECT_EQ (host.reaperQueries, 0);

            connection.controllerPoint->connect (connection.componentPoint.get());
            EXPECT_EQ (host.reaperQueries, 1);
            EXPECT_EQ (reaper.namesAsked, c.expectedNames);

            // The interface was taken once and given back once; the plug-in keeps none of it.
            const int expectedReferencesTaken = c.isReaper ? 1 : 0;
            EXPECT_EQ (reaper.addRefs, expectedReferencesTaken);
            EXPECT_EQ (reaper.releases, expectedReferencesTaken);
            EXPECT_EQ (reaper.references, 0);
            EXPECT_EQ (reaper.queries, 0);

            connection.disconnect();
            EXPECT_EQ (controller->terminate(), kResultOk);
            EXPECT_EQ (component->terminate(), kResultOk);
        }

        // Once both halves are gone, every reference to the context has come back.
        EXPECT_EQ (host.references, 1);
        EXPECT_EQ (host.reaperQueries, 1);
    }
}
