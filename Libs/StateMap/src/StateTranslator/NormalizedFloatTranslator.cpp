/*
 * Maps a control position, normally 0 to 1, to a number in the user's units and to its text.
 * Range, step, curve and printf format sit in the payload beside the position, so unnormalize and
 * normalize need only a State. Most setters submit a modification, which modifyState applies to a
 * deep copy; sets that carry a value pass through softTakeover, which decides whether a hardware
 * control may move the value yet. Getters start from readableState and fall back when it is empty.
 */
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"

#include "StateMap/StateTranslator/ControllerHeader.h"
#include "StateMap/StateTranslator/NumberFormat.h"
#include "StateMap/StateTranslator/PayloadText.h"

#include "qelBase/ByteOrder.h"
#include "qelBase/Clamp.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

using NF = NormalizedFloatTranslator;

float f32(const char* p, int offset) { return qel::le::load<float>(p + offset); }
void setF32(char* p, int offset, float v) { qel::le::store<float>(p + offset, v); }

using qel::clamp01;

NormalizedCurve curveOf(const char* payload)
{
    // The stored integer is cast unchecked, so any number can come out; the switches on it rely on
    // their default branches for unknown curves.
    return static_cast<NormalizedCurve>(qel::le::load<int32_t>(payload + NF::Curve));
}

// GainDecibel: gain = (e^(k x) - 1) s. k = 4.515 puts the top (x = 1) at a
// gain of about 4 (+12 dB); s = 1 / (e^(0.7 k) - 1) puts unity gain (0 dB) at
// x = 0.7. The inverse keeps 1 / s and 1 / k as literal constants, so that
// its results stay bit for bit what they have been.
constexpr double kGainCurve = 4.515;
constexpr double kGainScale = 0.044282303954338874;     // 1 / (e^(0.7 k) - 1)
constexpr double kGainScaleInverse = 22.58238417384825; // 1 / s
constexpr double kGainCurveInverse = 0.221483942414175; // 1 / k
/// 20 / ln 10: decibels of a gain from its natural logarithm.
constexpr double kDecibelsPerNeper = 8.6858896;

/// Texts of ranges that include negative values show 0 rather than a tiny
/// signed number: a window of 0.0095 for ranges wider than 2, else 0.00095.
float snapToZero(float x, float minimum, float maximum)
{
    if (!(minimum < 0.0f))
        return x;
    const float d = maximum - minimum > 2.0f ? 0.0095f : 0.00095f;
    return x > -d && x < d ? 0.0f : x;
}

/// The format field of `p`, checked before it reaches printf. Empty stays
/// empty; anything but a single floating conversion falls back to "%.2f".
const char* checkedFormat(const char* p)
{
    const char* format = p + NF::Format;
    if (format[0] == '\0')
        return format;
    if (qel::format::isSingleFloatFormat(format, NF::FormatSize))
        return format;
    // Warn once per bad format in a row, not on every read of a binding.
    thread_local QByteArray lastWarned;
    const QByteArray bad(format, static_cast<int>(qel::payload::textFieldLength(format, NF::FormatSize)));
    // Kept per thread, so threads don't share the text. Two bad formats read in turn warn each
    // time, since only the last one is remembered.
    if (bad != lastWarned) {
        qWarning("NormalizedFloatTranslator: format \"%s\" is not one floating conversion; shown with \"%%.2f\"",
                 bad.constData());
        lastWarned = bad;
    }
    return "%.2f";
}

QString formatted(const char* format, double value)
{
    // -0 (a negative minimum times 0) reads as 0.
    return format[0] == '\0' ? QString() : qel::format::printfDouble(format, value == 0.0 ? 0.0 : value);
}

/// Text of an Exponential value without a format: scaled by thousands
/// into 1..999 and shown with three significant digits.
QString exponentialText(double u)
{
    // 0.02 becomes 20 and 12345 becomes 12.345; the text doesn't show the factor. Zero, negative
    // and infinite values must stay out, because the loops would never end for them.
    if (u > 0.0 && std::isfinite(u)) {
        while (u < 0.9995)
            u *= 1000.0;
        while (u > 999.5)
            u *= 0.001;
        // The bounds sit where rounding would add a digit: 9.996 would print as "10.00" with two
        // decimals, so it goes to the next format and prints "10.0".
        if (u < 9.995)
            return qel::format::printfDouble("%.2f", u);
        if (u < 99.95)
            return qel::format::printfDouble("%.1f", u);
        return qel::format::printfDouble("%.0f", u);
    }
    return qel::format::printfDouble("%.2f", u);
}

} // namespace

