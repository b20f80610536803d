#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "DelayAnalyser.h"
#include "GuidanceTone.h"
#include "SweepSolver.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

/** One measurement, published by the audio thread once per block.

    Ring slots are plain records whose fields are only ever touched through
    relaxed std::atomic_ref accesses (storeSnapshotRelaxed / loadSnapshotRelaxed);
    ordering comes from the fence and the counter around them.
*/
struct MeasurementSnapshot
{
    static constexpr int maxBands = 12;

    float fineDelayUs = 0.0f;
    float coarseDelayUs = 0.0f;
    float referenceLevelDb = -120.0f;
    float coherence = 0.0f;
    float rmsLevel = 0.0f;
    float quality = 0.0f;
    std::int32_t numBands = 0;
    float bandLevelsDb[maxBands] = {};
};

static_assert (std::atomic_ref<float>::is_always_lock_free && std::atomic_ref<std::int32_t>::is_always_lock_free);
static_assert (alignof (float) >= std::atomic_ref<float>::required_alignment);
static_assert (alignof (std::int32_t) >= std::atomic_ref<std::int32_t>::required_alignment);

/** Copies a record into a ring slot, field by field, with relaxed atomic stores. */
void storeSnapshotRelaxed (MeasurementSnapshot& slot, const MeasurementSnapshot& source) noexcept;

/** Copies a ring slot out, field by field, with relaxed atomic loads. */
MeasurementSnapshot loadSnapshotRelaxed (MeasurementSnapshot& slot) noexcept;

/** Identifiers of the three host parameters. */
namespace ParameterIds
{
    inline constexpr const char* cutoff = "cutoff";
    inline constexpr const char* smoothing = "smoothing";
    inline constexpr const char* sonifyGain = "sonifyGain";
}

/** OSARA's speech function: speaks one zero-terminated UTF-8 text. */
using OsaraOutputMessage = void (*) (const char*);

/** Looks up OSARA's speech function through REAPER's host interface; leaves the slot
    null in any other host or without OSARA. */
void findOsaraOutputMessage (OsaraOutputMessage& slot, Steinberg::FUnknown* host);

/** The plug-in instance: measures the inter-channel delay of the input and replaces
    the audio with the guidance tone.

    JUCE 7's VST3 wrapper finds the client extensions by dynamic_cast on the
    processor, so they are a public base here rather than returned by a getter.
*/
class KestruneAudioProcessor : public juce::AudioProcessor,
                               public juce::VST3ClientExtensions
{
public:
    KestruneAudioProcessor();
    ~KestruneAudioProcessor() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================
    const juce::String getName() const override;

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    // juce::VST3ClientExtensions
    void setIHostApplication (Steinberg::FUnknown* host) override;

    //==============================================================================
    // Calibration, message thread only.
    bool startCalibration();
    bool sampleSweepPoint (double secondsSinceStart);
    SweepResult finishCalibration();
    void applyCalibration (float targetUs);

    //==============================================================================
    /** Upper analysis limit for a sample rate: 0.45 of it in single precision, at most 18 kHz. */
    static float analysisUpperLimitHz (double rate) noexcept;

    /** Signed tone position for an alignment error: linear to +-0.5 at +-25 us,
        then linear to +-1 at +-100 us and beyond. */
    static float tonePositionForError (float errorUs) noexcept;

    /** Puts a record into the snapshot ring and publishes it: the writer's side of the
        ring, run by processBlock once per block. Audio thread only, or whoever stands
        in for it while the audio thread is not running. */
    void writeSnapshot (const MeasurementSnapshot& record) noexcept;

    /** Advances the tone's quality gate by one block of numSamples with the block's quality. */
    void updateToneGate (float blockQuality, int numSamples) noexcept;

    static constexpr int fftOrder = 12;
    static constexpr int hopSize = 1024;
    static constexpr int numSnapshotSlots = 4;

    // State keys of the calibration result in parameters.state.
    static const juce::Identifier targetDelayUsId;
    static const juce::Identifier azimuthCalibratedId;

    //==============================================================================
    juce::AudioProcessorValueTreeState parameters;
    DelayAnalyser analyser;
    GuidanceTone tone;
    bool toneLocked = false;
    float lockTimerS = 0.0f;

    // toneLocked as the message thread sees it: whether the measurement is trustworthy.
    std::atomic<bool> toneGateOpen { false };
    double sampleRate = 44100.0;
    std::array<MeasurementSnapshot, numSnapshotSlots> snapshots {};
    std::atomic<std::uint64_t> snapshotCount { 0 };
    SweepSolver sweepSolver;
    OsaraOutputMessage osaraOutputMessage = nullptr;
    bool calibrating = false;
    double lastSweepPointTime = -1.0e9;

    // The running sweep's own record, kept here rather than in a window, since the
    // host deletes the window when it closes while the sweep goes on. Message thread only.
    double calibrationStartMs = 0.0;            // on the scale of juce::Time::getMillisecondCounterHiRes
    float lastAnnouncedSweepUs = -1.0f;         // the last 50 us step of progress spoken
    std::uint64_t lastSweepPointSnapshot = 0;   // snapshotCount that published the last accepted point
    int sweepNumBands = 0;                      // bands the sweep began with

    float measuredDelayUs = 0.0f;
    std::atomic<float> errorUs { 0.0f };
    std::atomic<float> targetDelayUs { 0.0f };
    std::atomic<bool> azimuthCalibrated { false };
    float lastCutoff = -1.0f;
    float lastSmoothing = -1.0f;

    // How often processBlock has handed a changed setting to the analyser; audio
    // thread only, kept so that tests can see the forwarding.
    std::uint32_t cutoffChangesForwarded = 0;
    std::uint32_t smoothingChangesForwarded = 0;

    // Called by sampleSweepPoint between copying the newest snapshot and checking the
    // counter again, so that tests can move the writer on at exactly that moment.
    // Message thread only; empty in the plug-in.
    std::function<void()> afterSnapshotCopy;

private:
    void publishSnapshot (float fineDelayUs) noexcept;

    // The parameters' values, found once: a lookup by name searches a map, which
    // the audio thread must not do.
    std::atomic<float>* const cutoffValue;
    std::atomic<float>* const smoothingValue;
    std::atomic<float>* const toneLevelValue;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneAudioProcessor)
};
