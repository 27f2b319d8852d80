#include "QVPlexaElement.h"

#include "PlexaValues.h"

namespace {

// The raw values of a new element; all others start at 0. A new element is
// muted, receives the patch's controllers and plays the full key and
// velocity range.
constexpr plexa::InitialRange kInitialValues[] = {
    {0, 0, 1.0f},     {2, 3, 1.0f},     {4, 5, 0.67f},    {7, 7, 0.5f},     {9, 9, 0.5f},     {11, 11, 0.5f},
    {13, 15, 0.5f},   {50, 50, 1.0f},   {53, 53, 1.0f},   {58, 58, 1.0f},   {61, 62, 0.5f},   {65, 65, 0.5f},
    {68, 68, 0.5f},   {70, 73, 0.5f},   {75, 75, 1.0f},   {78, 78, 0.25f},  {79, 82, 0.5f},   {83, 84, 1.0f},
    {85, 85, 0.16f},  {86, 86, 0.5f},   {87, 87, 0.75f},  {89, 89, 0.5f},   {91, 91, 0.5f},   {92, 92, 0.25f},
    {93, 93, 1.0f},   {94, 97, 0.5f},   {99, 100, 0.5f},  {103, 103, 0.16f}, {104, 104, 0.12f}, {105, 105, 0.5f},
    {106, 106, 1.0f}, {107, 108, 0.5f}, {110, 110, 0.5f}, {112, 112, 0.5f}, {113, 113, 0.25f}, {114, 115, 0.5f},
    {117, 120, 0.5f}, {127, 127, 0.5f}, {128, 128, 1.0f}, {129, 129, 0.5f}, {130, 130, 0.1f}, {132, 132, 0.875f},
    {133, 135, 0.5f}, {137, 137, 0.5f}, {138, 138, 1.0f}, {139, 141, 0.5f}, {143, 144, 0.5f}, {147, 147, 1.0f},
    {149, 149, 1.0f},
};

} // namespace

QVPlexaElement::QVPlexaElement(QVPlexaContent* content, QVPlexa* engine, float* context, int outputPairs)
    : m_content(content), m_engine(engine), m_context(context), m_outputPairs(outputPairs)
{
    for (auto& value : m_raw)
        value.store(0.0f, std::memory_order_relaxed);
    plexa::storeInitialRanges(kInitialValues, [this](int i, float value) { storeRaw(i, value); });
    setSampleRate(44100.0f);
}

QVPlexaElement::~QVPlexaElement() = default;

int QVPlexaElement::knobSource(int input) const
{
    const int source = plexa::scaled(raw(input == 1 ? KnobSource1 : KnobSource2), 7.9f);
    return source >= 1 && source <= 6 ? source : 0;
}

void QVPlexaElement::setParameter(int index, float value)
{
    if (index < 0 || index >= ParameterCount)
        return;
    storeRaw(index, value);
    applyParameter(index);
}

void QVPlexaElement::applyParameter(int index)
{
    if (index < 0 || index >= ParameterCount)
        return;
    const float x = raw(index);
    switch (index) {
    case Mute:
        m_muted = x > 0.5f;
        break;
    case ElementType:
        m_kindNumber = plexa::scaled(x, 15.9f);
        applyParameter(AuxOut);
        break;
    case ReceiveControllers:
        m_receivesControllers = x > 0.5f;
        break;
    case AuxOut:
        m_auxOut = m_kindNumber == int(Kind::Effect) ? plexa::scaled(x, 15.9f) : 0;
        break;
    default:
        break;
    }
}

void QVPlexaElement::setSampleRate(float rate)
{
    m_sampleRate = rate;
    for (int i = 0; i < ParameterCount; ++i)
        applyParameter(i);
}

void QVPlexaElement::setMonoOverride(int mode)
{
    m_monoOverride = mode;
    applyParameter(MonoMode);
}

void QVPlexaElement::setTempo(double, double) {}

void QVPlexaElement::processEffect(float*, int, double) {}

void QVPlexaElement::setName(const char* text)
{
    plexa::copyText(text, m_name, sizeof m_name);
}

void QVPlexaElement::parameterText(int, float x, char* out, size_t size) const
{
    plexa::percentText(x, out, size);
}