NormalizedFloatTranslator::NormalizedFloatTranslator(Property* property) : Translator(property) {}

NormalizedFloatTranslator::NormalizedFloatTranslator() : Translator() {}

State NormalizedFloatTranslator::createInitialState(float value, float defaultValue, float minimum, float maximum,
                                                    float step, const char format[], NormalizedCurve curve,
                                                    int extraSize)
{
    // A negative extraSize counts as 0, so the payload never gets smaller than the fixed fields
    // written below.
    State s(StateType::NormalizedFloat, PayloadSize + std::max(extraSize, 0));
    char* p = s.mutableData();
    ControllerHeader::writeInitial(p);
    setF32(p, Value, value);
    setF32(p, SoftValue, value);
    setF32(p, DefaultValue, defaultValue);
    // Starts as the default, so a Restore before any storeState goes to the default value.
    setF32(p, StoredValue, defaultValue);
    setF32(p, Minimum, minimum);
    setF32(p, Maximum, maximum);
    setF32(p, Step, step);
    qel::le::store<int32_t>(p + Curve, static_cast<int32_t>(curve));
    const size_t length = format ? std::strlen(format) : 0;
    // A text this long would leave no room for the NUL that isValidPayload demands, so it is
    // reported and not copied.
    if (length >= FormatSize) {
        qWarning("Error: Format string to long ( %s )", format);
    } else if (length > 0) {
        std::memcpy(p + Format, format, length);
        if (!qel::format::isSingleFloatFormat(format, FormatSize))
            qWarning("NormalizedFloatTranslator: format \"%s\" is not one floating conversion; shown with \"%%.2f\"",
                     format);
    }
    return s;
}

void NormalizedFloatTranslator::resetNonValueRelated(State& state)
{
    if (state._size >= ControllerHeader::Size)
        ControllerHeader::resetTransient(state.mutableData());
}

bool NormalizedFloatTranslator::isValidPayload(const char* data, int32_t size, QString* reason)
{
    // Longer payloads are accepted, as createInitialState can append extra bytes.
    if (size < PayloadSize) {
        if (reason)
            *reason = QStringLiteral("a normalised-float payload has %1 bytes, fewer than %2").arg(size).arg(PayloadSize);
        return false;
    }
    // The format is read as a C string, so a field without a NUL would let readers run past its
    // end.
    if (!qel::payload::hasNul(data + Format, FormatSize)) {
        if (reason)
            *reason = QStringLiteral("the format field has no NUL");
        return false;
    }
    return true;
}

float NormalizedFloatTranslator::quantize(float u, float step)
{
    // Anything smaller than one step becomes 0 and isn't rounded up: with step 0.5, 0.4 gives 0.
    if (step > std::fabs(u))
        return 0.0f;
    // Rounds half up, also below zero. With step 0.5, 0.8 gives floor(2.1) = 2 and so 1.0, while
    // -0.75 gives floor(-1.0) = -1 and so -0.5.
    const double factor = std::floor(static_cast<double>(u) / step + 0.5);
    // The factor is a 32-bit integer; beyond that range u already lies on
    // any grid a float can tell apart.
    if (!(factor >= INT_MIN && factor <= INT_MAX))
        return u;
    return step * static_cast<float>(static_cast<int32_t>(factor));
}

// ------------------------------------------------------------------ mapping

