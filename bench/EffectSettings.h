#pragma once
// The settings under which each effect type works, shared by the effect
// benchmarks (EffectBench, EffectChainBench): a type's defaults unless they
// leave it idle, as an EQ whose bands sit at 0 dB, a limiter that never
// reaches its ceiling or a harmonizer without a voice. Each is a list of
// "Parameter=text" items, each text read by the type itself as a user types
// it, and three of the benchmarks' own:
//   input=+N dB   the type's input raised (a limiter then has peaks to hold);
//   playing       the transport runs (the metronome counts only then);
//   voice=N       a voice from a pool of the benchmark's own plays note N
//                 (the harmonizer's shifted voices).
// effect_bench.sh gives sox the same.

#include "K7Engine/K7PatchVoices.h"
#include "K7Engine/K7VoiceManager.h"
#include "K7Engine/K7VoiceUser.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvParameterType.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace effectsettings {

struct BenchSetting
{
    const char* type;
    const char* setting;
};
inline constexpr BenchSetting kSettings[] = {
    {"ThreeBandEQ", "LowGain=1 dB; MidGain=1 dB; HighGain=1 dB"},
    {"ParametricEQ", "LowGain=1 dB; LowMidGain=1 dB; HighMidGain=1 dB; HighGain=1 dB"},
    {"SurroundParametricEQ", "LowGain=1 dB; LowMidGain=1 dB; HighMidGain=1 dB; HighGain=1 dB"},
    {"Enhancer", "LowGain=1 dB; HighGain=1 dB"},
    {"Gate", "Thresh=-12 dB; Hold=10 ms"},
    {"SafetyLimiter", "input=+12 dB"},
    {"Decimator", "BitDepth=8; SampleRate=11 kHz"},
    {"Vinyl", "Drive=50"},
    {"ChannelRouter", "OutL=Right; OutR=Left"},
    {"StereoPanTrim", "LevelL=-6 dB; PanL=25; PanR=75"},
    {"StereoWidth", "Width=150"},
    {"SurroundPan", "Rotate=25"},
    {"SurroundDownmix", "WidthLR=50"},
    {"Metronome", "On=On; playing"},
    {"TuningReference", "On=On"},
    // One voice a fifth above the input (note 60 plays it unshifted).
    {"Harmonizer", "Thru=0 dB; voice=67"},
};

inline const char* settingOf(const std::string& type)
{
    for (const BenchSetting& s : kSettings) {
        if (type == s.type)
            return s.setting;
    }
    return "";
}

inline std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

/// The engine's voice pool for a type that plays voices from it; it must
/// outlive the module, which hands its voices back to it.
struct Voices
{
    K7VoiceManager pool;
    K7PatchVoices patch{&pool};
};

/// What a setting asks of a type, applied to its module.
struct Applied
{
    /// The setting as the module now shows it ("defaults" without one);
    /// empty for an item the module does not know.
    std::string text;
    float inputGain = 1.0f;
    bool playing = false;
    /// Null unless the setting plays voices.
    std::unique_ptr<Voices> voices;
    /// The note the voice plays (startVoice).
    int voiceNote = 0;
};

/// The setting's voice on `module`, once its stream information is set (a
/// prepare ends every voice); false when the module plays no voices. True
/// without a voice to start.
inline bool startVoice(qvDSP& module, Applied& applied)
{
    if (!applied.voices)
        return true;
    auto* user = dynamic_cast<K7VoiceUser*>(&module);
    if (!user)
        return false;
    user->init(&applied.voices->patch);
    // The engine's voice-start event: kind, note, velocity, then a 32-bit
    // transposition.
    constexpr uint8_t kVoiceStart = 0x10;
    uint8_t event[32] = {kVoiceStart, uint8_t(applied.voiceNote), 127};
    return module.receiveMidi(event);
}

inline Applied applySetting(qvDSP& module, const std::string& type)
{
    Applied a;
    const std::string setting = settingOf(type);
    std::size_t from = 0;
    while (from < setting.size()) {
        std::size_t end = setting.find(';', from);
        if (end == std::string::npos)
            end = setting.size();
        const std::string item = trimmed(setting.substr(from, end - from));
        from = end + 1;
        const std::size_t equals = item.find('=');
        const std::string key = trimmed(item.substr(0, equals));
        const std::string value = equals == std::string::npos ? std::string() : trimmed(item.substr(equals + 1));
        std::string shown;
        if (key == "input") {
            a.inputGain = float(std::pow(10.0, std::atof(value.c_str()) / 20.0));
            shown = "input " + value;
        } else if (key == "playing") {
            a.playing = true;
            shown = "transport playing";
        } else if (key == "voice") {
            if (!dynamic_cast<K7VoiceUser*>(&module))
                return Applied{};
            a.voices = std::make_unique<Voices>();
            a.voiceNote = std::atoi(value.c_str());
            shown = "a voice at note " + value;
        } else {
            const int row = module.findParameter(key.c_str());
            const ParameterDescriptor* d = row >= 0 ? module.getParameterDescriptor(row) : nullptr;
            if (!d || !d->type)
                return Applied{};
            module.setParameter(row, d->type->parse(value.c_str(), module.getParameter(row)));
            char text[128] = "";
            char unit[64] = "";
            d->type->format(text, module.getParameter(row));
            d->type->unit(unit, module.getParameter(row));
            shown = key + " " + text + (unit[0] ? " " : "") + unit;
        }
        a.text += (a.text.empty() ? "" : ", ") + shown;
    }
    if (a.text.empty())
        a.text = "defaults";
    return a;
}

} // namespace effectsettings
