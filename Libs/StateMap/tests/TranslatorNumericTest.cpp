// Integer, normalised-float (all curves), bilinear and meter States: payload
// bytes, text forms from the examples of their layout tables, soft takeover,
// the modification codes, printf formats from payloads, and display texts in
// the C locale.
#include "TranslatorTestUtil.h"

#include "StateMap/StateTranslator/BiLinearTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/NumberFormat.h"

#include "StateMapTestUtil.h"

#include "TestSupport/CommaLocale.h"

#include <QLocale>
#include <QSignalSpy>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace varnel::test;

namespace {

using Curve = NormalizedCurve;

// Normalised-float layout: header, value 12, defaultValue 16, softValue 20,
// storedValue 24, minimum 28, maximum 32, step 36, curve 40, format 44 (32).
Bytes floatBytes(float value, float defaultValue, float minimum, float maximum, float step, const std::string& format,
                 Curve curve, size_t extra = 0)
{
    // The fixed part ends at 76, which is offset 44 plus the 32 format bytes. The extra bytes form
    // a tail behind it; the bilinear layout uses four of them for its centre.
    Bytes b(76 + extra);
    // Bytes 9 and 10 are the editable and caught flags, both set in a fresh State. The soft value
    // starts equal to the value, but the stored value starts as the default, so a restore without
    // an earlier store gives the default. Change type at 0 and mode at 4 stay zero.
    b.u8(9, 1).u8(10, 1).f32(12, value).f32(16, defaultValue).f32(20, value).f32(24, defaultValue);
    b.f32(28, minimum).f32(32, maximum).f32(36, step).i32(40, static_cast<int32_t>(curve)).text(44, format);
    return b;
}

State floatState(float value, float minimum, float maximum, float step, const char* format, Curve curve)
{
    // The value is passed as the default too, so tests that need the two to differ call
    // createInitialState or floatBytes directly.
    return NormalizedFloatTranslator::createInitialState(value, value, minimum, maximum, step, format, curve);
}

// ------------------------------------------------------------------ integer

TEST(IntegerTranslatorTest, BytesClampAndUnclampedIncrement)
{
    // The layout is value at 0, minimum at 4, maximum at 8. The maximum is applied before the
    // minimum: 5 is cut to 0 by the maximum and then raised to 10 by the minimum.
    EXPECT_EQ(hex(IntegerTranslator::createInitialState(5, 10, 0)), hex(Bytes(12).i32(0, 10).i32(4, 10).i32(8, 0).state(9)))
        << "the minimum wins when it exceeds the maximum";
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    // The factory's own State of type 9 holds 0 and spans the whole int32 range, so its limits
    // restrict nothing.
    EXPECT_EQ(hex(factory->initialState(9)), hex(Bytes(12).i32(4, INT32_MIN).i32(8, INT32_MAX).state(9)));

    TranslatorFixture f;
    auto p = f.make("/Client/Count", IntegerTranslator::createInitialState(9, 0, 10));
    auto* t = TranslatorFixture::as<IntegerTranslator>(p);
    struct Step { const char* what; std::function<void()> op; int value, minimum, maximum; };
    // The steps build on each other: 9 + 3 = 12, clamped to 10, then 10 - 15 = -5, raised to 2 by
    // the new minimum. In the last step the range is 2..1; the minimum wins again, so the value
    // stays 2 although it lies above the maximum.
    const Step steps[] = {
        {"inc at the maximum goes past it", [&] { t->inc(3); }, 12, 0, 10},
        {"setValue clamps again", [&] { t->setValue(12); }, 10, 0, 10},
        {"dec is unclamped too", [&] { t->dec(15); }, -5, 0, 10},
        {"setMinimum clamps the value", [&] { t->setMinimum(2); }, 2, 2, 10},
        {"setMaximum below the value", [&] { t->setMaximum(1); }, 2, 2, 1},
    };
    for (const Step& s : steps) {
        s.op();
        EXPECT_EQ(t->value(), s.value) << s.what;
        EXPECT_EQ(t->minimum(), s.minimum) << s.what;
        EXPECT_EQ(t->maximum(), s.maximum) << s.what;
    }
    EXPECT_EQ(t->string(), "2");

    auto big = f.make("/Client/Big", IntegerTranslator::createInitialState(INT32_MAX, INT32_MIN, INT32_MAX));
    // Signed overflow is undefined in C++, so the increment must not be a plain int addition. The
    // expected result is the two's complement wrap from 2147483647 to -2147483648.
    TranslatorFixture::as<IntegerTranslator>(big)->inc(1);
    EXPECT_EQ(TranslatorFixture::as<IntegerTranslator>(big)->value(), INT32_MIN) << "wraps, never overflows";
    EXPECT_EQ(TranslatorFixture::as<IntegerTranslator>(big)->string(), "-2147483648");

    auto empty = f.make("/Client/Empty", State(StateType::Integer, 0));
    auto* e = TranslatorFixture::as<IntegerTranslator>(empty);
    EXPECT_EQ(e->value(), 0);
    e->inc(1);
    EXPECT_EQ(empty->state()._size, 0) << "an increment of an empty payload changes nothing";
    // Unlike an increment, setting a value on an empty payload builds a complete 12-byte one with
    // the full int32 range. A payload that is short but not empty is left alone, as the last test
    // here checks.
    e->setValue(7);
    EXPECT_EQ(hex(empty->state()), hex(Bytes(12).i32(0, 7).i32(4, INT32_MIN).i32(8, INT32_MAX).state(9)));
}

TEST(IntegerTranslatorTest, VetoedSettersLeaveEveryCopyAlone)
{
    TranslatorFixture f;
    auto p = f.make("/Client/Count", IntegerTranslator::createInitialState(5, 0, 10));
    auto* t = TranslatorFixture::as<IntegerTranslator>(p);
    // This copy is held across all the edits. It has to keep its bytes both when a change is
    // refused and when one is accepted, so a setter may not write into a buffer that others still
    // hold.
    const State earlier = p->state();
    const std::string before = hex(earlier);
    qel::refptr<VetoFilter> veto(new VetoFilter(true, true));
    p->addFilter(veto.get());
    // Without the filter each of these calls would change something: 7 and 6 lie above the current
    // 5, and a maximum of 3 would pull the value down. An unchanged State can therefore only come
    // from the veto, which is asked once per call.
    t->setValue(7);
    t->setMinimum(6);
    t->setMaximum(3);
    EXPECT_EQ(hex(p->state()), before);
    EXPECT_EQ(veto->asked, 3);
    veto->detach();
    t->setValue(7);
    EXPECT_EQ(t->value(), 7);
    EXPECT_EQ(hex(earlier), before) << "an earlier holder keeps its bytes";
}

// ------------------------------------------------------- normalised float

TEST(NormalizedFloatTranslatorTest, InitialStateBytes)
{
    MessageCapture catcher;
    EXPECT_EQ(hex(NormalizedFloatTranslator::createInitialState(0.5f, 0.25f, -100, 100, 1, "%.0f", Curve::Bipolar, 4)),
              hex(floatBytes(0.5f, 0.25f, -100, 100, 1, "%.0f", Curve::Bipolar, 4).state(0)));
    // With 32 characters there is no room for the terminating NUL in the 32-byte field. Such a
    // format is dropped as a whole and reported, not cut short, so the expected payload has an
    // empty one.
    const std::string longFormat(32, 'x');
    EXPECT_EQ(hex(NormalizedFloatTranslator::createInitialState(0, 0, 0, 1, 0, longFormat.c_str(), Curve::Linear)),
              hex(floatBytes(0, 0, 0, 1, 0, "", Curve::Linear).state(0)));
    EXPECT_TRUE(catcher.saw("Error: Format string to long ( " + QString::fromStdString(longFormat) + " )"));
    // The arguments are value, default, minimum, centre, maximum, step and format. The centre of 1
    // lands at offset 76, behind the normalised-float layout, and the curve field holds Linear.
    EXPECT_EQ(hex(BiLinearTranslator::createInitialState(0.5f, 0.5f, 0, 1, 10, 0, "%.1f")),
              hex(floatBytes(0.5f, 0.5f, 0, 10, 0, "%.1f", Curve::Linear, 4).f32(76, 1).state(10)));
    EXPECT_EQ(hex(MeterTranslator::createInitialState()), hex(Bytes(16).u8(9, 1).u8(10, 1).state(12)));
}

TEST(NormalizedFloatTranslatorTest, QuantizeAndUnnormalizeEdgeCases)
{
    // A magnitude below one step gives 0, even where plain rounding would go up to 1. From there
    // on halves go upwards, so 1.5 becomes 2 but -1.5 becomes -1, and 7.3 with step 0.5 is 14.6
    // steps, taken as 15.
    EXPECT_EQ(NormalizedFloatTranslator::quantize(0.7f, 1), 0.0f);
    EXPECT_EQ(NormalizedFloatTranslator::quantize(1.5f, 1), 2.0f);
    EXPECT_EQ(NormalizedFloatTranslator::quantize(-1.5f, 1), -1.0f);
    EXPECT_EQ(NormalizedFloatTranslator::quantize(7.3f, 0.5f), 7.5f);
    // The quotient is 3e40, too large for an int32 and even for a float, so the value must come
    // back as it is.
    EXPECT_EQ(NormalizedFloatTranslator::quantize(3e30f, 1e-10f), 3e30f) << "no int32 overflow";

    TranslatorFixture f;
    auto p = f.make("/Mixer/Gain", floatState(0.5f, -100, 100, 0, "%.0f", Curve::Linear));
    auto* t = TranslatorFixture::as<NormalizedFloatTranslator>(p);
    // Ten bytes end before the value field at 12, so both directions have to answer 0 without
    // touching the payload.
    EXPECT_EQ(t->unnormalize(State(0, 10), 0.5f), 0.0f) << "a short State is not read";
    EXPECT_EQ(t->normalize(State(0, 10), 5.0f), 0.0f);
}

TEST(NormalizedFloatTranslatorTest, TextsPerCurve)
{
    struct Case { const char* what; float min, max, step; const char* format; Curve curve; float value; const char* text; };
    // Linear 0.004 over -100..100 would print -99, but x snaps to 0 first and gives -100. Bipolar
    // gives each half its own slope, so -50..100 yields -25 at 0.25 and 50 at 0.75. Squared
    // bipolar at 0.75 is halfway up the upper half: 0.5 squared times 2000 is 500 ms. Exponential
    // at 0.5 is 20 times the root of 1000, about 632. Gain reads x = 0.7 as factor 1. Without a
    // format, 20000 prints in thousands as 20.0.
    const Case cases[] = {
        {"linear: 0 in the middle", -100, 100, 0, "%.0f", Curve::Linear, 0.5f, "0"},
        {"linear: the zero snap acts on x", -100, 100, 0, "%.0f", Curve::Linear, 0.004f, "-100"},
        {"linear with step", 0, 10, 1, "%.1f", Curve::Linear, 0.44f, "4.0"},
        {"bipolar low end", -50, 100, 0, "%.0f", Curve::Bipolar, 0.0f, "-50"},
        {"bipolar quarter", -50, 100, 0, "%.0f", Curve::Bipolar, 0.25f, "-25"},
        {"bipolar middle is 0, not -0", -50, 100, 0, "%.0f", Curve::Bipolar, 0.5f, "0"},
        {"bipolar three quarters", -50, 100, 0, "%.0f", Curve::Bipolar, 0.75f, "50"},
        {"decibel at 0.5", -100, 0, 0, "%.1f dB", Curve::Decibel, 0.5f, "-6.0 dB"},
        {"decibel at 1", -100, 0, 0, "%.1f dB", Curve::Decibel, 1.0f, "0.0 dB"},
        {"balance left", 0, 1, 0, "", Curve::Balance, 0.0f, "50:100"},
        {"balance centre", 0, 1, 0, "", Curve::Balance, 0.5f, "100:100"},
        {"balance right", 0, 1, 0, "", Curve::Balance, 1.0f, "100:50"},
        {"squared bipolar seconds", 0, 2000, 0, "", Curve::SquaredBipolar, 1.0f, "2.00 s"},
        {"squared bipolar milliseconds", 0, 2000, 0, "", Curve::SquaredBipolar, 0.75f, "500 ms"},
        {"exponential low", 20, 20000, 0, "%.0f Hz", Curve::Exponential, 0.0f, "20 Hz"},
        {"exponential middle", 20, 20000, 0, "%.0f Hz", Curve::Exponential, 0.5f, "632 Hz"},
        {"exponential without format", 20, 20000, 0, "", Curve::Exponential, 0.5f, "632"},
        {"exponential without format, scaled", 20, 20000, 0, "", Curve::Exponential, 1.0f, "20.0"},
        {"gain floor at min dB", -60, 12, 0, "%.1f", Curve::GainDecibel, 0.0f, "-60.0"},
        {"gain of 1 is 0 dB", -60, 12, 0, "%.1f", Curve::GainDecibel, 0.7f, "0.0"},
        {"gain at the top", -60, 12, 0, "%.1f", Curve::GainDecibel, 1.0f, "12.0"},
        {"unknown curve is linear", 0, 10, 0, "%.1f", static_cast<Curve>(42), 0.5f, "5.0"},
        {"format dropped: empty text", 0, 1, 0, "", Curve::Linear, 0.5f, ""},
    };
    TranslatorFixture f;
    for (const Case& c : cases) {
        auto p = f.make("/Mixer/Knob", floatState(c.value, c.min, c.max, c.step, c.format, c.curve));
        auto* t = TranslatorFixture::as<NormalizedFloatTranslator>(p);
        // Stops the test here, because the next lines dereference the translator.
        ASSERT_TRUE(t) << c.what;
        EXPECT_EQ(t->string(), c.text) << c.what;
        EXPECT_EQ(t->text(), c.text) << c.what;
    }
}

TEST(NormalizedFloatTranslatorTest, FormatsFromPayloadsAreChecked)
{
    struct Case { const char* format; bool accepted; };
    // A format passes with one conversion of the e, f or g kind, literal %% aside. A star would
    // make printf fetch an int that is not passed, %Lf would read a long double, %s a pointer, and
    // %n would write through one. Widths and precisions of 100 are refused too, while %lf means
    // the same as %f to printf.
    const Case cases[] = {
        {"%.2f", true}, {"%.1f dB", true}, {"%+.3g", true}, {"100%% %.0f", true}, {"%5.2e", true},
        {"%lf", true}, {"%-08.2F", true}, {"%G%%", true},
        {"%s", false}, {"%n", false}, {"%d", false}, {"%.2f %f", false}, {"abc", false}, {"%*f", false},
        {"%.*f", false}, {"%100f", false}, {"%.100f", false}, {"%Lf", false}, {"%", false}, {"%%", false},
        {"%1$f", false}, {"%a", false},
    };
    // The 32 is the capacity of the field, not the length of the text. These literals are shorter,
    // so the scan has to stop at their NUL.
    for (const Case& c : cases)
        EXPECT_EQ(qel::format::isSingleFloatFormat(c.format, 32), c.accepted) << c.format;
    // The buffer starts like a valid %f but has no NUL in its 32 bytes. The check has to refuse it
    // without reading on past the end to look for one.
    char noNul[32];
    std::memset(noNul, 'f', sizeof noNul);
    noNul[0] = '%';
    EXPECT_FALSE(qel::format::isSingleFloatFormat(noNul, sizeof noNul));

    // A "%s" or "%n" from a file never reaches printf: the value shows as "%.2f".
    TranslatorFixture f;
    for (const char* bad : {"%s", "%n", "%s%s%s%s%n"}) {
        // A fresh capture in each round means that each bad format must produce its own warning.
        MessageCapture catcher;
        // The bytes are laid out by hand, as a loaded payload would be, so the format does not
        // pass through createInitialState. The value 0.5 on 0..10 then shows as 5.00.
        Bytes b = floatBytes(0.5f, 0.5f, 0, 10, 0, bad, Curve::Linear);
        auto p = f.make("/Mixer/Bad", b.state(0));
        EXPECT_EQ(TranslatorFixture::as<NormalizedFloatTranslator>(p)->string(), "5.00") << bad;
        EXPECT_TRUE(catcher.saw("not one floating conversion")) << bad;
    }
}

TEST(NormalizedFloatTranslatorTest, DisplayTextsUseTheCLocale)
{
    CommaLocale comma;
    VARNEL_REQUIRE_COMMA_LOCALE(comma);
    // Qt's default locale is set to German on top of the comma locale, so neither printf-style
    // output nor Qt's number parsing may follow the surrounding locale. With a comma the first
    // text would read 2,50.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    TranslatorFixture f;
    auto p = f.make("/Mixer/Gain", floatState(0.25f, 0, 10, 0, "%.2f", Curve::Linear));
    auto* t = TranslatorFixture::as<NormalizedFloatTranslator>(p);
    EXPECT_EQ(t->string(), "2.50");
    t->setString("5.5");
    EXPECT_FLOAT_EQ(t->value(), 0.55f) << "texts are read in the C locale";
    // The default QLocale applies to the whole process, so it is put back for the tests that run
    // later.
    QLocale::setDefault(QLocale::c());
}

TEST(NormalizedFloatTranslatorTest, SettersThroughTheMap)
{
    TranslatorFixture f;
    auto p = f.make("/Mixer/Knob", floatState(0.5f, 0, 10, 1, "%.0f", Curve::Linear));
    auto* t = TranslatorFixture::as<NormalizedFloatTranslator>(p);
    struct Step { const char* what; std::function<void()> op; float value; int lastChangeType; };
    // The steps build on each other. On 0..10 with step 1 the grid is 0.1 in x: 0.44 is 4.4 units,
    // snapped to 4. incValue and decValue count user units here but take their limit as x, so 7 +
    // 3 stops at 0.8 and 6 - 5 stops at 0.3. inc works in x and skips the grid, giving 0.35. The
    // change type reads 1 after a rise and 2 after a fall.
    const Step steps[] = {
        {"setValue snaps to the step grid", [&] { t->setValue(0.44f, 0, 0); }, 0.4f, 0},
        {"setValue above 1", [&] { t->setValue(1.7f, 0, 0); }, 1.0f, 0},
        {"setValue NaN", [&] { t->setValue(std::nanf(""), 0, 0); }, 0.0f, 0},
        {"setUnnormalized", [&] { t->setUnnormalized(6.3f); }, 0.6f, 0},
        {"incValue in user units", [&] { t->incValue(1, 1, 0, false); }, 0.7f, 1},
        {"incValue up to the limit", [&] { t->incValue(3, 0.8f, 0, false); }, 0.8f, 1},
        {"decValue", [&] { t->decValue(2, 0, 1, false); }, 0.6f, 2},
        {"decValue down to the limit", [&] { t->decValue(5, 0.3f, 1, false); }, 0.3f, 2},
        {"inc adds in normalised units", [&] { t->inc(0.05f); }, 0.35f, 1},
        {"dec", [&] { t->dec(0.5f); }, 0.0f, 2},
        {"storeState then a new value", [&] { t->storeState(); t->setValue(0.9f, 0, 0); }, 0.9f, 0},
        {"restoreState", [&] { t->restoreState(); }, 0.0f, 0},
        {"setDefaultValue (clamped)", [&] { t->setDefaultValue(1.5f); }, 0.0f, 3},
        {"setValueToDefault", [&] { t->setValueToDefault(); }, 1.0f, 3},
        {"setFlashing", [&] { t->setFlashing(true); }, 1.0f, 8},
        {"setEditable", [&] { t->setEditable(false); }, 1.0f, 5},
        {"setShowSoft", [&] { t->setShowSoft(true); }, 1.0f, 6},
        {"setRange keeps x", [&] { t->setRange(-10, 10); }, 1.0f, 0},
        {"forceCatch", [&] { t->forceCatch(); }, 1.0f, 6},
    };
    for (const Step& s : steps) {
        s.op();
        EXPECT_NEAR(t->value(), s.value, 1e-6) << s.what;
        EXPECT_EQ(t->lastChangeType(), s.lastChangeType) << s.what;
    }
    EXPECT_EQ(t->defaultValue(), 1.0f);
    EXPECT_TRUE(t->flashing());
    EXPECT_FALSE(t->editable());
    EXPECT_FALSE(t->showSoft()) << "forceCatch clears showSoft";
    EXPECT_EQ(t->minimum(), -10.0f);
    EXPECT_EQ(t->maximum(), 10.0f);
    // The value x = 1 survived the range change, so the user value is now the new maximum. The
    // user value 0 lies halfway along -10..10, hence the zeroValue of 0.5.
    EXPECT_EQ(t->unnormalized(), 10.0f);
    EXPECT_EQ(t->zeroValue(), 0.5f);
    t->setMinimum(0);
    t->setMaximum(20);
    EXPECT_EQ(t->minimum(), 0.0f);
    EXPECT_EQ(t->maximum(), 20.0f);
    t->resetNonValueRelated();
    EXPECT_EQ(t->lastChangeType(), 0);

    // Decibel steps in normalised units, limited and kept inside 0..1.
    auto db = f.make("/Mixer/Level", floatState(0.5f, -100, 0, 0, "%.1f", Curve::Decibel));
    auto* d = TranslatorFixture::as<NormalizedFloatTranslator>(db);
    // On this curve the amount is added to x directly, not to the dB value: 0.5 + 0.2 = 0.7. Next
    // 0.7 + 0.5 stops at 1, and 1 - 0.4 = 0.6 is held at the limit 0.8.
    d->incValue(0.2f, 1, 0, false);
    EXPECT_NEAR(d->value(), 0.7f, 1e-6);
    d->incValue(0.5f, 1, 0, false);
    EXPECT_EQ(d->value(), 1.0f);
    d->decValue(0.4f, 0.8f, 1, false);
    EXPECT_NEAR(d->value(), 0.8f, 1e-6);
}

TEST(NormalizedFloatTranslatorTest, SoftTakeover)
{
    TranslatorFixture f;
    auto p = f.make("/Mixer/Knob", floatState(0.5f, 0, 1, 0, "%.2f", Curve::Linear));
    auto* t = TranslatorFixture::as<NormalizedFloatTranslator>(p);
    // The flag is combined with the control's number in the mode argument. It makes that control
    // take effect at once and is removed before the mode is stored, so the forced step below
    // expects a plain 7.
    const unsigned force = NormalizedFloatTranslator::ForceTakeover;
    struct Step { const char* what; unsigned mode; float v; float value, soft; bool caught, showSoft; int mode_; };
    // The steps build on each other. Until a control is caught its position goes only into the
    // soft value. It is caught when near the value, or when two of its positions lie on either
    // side of it: 0.9 to 0.6 misses 0.5, while 0.6 to 0.4 passes it. Note that showSoft is not the
    // opposite of caught; it stays on after a later catch and here goes off only when control 8 is
    // caught at once.
    const Step steps[] = {
        {"screen set", 0, 0.5f, 0.5f, 0.5f, true, false, 0},
        {"control 7 far away: not caught", 7, 0.9f, 0.5f, 0.9f, false, true, 7},
        {"0.5 not between 0.9 and 0.6", 7, 0.6f, 0.5f, 0.6f, false, true, 7},
        {"0.5 between 0.6 and 0.4: caught", 7, 0.4f, 0.4f, 0.4f, true, true, 7},
        {"caught: follows at once", 7, 0.45f, 0.45f, 0.45f, true, true, 7},
        {"control 8 within 0.05: caught at once", 8, 0.47f, 0.47f, 0.47f, true, false, 8},
        {"control 9 far away", 9, 0.9f, 0.47f, 0.9f, false, true, 9},
        {"control 7 forced", 7 | force, 0.1f, 0.1f, 0.1f, true, true, 7},
        {"screen set after a control: not caught", 0, 0.3f, 0.3f, 0.1f, false, true, 0},
        {"mode 1 takes effect at once", 1, 0.2f, 0.2f, 0.2f, true, true, 1},
    };
    for (const Step& s : steps) {
        t->setValue(s.v, s.mode, 0);
        // Read again after each setValue, because a change puts a new payload in place of the old
        // one. Byte 10 is the caught flag and the int32 at offset 4 is the stored mode.
        const char* d = p->state().data();
        EXPECT_FLOAT_EQ(t->value(), s.value) << s.what;
        EXPECT_FLOAT_EQ(t->softValue(), s.soft) << s.what;
        EXPECT_EQ(d[10] != 0, s.caught) << s.what;
        EXPECT_EQ(t->showSoft(), s.showSoft) << s.what;
        EXPECT_EQ(qel::le::load<int32_t>(d + 4), s.mode_) << s.what;
    }
    // A negative mode changes only the change type and the mode.
    const State before = p->state();
    // As unsigned, -5 is 0xFFFFFFFB, which happens to include the force bit. That bit must not
    // push 0.9 through: the value stays 0.2 from the last step, and the stored mode is 0xEFFFFFFB.
    t->setValue(0.9f, static_cast<unsigned>(-5), 4);
    EXPECT_FLOAT_EQ(t->value(), 0.2f);
    EXPECT_EQ(t->lastChangeType(), 4);
    EXPECT_EQ(qel::le::load<int32_t>(p->state().data() + 4), static_cast<int32_t>(0xFFFFFFFBu & ~force))
        << "bit 28 is cleared from the stored mode";
    // changeType -1 keeps the last change type.
    t->setValue(0.7f, 0, static_cast<unsigned>(-1));
    EXPECT_EQ(t->lastChangeType(), 4);
    EXPECT_NE(before, p->state());
}

TEST(NormalizedFloatTranslatorTest, ModificationsChangeACopy)
{
    // Value and default differ on purpose, and the stored value starts as the default, so a
    // restore is visible as a move from 0.5 to 0.25.
    const Bytes start = floatBytes(0.5f, 0.25f, 0, 10, 0, "%.1f", Curve::Linear);
    struct Case { const char* what; State modification; std::function<void(Bytes&)> expect; };
    // Each case applies to a fresh copy of the start bytes, so the order does not matter. The
    // State's type is the modification code and its payload holds the arguments. For 1009 the sign
    // picks the change type, 1 up or 2 down, and 0.5 + 0.75 is cut to 1. Codes that this
    // translator does not handle must give the bytes back unchanged.
    const Case cases[] = {
        {"1002 default", Bytes(4).f32(0, 0.75f).state(1002), [](Bytes& b) { b.f32(16, 0.75f).i32(0, 3).i32(4, 0); }},
        {"1003 stored", Bytes(4).f32(0, 0.6f).state(1003), [](Bytes& b) { b.f32(24, 0.6f); }},
        {"1004 restore", State(1004, 0), [](Bytes& b) { b.f32(12, 0.25f).i32(0, 0).i32(4, 0); }},
        {"1005 flashing", Bytes(1).u8(0, 1).state(1005), [](Bytes& b) { b.u8(8, 1).i32(0, 8); }},
        {"1006 editable", Bytes(1).u8(0, 0).state(1006), [](Bytes& b) { b.u8(9, 0).i32(0, 5); }},
        {"1007 showSoft", Bytes(1).u8(0, 1).state(1007), [](Bytes& b) { b.u8(11, 1).i32(0, 6); }},
        {"1008 range", Bytes(8).f32(0, -1).f32(4, 1).state(1008), [](Bytes& b) { b.f32(28, -1).f32(32, 1).i32(0, 0); }},
        {"1009 add", Bytes(4).f32(0, 0.75f).state(1009), [](Bytes& b) { b.f32(12, 1).i32(0, 1); }},
        {"1009 subtract", Bytes(4).f32(0, -0.25f).state(1009), [](Bytes& b) { b.f32(12, 0.25f).i32(0, 2); }},
        {"1010 catch", State(1010, 0), [](Bytes& b) { b.u8(10, 1).u8(11, 0).i32(0, 6); }},
        {"1011 reset", State(1011, 0), [](Bytes& b) { b.u8(10, 1).u8(11, 0).i32(0, 0); }},
        {"1001 screen set", Bytes(12).i32(0, 0).i32(4, 0).f32(8, 0.8f).state(1001),
         [](Bytes& b) { b.f32(12, 0.8f).f32(20, 0.8f); }},
        {"1013 belongs to switches", Bytes(6).state(1013), [](Bytes&) {}},
        {"1012 belongs to integers", Bytes(12).state(1012), [](Bytes&) {}},
    };
    TranslatorFixture f;
    auto p = f.make("/Mixer/Knob", start.state(0));
    for (const Case& c : cases) {
        const State current = start.state(0);
        Bytes expected = start;
        c.expect(expected);
        // modifyState is called directly and returns its result, so the property serves only to
        // supply a translator. The current State is checked afterwards, since it must not be
        // edited in place.
        const State result = p->translator()->modifyState(current, c.modification);
        EXPECT_EQ(hex(result), hex(expected.state(0))) << c.what;
        EXPECT_EQ(hex(current), hex(start.state(0))) << c.what << ": the current buffer was changed";
    }

    // Integer and meter codes.
    auto i = f.make("/Client/Count", IntegerTranslator::createInitialState(5, 0, 10));
    const State ic = i->state();
    // The first int of the payload is added, so 5 + 7 = 12 goes past the maximum of 10, just as
    // inc does.
    EXPECT_EQ(hex(i->translator()->modifyState(ic, Bytes(12).i32(0, 7).state(1012))),
              hex(Bytes(12).i32(0, 12).i32(8, 10).state(9)));
    EXPECT_EQ(hex(ic), hex(Bytes(12).i32(0, 5).i32(8, 10).state(9)));
    auto m = f.make("/Mixer/Meter", MeterTranslator::createInitialState());
    const State mc = m->state();
    // Code 1028 writes the level byte at offset 12 as it is, and 1029 writes the flashing flag at
    // 8. Both start from mc, so the second result still has level 0.
    EXPECT_EQ(hex(m->translator()->modifyState(mc, Bytes(1).u8(0, 200).state(1028))),
              hex(Bytes(16).u8(9, 1).u8(10, 1).u8(12, 200).state(12)));
    EXPECT_EQ(hex(m->translator()->modifyState(mc, Bytes(1).u8(0, 1).state(1029))),
              hex(Bytes(16).u8(8, 1).u8(9, 1).u8(10, 1).state(12)));
    EXPECT_EQ(hex(mc), hex(MeterTranslator::createInitialState()));
}

TEST(NormalizedFloatTranslatorTest, MergeStoreRestoreAndSetString)
{
    TranslatorFixture f;
    auto p = f.make("/Mixer/Knob", floatState(0.5f, 0, 100, 0, "%.0f", Curve::Linear));
    auto* t = TranslatorFixture::as<NormalizedFloatTranslator>(p);
    // The payload holds change type, mode and value. a and b differ only in the value and can
    // merge, while c comes from mode 8 and so stays a separate step.
    const State a = Bytes(12).i32(0, 1).i32(4, 7).f32(8, 0.2f).state(1001);
    const State b = Bytes(12).i32(0, 1).i32(4, 7).f32(8, 0.9f).state(1001);
    const State c = Bytes(12).i32(0, 1).i32(4, 8).f32(8, 0.9f).state(1001);
    EXPECT_TRUE(t->canMerge(a, b));
    EXPECT_FALSE(t->canMerge(a, c));
    EXPECT_FALSE(t->canMerge(a, Bytes(4).state(1009)));

    // Text that is not a number leaves the State as it was but still emits stringChanged, so that
    // an input field showing "abc" goes back to the real value. After that, 25 on 0..100 gives x =
    // 0.25.
    QSignalSpy text(t, &NormalizedFloatTranslator::stringChanged);
    const State before = p->state();
    t->setString("abc");
    EXPECT_EQ(p->state(), before);
    EXPECT_EQ(text.count(), 1) << "screens re-read the unchanged text";
    t->setString("25");
    EXPECT_FLOAT_EQ(t->value(), 0.25f);
    EXPECT_FLOAT_EQ(qel::le::load<float>(before.data() + 12), 0.5f) << "an earlier holder keeps its bytes";

    qel::refptr<VetoFilter> veto(new VetoFilter(true, true));
    p->addFilter(veto.get());
    t->setString("75");
    EXPECT_FLOAT_EQ(t->value(), 0.25f) << "a veto holds";
    veto->detach();
}

TEST(NormalizedFloatTranslatorTest, SignalOrderAndInterface)
{
    TranslatorFixture f;
    auto p = f.make("/Mixer/Knob", floatState(0.5f, 0, 1, 0, "%.2f", Curve::Linear));
    auto* t = TranslatorFixture::as<NormalizedFloatTranslator>(p);
    std::vector<std::string> order;
    QObject::connect(t, &NormalizedFloatTranslator::valueChanged, [&] { order.push_back("value"); });
    QObject::connect(t, &NormalizedFloatTranslator::stringChanged, [&] { order.push_back("string"); });
    QObject::connect(t, &NormalizedFloatTranslator::softValueChanged, [&] { order.push_back("soft"); });
    QObject::connect(t, &NormalizedFloatTranslator::flashChanged, [&] { order.push_back("flash"); });
    QObject::connect(t, &NormalizedFloatTranslator::editableChanged, [&] { order.push_back("editable"); });
    QObject::connect(t, &NormalizedFloatTranslator::showSoftChanged, [&] { order.push_back("showSoft"); });
    QObject::connect(t, &NormalizedFloatTranslator::minimumChanged, [&] { order.push_back("minimum"); });
    QObject::connect(t, &NormalizedFloatTranslator::maximumChanged, [&] { order.push_back("maximum"); });
    QObject::connect(t, &NormalizedFloatTranslator::defaultValueChanged, [&] { order.push_back("default"); });
    QObject::connect(t, &Translator::stateChanged, [&] { order.push_back("state"); });
    // A single value change emits all ten signals, including those for fields that kept their
    // value, such as minimum and editable. The general stateChanged comes last, after the specific
    // ones.
    t->setValue(0.75f, 0, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"value", "string", "soft", "flash", "editable", "showSoft", "minimum",
                                               "maximum", "default", "state"}));
    auto* c = qobject_cast<ExternalControllerTranslator*>(t);
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->valueKind(), "ContinuousValue");
    EXPECT_EQ(c->learnedExpression(), QString());
    c->setLearnedExpression("CC 1");
    EXPECT_EQ(c->learnedExpression(), QString()) << "the interface default does nothing";
}

