#pragma once
// The parameter types of the delay family (Delay, DynamicDelay,
// ValvetoneDelay, TapeDelay, MultiTapDelay, MultiTapSurround,
// FilterTapDelay), the note lists their synced times choose from and the
// beat lengths behind those lists.
//
// Static types are built from constants by static initialisation and never
// change. The two types whose text depends on an instance's settings
// (qvParameterTypeDelay, the multi-tap times) are per-instance objects that
// read the settings when they print, so no shared object is reconfigured.

#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/qvParameterType.h"

#include <atomic>

class qvDSP;

// ---------------------------------------------------------------------------
// Note lists

/// "16|8T|16D|8|4T|8D|4|2T|4D|2|1T|3/4|4/4|5/4|6/4|7/4|8/4": 17 note
/// lengths, in beats: 0.25 ... 8.
extern const qvParameterTypeString delayNoteListType;
/// The list above followed by "Linked" (FilterTapDelay's Feedback Delay).
extern const qvParameterTypeString delayLinkedNoteListType;
/// ValvetoneDelay's 20 notes, "32|16T|...|8/4", whose stored beat lengths are
/// twice the echo they name.
extern const qvParameterTypeString valvetoneNoteListType;

constexpr int kDelayNoteCount = 17;
constexpr int kValvetoneNoteCount = 20;
/// Beats of each entry of delayNoteListType.
extern const float kDelayNoteBeats[kDelayNoteCount];
/// Beats stored for each entry of valvetoneNoteListType.
extern const float kValvetoneNoteBeats[kValvetoneNoteCount];

// ---------------------------------------------------------------------------
// Time types

/// A delay time 1 ... max ms on a squared law: value = 1 + (max - 1) x^2.
/// Below 999.5 ms it prints whole milliseconds, from there seconds with two
/// decimals; the unit says which ("ms" or "s"). Parsing reads "ms" or "s"
/// after the number (milliseconds without a unit).
class qvParameterTypeDelayTime : public qvParameterTypeSquared
{
public:
    explicit qvParameterTypeDelayTime(float maxMs);

    void format(char* out, float x) const override;
    void unit(char* out, float x) const override;
    float parse(const char* text, float current) const override;

    /// The time of x in frames at `sampleRate`, for the caller to cut down
    /// to whole frames: a time typed in whole milliseconds that falls on a
    /// whole frame gives exactly that frame.
    double frames(float x, double sampleRate) const;

protected:
    /// The milliseconds shown for x.
    virtual float shownMs(float x) const { return toValue(x); }
    /// The normalised value that shows `ms`.
    virtual float fromShownMs(float ms) const;
};

/// ValvetoneDelay's time: the squared law over 1 ... 8000 ms of stored time,
/// of which half is heard and shown (so the text runs from 1 to 4000 ms).
class ParameterInfoDelayTime : public qvParameterTypeDelayTime
{
public:
    ParameterInfoDelayTime();

protected:
    float shownMs(float x) const override;
    float fromShownMs(float ms) const override;
};

/// FilterTapDelay's Feedback Delay when unsynced: 0.05 ... 4 s on an
/// exponential law, whose top (above 0.99) is "Linked" to the master delay.
class qvParameterTypeFbkDel : public qvParameterTypeExp
{
public:
    qvParameterTypeFbkDel();

    void format(char* out, float x) const override;
    void unit(char* out, float x) const override;
    /// "Linked" reads as 1; a number as the exponential type reads it.
    float parse(const char* text, float current) const override;
};

/// The multi-tap base delay (base) and tap delays (tap), 0 ... maximum. The
/// maximum follows the owning instance: synced, 16 sixteenths for the base
/// and 16 b for a tap (b the base's normalised value); unsynced, 4 s on a
/// squared law for the base and 4 b^2 s for a tap. Synced values print as
/// sixteenths ("/16th"), unsynced ones as milliseconds (" ms") under one
/// second, else seconds (" s").
///
/// One object per instance and role: it reads the sync switch and the base
/// value from the instance's stored values each time it is asked, so it is
/// never reconfigured.
class qvParameterTypeDelay : public qvParameterTypeFloat
{
public:
    enum class Role { Base, Tap };

    /// syncIndex and baseIndex are the owner's Sync and Delay parameters.
    qvParameterTypeDelay(const qvDSP& owner, Role role, int syncIndex, int baseIndex);

    void format(char* out, float x) const override;
    void unit(char* out, float x) const override;
    /// One number; a number above the maximum, or one followed by "ms", is
    /// taken as milliseconds. Clamped to 0 ... maximum, normalised, and for
    /// the unsynced base square-rooted.
    float parse(const char* text, float current) const override;

    bool synced() const;
    /// Seconds (unsynced) or sixteenths (synced) at x = 1.
    float maximumNow() const;

private:
    const qvDSP& m_owner;
    Role m_role;
    int m_syncIndex;
    int m_baseIndex;
};

/// An LFO rate (the engine's linear-then-cubic law) whose text reads back
/// to the value it was printed from: the cubic half is inverted by Newton
/// steps until they settle, where the base type stops after four and can
/// land a step off ("1.00" reading back as 1.01).
class DelayLfoRateType : public qvParameterTypeLfoRate
{
public:
    DelayLfoRateType(float min, float max, const char* unit);
    float parse(const char* text, float current) const override;
};

// ---------------------------------------------------------------------------
// Shared value types of the family

/// -100 ... +100 % printed "%+.0f".
extern const qvParameterTypeBiPercent delayBiPercentType;
/// Levels up to 0 dB and up to +12 dB ("%+.1f", "-Inf" under -100 dB).
extern const qvParameterTypedB delayLevel0dBType;
extern const qvParameterTypedB delayLevel12dBType;
extern const qvParameterTypeExp delayLowCut1kType;     // 20 ... 1000 Hz
extern const qvParameterTypeExp delayHighCut20kType;   // 1000 ... 20000 Hz
extern const qvParameterTypePercent delayPercentType;  // 0 ... 100 %, "%.0f"
extern const qvParameterTypeOnOff delayOnOffType;
extern const qvParameterTypePan delayPanType;          // L 100 ... R 100
