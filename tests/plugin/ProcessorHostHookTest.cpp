// Finding OSARA's speech function through the host context, with hand-written
// host contexts whose references and calls are counted exactly.

#include "KestruneAudioProcessor.h"
#include "ReaperHostApplication.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace Steinberg;

namespace
{
// Only its address matters: the cases compare the processor's stored function pointer against it,
// and calling it does nothing.
void osaraStandIn (const char*) {}
// Planted in the processor before each case, so a lookup that leaves the pointer as it was,
// instead of setting or clearing it, fails the comparison.
void staleFunction (const char*) {}

// Compares the full TUID byte by byte; queryInterface uses it to tell whether the
// IReaperHostApplication identifier was the one asked for.
bool sameId (const TUID a, const TUID b)
{
    return std::memcmp (a, b, sizeof (TUID)) == 0;
}

// A host context that answers the REAPER query in one of the ways hosts do (or
// misbehave), and records every call made on it.
class FakeHostContext final : public IReaperHostApplication
{
public:
    // Picks the branch queryInterface takes; only reaper goes on to check the identifier and hand
    // out a counted reference.
    enum class Answer
    {
        noInterface,          // any host other than REAPER
        okWithoutInterface,   // claims success, hands out nothing
        failureWithPointer,   // reports failure yet writes a pointer (without a reference)
        reaper                // REAPER: a referenced interface
    };

    FakeHostContext (Answer answerToGive, void* functionToGive)
        : answer (answerToGive), osaraFunction (functionToGive) {}

    // Counts every query and records whether the latest one named the REAPER identifier. The first
    // three answers return before the identifier matters, so they behave the same whatever is
    // asked.
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        ++queries;
        askedForReaper = sameId (iid, IReaperHostApplication::iid);

        switch (answer)
        {
            case Answer::noInterface:
                *obj = nullptr;
                return kNoInterface;

            case Answer::okWithoutInterface:
                *obj = nullptr;
                return kResultOk;

            // Writes this object without calling addRef, so a processor that kept or released the
            // pointer despite kResultFalse would leave references off 1 or releases above 0.
            case Answer::failureWithPointer:
                *obj = static_cast<IReaperHostApplication*> (this);
                return kResultFalse;

            case Answer::reaper:
                break;
        }

        // Reached only for Answer::reaper. Any other identifier is refused, so the processor gets
        // an interface only by asking for exactly this one.
        if (! askedForReaper)
        {
            *obj = nullptr;
            return kNoInterface;
        }

        // The reference is taken before the pointer is handed out. Each case then expects one
        // release per addRef, which brings references back to 1.
        addRef();
        *obj = static_cast<IReaperHostApplication*> (this);
        return kResultOk;
    }

    // Counts calls separately from the running total, so a test can tell one addRef plus one
    // release from neither.
    uint32 PLUGIN_API addRef() override
    {
        ++addRefs;
        return static_cast<uint32> (++references);
    }

    uint32 PLUGIN_API release() override
    {
        ++releases;
        return static_cast<uint32> (--references);
    }

    // Records each name asked and returns the same pointer for any name. In the "REAPER without
    // OSARA" case that pointer is null.
    void* PLUGIN_API getReaperApi (const char* name) override
    {
        namesAsked.emplace_back (name);
        return osaraFunction;
    }

    const Answer answer;
    void* const osaraFunction;

    int references = 1; // the host's own
    int queries = 0;
    int addRefs = 0;
    int releases = 0;
    bool askedForReaper = false;
    // Compared in full against the expected list, so a second lookup or a different name fails the
    // case.
    std::vector<std::string> namesAsked;
};

using Answer = FakeHostContext::Answer;

// Casts the test function to the void* that getReaperApi returns, the form a host hands the
// function in.
void* asPointer (OsaraOutputMessage function)
{
    return reinterpret_cast<void*> (function);
}

// One processor per test. The table test reuses it across all its cases, which is why each case
// resets osaraOutputMessage first.
class ProcessorHostHookTest : public ::testing::Test
{
protected:
    KestruneAudioProcessor processor;
};
} // namespace