float NormalizedFloatTranslator::unnormalize(const State& s, float x)
{
    if (s._size < PayloadSize)
        return 0.0f;
    const char* p = s.data();
    const float minimum = f32(p, Minimum);
    const float maximum = f32(p, Maximum);
    const float step = f32(p, Step);
    float u;
    switch (curveOf(p)) {
    case NormalizedCurve::Bipolar:
        // Two straight lines that meet at 0 in the middle, whatever the limits. For -10..20, x =
        // 0.25 gives -10 * 0.5 = -5 and x = 0.75 gives 40 * 0.25 = 10.
        u = x <= 0.5f ? minimum * (1.0f - 2.0f * x) : 2.0f * maximum * (x - 0.5f);
        break;
    case NormalizedCurve::Decibel: // 20 log10(x), computed as 20 log10(2) log2(x)
        // x = 0.5 gives about -6.02 and x = 0 gives minus infinity, which quantize passes on
        // unchanged because its factor fails the integer range test.
        u = static_cast<float>(20.0 * std::log10(2.0) * std::log2(static_cast<double>(x)));
        break;
    case NormalizedCurve::SquaredBipolar: {
        const float e = 2.0f * x - 1.0f;
        // Squaring loses the sign, so it is put back through the maximum; the minimum plays no
        // part. With maximum 1000, x = 0.75 gives 0.25 * 1000 = 250 and x = 0.25 gives -250.
        u = e * e * (e >= 0.0f ? maximum : -maximum);
        break;
    }
    case NormalizedCurve::Exponential:
        // Equal moves multiply by equal factors: for 20..20000, x = 0.5 gives 20 * sqrt(1000),
        // about 632. The logarithm needs limits that are not zero and have the same sign.
        u = static_cast<float>(minimum * std::exp2(static_cast<double>(x) * std::log2(static_cast<double>(maximum) / minimum)));
        break;
    case NormalizedCurve::GainDecibel:
        u = static_cast<float>((std::exp(kGainCurve * x) - 1.0) * kGainScale);
        break;
    default: // Linear, Balance and unknown curves
        u = minimum + x * (maximum - minimum);
        break;
    }
    // A step of 0 or less means no grid.
    return step > 0.0f ? quantize(u, step) : u;
}

float NormalizedFloatTranslator::normalize(const State& s, float u)
{
    if (s._size < PayloadSize)
        return 0.0f;
    const char* p = s.data();
    const float minimum = f32(p, Minimum);
    const float maximum = f32(p, Maximum);
    switch (curveOf(p)) {
    case NormalizedCurve::Bipolar:
        // Each half is undone with its own limit: for -10..20, -5 gives 5 / 20 = 0.25 and 10 gives
        // 10 / 40 + 0.5 = 0.75.
        return clamp01(u <= 0.0f ? (u - minimum) / (-2.0f * minimum) : u / (2.0f * maximum) + 0.5f);
    case NormalizedCurve::Decibel: // 10^(u / 20), the inverse of 20 log10(x)
        return clamp01(static_cast<float>(std::pow(10.0, static_cast<double>(u) * 0.05f)));
    case NormalizedCurve::GainDecibel:
        // A gain of 1 gives ln(23.582) * 0.2215, about 0.7, the position where unnormalize yields
        // 1.
        return static_cast<float>(std::log(u * kGainScaleInverse + 1.0) * kGainCurveInverse);
    default: { // Linear, Balance, SquaredBipolar, Exponential and unknown curves
        const float v = std::max(std::min(u, maximum), minimum);
        // A range without width would divide by zero, so it maps everything to 0.
        return maximum == minimum ? 0.0f : (v - minimum) / (maximum - minimum);
    }
    }
}

// ------------------------------------------------------------------ reading

State NormalizedFloatTranslator::readableState()
{
    State s = propertyState();
    // BiLinear states are read with the same field offsets. An unreadable state becomes an empty
    // one, which the getters test for before they touch any bytes.
    return readable(s, {StateType::NormalizedFloat, StateType::BiLinear}) ? s : State();
}

