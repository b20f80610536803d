#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// One JUCE set-up for the whole test process: message manager and the
// framework's singletons live from before the first test to after the last.
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
