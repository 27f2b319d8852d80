/*
 * Holds one table of descriptors (id, label, default, value type, tooltip) and hands out pointers
 * into it by index. The whole table is built on the first lookup: single rows are written out,
 * while the envelope, LFO and matrix rows are generated from small lists by joining prefixes,
 * suffixes and numbers. The joined texts are stored beside the rows, because the descriptors refer
 * to them by pointer. Nothing changes after construction, so a pointer handed out stays good until
 * static objects are destroyed at exit.
 */
#include "K7SynthParameters.h"

#include "K7EnvelopeTime.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/K7ModulationTypes.h"
#include "K7Engine/k7CLocale.h"

#include <deque>
#include <string>
#include <vector>

namespace {

/// A percent shown from +100 at 0 to -100 at 1, so that the curve of a
/// segment that rises reads with the sign of one that falls.
class ReversedPercent : public qvParameterTypeFloat
{
public:
    // The range is given from high to low, so the linear mapping falls: 0 shows 100, 0.25 shows
    // 50, 0.5 shows 0 and 1 shows -100.
    ReversedPercent() : qvParameterTypeFloat(100.0f, -100.0f, "%", "%.0f") {}

    void format(char* out, float x) const override
    {
        qvParameterTypeFloat::format(out, x);
        // Rounding to whole percents can leave a signed zero: 0.501 maps to -0.2, which "%.0f"
        // prints as "-0".
        unsignZero(out);
    }
    // Inverts the falling scale: a typed 50 gives (100 - 50) / 200 = 0.25. Null or unreadable text
    // returns current, so a bad entry leaves the value as it was.
    float parse(const char* text, float current) const override
    {
        float v = 0.0f;
        if (!text || !k7ReadFloat(text, v))
            return current;
        // Clamped before mapping so that the result stays in 0 ... 1: 150 counts as 100 and gives
        // 0.
        v = v < -100.0f ? -100.0f : (v > 100.0f ? 100.0f : v);
        return (100.0f - v) / 200.0f;
    }
};

// Types of the synth block beyond the engine's shared ones.
const qvParameterTypeString kOffOn("Off|On");
const qvParameterTypeString kMonoMode("Last|First|Lowest|Highest");
const qvParameterTypeString kKeyPoly("Any|1|2|3|4");
const qvParameterTypeOff123 kUnisonVoices(8, "Off");
const qvParameterTypeSquared kUnisonDetune(0.0f, 100.0f, "cents", "%.1f");
const qvParameterTypeInt kOctave(-4, 4, nullptr, nullptr);
const qvParameterTypeBiSquared kFineTune(100.0f, "cents", "%+.1f");
// The default of 0.5 falls at -100 + 0.5 * 400 = 100 %.
const qvParameterTypeFloat kPitchKeytrack(-100.0f, 300.0f, "%", "%.2f");
const qvParameterTypeString kGlideMode("Off|Legato|On");
const qvParameterTypeString kFilterMode("OFF|LP24|LP18|LP12|LP6|BP24|BP12|HP24|HP12|EQ");
const qvParameterTypeExp kCutoff(20.0f, 40000.0f, "Hz", nullptr);
const qvParameterTypeExp kOverlap(0.001f, 1.0f, "s", nullptr);
const qvParameterTypedB kEnvelopeLevel(0.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeSquared kVelocitySensitivity(0.0f, 96.0f, "dB", "%.1f");
const qvParameterTypeString kVelocityCurve("Inverse|Linear|Normal|Squared|Cubed|dB");
const ReversedPercent kReversedCurve;

constexpr uint32_t kOrdinary = ParameterDescriptor::Ordinary;
constexpr uint32_t kText = ParameterDescriptor::Text;

// The 22 envelope rows: id suffix, label, filter and amp defaults, type.
struct EnvelopeRow
{
    const char* id;
    const char* label;
    // The two envelopes share a row's id suffix and type but not always its default: Sustain
    // starts at 0 for the filter and at 1 for the amp.
    float filterDefault;
    float ampDefault;
    const qvParameterType* type;
};
// A row's position is its offset from FilterEnvelope and AmpEnvelope, so the order is fixed by the
// index: Sustain, at 12, becomes parameters 48 and 72. Only the addresses of the types are stored,
// so the shared types need not be constructed yet. A row left out would leave null texts at the
// end, which the constructor would then join into strings.
const EnvelopeRow kEnvelopeRows[K7SynthParameter::EnvelopeRows] = {
    {"InitLevel", "Init Level", 0.0f, 0.0f, &kEnvelopeLevel},
    {"Attack", "Attack", 0.0f, 0.0f, &k7types::envelopeTime},
    {"AttackVel", "Attack Vel", 0.5f, 0.5f, &k7types::bipolarPercent},
    {"AttackCurve", "Attack Curve", 0.25f, 0.25f, &k7types::bipolarPercent},
    {"AttackLevel", "Attack Level", 1.0f, 1.0f, &kEnvelopeLevel},
    {"Hold", "Hold", 0.0f, 0.0f, &k7types::envelopeTime},
    {"HoldVel", "Hold Vel", 0.5f, 0.5f, &k7types::bipolarPercent},
    {"HoldCurve", "Hold Curve", 0.0f, 0.0f, &k7types::bipolarPercent},
    {"HoldLevel", "Hold Level", 1.0f, 1.0f, &kEnvelopeLevel},
    {"Decay", "Decay", 0.5f, 0.5f, &k7types::envelopeTime},
    {"DecayVel", "Decay Vel", 0.5f, 0.5f, &k7types::bipolarPercent},
    {"DecayCurve", "Decay Curve", 0.0f, 0.0f, &k7types::bipolarPercent},
    {"Sustain", "Sustain Level", 0.0f, 1.0f, &kEnvelopeLevel},
    {"SustainVel", "Sustain Vel", 0.5f, 0.5f, &k7types::bipolarPercent},
    {"Release", "Release", 0.25f, 0.158f, &k7types::envelopeTime},
    {"ReleaseVel", "Release Vel", 0.5f, 0.5f, &k7types::bipolarPercent},
    {"ReleaseCurve", "Release Curve", 0.0f, 0.0f, &k7types::bipolarPercent},
    {"ReleaseKey", "Release Key", 0.5f, 0.5f, &k7types::bipolarPercent},
    {"EnvKeytrack", "Amp Env Keytrack", 0.5f, 0.5f, &k7types::bipolarPercent},
    {"VelSens", "Vel Sens", 1.0f, 0.5f, &kVelocitySensitivity},
    {"VelCurve", "Vel Curve", 0.4f, 0.4f, &kVelocityCurve},
    {"Sync", "Amp Env Tempo Sync", 0.0f, 0.0f, &k7types::onOff},
};

// The LFO rows: id suffix, label suffix, default, type.
struct LfoRow
{
    const char* id;
    const char* label;
    float value;
    const qvParameterType* type;
};
// Serves both LFOs; the position is the offset from Lfo3 or Lfo4, so Rate, at 3, becomes
// parameters 89 and 99.
const LfoRow kLfoRows[K7SynthParameter::LfoRows] = {
    {"On", "On", 1.0f, &k7types::onOff},
    {"Mode", "Mode", 0.0f, &k7types::modMode},
    {"Sync", "Sync", 0.0f, &k7types::onOff},
    {"Rate", "Rate", 0.5f, &k7types::lfoRate},
    {"Trig", "Key Trig", 0.0f, &k7types::modTrigger},
    {"Delay", "Delay", 0.0f, &k7types::lfoTime},
    {"Fade", "Fade", 0.0f, &k7types::lfoTime},
    {"RandomRate", "Random Rate", 0.0f, &k7types::percent},
    {"RandomDepth", "Random Depth", 0.0f, &k7types::percent200},
    {"RandomStart", "Random Start", 0.0f, &k7types::percent},
};

// The matrix rows of one matrix row: id, label, default, type.
struct MatrixField
{
    const char* id;
    const char* label;
    float value;
    const qvParameterType* type;
};
// The array takes its size from this list but is read up to K7ModMatrix::FieldsPerRow, so the two
// must agree. The row number is appended to both texts, hence the space that ends each label.
const MatrixField kMatrixFields[] = {
    {"ModSource", "Source ", 0.0f, &k7types::modSource},
    {"ModModifier", "Modifier ", 0.0f, &k7types::modModifier},
    {"ModAmount", "Amount ", 0.5f, &k7types::modAmount},
    {"ModDest", "Dest ", 0.0f, &k7types::modMatrixDestination},
    {"ModDepth", "Depth ", 0.5f, &k7types::modAmount},
};

// The table, built once: fixed rows from a list, the generated rows (two
// envelopes, two LFOs, the matrix) with their texts kept alongside.
class SynthTable
{
public:
    // The rows get their final size up front, so set can fill them in any order and their
    // addresses never change. An index that no step fills would keep an empty descriptor, so a
    // parameter added to the enum needs its row here too.
    SynthTable() : m_rows(std::size_t(K7SynthParameter::Count))
    {
        using namespace K7SynthParameter;
        set(MidiMute, "MidiMute", "MIDI Mute", 0.0f, &k7types::onOff, "Part receives MIDI events");
        set(KeyLow, "KeyLow", "Key Range Low", 0.0f, &k7types::note);
        set(KeyLowFade, "KeyLowFade", "Key Fade Low", 0.0f, &k7types::fade127);
        set(KeyHigh, "KeyHigh", "Key Range High", 1.0f, &k7types::note);
        set(KeyHighFade, "KeyHighFade", "Key Fade High", 0.0f, &k7types::fade127);
        set(VelLow, "VelLow", "Vel Range Low", 0.0f, &k7types::velocity);
        set(VelLowFade, "VelLowFade", "Vel Fade Low", 0.0f, &k7types::fade127);
        set(VelHigh, "VelHigh", "Vel Range High", 1.0f, &k7types::velocity);
        set(VelHighFade, "VelHighFade", "Vel Fade High", 0.0f, &k7types::fade127);
        set(Mono, "Mono", "Mono", 0.0f, &kOffOn);
        set(MonoMode, "MonoMode", "Mono Mode", 0.0f, &kMonoMode);
        set(Legato, "Legato", "Legato", 0.0f, &kOffOn, "Don't retrigger voice when playing mono legato");
        set(KeyPoly, "KeyPoly", "Key Poly", 0.0f, &kKeyPoly, "Limit simultaneous voices per key");
        set(MaxPoly, "MaxPoly", "Max Poly", 0.0f, &k7types::maxPoly, "Limit total voices used by part");
        set(Priority, "Priority", "Priority", 0.5f, &k7types::priority, "Low priority voices are stolen first");
        set(UnisonVoices, "UnisonVoices", "Unison Voices", 0.0f, &kUnisonVoices);
        set(UnisonDetune, "UnisonDetune", "Unison Detune", 0.5f, &kUnisonDetune);
        set(UnisonPan, "UnisonPan", "Unison Pan", 0.5f, &k7types::percent);
        set(DelaySync, "DelaySync", "Delay Sync", 0.0f, &k7types::onOff, "Sync note-on delay time to tempo");
        set(Delay, "Delay", "Delay", 0.0f, &k7types::envelopeTime, "Delay before voice starts playing");
        set(Octave, "Octave", "Octave", 0.5f, &kOctave);
        set(Semitones, "Semitones", "Semitones", 0.5f, &k7types::semitones12);
        set(Cents, "Cents", "Fine Tune", 0.5f, &kFineTune);
        set(PitchKeytrack, "PitchKeytrack", "Keytrack", 0.5f, &kPitchKeytrack);
        set(PitchBend, "PitchBend", "Pitch Bend", 1.0f, &k7types::onOff,
            "Receive pitch bend (range specified in patch)");
        set(GlideMode, "GlideMode", "Glide Mode", 0.0f, &kGlideMode);
        set(GlideTime, "GlideTime", "Glide Time", 0.25f, &k7types::envelopeTime);
        set(FilterMode, "FilterMode", "Filter Mode", 0.0f, &kFilterMode);
        set(Cutoff, "Cutoff", "Cutoff", 1.0f, &kCutoff);
        set(Resonance, "Resonance", "Resonance", 0.0f, &k7types::percent);
        set(FilterKeytrack, "FilterKeytrack", "Filter Keytrack", 0.5f, &k7types::percent200);
        set(FilterRootKey, "FilterRootKey", "Filter Keytrack Root", 0.475f, &k7types::note,
            "Pivot point for filter keytracking");
        set(FilterVelSens, "FilterVelSens", "Filter Vel Sens", 0.5f, &k7types::bipolarPercent);
        set(FilterEnvDepth, "FilterEnvDepth", "Filt Env Depth", 0.0f, &k7types::percent);
        set(FilterEnvInvert, "FilterEnvInvert", "Filt Env Invert", 0.0f, &k7types::onOff);
        set(FiltEnvOn, "FiltEnvOn", "Filt Env", 1.0f, &k7types::onOff);
        // One pass fills row k of both envelopes: k = 1 gives "FiltAttack" at 37, labelled "Filt
        // Env Attack", and "AmpAttack" at 61, labelled "Attack". The amp label is a literal and
        // needs no stored copy.
        for (int k = 0; k < EnvelopeRows; ++k) {
            const EnvelopeRow& e = kEnvelopeRows[k];
            std::string filterLabel = std::string("Filt Env ") + e.label;
            // The list's labels at 18 and 21 already name the amp envelope, and a prefix would
            // make "Filt Env Amp Env Keytrack", so the filter's are written out. These positions
            // must follow the list if its rows move.
            if (k == 18)
                filterLabel = "Filt Env Keytrack";
            else if (k == 21)
                filterLabel = "Filt Env Sync";
            set(FilterEnvelope + k, text(std::string("Filt") + e.id), text(filterLabel), e.filterDefault,
                e.type, k == 21 ? "Sync filter envelope times to tempo" : nullptr);
            set(AmpEnvelope + k, text(std::string("Amp") + e.id), e.label, e.ampDefault, e.type,
                k == 21 ? "Sync amp envelope times to tempo" : nullptr);
        }
        set(Level, "Level", "Level", 0.5f, &k7types::level12dB);
        set(Pan, "Pan", "Pan", 0.5f, &k7types::pan);
        set(Redamper, "Redamper", "Re-damper", 0.0f, &k7types::onOff,
            "Sustain pedal makes release use decay time");
        set(Overlap, "Overlap", "Voice Mute Fadeout", 0.0f, &kOverlap,
            "Fade-out time when a voice is stolen or muted");
        set(OneShot, "OneShot", "One-Shot", 0.0f, &k7types::onOff, "Bypass Amp Env Sustain and Release phases");
        set(OneShotAbove, "OneShotAbove", "One-Shot Above", 0.0f, &k7types::note,
            "One-shot mode works above specified key");
        // Ids and labels use different prefixes: k = 3 gives the id "Mod3Rate" and the label "LFO3
        // Rate".
        for (int lfo = 0; lfo < 2; ++lfo) {
            const std::string id = lfo == 0 ? "Mod3" : "Mod4";
            const std::string label = lfo == 0 ? "LFO3 " : "LFO4 ";
            for (int k = 0; k < LfoRows; ++k) {
                const LfoRow& r = kLfoRows[k];
                set((lfo == 0 ? Lfo3 : Lfo4) + k, text(id + r.id), text(label + r.label), r.value, r.type);
            }
        }
        // Parameters run matrix row by matrix row, while the texts count from 1: row 2, field 3 is
        // 106 + 2 * 5 + 3 = 119, with id "ModDest3" and label "Dest 3".
        for (int row = 0; row < K7ModMatrix::Rows; ++row) {
            const std::string number = std::to_string(row + 1);
            for (int f = 0; f < K7ModMatrix::FieldsPerRow; ++f) {
                const MatrixField& m = kMatrixFields[f];
                set(Matrix + row * K7ModMatrix::FieldsPerRow + f, text(m.id + number), text(m.label + number),
                    m.value, m.type);
            }
        }
        const char* texts[] = {"Mod3Name", "Mod3Data", "Mod4Name", "Mod4Data", "FiltEnvName", "AmpEnvName"};
        for (int i = 0; i < 6; ++i) {
            // The two LFO shapes are data rows, the names text rows.
            const bool data = i == 1 || i == 3;
            // These rows have no label, type or tooltip, so code that walks the table must expect
            // null pointers in them.
            m_rows[std::size_t(Mod3Name + i)] = {Mod3Name + i, texts[i], data ? kOrdinary : kText, 0.0f,
                                                 nullptr, nullptr, nullptr, 0};
        }
    }

    const ParameterDescriptor* row(int rel) const
    {
        return rel >= 0 && rel < K7SynthParameter::Count ? &m_rows[std::size_t(rel)] : nullptr;
    }

private:
    // Returns the characters of the stored copy, since s may be a temporary that ends with the
    // call. A short string can keep its characters inside the string object, so even moving the
    // object would break the pointer.
    const char* text(const std::string& s)
    {
        m_texts.push_back(s);
        return m_texts.back().c_str();
    }
    // Puts rel into the descriptor too, which keeps its index field equal to its position. rel is
    // not checked, and the texts must outlive the table: pass literals or what text() returns.
    void set(int rel, const char* id, const char* label, float value, const qvParameterType* type,
             const char* tooltip = nullptr)
    {
        m_rows[std::size_t(rel)] = {rel, id, kOrdinary, value, label, type, tooltip, 0};
    }

    std::vector<ParameterDescriptor> m_rows;
    // Generated texts; a deque never moves what it holds.
    std::deque<std::string> m_texts;
};

const SynthTable& table()
{
    // Constructed once, at the first call, even if several threads arrive together. That call pays
    // for all the rows and strings; later ones just read.
    static const SynthTable t;
    return t;
}

} // namespace

namespace K7SynthParameter {

const ParameterDescriptor* row(int rel)
{
    return table().row(rel);
}

const qvParameterType& curvePercent()
{
    return k7types::bipolarPercent;
}

// Switching a row to this type changes how its value reads, not the value: 0.25 shows as 50 %
// here.
const qvParameterType& reversedCurvePercent()
{
    return kReversedCurve;
}

} // namespace K7SynthParameter