// ---------------------------------------------------------------- bilinear

TEST(BiLinearTranslatorTest, TwoLinesJoinedAtTheCentre)
{
    TranslatorFixture f;
    auto p = f.make("/Engine/Tempo", BiLinearTranslator::createInitialState(0.5f, 0.5f, 0, 1, 10, 0, "%.2f"));
    auto* t = TranslatorFixture::as<BiLinearTranslator>(p);
    ASSERT_TRUE(t);
    const State s = p->state();
    struct Case { float x, u; };
    // The lower half of x covers 0..1 and the upper half 1..10. So 0.25 gives 0.5, and 0.75 gives
    // 1 + 0.5 * 9 = 5.5. Each pair is checked in both directions, with the ends and the joint
    // included.
    for (const Case& c : {Case{0.25f, 0.5f}, Case{0.5f, 1.0f}, Case{0.75f, 5.5f}, Case{0.0f, 0.0f}, Case{1.0f, 10.0f}}) {
        EXPECT_FLOAT_EQ(t->unnormalize(s, c.x), c.u) << c.x;
        EXPECT_FLOAT_EQ(t->normalize(s, c.u), c.x) << c.u;
    }
    EXPECT_FLOAT_EQ(t->unnormalize(s, 2.0f), 10.0f) << "x is clamped";
    EXPECT_FLOAT_EQ(t->normalize(s, 50.0f), 1.0f) << "u is brought into the range";
    EXPECT_EQ(t->string(), "1.00");
    t->setUnnormalized(5.5f);
    EXPECT_FLOAT_EQ(t->value(), 0.75f);
    EXPECT_EQ(t->string(), "5.50");

    // A degenerate centre never divides by zero.
    auto q = f.make("/Engine/Flat", BiLinearTranslator::createInitialState(0.5f, 0.5f, 1, 1, 1, 0, "%.2f"));
    // Minimum, centre and maximum are all 1, so both lines have no length and a plain division
    // would be 0 / 0. The middle, 0.5, is returned instead.
    EXPECT_EQ(TranslatorFixture::as<BiLinearTranslator>(q)->normalize(q->state(), 1.0f), 0.5f);
}

