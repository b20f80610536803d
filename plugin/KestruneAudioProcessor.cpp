/*
 * Measures the inter-channel delay of a stereo input block by block, turns its distance from a
 * target delay into a guidance tone rendered into the same buffer, and publishes each block's
 * measurement to a four-slot snapshot ring for the message thread. processBlock hands only changed
 * cutoff and smoothing settings to the analyser, feeds it every sample pair, derives the error and
 * tone position, advances a hysteresis gate that enables the tone, renders, then publishes.
 * prepareToPlay must run first: it sizes the analyser, records the sample rate that the gate's
 * timing divides by, and resets the gate. Ring slots are touched only through relaxed atomic_ref
 * copies, with ordering supplied by writeSnapshot's fence and counter.
 */
#include "KestruneAudioProcessor.h"

#include <algorithm>
#include <cmath>

//==============================================================================
void storeSnapshotRelaxed (MeasurementSnapshot& slot, const MeasurementSnapshot& source) noexcept
{
    // Relaxed is enough per field because no field orders another; a copy can still mix fields of
    // two records, and only the surrounding fence and counter let a reader notice that.
    constexpr auto order = std::memory_order_relaxed;

    std::atomic_ref<float> (slot.fineDelayUs).store (source.fineDelayUs, order);
    std::atomic_ref<float> (slot.coarseDelayUs).store (source.coarseDelayUs, order);
    std::atomic_ref<float> (slot.referenceLevelDb).store (source.referenceLevelDb, order);
    std::atomic_ref<float> (slot.coherence).store (source.coherence, order);
    std::atomic_ref<float> (slot.rmsLevel).store (source.rmsLevel, order);
    std::atomic_ref<float> (slot.quality).store (source.quality, order);
    std::atomic_ref<std::int32_t> (slot.numBands).store (source.numBands, order);

    // All maxBands entries are stored, not just numBands, so entries past the count are
    // overwritten rather than left from an older record; publishSnapshot zero-initialises them.
    for (int i = 0; i < MeasurementSnapshot::maxBands; ++i)
        std::atomic_ref<float> (slot.bandLevelsDb[i]).store (source.bandLevelsDb[i], order);
}

// The slot is taken by non-const reference because std::atomic_ref<float> binds only to a
// modifiable float.
MeasurementSnapshot loadSnapshotRelaxed (MeasurementSnapshot& slot) noexcept
{
    constexpr auto order = std::memory_order_relaxed;
    MeasurementSnapshot copy;

    copy.fineDelayUs = std::atomic_ref<float> (slot.fineDelayUs).load (order);
    copy.coarseDelayUs = std::atomic_ref<float> (slot.coarseDelayUs).load (order);
    copy.referenceLevelDb = std::atomic_ref<float> (slot.referenceLevelDb).load (order);
    copy.coherence = std::atomic_ref<float> (slot.coherence).load (order);
    copy.rmsLevel = std::atomic_ref<float> (slot.rmsLevel).load (order);
    copy.quality = std::atomic_ref<float> (slot.quality).load (order);
    copy.numBands = std::atomic_ref<std::int32_t> (slot.numBands).load (order);

    for (int i = 0; i < MeasurementSnapshot::maxBands; ++i)
        copy.bandLevelsDb[i] = std::atomic_ref<float> (slot.bandLevelsDb[i]).load (order);

    return copy;
}

//==============================================================================
KestruneAudioProcessor::KestruneAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, juce::Identifier ("Kestrune"), createParameterLayout()),
      cutoffValue (parameters.getRawParameterValue (ParameterIds::cutoff)),
      smoothingValue (parameters.getRawParameterValue (ParameterIds::smoothing)),
      toneLevelValue (parameters.getRawParameterValue (ParameterIds::sonifyGain))
{
}

KestruneAudioProcessor::~KestruneAudioProcessor() = default;

juce::AudioProcessorValueTreeState::ParameterLayout KestruneAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    // Skew 0.5 gives the lower frequencies more of the control's travel across 1 kHz to 16 kHz.
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ParameterIds::cutoff, 1 },
                                                             "Analysis Cutoff",
                                                             juce::NormalisableRange<float> (1000.0f, 16000.0f, 1.0f, 0.5f),
                                                             6000.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ParameterIds::smoothing, 1 },
                                                             "Smoothing",
                                                             juce::NormalisableRange<float> (0.01f, 2.0f, 0.001f, 0.4f),
                                                             0.25f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ParameterIds::sonifyGain, 1 },
                                                             "Tone Level",
                                                             juce::NormalisableRange<float> (0.0f, 1.0f, 0.001f, 1.0f),
                                                             0.4f));
    return layout;
}