QString NormalizedFloatTranslator::string()
{
    const State s = readableState();
    if (s.isEmpty())
        return QString();
    const char* p = s.data();
    const float v = f32(p, Value);
    const float minimum = f32(p, Minimum);
    const float maximum = f32(p, Maximum);
    switch (curveOf(p)) {
    case NormalizedCurve::Balance: {
        const float n = snapToZero(v, minimum, maximum);
        // The louder side stays at 100 and the other falls: 0.25 shows "75:100", 0.5 shows
        // "100:100" and 0.75 shows "100:75".
        if (n > 0.5f)
            return qel::format::printfDouble("100:%.0f", 150.0f - 100.0f * n);
        return qel::format::printfDouble("%.0f:100", 100.0f * n + 50.0f);
    }
    case NormalizedCurve::SquaredBipolar: {
        const float u = snapToZero(unnormalize(s, v), minimum, maximum);
        // From 999.5 up, where rounding would show 1000 ms, the text changes to seconds: 1500
        // shows "1.50 s". Negative values pass this test whatever their size and stay in
        // milliseconds.
        if (u < 999.5f)
            return qel::format::printfDouble("%.0f ms", u);
        return qel::format::printfDouble("%.2f s", u * 0.001f);
    }
    case NormalizedCurve::Exponential: {
        const float u = snapToZero(unnormalize(s, v), minimum, maximum);
        if (p[Format] == '\0')
            return exponentialText(u);
        return formatted(checkedFormat(p), u);
    }
    case NormalizedCurve::GainDecibel: {
        // The gain, floored at min decibels (10^(min / 20)), shown in decibels.
        const float g = std::max(unnormalize(s, v), static_cast<float>(std::pow(10.0, minimum * 0.05)));
        // The floor on the gain keeps the logarithm finite: at position 0 the gain is 0, and with
        // minimum -60 it is raised to 0.001, which shows as -60.
        const float decibels = static_cast<float>(std::log(g) * kDecibelsPerNeper);
        return formatted(checkedFormat(p), snapToZero(decibels, minimum, maximum));
    }
    default:
        // The zero snap acts on the normalised value here.
        return formatted(checkedFormat(p), unnormalize(s, snapToZero(v, minimum, maximum)));
    }
}

float NormalizedFloatTranslator::value()
{
    const State s = readableState();
    return s.isEmpty() ? 0.0f : f32(s.data(), Value);
}

float NormalizedFloatTranslator::defaultValue()
{
    const State s = readableState();
    return s.isEmpty() ? 0.0f : f32(s.data(), DefaultValue);
}

float NormalizedFloatTranslator::softValue()
{
    const State s = readableState();
    return s.isEmpty() ? 0.0f : f32(s.data(), SoftValue);
}

bool NormalizedFloatTranslator::showSoft()
{
    return ControllerHeader::flag(readableState(), ControllerHeader::ShowSoft);
}

float NormalizedFloatTranslator::minimum()
{
    const State s = readableState();
    return s.isEmpty() ? 0.0f : f32(s.data(), Minimum);
}

float NormalizedFloatTranslator::maximum()
{
    const State s = readableState();
    return s.isEmpty() ? 0.0f : f32(s.data(), Maximum);
}

int NormalizedFloatTranslator::lastChangeType()
{
    return ControllerHeader::lastChangeType(readableState());
}

bool NormalizedFloatTranslator::flashing()
{
    return ControllerHeader::flag(readableState(), ControllerHeader::Flashing);
}

bool NormalizedFloatTranslator::editable()
{
    return ControllerHeader::flag(readableState(), ControllerHeader::Editable);
}

float NormalizedFloatTranslator::unnormalized()
{
    const State s = readableState();
    return s.isEmpty() ? 0.0f : unnormalize(s, f32(s.data(), Value));
}

float NormalizedFloatTranslator::zeroValue()
{
    const State s = readableState();
    // The position that stands for 0 in the user's units: a linear range of -10..30 gives 0.25,
    // and 5..10 gives 0 because 0 lies below it.
    return s.isEmpty() ? 0.0f : clamp01(normalize(s, 0.0f));
}

const char* NormalizedFloatTranslator::valueKind()
{
    return "ContinuousValue";
}

QString NormalizedFloatTranslator::text()
{
    return string();
}

// ------------------------------------------------------------------ writing

void NormalizedFloatTranslator::submitSetValue(int32_t changeType, int32_t mode, float value)
{
    // Bytes 0 to 7 hold change type and mode, the part canMerge compares; the value follows at 8.
    // modifyState reads the same offsets.
    State m(SetValue, 12);
    qel::le::store<int32_t>(m.mutableData(), changeType);
    qel::le::store<int32_t>(m.mutableData() + 4, mode);
    setF32(m.mutableData(), 8, value);
    submitModification(m);
}

