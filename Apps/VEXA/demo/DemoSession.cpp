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

#include <vector>

namespace demosession {

namespace {

const char* const kBass = "vfs:/Instrument/Patches/02 Bass/01 Synth Bass/Round Bass.xml";
const char* const kDrum = "vfs:/Instrument/Patches/01 Drums/01 Percussion/Tick Drum.xml";
const char* const kEcho = "vfs:/Effects/Patches/Echo.xml";

constexpr Song kSong{112.0, "3/4", 3, 4, 57};

/// The piano climbs through a chord per bar, its first note alone for a
/// beat; bass and drum come in on the second bar.
std::vector<ClipEvent> pianoNotes()
{
    const int bars[4][3] = {{57, 60, 64}, {62, 65, 69}, {60, 64, 67}, {57, 61, 64}};
    std::vector<ClipEvent> notes;
    for (int bar = 0; bar < 3; ++bar)
        for (int beat = 0; beat < 3; ++beat) {
            const double start = bar * 3 + beat;
            notes.push_back(ClipEvent::makeNote(start, start + 0.9, bars[bar][beat], beat == 0 ? 96 : 80));
        }
    // The last bar: the chord held to the end.
    for (int note : bars[3])
        notes.push_back(ClipEvent::makeNote(9.0, 11.75, note, 84));
    return notes;
}

std::vector<ClipEvent> bassNotes()
{
    return {ClipEvent::makeNote(3.0, 5.75, 38, 100), ClipEvent::makeNote(6.0, 8.75, 36, 100),
            ClipEvent::makeNote(9.0, 11.75, 33, 100)};
}

std::vector<ClipEvent> drumNotes()
{
    std::vector<ClipEvent> notes;
    for (int beat = 3; beat < 12; ++beat)
        notes.push_back(ClipEvent::makeNote(beat, beat + 0.25, 60, beat % 3 == 0 ? 110 : 70));
    return notes;
}

Property* stateAt(StateMap* map, const QString& path)
{
    return map->getProperty(path.toUtf8().constData()).get();
}

void setNumberAt(StateMap* map, const QString& path, double value)
{
    controllers::setNumber(stateAt(map, path), value);
}

QString clipPath(const ClipController* clip, const char* state)
{
    return QString::fromStdString(clip->path()) + QLatin1Char('/') + QLatin1String(state);
}

/// A clip of `type` one song long in row `row`, inside `parent` when given.
ClipController* makeClip(SongArrangerController& arranger, const char* type, int row, ClipController* parent)
{
    ClipController* clip = arranger.clipFactory()->createClip(QString::fromLatin1(type));
    if (!clip)
        return nullptr;
    StateMap* map = arranger.stateMap();
    setNumberAt(map, clipPath(clip, "Length"), songBeats());
    setNumberAt(map, clipPath(clip, "LoopedLength"), songBeats());
    controllers::setInteger(stateAt(map, clipPath(clip, "RowIdx")), row);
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
                                        SessionDialogs* dialogs, BouncePresenter* presenter)
{
    auto client = std::make_unique<VEXAClient>(host, vfs, map, undo);
    client->setSessionDialogs(dialogs);
    client->setBouncePresenter(presenter);
    client->initPlugins();
    client->initContent();
    client->initControlLayer();
    if (host)
        host->initDevices();
    map->refreshAll();
    client->captureInitialState();
    client->createDefaultInstrument();
    if (undo)
        undo->clear();
    return client;
}

const Song& song()
{
    return kSong;
}

double songBeats()
{
    return double(kSong.beatsPerBar * kSong.bars);
}

std::vector<ClipEvent> notes(Part part)
{
    switch (part) {
    case Part::Piano:
        return pianoNotes();
    case Part::Bass:
        return bassNotes();
    case Part::Drum:
        return drumNotes();
    }
    return {};
}

QString relativePath()
{
    const QString name = QString::fromLatin1(kName);
    return QStringLiteral("DemoSongs/%1/%1.vns").arg(name);
}

bool build(VEXAClient& client)
{
    StateMap* map = client.stateMap();
    SongArrangerController* arranger = client.arrangerController();
    MixerController* mixer = client.mixerController();
    InstrumentManager* requests = client.instrumentManager();
    EffectsController* effects = client.effectsController();
    if (!arranger || !mixer || !requests || !effects)
        return fail("the client has no control layer");

    // Signature first: clip lengths are kept in whole bars of it.
    auto* signature = qobject_cast<StringListTranslator*>(stateAt(map, "/Client/Conductor/Signature")->translator());
    auto* tempo = qobject_cast<NormalizedFloatTranslator*>(stateAt(map, "/Client/Conductor/Tempo")->translator());
    if (!signature || !tempo || signature->indexOf(kSong.signature) < 0)
        return fail("no signature or tempo");
    signature->setCurrentIdx(signature->indexOf(kSong.signature));
    tempo->setUnnormalized(float(kSong.tempo));

    // The program starts with its default piano on the first channel.
    const QStringList channels = controllers::entries(stateAt(map, "/Client/Mixer/Channels"));
    if (channels.isEmpty())
        return fail("no default instrument");
    const QString piano = controllers::text(stateAt(map, "/Client/Mixer/" + channels.first() + "/Instrument1"));
    const QString bass = requests->createInstrument(QString::fromLatin1(kBass), QString(), false);
    const QString drum = requests->createInstrument(QString::fromLatin1(kDrum), QString(), false);
    if (piano.isEmpty() || bass.isEmpty() || drum.isEmpty())
        return fail("an instrument of the factory content is missing");

    // One song clip holding one group of the three MIDI clips.
    ClipController* songClip = makeClip(*arranger, "SongClip", 0, nullptr);
    ClipController* group = songClip ? makeClip(*arranger, "MultiClip", 0, songClip) : nullptr;
    if (!group)
        return fail("no group clips");
    const struct
    {
        QString instrument;
        std::vector<ClipEvent> notes;
    } parts[] = {{piano, notes(Part::Piano)}, {bass, notes(Part::Bass)}, {drum, notes(Part::Drum)}};
    DSPClipController* pianoClip = nullptr;
    for (int row = 0; row < 3; ++row) {
        auto* clip = dynamic_cast<DSPClipController*>(makeClip(*arranger, "DSPClip", row, group));
        if (!clip)
            return fail("no MIDI clip");
        controllers::setText(stateAt(map, clipPath(clip, "InstrumentId")), parts[row].instrument);
        clip->setEvents(parts[row].notes);
        if (!pianoClip)
            pianoClip = clip;
    }

    // The echo goes into the piano's channel: the edited clip's instrument
    // is the channel effects are added to.
    controllers::setText(stateAt(map, "/Client/Arranger/EditClip"), QString::fromStdString(pianoClip->name()));
    const QString pianoChannel = mixer->channelIdForInstrument(piano);
    if (controllers::text(stateAt(map, "/Client/Mixer/CurrentStandardMixerChannelID")) != pianoChannel)
        return fail("the piano's channel is not the current one");
    effects->createEffectWithPath(QString::fromLatin1(kEcho));
    if (controllers::text(stateAt(map, "/Client/Mixer/" + pianoChannel + "/Instrument2")).isEmpty())
        return fail("no echo in the piano's channel");

    // Piano and bass into the first auxiliary reverb, which returns only
    // its reverberation; the drum stays dry.
    const QString reverb = controllers::text(stateAt(map, "/Client/Mixer/AUX1/Instrument1"));
    auto* reverbMix = qobject_cast<QvParamTranslator*>(
        stateAt(map, "/Client/Instruments/" + reverb + "/DSP/Mix")->translator());
    if (reverb.isEmpty() || !reverbMix)
        return fail("no auxiliary reverb");
    reverbMix->setValue(1.0f);
    const struct
    {
        QString instrument;
        float send;
    } sends[] = {{piano, 0.3f}, {bass, 0.15f}};
    for (const auto& send : sends)
        controllers::setNormalized(
            stateAt(map, "/Client/Mixer/" + mixer->channelIdForInstrument(send.instrument) + "/AUX1-1"), send.send);

    controllers::setText(stateAt(map, "/Client/Arranger/SelectedClip"), QString::fromStdString(songClip->name()));
    return true;
}

bool write(VEXAClient& client, const QString& file)
{
    SessionController* session = client.sessionController();
    if (!session || !build(client))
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
        const QString decoded = QString::fromLatin1(QByteArray::fromBase64(match.captured(1).toLatin1()));
        out += numbered(text.mid(last, match.capturedStart() - last)) + QStringLiteral("<![CDATA[") +
               QString::fromLatin1(numbered(decoded).toLatin1().toBase64()) + QStringLiteral("]]>");
        last = match.capturedEnd();
    }
    return (out + numbered(text.mid(last))).toUtf8();
}

} // namespace demosession