//==============================================================================
const juce::String KestruneAudioProcessor::getName() const            { return "Kestrune"; }
void KestruneAudioProcessor::releaseResources()                       {}
double KestruneAudioProcessor::getTailLengthSeconds() const           { return 0.0; }
bool KestruneAudioProcessor::acceptsMidi() const                      { return false; }
bool KestruneAudioProcessor::producesMidi() const                     { return false; }
bool KestruneAudioProcessor::hasEditor() const                        { return true; }
int KestruneAudioProcessor::getNumPrograms()                          { return 1; }
int KestruneAudioProcessor::getCurrentProgram()                       { return 0; }
void KestruneAudioProcessor::setCurrentProgram (int)                  {}
const juce::String KestruneAudioProcessor::getProgramName (int)       { return {}; }
void KestruneAudioProcessor::changeProgramName (int, const juce::String&) {}

// Only stereo in and stereo out are accepted, since processBlock reads and writes exactly channels
// 0 and 1.
bool KestruneAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto stereo = juce::AudioChannelSet::stereo();
    return layouts.getMainInputChannelSet() == stereo
        && layouts.getMainOutputChannelSet() == stereo;
}

//==============================================================================
float KestruneAudioProcessor::analysisUpperLimitHz (double rate) noexcept
{
    // For example 44100 Hz gives 19845, clamped to 18000, while 32000 Hz gives 14400, which is
    // kept.
    const float upper = static_cast<float> (rate) * 0.45f;
    return 18000.0f < upper ? 18000.0f : upper;
}

float KestruneAudioProcessor::tonePositionForError (float errorUs) noexcept
{
    const float a = std::abs (errorUs);
    // Worked values: 10 us gives 0.2, 25 us gives 0.5, 55 us gives 0.7, 100 us gives 1.0, and 200
    // us gives 2.5 before the clamp below.
    float m = a <= 25.0f ? a * 0.5f / 25.0f
                         : (a - 25.0f) * 0.5f / 75.0f + 0.5f;

    // Written as comparisons so that a NaN passes through unclamped.
    if (m > 1.0f)
        m = 1.0f;

    if (m < 0.0f)
        m = 0.0f;

    // Zero and -0 take the positive sign, and NaN keeps NaN because the product stays NaN.
    const float s = errorUs < 0.0f ? -1.0f : 1.0f;
    return s * m;
}

void KestruneAudioProcessor::updateToneGate (float blockQuality, int numSamples) noexcept
{
    // Hysteresis: opening needs quality of at least 1.3 held for 0.2 s, closing needs quality
    // below 1.15 held for 1 s, and quality between the two leaves the state alone. At 48 kHz with
    // 512-sample blocks, dt is about 10.67 ms, so 19 consecutive good blocks open the gate.
    constexpr float onQuality = 1.3f;
    constexpr float offQuality = 1.15f;
    constexpr float onAfterS = 0.2f;
    constexpr float offAfterS = 1.0f;

    // Uses the sampleRate stored by prepareToPlay, so block length in seconds is wrong if that was
    // never called.
    const auto dt = static_cast<float> (static_cast<double> (numSamples) / sampleRate);

    if (! toneLocked)
    {
        // Any block that breaks the run resets the timer, so the hold time must be continuous; a
        // NaN quality fails the comparison and resets it too.
        lockTimerS = blockQuality >= onQuality ? dt + lockTimerS : 0.0f;

        if (lockTimerS >= onAfterS)
        {
            toneLocked = true;
            lockTimerS = 0.0f;
        }
    }
    else
    {
        // While locked, a NaN quality also fails the test and resets the timer, so NaN keeps the
        // gate open.
        lockTimerS = blockQuality < offQuality ? dt + lockTimerS : 0.0f;

        if (lockTimerS >= offAfterS)
        {
            toneLocked = false;
            lockTimerS = 0.0f;
        }
    }
}