void NormalizedFloatTranslator::submitFloat(int32_t code, float v)
{
    State m(code, 4);
    setF32(m.mutableData(), 0, v);
    submitModification(m);
}

void NormalizedFloatTranslator::setValue(float value, unsigned int mode, unsigned int changeType)
{
    const State s = readableState();
    if (s.isEmpty())
        return;
    float v = clamp01(value);
    // For a linear 0..10 with step 1, 0.46 becomes 4.6, then 5, and is submitted as 0.5. Without a
    // step the detour is skipped and the position goes out as given.
    if (f32(s.data(), Step) > 0.0f)
        v = normalize(s, unnormalize(s, v)); // onto the step grid of the user's units
    submitSetValue(static_cast<int32_t>(changeType), static_cast<int32_t>(mode), v);
}

void NormalizedFloatTranslator::incValue(float diff, float limit, float, bool)
{
    const State s = readableState();
    if (s.isEmpty())
        return;
    const char* p = s.data();
    const float v = f32(p, Value);
    float n;
    if (curveOf(p) == NormalizedCurve::Decibel) {
        // The Decibel curve steps the position itself, so here `diff` and `limit` share one unit
        // and the step field isn't used.
        n = v + diff;
        if (!(n < limit))
            n = limit;
        n = clamp01(n);
    } else {
        float u = unnormalize(s, v) + diff;
        const float step = f32(p, Step);
        if (step > 0.0f)
            u = quantize(u, step);
        n = normalize(s, u);
        if (limit < n)
            n = limit;
    }
    submitSetValue(ChangeType::Increment, 0, n);
}

// Mirrors incValue with `limit` as the lower bound, again a position and not a number in the
// user's units.
void NormalizedFloatTranslator::decValue(float diff, float limit, float, bool)
{
    const State s = readableState();
    if (s.isEmpty())
        return;
    const char* p = s.data();
    const float v = f32(p, Value);
    float n;
    if (curveOf(p) == NormalizedCurve::Decibel) {
        n = v - diff;
        if (n < limit)
            n = limit;
        n = clamp01(n);
    } else {
        float u = unnormalize(s, v) - diff;
        const float step = f32(p, Step);
        if (step > 0.0f)
            u = quantize(u, step);
        n = normalize(s, u);
        if (n < limit)
            n = limit;
    }
    submitSetValue(ChangeType::Decrement, 0, n);
}

void NormalizedFloatTranslator::setUnnormalized(float u)
{
    const State s = readableState();
    if (s.isEmpty())
        return;
    const float step = f32(s.data(), Step);
    // In a linear 0..10 with step 0.5, 3.3 is rounded to 3.5 and submitted as position 0.35.
    if (step > 0.0f)
        u = quantize(u, step);
    submitSetValue(ChangeType::Set, 0, normalize(s, u));
}

void NormalizedFloatTranslator::setString(const QString& text)
{
    bool ok = false;
    const float number = text.toFloat(&ok); // C locale whatever the user's locale
    const State s = readableState();
    if (!ok || !std::isfinite(number) || s.isEmpty()) {
        emit stringChanged(); // screens show the unchanged text again
        return;
    }
    // A copy: the current bytes are shared, and a filter may refuse.
    State next = s.deepCopy();
    // The typed number is in the user's units: "50" in a linear 0..200 stores 0.25. It is
    // submitted as a full state, so it bypasses softTakeover, the step grid and the last change
    // type.
    setF32(next.mutableData(), Value, normalize(s, number));
    submitState(next);
}

void NormalizedFloatTranslator::setDefaultValue(float x)
{
    submitFloat(SetDefaultValue, clamp01(x));
}

// Both limits go in one modification. The position stays, so the number shown moves with the
// range: 0.5 means 5 in a linear 0..10 and 10 after a change to 0..20.
void NormalizedFloatTranslator::setRange(float minimum, float maximum)
{
    State m(SetRange, 8);
    setF32(m.mutableData(), 0, minimum);
    setF32(m.mutableData(), 4, maximum);
    submitModification(m);
}

