#pragma once
// A content folder for the zone tests and the benchmark, written as the
// content on disk is: sample banks and a patch bank whose patches play them
// with one Sample element.
//
// - "Samples/020 Zones.bank": one entry, a multi-zone table ("ulov") of four
//   zones, each a looped sine of its own pitch at root key 69 (kFourZones):
//   the lower keys, a layer across the split, the upper keys, and every key
//   played loud;
// - "Samples/021 Piano 1.bank" and "Samples/022 Piano 2.bank": three
//   velocity layers (zone velocities 1, 2, 3; kLayerHz) in every entry the
//   sample roles may pick; the second bank's name splits its layers the
//   second way ('2' seventh);
// - "Patches/000 Zones.bank": "Four Zones" (bank 20), "Model 1" (role 1,
//   bank 21), "Model 2" (role 5, bank 21), "Model 1 Second" (role 1,
//   bank 22).

#include "PlexaBankWriter.h"
#include "PlexaGlobalState.h"
#include "PlexaPatch.h"
#include "PlexaPlayRig.h"
#include "PlexaSampleBlock.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"
#include "QVPlexaElement.h"

#include "qelBase/ByteOrder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cmath>
#include <cstring>

namespace plexatest {

struct ContentZone
{
    int lowKey, highKey, lowVelocity, highVelocity;
    /// The sine's pitch at root key 69 (whole hertz: the loop is whole).
    int hz;
};

/// The zone whose tops are both 127 ends a search: it comes last.
inline constexpr ContentZone kFourZones[4] = {
    {0, 59, 1, 126, 440},
    {48, 71, 1, 126, 495},
    {60, 126, 1, 126, 587},
    {0, 127, 100, 127, 740},
};
inline constexpr int kLayerHz[3] = {330, 392, 523};
inline constexpr int kZoneRate = 48000;

/// One second of a 16-bit mono sine of `hz` at 48 kHz.
inline QByteArray zoneSine(int hz)
{
    const auto b = makeSampleBlock(2, 1, kZoneRate, kZoneRate, [hz](int, int n) {
        return 0.5 * std::sin(2.0 * kPiD * hz * n / kZoneRate);
    });
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

/// A zone record over the ranges, root key 69, user sample `sample` looped
/// whole; tagged "ulov" for a multi-zone table.
inline QByteArray zoneRecord(const ContentZone& z, int sample, bool tagged)
{
    ZoneRecord record;
    record.sample = sample;
    record.loopLength = kZoneRate;
    std::vector<uint8_t> r = record.bytes();
    qel::le::store<uint32_t>(r.data() + plexa::zone::Ranges,
                             uint32_t(z.lowVelocity) | uint32_t(z.lowKey) << 8 | uint32_t(z.highVelocity) << 16
                                 | uint32_t(z.highKey) << 24);
    if (tagged)
        std::memcpy(r.data() + plexa::zone::Tag, "ulov", 4);
    return QByteArray(reinterpret_cast<const char*>(r.data()), int(r.size()));
}

/// A patch of one Sample element on `bank` with `role`, its zone velocity the
/// note's velocity, no key shift; `drawbarModel` 1 selects the second
/// sample model.
inline QByteArray zonePatch(const char* name, int bank, int role, float drawbarModel = 0.0f)
{
    using E = QVPlexaElement;
    QVPlexaContent content;
    QVPlexa engine(&content, 1);
    engine.setElementCount(1);
    auto set = [&](int index, float x) { engine.setParameter(1, index, x); };
    set(E::Mute, 0.0f);
    set(E::ElementType, setting(int(E::Kind::Sample), 15.9f));
    set(E::SampleRole, setting(role, 15.9f));
    set(E::KindBank, setting(bank, 128.9f));
    set(E::KindData, setting(0, 128.9f));
    set(E::SampleShift, 0.5f);
    set(E::FirstKindSlot + 6, 0.5f);  // no key spread by velocity
    set(E::FirstKindSlot + 7, 0.0f);  // nor at random
    set(E::FirstKindSlot + 16, 0.5f); // zone velocity offset 64 ...
    set(E::FirstKindSlot + 17, 0.5f); // ... scale 1 ...
    set(E::FirstKindSlot + 18, 0.0f); // ... no random
    set(E::SampleContentKind, 0.0f);
    set(E::FilterType, 0.0f);
    set(E::Sustain, 1.0f);
    set(E::OutputLevel, 0.5f);
    engine.setParameter(0, PlexaGlobal::DrawbarModel, drawbarModel);
    engine.setParameter(0, PlexaGlobal::Polyphony, setting(63, 63.9f));
    PlexaPatch patch;
    patch.version = 200100000;
    plexa::setPatchText(patch.name, sizeof patch.name, name);
    for (int i = 0; i < QVPlexa::GlobalCount; ++i)
        patch.globals[i] = engine.getParameter(0, i);
    patch.elements.resize(1);
    plexa::setPatchText(patch.elements[0].name, PlexaPatchRecord::NameSize, name);
    for (int i = 0; i < QVPlexa::ElementParameterCount; ++i)
        patch.elements[0].values[i] = engine.getParameter(1, i);
    return plexa::writePatch(patch);
}

/// Writes the content into `folder` (which exists); false when a file
/// could not be written.
inline bool writeZoneContent(const QString& folder)
{
    QDir dir(folder);
    if (!dir.mkpath("Samples") || !dir.mkpath("Patches"))
        return false;
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    const int kinds = int(QVPlexaContent::Kind::Samples);
    PlexaBankWriter zones(kinds);
    QByteArray table;
    for (int i = 0; i < 4; ++i) {
        table.append(zoneRecord(kFourZones[i], i + 1, true));
        zones.addUserSample(zoneSine(kFourZones[i].hz));
    }
    zones.addEntry("Four", "Four", table);
    // Three layers over every key; the roles pick entries 0 to 14 by the
    // sample set: every one holds them.
    const auto layers = [&](PlexaBankWriter& bank) {
        QByteArray layerTable;
        for (int layer = 0; layer < 3; ++layer) {
            layerTable.append(zoneRecord({0, 127, layer + 1, layer + 1, 0}, layer + 1, false));
            bank.addUserSample(zoneSine(kLayerHz[layer]));
        }
        for (int entry = 0; entry < 15; ++entry)
            bank.addEntry("Layers", "Layers", layerTable);
        return bank.bytes();
    };
    PlexaBankWriter first(kinds);
    PlexaBankWriter second(kinds);
    PlexaBankWriter patches{int(QVPlexaContent::Kind::Patches)};
    patches.addEntry("Four Zones", "Four Zones", zonePatch("Four Zones", 20, 0))
        .addEntry("Model 1", "Model 1", zonePatch("Model 1", 21, 1))
        .addEntry("Model 2", "Model 2", zonePatch("Model 2", 21, 5, 1.0f))
        .addEntry("Model 1 Second", "Model 1 Second", zonePatch("Model 1 Second", 22, 1));
    return write("Samples/020 Zones.bank", zones.bytes()) && write("Samples/021 Piano 1.bank", layers(first))
           && write("Samples/022 Piano 2.bank", layers(second)) && write("Patches/000 Zones.bank", patches.bytes());
}

} // namespace plexatest