//==============================================================================
TEST_F (ProcessorHostHookTest, EachKindOfHostContextLeavesTheFunctionItShould)
{
    // expectedReleases also serves as the expected addRef count, since every reference taken must
    // be given back.
    struct Case
    {
        const char* name;
        bool hasContext;
        Answer answer;
        void* reaperGives;
        OsaraOutputMessage expectedFunction;
        int expectedQueries;
        std::vector<std::string> expectedNames;
        int expectedReleases;
    };

    const std::vector<std::string> osaraName { "osara_outputMessage" };

    // With no context nothing is queried. Each non-REAPER answer stops after one query, with no
    // name asked and no reference kept. REAPER is asked for exactly one name, whether or not it
    // returns a function.
    const Case cases[] = {
        { "no context", false, Answer::reaper, asPointer (osaraStandIn), nullptr, 0, {}, 0 },
        { "host without the interface", true, Answer::noInterface, asPointer (osaraStandIn), nullptr, 1, {}, 0 },
        { "success without an interface", true, Answer::okWithoutInterface, asPointer (osaraStandIn), nullptr, 1, {}, 0 },
        { "failure with a pointer", true, Answer::failureWithPointer, asPointer (osaraStandIn), nullptr, 1, {}, 0 },
        { "REAPER without OSARA", true, Answer::reaper, nullptr, nullptr, 1, osaraName, 1 },
        { "REAPER with OSARA", true, Answer::reaper, asPointer (osaraStandIn), osaraStandIn, 1, osaraName, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        FakeHostContext host (c.answer, c.reaperGives);
        processor.osaraOutputMessage = staleFunction; // every lookup starts afresh
        // nullptr models a host that passes no context; the processor must then clear the
        // function.
        processor.setIHostApplication (c.hasContext ? &host : nullptr);

        EXPECT_EQ (processor.osaraOutputMessage, c.expectedFunction);
        EXPECT_EQ (host.queries, c.expectedQueries);
        // askedForReaper reflects the latest query, so with one query expected this checks that it
        // named IReaperHostApplication.
        EXPECT_EQ (host.askedForReaper, c.expectedQueries > 0);
        EXPECT_EQ (host.namesAsked, c.expectedNames);
        EXPECT_EQ (host.addRefs, c.expectedReleases);
        EXPECT_EQ (host.releases, c.expectedReleases);
        // Only the host's own reference remains once setIHostApplication returns, so the processor
        // holds none of its own.
        EXPECT_EQ (host.references, 1);
    }
}

// One processor sees four contexts in turn, checking that each call overwrites whatever the
// previous one left.
TEST_F (ProcessorHostHookTest, ALaterContextReplacesOrClearsTheFunction)
{
    FakeHostContext reaperWithOsara (Answer::reaper, asPointer (osaraStandIn));
    FakeHostContext otherHost (Answer::noInterface, nullptr);

    struct Step
    {
        FUnknown* context;
        OsaraOutputMessage expectedFunction;
    };

    // A null context and a host without the interface must each clear a function that an earlier
    // REAPER context set.
    const Step steps[] = {
        { &reaperWithOsara, osaraStandIn },
        { nullptr, nullptr },
        { &reaperWithOsara, osaraStandIn },
        { &otherHost, nullptr },
    };

    EXPECT_EQ (processor.osaraOutputMessage, nullptr);

    for (size_t i = 0; i < std::size (steps); ++i)
    {
        SCOPED_TRACE ("step " + std::to_string (i));
        processor.setIHostApplication (steps[i].context);
        EXPECT_EQ (processor.osaraOutputMessage, steps[i].expectedFunction);
    }

    // Each of the two lookups through reaperWithOsara took one reference and gave it back.
    // otherHost never handed one out, so it is never released.
    EXPECT_EQ (reaperWithOsara.releases, 2);
    EXPECT_EQ (reaperWithOsara.references, 1);
    EXPECT_EQ (otherHost.releases, 0);
}

TEST (ReaperHostApplicationTest, IdentifierHasThePlatformsByteLayout)
{
   #if COM_COMPATIBLE
    // COM order: the first word and the two halves of the second little-endian.
    const std::array<unsigned char, 16> expected { 0x36, 0x5E, 0x65, 0x79, 0xEE, 0x77, 0x67, 0x42,
                                                   0xA5, 0x73, 0xFE, 0xF7, 0x49, 0x12, 0xC2, 0x7C };
   #else
    // Without COM compatibility, each of the first three fields is stored with its bytes in the
    // opposite order. The last eight bytes match in both layouts.
    const std::array<unsigned char, 16> expected { 0x79, 0x65, 0x5E, 0x36, 0x77, 0xEE, 0x42, 0x67,
                                                   0xA5, 0x73, 0xFE, 0xF7, 0x49, 0x12, 0xC2, 0x7C };
   #endif

    std::array<unsigned char, 16> actual {};
    // toTUID gives the raw bytes, copied into an array so that a mismatch prints both sides in
    // full.
    std::memcpy (actual.data(), IReaperHostApplication::iid.toTUID(), actual.size());
    EXPECT_EQ (actual, expected);
}