// ------------------------------------------------------------------- meter

TEST(MeterTranslatorTest, LevelByteAndSignals)
{
    TranslatorFixture f;
    auto p = f.make("/Mixer/Peak", MeterTranslator::createInitialState());
    auto* t = TranslatorFixture::as<MeterTranslator>(p);
    QSignalSpy value(t, &MeterTranslator::valueChanged);
    QSignalSpy state(t, &Translator::stateChanged);
    // The level is x * 255 rounded to a byte, after clamping to 0..1. For 0.5 that is 127.5,
    // stored as 128, which reads back as 128 / 255 = 0.50196.
    struct Case { float in; uint8_t level; float value; };
    for (const Case& c : {Case{0.5f, 128, 0.50196f}, Case{1.0f, 255, 1.0f}, Case{1.5f, 255, 1.0f}, Case{-0.2f, 0, 0.0f}}) {
        // A meter ignores the mode and change type passed here; lastChangeType is still 0 at the
        // end.
        t->setValue(c.in, 9, 9);
        // The cast is needed because char may be signed, and 255 would then compare as -1.
        EXPECT_EQ(static_cast<uint8_t>(p->state().data()[12]), c.level) << c.in;
        EXPECT_NEAR(t->value(), c.value, 1e-5) << c.in;
    }
    // Four calls give four signals, although 1.0 and 1.5 store the same level 255, so an equal
    // level is not held back.
    EXPECT_EQ(value.count(), 4);
    EXPECT_EQ(state.count(), 0) << "a meter emits valueChanged only";
    t->setFlashing(true);
    EXPECT_TRUE(t->flashing());
    t->setValueToDefault();
    EXPECT_EQ(t->value(), 0.0f);
    EXPECT_STREQ(t->valueKind(), "Meter");
    EXPECT_EQ(t->text(), QString());
    EXPECT_EQ(t->lastChangeType(), 0);
    EXPECT_TRUE(t->editable());
}

