#pragma once
// Parameter types: how a normalised parameter value 0..1 maps to the value
// shown to the user, its text and unit, how typed text reads back, how many
// discrete steps it has and how far a nudge moves it.
//
// Types are immutable after construction; nearly all are static objects
// shared by every module instance and every descriptor row that points at
// them, read from any thread without locks. toValue, toStep and fromStep run
// on the audio thread and allocate nothing. Text operations (format, unit,
// formatWithUnit, parse) write into caller buffers of at least
// qvParameterType::TextSize bytes and use the C locale whatever the process
// locale is.
//
// Normalised inputs outside 0..1 are not corrected by toValue or toStep; hosts
// keep values in range (nudge, fromStep and parse limit their results).

#include <atomic>
#include <string>
#include <vector>

class qvParameterType
{
public:
    /// Smallest buffer the text operations may be given.
    static constexpr int TextSize = 1024;

    /// Copies non-empty texts; an empty or null text is kept as none.
    qvParameterType(const char* format, const char* unit, int stepOffset, int stepCount,
                    bool attribute = true);
    virtual ~qvParameterType();

    qvParameterType(const qvParameterType&) = delete;
    qvParameterType& operator=(const qvParameterType&) = delete;

    /// Display text of the value, without unit.
    virtual void format(char* out, float x) const;
    /// Unit text; the base copies the unit or writes "".
    virtual void unit(char* out, float x) const;
    /// format, one space, unit (the space also when the unit is empty).
    virtual void formatWithUnit(char* out, float x) const;
    /// offset + min(count, trunc(count * x + 0.5)).
    virtual int toStep(float x) const;
    /// 0 at or below the offset, 1 at or above offset + count, linear between.
    virtual float fromStep(int step) const;
    /// Normalised value of a typed text; the base keeps `current`.
    virtual float parse(const char* text, float current) const;
    /// Value in display units; the base answers toStep(x).
    virtual float toValue(float x) const;
    /// x moved by delta fine (speed != 2) or coarse (speed 2) steps, in 0..1.
    virtual float nudge(float x, int delta, int speed) const;
    virtual int stepCount() const;
    /// Item texts of an enumeration; the base has none (null, n = 0).
    virtual const char* const* items(int& n) const;
    /// A flag without reader in the engine, false for level types.
    virtual bool attribute() const;
    /// Construction-time only: types are shared between threads afterwards.
    virtual void setAttribute(bool attribute);
    virtual float normalisedMinimum() const;
    virtual float normalisedMaximum() const;

    int stepOffset() const { return m_stepOffset; }
    /// The texts given at construction; null when none (or "") was given.
    const char* formatText() const { return textOrNull(m_format); }
    const char* unitText() const { return textOrNull(m_unit); }

protected:
    /// Printf-style format applied to one argument in the C locale.
    static void formatNumber(char* out, const char* format, double v);
    static void formatNumber(char* out, const char* format, int v);
    /// "-0.0" -> "0.0", "+0" -> "0"; "-0.5" keeps its sign.
    static void unsignZero(char* text);
    static const char* textOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }
    /// The format, or `fallback` when the type has none.
    const char* formatOr(const char* fallback) const { return m_format.empty() ? fallback : m_format.c_str(); }

    // An empty text stands for none.
    std::string m_format;
    std::string m_unit;
    int m_stepOffset = 0;
    int m_stepCount = 0;
    bool m_attribute = true;
};

// ---------------------------------------------------------------------------
// Continuous family: toStep is always 0 and the step count 0.

/// v = min + (max - min) x. Without a format the value prints with "%.2f".
class qvParameterTypeFloat : public qvParameterType
{
public:
    qvParameterTypeFloat(float min, float max, const char* unit, const char* format);

    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;
    float toValue(float x) const override;

    float minimum() const { return m_min; }
    float maximum() const { return m_max; }

protected:
    /// Reads a number limited to [min, max]; false when the text has none.
    bool readLimited(const char* text, float& v) const;

    float m_min;
    float m_max;
};

/// Float over 0..100 with the unit "%".
class qvParameterTypePercent : public qvParameterTypeFloat
{
public:
    explicit qvParameterTypePercent(const char* format);
};

/// Float over -100..100 with the unit "%".
class qvParameterTypeBiPercent : public qvParameterTypeFloat
{
public:
    explicit qvParameterTypeBiPercent(const char* format);
};

/// Float over -range..range; a level type (attribute false).
class qvParameterTypeCutBoost : public qvParameterTypeFloat
{
public:
    qvParameterTypeCutBoost(float range, const char* unit, const char* format);
};

/// v = min + (max - min) x^2.
class qvParameterTypeSquared : public qvParameterTypeFloat
{
public:
    qvParameterTypeSquared(float min, float max, const char* unit, const char* format);
    float parse(const char* text, float current) const override;
    float toValue(float x) const override;
};

