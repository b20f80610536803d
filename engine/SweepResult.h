#pragma once

#include <cstdint>

// Outcome of SweepSolver::solveSweep. pointsUsed and sweptUs are filled even on
// failure, because the caller reports them together with the message.
struct SweepResult
{
    bool ok = false;
    float targetDelayUs = 0.0f;
    float spacingRatio = 0.0f;
    float rmsResidualDb = 0.0f;
    float plusMinusUs = 0.0f;
    std::int32_t pointsUsed = 0;
    float sweptUs = 0.0f;

    // A fixed text with static storage, or nullptr on success; never freed.
    const char* message = nullptr;
};