void NormalizedFloatTranslator::setMinimum(float m)
{
    const State s = readableState();
    // The other limit is filled in from the current state, since the modification carries both.
    if (!s.isEmpty())
        setRange(m, f32(s.data(), Maximum));
}

void NormalizedFloatTranslator::setMaximum(float m)
{
    const State s = readableState();
    if (!s.isEmpty())
        setRange(f32(s.data(), Minimum), m);
}

void NormalizedFloatTranslator::inc(float delta)
{
    submitFloat(AddValue, delta);
}

void NormalizedFloatTranslator::dec(float delta)
{
    submitFloat(AddValue, -delta);
}

void NormalizedFloatTranslator::setValueToDefault()
{
    const State s = readableState();
    if (!s.isEmpty())
        submitSetValue(ChangeType::Default, 0, f32(s.data(), DefaultValue));
}

void NormalizedFloatTranslator::storeState()
{
    const State s = readableState();
    // Sends the value as read now, so Restore later needs no payload and copies StoredValue back.
    if (!s.isEmpty())
        submitFloat(SetStoredValue, f32(s.data(), Value));
}

void NormalizedFloatTranslator::restoreState()
{
    submitModification(State(Restore, 0));
}

void NormalizedFloatTranslator::forceCatch()
{
    submitModification(State(ForceCatch, 0));
}

void NormalizedFloatTranslator::setFlashing(bool on)
{
    submitByteModification(SetFlashing, on ? 1 : 0);
}

void NormalizedFloatTranslator::setEditable(bool on)
{
    submitByteModification(SetEditable, on ? 1 : 0);
}

void NormalizedFloatTranslator::setShowSoft(bool on)
{
    submitByteModification(SetShowSoft, on ? 1 : 0);
}

void NormalizedFloatTranslator::resetNonValueRelated()
{
    submitModification(State(ResetNonValueRelated, 0));
}

void NormalizedFloatTranslator::onStateChanged()
{
    // States aren't compared, so every signal is emitted even if a single field changed.
    emit valueChanged();
    emit stringChanged();
    emit softValueChanged();
    emit flashChanged();
    emit editableChanged();
    emit showSoftChanged();
    emit minimumChanged();
    emit maximumChanged();
    emit defaultValueChanged();
    emit stateChanged();
}

// ------------------------------------------------------------ modification

bool NormalizedFloatTranslator::canMerge(const State& a, const State& b)
{
    // Equal first 8 bytes mean the same change type and the same mode, takeover bit included, so
    // such modifications can differ only in the value.
    return a._type == SetValue && b._type == SetValue && a._size >= 8 && b._size >= 8 &&
           std::memcmp(a.data(), b.data(), 8) == 0;
}

