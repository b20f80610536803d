#pragma once

// How the test turns the azimuth screw during a calibration sweep, as a person would:
// from where the head sits out to one end of its range, slowly across to the other
// end, and back to the middle. Azimuth runs from -1 to +1; t and the duration in seconds.
inline double sweepAzimuthAt (double t, double durationS)
{
    const double u = t / durationS;

    if (u <= 0.0)
        return 0.0;

    if (u < 0.2)
        return -u / 0.2;

    if (u < 0.8)
        return -1.0 + 2.0 * (u - 0.2) / 0.6;

    if (u < 1.0)
        return 1.0 - (u - 0.8) / 0.2;

    return 0.0;
}
