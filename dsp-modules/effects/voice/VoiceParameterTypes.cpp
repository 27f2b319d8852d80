#include "voice/VoiceParameterTypes.h"

#include "K7Engine/k7CLocale.h"

#include <cmath>
#include <cstring>

namespace {

const char* const kVowelNames[qvParameterTypeVowel::VowelCount] = {"OO", "OU", "AU", "AH", "AA", "AE", "EA",
                                                                    "EE", "EH", "ER", "UH", "OH", "OO"};
// 12.9 names per unit: each of the 12 stretches of the sweep is shown by its
// own name, and the top of the range by the closing "OO".
constexpr float kVowelScale = 12.9f;

} // namespace

qvParameterTypeVowel::qvParameterTypeVowel() : qvParameterTypeFloat(0.0f, 1.0f, nullptr, nullptr) {}

const char* qvParameterTypeVowel::vowelName(float x)
{
    // x x -12.9 truncated toward zero, taken as a positive position.
    int i = std::abs(int(x * -kVowelScale));
    if (i >= VowelCount)
        i = VowelCount - 1;
    return kVowelNames[i];
}

void qvParameterTypeVowel::format(char* out, float x) const
{
    k7FormatC(out, TextSize, "%s", vowelName(x));
}

float qvParameterTypeVowel::parse(const char* text, float current) const
{
    if (!text)
        return current;
    while (*text == ' ')
        ++text;
    // The first stretch of the sweep that the name stands for: OO is both
    // the first and the last name, and reads as the first. The middle of
    // the stretch, so that the name shows again.
    for (int i = 0; i < VowelCount; ++i) {
        if (std::strncmp(text, kVowelNames[i], 2) == 0)
            return (float(i) + 0.5f) / kVowelScale;
    }
    float v = 0.0f;
    if (!k7ReadFloat(text, v))
        return current;
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

const qvParameterTypeVowel voxVowelType;
const qvParameterTypePercent voxPercentType("%.0f");
const qvParameterTypeBiPercent voxBiPercentType("%+.0f");
const qvParameterTypeOnOff voxOnOffType;
const qvParameterTypeFloat voxFormantType(-12.0f, 12.0f, nullptr, "%.2f");
const qvParameterTypeFloat voxSignedFormantType(-12.0f, 12.0f, nullptr, "%+.2f");

const qvParameterTypeString voxLfoWaveType("Sine|Tri|Saw|Square|S&H|Random");
const qvParameterTypeFloat voxThresholdType(-60.0f, 0.0f, "dB", "%.1f");
const qvParameterTypeExp voxEnvelopeTimeType(0.1f, 10.0f, "s", "%.1f");

const qvParameterTypeString voxSideType("Left|Right");
const qvParameterTypeString voxVocoderModeType("Digital|Analog");
const qvParameterTypeInt voxBandsType(4, 24, nullptr, nullptr);
const qvParameterTypeExp voxLowBandType(50.0f, 800.0f, "Hz", "%.0f");
const qvParameterTypeExp voxHighBandType(2.0f, 8.0f, "kHz", "%.1f");
const qvParameterTypedB voxLevelType(12.0f, "%+.1f", "-Inf", -100.0f, "dB");

const qvParameterTypedB voxThruType(0.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeString voxPitchModeType("Relative|Absolute");
