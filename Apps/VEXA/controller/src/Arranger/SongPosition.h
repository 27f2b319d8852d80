#pragma once
// The song's position as the transport bar shows it: "bar.beat", both
// counted from 1, the beat in the signature's own unit (an eighth in 6/8).
// The arranger's idle pass hands the readout the conductor's published
// position; the readout writes its text state only when the text changes,
// at most once a beat, so a moving position costs the window one new text
// a beat.
//
// GUI thread.

#include "qelBase/Refcounted.h"

class Property;

struct BarsAndBeats
{
    int bar = 1;
    int beat = 1;
};

/// The bar and beat `beats` quarter notes after the song's start, with
/// `barLength` quarter notes and `numerator` beats a bar. Whatever is not a
/// positive number counts as 4/4; a position before the start is 1.1.
BarsAndBeats barsAndBeatsAt(double beats, double barLength, double numerator);

class SongPositionReadout
{
public:
    /// `text`: the string state it writes (not null); shows 1.1 at once.
    explicit SongPositionReadout(Property* text);

    /// The position `beats` quarter notes after the song's start while the
    /// transport plays; 1.1 while it stands, where the next start begins.
    void show(double beats, double barLength, double numerator, bool playing);

private:
    void write(BarsAndBeats shown);

    qel::refptr<Property> m_text;
    BarsAndBeats m_shown;
};