TEST(NumericTranslatorTest, ShortPayloadsAreNeverReadPast)
{
    TranslatorFixture f;
    // Created before the properties, so that a warning given while a short payload is being set is
    // caught as well.
    MessageCapture catcher;
    // Twenty bytes would hold the value at offset 12 but not the range, step or format, so the
    // getters answer 0 or an empty text. The setters must neither write to the payload nor
    // lengthen it.
    auto nf = f.make("/Bad/Float", State(StateType::NormalizedFloat, 20));
    auto* n = TranslatorFixture::as<NormalizedFloatTranslator>(nf);
    EXPECT_EQ(n->string(), QString());
    EXPECT_EQ(n->value(), 0.0f);
    EXPECT_EQ(n->unnormalized(), 0.0f);
    n->setValue(0.5f, 0, 0);
    n->setString("3");
    n->inc(0.1f);
    EXPECT_EQ(nf->state()._size, 20);
    // These 76 bytes are a complete normalised-float payload, but the bilinear type needs four
    // more for the centre. Each type therefore has to check against its own size.
    auto bl = f.make("/Bad/BiLinear", floatBytes(0, 0, 0, 1, 0, "%f", Curve::Linear).state(StateType::BiLinear));
    EXPECT_EQ(TranslatorFixture::as<BiLinearTranslator>(bl)->string(), QString()) << "76 bytes lack the centre";
    auto me = f.make("/Bad/Meter", State(StateType::Meter, 3));
    EXPECT_EQ(TranslatorFixture::as<MeterTranslator>(me)->value(), 0.0f);
    // Eight bytes cover the value and the minimum, and the maximum at offset 8 is just past the
    // end, so it reads as 0. setValue does not rebuild the payload here, unlike with an empty one.
    auto in = f.make("/Bad/Int", State(StateType::Integer, 8));
    EXPECT_EQ(TranslatorFixture::as<IntegerTranslator>(in)->maximum(), 0);
    TranslatorFixture::as<IntegerTranslator>(in)->setValue(3);
    EXPECT_EQ(in->state()._size, 8);
    // Each warning has to name the path of the property, which tells the four bad payloads apart.
    EXPECT_TRUE(catcher.saw("/Bad/Float"));
    EXPECT_TRUE(catcher.saw("/Bad/BiLinear"));
    EXPECT_TRUE(catcher.saw("/Bad/Meter"));
    EXPECT_TRUE(catcher.saw("/Bad/Int"));
}

} // namespace