//==============================================================================
void KestruneAudioProcessor::prepareToPlay (double newSampleRate, int)
{
    const float cutoff = cutoffValue->load();
    const float smoothing = smoothingValue->load();

    analyser.prepare (newSampleRate, fftOrder, hopSize, cutoff, analysisUpperLimitHz (newSampleRate), smoothing);

    // Recording the values just prepared stops processBlock from forwarding them again on its
    // first block.
    lastCutoff = cutoff;
    lastSmoothing = smoothing;
    sampleRate = newSampleRate;
    toneLocked = false;
    lockTimerS = 0.0f;
    // The message thread sees a closed gate until the audio thread earns the lock again at the new
    // rate.
    toneGateOpen.store (false, std::memory_order_relaxed);

    tone.prepare (newSampleRate);
}

void KestruneAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();

    // A host that processes without activating the component first would meet an
    // analyser whose buffers are still unsized; such a block passes untouched.
    if (buffer.getNumChannels() < 2 || numSamples == 0 || analyser.getWindow().empty())
        return;

    // A NaN never compares equal, so it is handed on in every block.
    const float cutoff = cutoffValue->load();

    if (! (cutoff == lastCutoff))
    {
        analyser.setCutoff (cutoff);
        lastCutoff = cutoff;
        ++cutoffChangesForwarded;
    }

    const float smoothing = smoothingValue->load();

    if (! (smoothing == lastSmoothing))
    {
        analyser.setSmoothing (smoothing);
        lastSmoothing = smoothing;
        ++smoothingChangesForwarded;
    }

    const float* left = buffer.getReadPointer (0);
    const float* right = buffer.getReadPointer (1);

    // The analyser takes one stereo pair per call, and the delay and quality are read only after
    // the whole block, so they describe its end.
    for (int i = 0; i < numSamples; ++i)
        analyser.pushSample (left[i], right[i]);

    const float fine = analyser.getFineDelayUs();
    measuredDelayUs = fine;
    // Positive when the measured delay exceeds the target; the target is an atomic so another
    // thread may change it between blocks.
    const float error = fine - targetDelayUs.load (std::memory_order_relaxed);
    errorUs.store (error, std::memory_order_relaxed);

    tone.setPosition (tonePositionForError (error));

    // The gate is fed the quality the analyser holds after this block's samples.
    updateToneGate (analyser.quality, numSamples);
    tone.setEnabled (toneLocked);
    toneGateOpen.store (toneLocked, std::memory_order_relaxed);

    tone.setLevel (toneLevelValue->load());
    // The tone is written into the same buffer the input was read from, which is why every read of
    // left and right happens before this line.
    tone.render (buffer.getWritePointer (0), buffer.getWritePointer (1), numSamples);

    publishSnapshot (fine);
}

void KestruneAudioProcessor::publishSnapshot (float fineDelayUs) noexcept
{
    MeasurementSnapshot snapshot;
    snapshot.fineDelayUs = fineDelayUs;
    snapshot.coarseDelayUs = analyser.getCoarseDelayUs();
    snapshot.referenceLevelDb = analyser.bands.getReferenceLevelDb();
    snapshot.coherence = analyser.coherence;
    snapshot.rmsLevel = analyser.rmsLevel;
    snapshot.quality = analyser.quality;
    // Clamped to maxBands so the loop below cannot index past the 12-entry array whatever the
    // analyser reports.
    snapshot.numBands = std::min (static_cast<int> (analyser.bands.numBands.load (std::memory_order_relaxed)),
                                  MeasurementSnapshot::maxBands);

    for (int i = 0; i < snapshot.numBands; ++i)
        snapshot.bandLevelsDb[i] = analyser.bands.getBandLevelDb (i);

    writeSnapshot (snapshot);
}

void KestruneAudioProcessor::writeSnapshot (const MeasurementSnapshot& record) noexcept
{
    // Only this thread writes the counter. The release fence ahead of the slot
    // stores lets a reader detect a slot that was rewritten while it copied.
    const auto count = snapshotCount.load (std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    // The slot is the counter modulo four, so with count 5 slot 1 is rewritten, the oldest of the
    // four records.
    storeSnapshotRelaxed (snapshots[static_cast<size_t> (count % numSnapshotSlots)], record);
    // The counter moves on only after the slot stores, and its release lets a reader that acquires
    // it also see this record's fields.
    snapshotCount.store (count + 1, std::memory_order_release);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The host takes ownership of the returned instance.
    return new KestruneAudioProcessor();
}
