#include "DemoSession.h"

#include "VEXAClient.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "Effects/EffectsController.h"
#include "Mixer/MixerController.h"
#include "Requests/InstrumentManager.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"
#include "dsp/ClipEvent.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "qelVfs/qelVfs.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "qelHost/qelHost.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtDebug>

#include <cmath>
#include <vector>

namespace demosession {

namespace {

const char* const kEcho = "vfs:/Effects/Patches/Echo.xml";
/// The echo's feedback: each repeat some 12 dB under the one before.
constexpr float kEchoFeedback = 0.25f;

/// What a song plays, bar by bar: the keys' chord (three notes) and the
/// bass's root.
struct Harmony
{
    int chords[8][3];
    int roots[8];
};

const Harmony kLanternHarmony = {
    {{57, 60, 64}, {62, 65, 69}, {60, 64, 67}, {59, 62, 67}, {57, 60, 65}, {57, 62, 65}, {56, 59, 64}, {57, 60, 64}},
    {33, 38, 36, 31, 29, 38, 28, 33}};
const Harmony kHarbourHarmony = {
    {{65, 69, 72}, {64, 69, 72}, {65, 69, 74}, {65, 70, 74}, {65, 69, 72}, {64, 67, 72}, {62, 65, 70}, {64, 67, 72}},
    {41, 45, 38, 46, 41, 36, 46, 36}};

const char* const kLibrary = "vfs:/Instrument/Patches/";

const std::vector<Song> kSongs = {
    {"Lantern", 112.0, "3/4", 3, 8, 57,
     {{"Grand Piano", nullptr, 7.0f, 0.3f, true},
      {"Round Bass", "02 Bass/01 Synth and Electric Bass/Round Bass.xml", -1.5f, 0.1f, false},
      {"Standard Kit", "01 Drums/01 Kits/Standard Kit.xml", 7.0f, 0.0f, false},
      {"Slow Pad", "05 Pads/01 Warm Pads/Slow Pad.xml", -4.0f, 0.25f, false}}},
    {"Harbour", 92.0, "4/4", 4, 8, 65,
     {{"Electric Piano", "03 Keys/02 Electric Pianos/Electric Piano.xml", 6.0f, 0.25f, true},
      {"Picked Bass", "02 Bass/01 Synth and Electric Bass/Picked Bass.xml", 11.0f, 0.1f, false},
      {"Room Kit", "01 Drums/01 Kits/Room Kit.xml", 8.0f, 0.0f, false},
      {"Warm Pad", "05 Pads/01 Warm Pads/Warm Pad.xml", -5.5f, 0.3f, false}}},
};

const Harmony& harmonyOf(const Song& song)
{
    return song.beatsPerBar == 3 ? kLanternHarmony : kHarbourHarmony;
}

/// The keys: the first note alone for a beat, then in three-four a note of
/// the bar's chord on every beat and the last chord held; in four-four the
/// chord on beats 1 and 3 and a half beat after 2, played softly (the tines'
/// mellow layer) and raised on the fader.
std::vector<ClipEvent> keysNotes(const Song& song)
{
    const Harmony& h = harmonyOf(song);
    const int beats = song.beatsPerBar;
    std::vector<ClipEvent> notes;
    notes.push_back(ClipEvent::makeNote(0.0, 0.9, song.firstNote, beats == 3 ? 96 : 48));
    for (int bar = 0; bar < song.bars; ++bar) {
        const double at = double(bar * beats);
        const int* chord = h.chords[bar];
        if (beats == 3) {
            const bool last = bar + 1 == song.bars;
            for (int beat = bar == 0 ? 1 : 0; beat < 3 && !last; ++beat)
                notes.push_back(ClipEvent::makeNote(at + beat, at + beat + 0.9, chord[beat], beat == 0 ? 96 : 80));
            for (int n = 0; last && n < 3; ++n)
                notes.push_back(ClipEvent::makeNote(at, at + 2.75, chord[n], 84));
            continue;
        }
        for (const double start : {bar == 0 ? 1.0 : 0.0, 2.0, 3.5}) {
            for (int n = 0; n < 3; ++n)
                notes.push_back(ClipEvent::makeNote(at + start, at + start + (start == 3.5 ? 0.45 : 0.9), chord[n],
                                                    start == 2.0 ? 52 : 44));
        }
    }
    return notes;
}

/// The bass: the bar's root from the second beat of the first bar on; in
/// four-four a fifth above on the half beat before 3.
std::vector<ClipEvent> bassNotes(const Song& song)
{
    const Harmony& h = harmonyOf(song);
    const int beats = song.beatsPerBar;
    std::vector<ClipEvent> notes;
    for (int bar = 0; bar < song.bars; ++bar) {
        const double at = double(bar * beats);
        const int root = h.roots[bar];
        notes.push_back(ClipEvent::makeNote(at + (bar == 0 ? 1.0 : 0.0), at + (beats == 3 ? 2.75 : 1.4), root, 100));
        if (beats == 4) {
            notes.push_back(ClipEvent::makeNote(at + 1.5, at + 1.9, root + 7, 90));
            notes.push_back(ClipEvent::makeNote(at + 2.0, at + 3.75, root, 100));
        }
    }
    return notes;
}

/// General MIDI drums: kick, snare and closed hi-hat, from the second beat
/// of the first bar on.
std::vector<ClipEvent> drumNotes(const Song& song)
{
    constexpr int kick = 36, snare = 38, hat = 42;
    const int beats = song.beatsPerBar;
    std::vector<ClipEvent> notes;
    auto hit = [&](double at, int note, int velocity) {
        if (at >= 1.0)
            notes.push_back(ClipEvent::makeNote(at, at + 0.2, note, velocity));
    };
    for (int bar = 0; bar < song.bars; ++bar) {
        const double at = double(bar * beats);
        if (beats == 3) {
            hit(at, kick, 110);
            hit(at + 2.0, snare, 96);
            for (int beat = 0; beat < 3; ++beat)
                hit(at + beat, hat, beat == 0 ? 90 : 70);
            continue;
        }
        hit(at, kick, 112);
        hit(at + 2.0, kick, 104);
        hit(at + 2.5, kick, 80);
        hit(at + 1.0, snare, 100);
        hit(at + 3.0, snare, 100);
        for (int eighth = 0; eighth < 8; ++eighth)
            hit(at + 0.5 * eighth, hat, eighth % 2 ? 64 : 88);
    }
    return notes;
}

/// The pad: the bar's chord an octave down, held through the bar.
std::vector<ClipEvent> padNotes(const Song& song)
{
    const Harmony& h = harmonyOf(song);
    const int beats = song.beatsPerBar;
    std::vector<ClipEvent> notes;
    for (int bar = 0; bar < song.bars; ++bar) {
        const double at = double(bar * beats);
        for (int n = 0; n < 3; ++n)
            notes.push_back(ClipEvent::makeNote(at + (bar == 0 ? 1.0 : 0.0), at + beats - 0.05, h.chords[bar][n] - 12, 80));
    }
    return notes;
}

/// The state at `path`, which its node holds; null when no node has one
/// there (the map would make a fresh state that nothing holds, gone again
/// with the reference it returns).
Property* stateAt(StateMap* map, const QString& path)
{
    const QByteArray key = path.toUtf8();
    return map->hasProperty(key.constData()) ? map->getProperty(key.constData()).get() : nullptr;
}

/// The translator of the state at `path`, as a `T`; null when there is none.
template <typename T>
T* translatorAt(StateMap* map, const QString& path)
{
    Property* state = stateAt(map, path);
    return state ? qobject_cast<T*>(state->translator()) : nullptr;
}

void setNumberAt(StateMap* map, const QString& path, double value)
{
    controllers::setNumber(stateAt(map, path), value);
}

QString clipPath(const ClipController* clip, const char* state)
{
    return QString::fromStdString(clip->path()) + QLatin1Char('/') + QLatin1String(state);
}

/// A clip of `type` one song long in row `row` and `rows` rows high, inside
/// `parent` when given: its length, its looped length and, for a MIDI clip,
/// its content's end all the song's length. Its place in its group is the
/// row's top (a row is the arranger's clip height), as the arranger stores
/// it: the row index is that place's whole part.
ClipController* makeClip(SongArrangerController& arranger, const Song& song, const char* type, int row, int rows,
                         ClipController* parent)
{
    ClipController* clip = arranger.clipFactory()->createClip(QString::fromLatin1(type));
    if (!clip)
        return nullptr;
    StateMap* map = arranger.stateMap();
    setNumberAt(map, clipPath(clip, "Length"), song.beats());
    setNumberAt(map, clipPath(clip, "LoopedLength"), song.beats());
    if (Property* end = stateAt(map, clipPath(clip, "EndBeat"))) {
        setNumberAt(map, clipPath(clip, "StartBeat"), 0.0);
        controllers::setNumber(end, song.beats());
    }
    const double rowHeight = controllers::number(stateAt(map, "/Client/Arranger/DefaultClipHeight"));
    setNumberAt(map, clipPath(clip, "Height"), rows * rowHeight);
    setNumberAt(map, clipPath(clip, "LocalYPosition"), row * rowHeight);
    controllers::setInteger(stateAt(map, clipPath(clip, "RowIdx")), int(std::trunc(row * rowHeight)));
    if (parent)
        controllers::setText(stateAt(map, clipPath(clip, "ParentID")), QString::fromStdString(parent->name()));
    return clip;
}

bool fail(const char* what)
{
    qWarning().noquote() << "Demo session:" << what;
    return false;
}

} // namespace

std::unique_ptr<VEXAClient> startClient(qelHost* host, qelVfs* vfs, StateMap* map, UndoManager* undo,
                                        SessionDialogs* dialogs, BouncePresenter* presenter, HostDevices devices)
{
    auto client = std::make_unique<VEXAClient>(host, vfs, map, undo);
    client->setSessionDialogs(dialogs);
    client->setBouncePresenter(presenter);
    client->initPlugins();
    client->initContent();
    client->initControlLayer();
    if (host && devices == HostDevices::Open)
        host->initDevices();
    map->refreshAll();
    client->captureInitialState();
    client->createDefaultInstrument();
    if (undo)
        undo->clear();
    return client;
}

const std::vector<Song>& songs()
{
    return kSongs;
}

std::vector<ClipEvent> notes(const Song& song, Role role)
{
    switch (role) {
    case Role::Keys:
        return keysNotes(song);
    case Role::Bass:
        return bassNotes(song);
    case Role::Drums:
        return drumNotes(song);
    case Role::Pad:
        return padNotes(song);
    }
    return {};
}

QString relativePath(const Song& song)
{
    const QString name = QString::fromLatin1(song.name);
    return QStringLiteral("DemoSongs/%1/%1.vns").arg(name);
}

bool build(VEXAClient& client, const Song& song)
{
    StateMap* map = client.stateMap();
    SongArrangerController* arranger = client.arrangerController();
    MixerController* mixer = client.mixerController();
    InstrumentManager* requests = client.instrumentManager();
    EffectsController* effects = client.effectsController();
    if (!arranger || !mixer || !requests || !effects)
        return fail("the client has no control layer");

    // Signature first: clip lengths are kept in whole bars of it.
    auto* signature = translatorAt<StringListTranslator>(map, "/Client/Conductor/Signature");
    auto* tempo = translatorAt<NormalizedFloatTranslator>(map, "/Client/Conductor/Tempo");
    if (!signature || !tempo || signature->indexOf(song.signature) < 0)
        return fail("no signature or tempo");
    signature->setCurrentIdx(signature->indexOf(song.signature));
    tempo->setUnnormalized(float(song.tempo));

    // The program starts with its default piano on the first channel; the
    // keys play there (another keys patch takes its place below).
    const QStringList channels = controllers::entries(stateAt(map, "/Client/Mixer/Channels"));
    if (channels.isEmpty())
        return fail("no default instrument");
    QString instruments[kRoles];
    instruments[0] = controllers::text(stateAt(map, "/Client/Mixer/" + channels.first() + "/Instrument1"));
    for (int i = 1; i < kRoles; ++i)
        instruments[i] = requests->createInstrument(QString::fromLatin1(kLibrary) + song.parts[i].instrument, QString(),
                                                    false);
    for (const QString& instrument : instruments) {
        if (instrument.isEmpty())
            return fail("an instrument of the factory library is missing");
    }

    // One song clip holding one group of the four MIDI clips.
    ClipController* songClip = makeClip(*arranger, song, "SongClip", 0, kRoles, nullptr);
    ClipController* group = songClip ? makeClip(*arranger, song, "MultiClip", 0, kRoles, songClip) : nullptr;
    if (!group)
        return fail("no group clips");
    for (int row = 0; row < kRoles; ++row) {
        auto* clip = dynamic_cast<DSPClipController*>(makeClip(*arranger, song, "DSPClip", row, 1, group));
        if (!clip)
            return fail("no MIDI clip");
        controllers::setText(stateAt(map, clipPath(clip, "InstrumentId")), instruments[row]);
        clip->setEvents(notes(song, Role(row)));
        // The edited clip's instrument is the one a patch replaces and the
        // channel effects are added to.
        const Part& part = song.parts[row];
        controllers::setText(stateAt(map, "/Client/Arranger/EditClip"), QString::fromStdString(clip->name()));
        if (Role(row) == Role::Keys && part.instrument) {
            requests->replacePatch(QString::fromLatin1(kLibrary) + part.instrument);
            if (controllers::text(stateAt(map, "/Client/Instruments/" + instruments[0] + "/InstrumentXml"))
                    .indexOf(QString::fromLatin1(part.instrument)) < 0)
                return fail("the keys patch was not put in the piano's place");
        }
        const QString channel = mixer->channelIdForInstrument(instruments[row]);
        if (part.echo) {
            if (controllers::text(stateAt(map, "/Client/Mixer/CurrentStandardMixerChannelID")) != channel)
                return fail("the edited clip's channel is not the current one");
            effects->createEffectWithPath(QString::fromLatin1(kEcho));
            const QString echo = controllers::text(stateAt(map, "/Client/Mixer/" + channel + "/Instrument2"));
            auto* feedback = translatorAt<QvParamTranslator>(map, "/Client/Instruments/" + echo + "/DSP/Feedback");
            if (echo.isEmpty() || !feedback)
                return fail("no echo after the keys");
            // A few repeats, gone before the pad's reverb.
            feedback->setValue(kEchoFeedback);
        }
    }

    // The mix on the faders.
    for (int i = 0; i < kRoles; ++i) {
        auto* volume = translatorAt<NormalizedFloatTranslator>(
            map, "/Client/Mixer/" + mixer->channelIdForInstrument(instruments[i]) + "/Volume");
        if (!volume)
            return fail("no fader");
        // The fader's value is a gain.
        volume->setUnnormalized(float(std::pow(10.0, song.parts[i].volume / 20.0)));
    }

    // Keys and pad (and a little bass) into the first auxiliary reverb,
    // which returns only its reverberation; the drums stay dry.
    const QString reverb = controllers::text(stateAt(map, "/Client/Mixer/AUX1/Instrument1"));
    auto* reverbMix = translatorAt<QvParamTranslator>(map, "/Client/Instruments/" + reverb + "/DSP/Mix");
    if (reverb.isEmpty() || !reverbMix)
        return fail("no auxiliary reverb");
    reverbMix->setValue(1.0f);
    for (int i = 0; i < kRoles; ++i) {
        if (song.parts[i].reverbSend > 0.0f)
            controllers::setNormalized(
                stateAt(map, "/Client/Mixer/" + mixer->channelIdForInstrument(instruments[i]) + "/AUX1-1"),
                song.parts[i].reverbSend);
    }

    controllers::setText(stateAt(map, "/Client/Arranger/SelectedClip"), QString::fromStdString(songClip->name()));
    return true;
}

bool write(VEXAClient& client, const Song& song, const QString& file)
{
    SessionController* session = client.sessionController();
    if (!session || !build(client, song))
        return false;
    QTemporaryDir folder;
    if (!folder.isValid() || !session->saveSession(folder.filePath(QFileInfo(file).fileName())))
        return fail("the session was not saved");
    // The media folders move into the package on a worker; there are none,
    // but the move is awaited all the same.
    for (int i = 0; i < 2000 && controllers::integer(stateAt(client.stateMap(), "/Client/SessionFileManager/Busy"));
         ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QFile saved(session->sessionFileName());
    if (!saved.open(QIODevice::ReadOnly))
        return fail("the saved session cannot be read");
    const QByteArray bytes = saved.readAll();
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        return fail("no folder for the demo");
    QFile target(file);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate) || target.write(bytes) != bytes.size())
        return fail("the demo file cannot be written");
    return true;
}

