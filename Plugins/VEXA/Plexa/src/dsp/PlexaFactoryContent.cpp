/*
 * Builds the factory files in memory from a small table of patches. For each row, patchBlock
 * shapes a temporary engine, reads its parameters back into a patch record and serialises it,
 * while instrumentFile writes the XML that refers to the patch by name. factoryContent gathers the
 * blocks into one bank and returns it together with the instrument files; nothing is written to
 * disk here.
 */
#include "PlexaFactoryContent.h"

#include "PlexaBankWriter.h"
#include "PlexaPatch.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"
#include "QVPlexaElement.h"

#include <cmath>
#include <functional>
#include <memory>

namespace {

using E = QVPlexaElement;

/// Normalised value of an integer setting read as trunc(k x).
float setting(int n, float k)
{
    // The added half aims at the middle of the step, so rounding cannot drop the result to n - 1:
    // n = 3 with k = 15.9 gives about 0.220, which multiplies back to 3.5 and truncates to 3.
    return (float(n) + 0.5f) / k;
}

/// Normalised value of a time parameter (4x² seconds up to 1 s, 32x⁵ above).
float seconds(float s)
{
    // Inverts both halves of that curve, which meet at x = 0.5 for 1 s. 0.4 s gives sqrt(0.1),
    // about 0.316; 3 s gives about 0.623.
    return s <= 1.0f ? std::sqrt(s / 4.0f) : std::pow(s / 32.0f, 0.2f);
}

struct PatchSpec
{
    const char* name;
    const char* instrumentPath;
    // Runs on a fresh engine with one element, so it only needs to set what differs from the
    // engine's defaults.
    std::function<void(QVPlexa&)> shape;
};

/// Element 1 as the engine's analog element: the master saw alone.
void analog(QVPlexa& engine)
{
    engine.setParameter(1, E::Mute, 0.0f);
    engine.setParameter(1, E::ElementType, setting(int(E::Kind::Analog), 15.9f));
    engine.setParameter(1, E::FirstKindSlot + 2, 0.0f);
    engine.setParameter(1, E::FirstKindSlot + 16, 0.0f);
    engine.setParameter(1, E::FilterType, 0.0f);
    engine.setParameter(1, E::OutputLevel, 0.5f);
}

// Times are in seconds and get converted; sustain is already a normalised level and is passed on
// as it is.
void envelope(QVPlexa& engine, float attack, float decay, float sustain, float release)
{
    engine.setParameter(1, E::Attack, seconds(attack));
    engine.setParameter(1, E::Decay, seconds(decay));
    engine.setParameter(1, E::Sustain, sustain);
    engine.setParameter(1, E::Release, seconds(release));
}

const PatchSpec kPatches[] = {
    {"Grand Piano", "03 Keys/01 Acoustic Pianos/Grand Piano.xml",
     [](QVPlexa& e) {
         analog(e);
         envelope(e, 0.002f, 3.0f, 0.0f, 0.4f);
     }},
    {"Round Bass", "02 Bass/01 Synth Bass/Round Bass.xml",
     [](QVPlexa& e) {
         analog(e);
         envelope(e, 0.003f, 0.8f, 0.6f, 0.15f);
     }},
    {"Slow Pad", "05 Pads/01 Warm Pads/Slow Pad.xml",
     [](QVPlexa& e) {
         analog(e);
         envelope(e, 0.6f, 1.0f, 0.9f, 1.2f);
     }},
    {"Tick Drum", "01 Drums/01 Percussion/Tick Drum.xml",
     [](QVPlexa& e) {
         analog(e);
         envelope(e, 0.001f, 0.12f, 0.0f, 0.08f);
     }},
};

// Values are read back from the engine, not taken from the row, so the patch also records every
// parameter that shape left alone. Index 0 addresses the globals, index 1 the single element.
QByteArray patchBlock(const PatchSpec& spec)
{
    // Declared before the engine that is given its address, so it is destroyed after it.
    QVPlexaContent content;
    QVPlexa engine(&content, 1);
    engine.setElementCount(1);
    spec.shape(engine);
    PlexaPatch patch;
    patch.version = 200100000;
    plexa::setPatchText(patch.name, sizeof patch.name, spec.name);
    for (int i = 0; i < QVPlexa::GlobalCount; ++i)
        patch.globals[i] = engine.getParameter(0, i);
    patch.elements.resize(1);
    plexa::setPatchText(patch.elements[0].name, PlexaPatchRecord::NameSize, spec.name);
    for (int i = 0; i < QVPlexa::ElementParameterCount; ++i)
        patch.elements[0].values[i] = engine.getParameter(1, i);
    return plexa::writePatch(patch);
}

QByteArray instrumentFile(const PatchSpec& spec)
{
    // Both %1 places take the patch name. It goes in unescaped, so names in the table must stay
    // free of XML special characters such as an ampersand or a quote.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<instrument name=\"%1\">\n"
                          "  <dsp type=\"Plexa\">\n"
                          "    <content path=\"vfs:/%2\"/>\n"
                          "    <patch name=\"%1\"/>\n"
                          "  </dsp>\n"
                          "</instrument>\n")
        .arg(QString::fromUtf8(spec.name), QString::fromUtf8(plexa::kFactoryContentFolder))
        .toUtf8();
}

} // namespace

namespace plexa {

std::vector<std::pair<QString, QByteArray>> factoryContent()
{
    PlexaBankWriter bank(static_cast<int>(QVPlexaContent::Kind::Patches));
    std::vector<std::pair<QString, QByteArray>> files;
    for (const PatchSpec& spec : kPatches) {
        // The entry name and the name in the instrument file come from the same field, which keeps
        // the reference between them matching.
        bank.addEntry(spec.name, spec.name, patchBlock(spec));
        files.emplace_back(QStringLiteral("Instrument/Patches/") + QString::fromUtf8(spec.instrumentPath),
                           instrumentFile(spec));
    }
    // Added after the loop because the bank's bytes are complete only once every patch is in;
    // inserted at the front, so the list runs bank first, then the instruments in table order.
    files.emplace(files.begin(), QString::fromUtf8(kFactoryContentFolder) + QStringLiteral("Patches/000 Factory.bank"),
                  bank.bytes());
    return files;
}

} // namespace plexa