namespace {

/// Modification 1001. `mode` tells who sets: 0 a direct set, 1 a set that
/// takes effect at once, 2 and above one hardware control, which takes the
/// value over only once it has reached it (or comes within 0.05 of it).
void softTakeover(char* p, int32_t changeType, int32_t mode, float v)
{
    using namespace ControllerHeader;
    // The force bit is split off, leaving the plain mode that is compared with the previous one
    // and stored at the end.
    const int32_t t = mode & ~static_cast<int32_t>(NF::ForceTakeover);
    const bool force = (mode & static_cast<int32_t>(NF::ForceTakeover)) != 0;
    const int32_t previous = ControllerHeader::mode(p);
    float value = f32(p, NF::Value);
    float soft = f32(p, NF::SoftValue);
    bool caught = flag(p, Caught);
    bool showSoft = flag(p, ShowSoft);

    if (t == 0) {
        value = v;
        // A direct set moves the value away from the hardware control that was in charge, so that
        // control has to catch it again.
        if (previous >= 2)
            caught = false;
    } else if (t == 1) {
        value = v;
        caught = true;
        showSoft = true;
    } else if (t >= 2 && force) {
        caught = true;
        showSoft = true;
        value = v;
        soft = v;
    } else if (t >= 2) {
        // A different control than last time starts uncaught and goes to the 0.05 test below.
        if (t != previous)
            caught = false;
        // Once this control was the last to set, crossing counts and not nearness. With value 0.5
        // and soft 0.2, an incoming 0.4 only moves soft, and a following 0.6 has passed 0.5, so it
        // catches and value becomes 0.6.
        if (previous >= 2 && t == previous) {
            if (caught) {
                value = v;
                showSoft = true;
                soft = v;
            } else if ((v <= value && value <= soft) || (soft <= value && value < v)) {
                // The control passed the value on its way from soft to v.
                caught = true;
                value = v;
                soft = v;
            } else {
                soft = v;
            }
        } else if (std::fabs(v - value) < 0.05f) {
            caught = true;
            showSoft = false;
            value = v;
            soft = v;
        } else {
            // Too far away: the value stays and only the soft value follows, shown so that the
            // user can see where the control stands.
            caught = false;
            showSoft = true;
            soft = v;
        }
    }
    // Also covers the modes that didn't write soft themselves: while caught, both values stay
    // together.
    if (caught)
        soft = v;
    setF32(p, NF::Value, value);
    setF32(p, NF::SoftValue, soft);
    setFlag(p, Caught, caught);
    setFlag(p, ShowSoft, showSoft);
    // -1 asks to keep the recorded change type.
    if (changeType != -1)
        setLastChangeType(p, changeType);
    // Stored without the force bit; with it, the next message of the same control would not match
    // `previous`.
    setMode(p, t);
}

} // namespace

State NormalizedFloatTranslator::modifyState(State current, const State& modification)
{
    const int32_t code = modification._type;
    if (code < SetValue || code > ResetNonValueRelated)
        return current;
    // Must pass before the switch, whose reads at fixed offsets in both payloads have no size
    // checks.
    if (!canApply(current, {StateType::NormalizedFloat, StateType::BiLinear}, modification))
        return current;
    State next = current.deepCopy();
    char* p = next.mutableData();
    const char* m = modification.data();
    using namespace ControllerHeader;
    switch (code) {
    case SetValue:
        softTakeover(p, qel::le::load<int32_t>(m), qel::le::load<int32_t>(m + 4), f32(m, 8));
        break;
    case SetDefaultValue:
        setF32(p, DefaultValue, f32(m, 0));
        setLastChangeType(p, ChangeType::Default);
        setMode(p, 0);
        break;
    case SetStoredValue:
        // Leaves last change type and mode alone, as the value itself doesn't move.
        setF32(p, StoredValue, f32(m, 0));
        break;
    case Restore:
        setF32(p, Value, f32(p, StoredValue));
        setLastChangeType(p, ChangeType::Set);
        setMode(p, 0);
        break;
    case SetFlashing:
        p[ControllerHeader::Flashing] = m[0];
        setLastChangeType(p, ChangeType::Flashing);
        break;
    case SetEditable:
        p[ControllerHeader::Editable] = m[0];
        setLastChangeType(p, ChangeType::Editable);
        break;
    case SetShowSoft:
        p[ControllerHeader::ShowSoft] = m[0];
        setLastChangeType(p, ChangeType::ShowSoft);
        break;
    case SetRange:
        setF32(p, Minimum, f32(m, 0));
        setF32(p, Maximum, f32(m, 4));
        setLastChangeType(p, ChangeType::Set);
        setMode(p, 0);
        break;
    case AddValue: {
        const float delta = f32(m, 0);
        // `delta` is a change of position, not of the user's units, and the sum is kept within
        // 0..1: 0.9 plus 0.25 gives 1.
        setF32(p, Value, clamp01(f32(p, Value) + delta));
        setLastChangeType(p, delta > 0.0f ? ChangeType::Increment : ChangeType::Decrement);
        setMode(p, 0);
        break;
    }
    case ForceCatch:
    case ResetNonValueRelated:
        setFlag(p, Caught, true);
        setFlag(p, ShowSoft, false);
        // The two codes differ only in the change type they record.
        setLastChangeType(p, code == ForceCatch ? ChangeType::ShowSoft : ChangeType::Set);
        setMode(p, 0);
        break;
    }
    return next;
}