bool writeWithNewClient(const Song& song, const QString& file)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    qel::refptr<qelVfs> vfs(new qelVfs);
    UndoManager undo;
    std::unique_ptr<VEXAClient> client = startClient(nullptr, vfs.get(), map.get(), &undo, nullptr, nullptr);
    const bool written = write(*client, song, file);
    client.reset();
    return written;
}

QByteArray withNumberedIdentifiers(const QByteArray& session)
{
    static const QRegularExpression identifier(
        QStringLiteral("\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}"));
    static const QRegularExpression base64(QStringLiteral("<!\\[CDATA\\[([A-Za-z0-9+/=]*)\\]\\]>"));
    QHash<QString, int> numbers;
    const auto numbered = [&numbers](const QString& text) {
        QString out;
        int last = 0;
        for (auto it = identifier.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const int number = numbers.value(match.captured(), int(numbers.size()) + 1);
            numbers.insert(match.captured(), number);
            out += text.midRef(last, match.capturedStart() - last) + QStringLiteral("{#%1}").arg(number);
            last = match.capturedEnd();
        }
        return out + text.midRef(last);
    };
    // States are stored as Base64 in CDATA sections: the identifiers in
    // them are numbered in the decoded bytes, which are encoded again.
    const QString text = QString::fromUtf8(session);
    QString out;
    int last = 0;
    for (auto it = base64.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // Every byte: the Latin-1 text of a whole array ends at its first
        // NUL, and most states hold one in their first bytes.
        const QByteArray bytes = QByteArray::fromBase64(match.captured(1).toLatin1());
        const QString decoded = QString::fromLatin1(bytes.constData(), bytes.size());
        out += numbered(text.mid(last, match.capturedStart() - last)) + QStringLiteral("<![CDATA[") +
               QString::fromLatin1(numbered(decoded).toLatin1().toBase64()) + QStringLiteral("]]>");
        last = match.capturedEnd();
    }
    return (out + numbered(text.mid(last))).toUtf8();
}

} // namespace demosession
