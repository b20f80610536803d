// Arbitrary bytes as a saved state, handed to one live processor, input after input:
// a host may give back anything. They go the way the module's VST3 client takes a state:
// the check of the framework's private record at its end, then, for a sound record, the
// client's split and its reading of the record's tree. Besides the sanitizers (and the
// fuzzer's time limit, for a loop that never ends), every restore must leave a finite
// target and an instance that its own save brings back. Each input runs on a thread
// with the stack a Windows host's thread has, so that deep recursion shows too.

#include "KestruneAudioProcessor.h"
#include "PrivateDataTrailer.h"

#include <juce_events/juce_events.h>

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
struct Host
{
    // JUCE first, so that it outlives the processor.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    KestruneAudioProcessor processor;
};

// Made once and never torn down: shut down from a static destructor after the
// fuzzing, JUCE frees its timer thread twice.
Host* host = nullptr;

[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "state fuzzer: %s\n", what);
    std::abort();
}

juce::MemoryBlock save (KestruneAudioProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

void checkFraming (const juce::MemoryBlock& blob)
{
    const auto* bytes = static_cast<const std::uint8_t*> (blob.getData());

    if (blob.getSize() <= 9 || bytes[blob.getSize() - 1] != 0)
        fail ("save without its terminator");

    std::uint32_t length = 0;
    std::memcpy (&length, bytes + 4, 4);

    if (length != blob.getSize() - 9)
        fail ("save with a wrong length field");
}

// What a restore brings into the instance, compared bit for bit (a NaN parameter
// is a value like any other here).
struct Restored
{
    explicit Restored (KestruneAudioProcessor& processor)
        : type (processor.parameters.state.getType().toString())
    {
        const float values[] = { processor.targetDelayUs.load(),
                                 processor.azimuthCalibrated.load() ? 1.0f : 0.0f,
                                 processor.parameters.getRawParameterValue (ParameterIds::cutoff)->load(),
                                 processor.parameters.getRawParameterValue (ParameterIds::smoothing)->load(),
                                 processor.parameters.getRawParameterValue (ParameterIds::sonifyGain)->load() };
        std::memcpy (bits, values, sizeof (bits));
    }

    bool operator== (const Restored& other) const
    {
        return type == other.type && std::memcmp (bits, other.bits, sizeof (bits)) == 0;
    }

    void print (const char* what) const
    {
        float values[5];
        std::memcpy (values, bits, sizeof (values));
        std::fprintf (stderr, "%s: %s target %g flag %g cutoff %g smoothing %g level %g\n", what, type.toRawUTF8(),
                      values[0], values[1], values[2], values[3], values[4]);
    }

    juce::String type;
    std::uint32_t bits[5] {};
};

// The client's split, step for step (a copy of its arithmetic, which lives in the module): the record's size field, the tree it counts back
// from there, eight bytes before the tree; what is left in front is the plug-in's. Only
// a record the check calls sound gets here; the rest of the state goes on whole.
int splitOffPrivateRecord (const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t identifierBytes = PrivateDataTrailer::identifierBytes;

    if (size < identifierBytes + 16)
        fail ("a record called sound is shorter than its frame");

    std::uint64_t treeBytes = 0;
    std::memcpy (&treeBytes, data + size - identifierBytes - 8, 8);

    if (treeBytes > size - identifierBytes - 16)
        fail ("a record called sound does not fit in the state");

    const auto treeStart = size - identifierBytes - 8 - static_cast<std::size_t> (treeBytes);

    if (treeBytes > 0)
    {
        const auto tree = juce::ValueTree::readFromData (data + treeStart, static_cast<std::size_t> (treeBytes));

        if (! tree.isValid())
            fail ("a record called sound holds no tree");

        [[maybe_unused]] const bool bypassed = tree.getProperty ("Bypass", false);
    }

    return static_cast<int> (treeStart - 8);
}

void restoreAndCheck (const std::uint8_t* data, std::size_t size)
{
    auto& processor = host->processor;
    auto pluginBytes = static_cast<int> (size);

    if (PrivateDataTrailer::check (data, pluginBytes) == PrivateDataTrailer::Verdict::sound)
        pluginBytes = splitOffPrivateRecord (data, size);

    if (pluginBytes > 0)
        processor.setStateInformation (data, pluginBytes);

    if (! std::isfinite (processor.targetDelayUs.load()))
        fail ("restored target is not finite");

    // The instance's own save reopens it. JUCE takes a doubled attribute's first value
    // on a restore and its last in a save, so a hand-made state may settle over one
    // round of saving and restoring; from then on nothing may change.
    const auto first = save (processor);
    checkFraming (first);
    processor.setStateInformation (first.getData(), static_cast<int> (first.getSize()));
    const Restored settled (processor);

    const auto blob = save (processor);
    checkFraming (blob);
    processor.setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));

    if (const Restored again (processor); ! (again == settled))
    {
        std::fprintf (stderr, "saved: %s\n", static_cast<const char*> (blob.getData()) + 8);
        settled.print ("restored");
        again.print ("restored from its save");
        fail ("own save does not restore the same instance");
    }

    // Every new element and attribute name becomes an identifier in JUCE's global
    // string pool. Left to itself the pool collects only every 30 s, and collecting
    // hundreds of thousands of dead names at once takes longer than any input may.
    juce::StringPool::getGlobalPool().garbageCollect();
}

// A Windows thread's default stack; a Linux main thread has eight times as much.
constexpr std::size_t hostStackBytes = 1024 * 1024;

struct Input
{
    const std::uint8_t* data;
    std::size_t size;
};

void* restoreOnHostThread (void* input)
{
    const auto* bytes = static_cast<const Input*> (input);
    restoreAndCheck (bytes->data, bytes->size);
    return nullptr;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    host = new Host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    Input input { data, size };
    pthread_attr_t attributes;
    pthread_t thread;

    if (pthread_attr_init (&attributes) != 0 || pthread_attr_setstacksize (&attributes, hostStackBytes) != 0
        || pthread_create (&thread, &attributes, restoreOnHostThread, &input) != 0)
        fail ("no thread to restore on");

    pthread_join (thread, nullptr);
    pthread_attr_destroy (&attributes);
    return 0;
}