/// b = 2x - 1; v = range b^2 with the sign of b.
class qvParameterTypeBiSquared : public qvParameterTypeFloat
{
public:
    qvParameterTypeBiSquared(float range, const char* unit, const char* format);
    float parse(const char* text, float current) const override;
    float toValue(float x) const override;
};

/// v = max x^exponent, over 0..max.
class qvParameterTypePower : public qvParameterTypeFloat
{
public:
    qvParameterTypePower(float max, float exponent, const char* unit, const char* format);
    float parse(const char* text, float current) const override;
    float toValue(float x) const override;

    float exponent() const { return m_exponent; }

private:
    float m_exponent;
};

/// v = min e^(k x), k = ln(max / min). Without a format the value prints
/// scaled into 1..999 and the unit carries the metric prefix ("2.50" "ms",
/// "1.50" "kHz"); parse reads metric prefixes ("2k5" and "2.5k" are 2500).
class qvParameterTypeExp : public qvParameterTypeFloat
{
public:
    qvParameterTypeExp(float min, float max, const char* unit, const char* format);

    void format(char* out, float x) const override;
    void unit(char* out, float x) const override;
    float parse(const char* text, float current) const override;
    float toValue(float x) const override;

    float k() const { return m_k; }

protected:
    float m_k;
};

/// Times in seconds: exponential from min to max, or, with min <= 0, a linear
/// start over x < 0.02 (0 to max / 1000) joined to an exponential reaching max.
/// Values below one second print in milliseconds.
class qvParameterTypeSec : public qvParameterTypeFloat
{
public:
    qvParameterTypeSec(float min, float max);

    void format(char* out, float x) const override;
    void unit(char* out, float x) const override;
    float parse(const char* text, float current) const override;
    float toValue(float x) const override;

private:
    float m_slope; // linear start: v = slope x; 0 without one
    float m_start; // v at the start of the exponential part
    float m_k;
};

/// Levels: v = max + 40 log10(x) dB, so 0.5 is max - 12.04 dB and 0.1 is
/// max - 40 dB; values below min print as the text below minimum ("-Inf").
class qvParameterTypedB : public qvParameterType
{
public:
    qvParameterTypedB(float maxdB, const char* format, const char* belowMinimum, float mindB,
                      const char* unit);

    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;
    float toValue(float x) const override;
    /// Normalised value of a level in dB: 0 below min, else limited to max.
    virtual float toNormalised(float dB) const;

    float maxdB() const { return m_max; }
    float mindB() const { return m_min; }

protected:
    float m_max;
    float m_min;
    std::string m_belowMinimum;
};

// ---------------------------------------------------------------------------
// Stepped family: the value is the step; nudge moves by steps.

/// Integers min..max. Without a format "%d", or "%+d" when min < 0.
class qvParameterTypeInt : public qvParameterType
{
public:
    qvParameterTypeInt(int min, int max, const char* unit, const char* format);

    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;
    float nudge(float x, int delta, int speed) const override;

    int largeStep() const { return m_largeStep; }
    /// 1 below 20 steps, else 12 for a multiple of 12, else 10.
    static int largeStepFor(int count);

protected:
    qvParameterTypeInt(int offset, int count, int largeStep, const char* unit,
                       const char* format);

    int m_largeStep;
};

/// 0..count, step 0 printed as a word ("OMNI", "Any").
class qvParameterTypeOff123 : public qvParameterTypeInt
{
public:
    qvParameterTypeOff123(int count, const char* zeroText);

    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;

private:
    std::string m_zeroText;
};

/// "Off" / "On".
class qvParameterTypeOnOff : public qvParameterTypeInt
{
public:
    qvParameterTypeOnOff();

    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;
};

/// MIDI note numbers printed as names ("C3") by a format applied to (name,
/// octave, number). The octave numbering is one program-wide setting.
class qvParameterTypeNote : public qvParameterTypeInt
{
public:
    qvParameterTypeNote(int min, int max, const char* format);

    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;

    /// Octave number of note 60 (3 at start, also 4); 0 prints numbers.
    /// Written by the instance on the main thread, read by any thread.
    static int octaveSetting();
    static void setOctaveSetting(int setting);

private:
    static std::atomic<int> s_octaveSetting;
};

/// An enumeration of '|'-separated items ("Low|Normal|High"); step i is item i.
class qvParameterTypeString : public qvParameterType
{
public:
    /// steps < 0 means the number of items - 1.
    explicit qvParameterTypeString(const char* itemList, int steps = -1);

    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;
    float nudge(float x, int delta, int speed) const override;
    const char* const* items(int& n) const override;

private:
    std::vector<std::string> m_items;
    std::vector<const char*> m_itemPointers;
};

/// Pan positions shown as "L 50", "<C>", "R 12" over -range..range.
class qvParameterTypePan : public qvParameterType
{
public:
    /// sides: three letters for left, middle and right ("LCR").
    qvParameterTypePan(int range, const char* sides);

    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;
    float toValue(float x) const override;

    int range() const { return m_range; }

private:
    int m_range;
    char m_sides[3];
};
