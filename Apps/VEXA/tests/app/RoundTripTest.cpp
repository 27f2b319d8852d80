// What a user saves reopens and sounds the same. Each row builds a session
// through the program's controllers, as the user's requests do (clips of
// each kind, loops, groups, an audio clip, an insert effect, sends, mute and
// solo, tempo and signature), bounces its song clip, saves it into a new
// package, opens the saved file and bounces again: the two files hold the
// same samples. The shipped demos make the same trip in DemoSessionTest.

#include "ProgramRig.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "Effects/EffectsController.h"
#include "Mixer/MixerController.h"
#include "Requests/InstrumentManager.h"
#include "SessionFileManager/SessionFileManager.h"
#include "dsp/ClipEvent.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "TestSupport/EventWait.h"

#include <QProcess>

#include <ostream>

#include <cctype>
#include <cmath>
#include <functional>

namespace roundtriptest {

using apptest::Program;
using apptest::soxSine;
using apptest::waitForMedia;

const char* const kBass = "vfs:/Instrument/Patches/02 Bass/01 Synth and Electric Bass/Round Bass.xml";
const char* const kPad = "vfs:/Instrument/Patches/05 Pads/01 Warm Pads/Slow Pad.xml";
const char* const kEcho = "vfs:/Effects/Patches/Echo.xml";

/// A session as the user's requests build it, through the client's
/// controllers and states.
class Builder
{
public:
    explicit Builder(Program& program) : m_program(program), m_client(*program.client) {}

    StateMap* map() const { return m_client.stateMap(); }
    Property* state(const QString& path) const { return m_program.state(path.toStdString()); }

    /// The instrument the program starts with, on the first channel.
    QString piano() const
    {
        const QStringList channels = controllers::entries(state("/Client/Mixer/Channels"));
        return channels.isEmpty() ? QString() : controllers::text(state("/Client/Mixer/" + channels.first() + "/Instrument1"));
    }
    /// A new instrument from an instrument file, on a channel of its own.
    QString instrument(const char* path) const
    {
        return m_client.instrumentManager()->createInstrument(QString::fromLatin1(path), QString(), false);
    }
    QString channelOf(const QString& instrument) const
    {
        return m_client.mixerController()->channelIdForInstrument(instrument);
    }
    void setChannel(const QString& instrument, const char* name, bool on) const
    {
        controllers::setOn(state("/Client/Mixer/" + channelOf(instrument) + "/" + name), on);
    }

    /// A clip of `type`: `length` beats of content played for `looped`
    /// beats, at `x` inside `parent` when given, on row `row`.
    ClipController* clip(const char* type, double length, double looped, ClipController* parent = nullptr,
                         double x = 0.0, int row = 0) const
    {
        ClipController* made = m_client.arrangerController()->clipFactory()->createClip(QString::fromLatin1(type));
        if (!made)
            return nullptr;
        controllers::setNumber(clipState(made, "Length"), length);
        controllers::setNumber(clipState(made, "LoopedLength"), looped);
        controllers::setInteger(clipState(made, "RowIdx"), row);
        if (parent) {
            controllers::setText(clipState(made, "ParentID"), QString::fromStdString(parent->name()));
            controllers::setNumber(clipState(made, "LocalXPosition"), x);
        }
        return made;
    }
    /// A MIDI clip of `notes` played by `instrument`.
    ClipController* midi(const QString& instrument, const std::vector<ClipEvent>& notes, double length, double looped,
                         ClipController* parent = nullptr, double x = 0.0, int row = 0) const
    {
        auto* made = dynamic_cast<DSPClipController*>(clip("DSPClip", length, looped, parent, x, row));
        if (!made)
            return nullptr;
        controllers::setText(clipState(made, "InstrumentId"), instrument);
        made->setEvents(notes);
        return made;
    }
    /// A recording imported as the user imports one: an audio clip and an
    /// instrument to play it, the whole file audible. The clip is selected;
    /// false when none was made.
    bool importAudio(const QString& file) const
    {
        m_client.sessionFileManager()->permitImport(file);
        controllers::setText(state("/Client/SessionFileManager/ImportAudioFile"), file);
        for (const qel::refptr<ClipController>& clip : m_client.arrangerController()->clips())
            if (clip->typeName() == QLatin1String("AudioClip")) {
                // The whole recording audible, as the arranger's import sets it.
                const QString source = controllers::text(clipState(clip.get(), "SourceID"));
                const double beats =
                    controllers::number(state("/Client/SessionFileManager/Audio/" + source + "/LengthInBeats"));
                if (!(beats > 0.0))
                    return false;
                controllers::setNumber(clipState(clip.get(), "PlayStartBeat"), 0.0);
                controllers::setNumber(clipState(clip.get(), "PlayEndBeat"), beats);
                controllers::setNumber(clipState(clip.get(), "EndBeat"), beats);
                select(clip.get());
                return true;
            }
        return false;
    }
    /// An effect from its file into the edit clip's channel.
    void insertEffect(const char* path) const
    {
        m_client.effectsController()->createEffectWithPath(QString::fromLatin1(path));
    }
    void select(const ClipController* clip) const
    {
        controllers::setText(state("/Client/Arranger/SelectedClip"), QString::fromStdString(clip->name()));
    }
    void setTempo(double tempo) const
    {
        qobject_cast<NormalizedFloatTranslator*>(state("/Client/Conductor/Tempo")->translator())
            ->setUnnormalized(float(tempo));
    }
    void setSignature(const char* signature) const
    {
        auto* list = qobject_cast<StringListTranslator*>(state("/Client/Conductor/Signature")->translator());
        list->setCurrentIdx(list->indexOf(signature));
    }
    Property* clipState(const ClipController* clip, const char* name) const
    {
        return state(QString::fromStdString(clip->path()) + "/" + name);
    }

private:
    Program& m_program;
    VEXAClient& m_client;
};

ClipEvent note(double start, double end, int pitch, int velocity = 100)
{
    return ClipEvent::makeNote(start, end, pitch, velocity);
}

/// A rising line of `count` notes a beat apart from `first`.
std::vector<ClipEvent> line(int first, int count, double length = 0.8)
{
    std::vector<ClipEvent> notes;
    for (int i = 0; i < count; ++i)
        notes.push_back(note(i, i + length, first + 2 * i));
    return notes;
}

struct Row
{
    const char* name;
    /// Builds the session; false when a part could not be made.
    std::function<bool(Builder&, const varnel::test::TempDir&)> build;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

const Row kRows[] = {
    {"a MIDI clip",
     [](Builder& b, const varnel::test::TempDir&) {
         ClipController* clip = b.midi(b.piano(), line(60, 4), 4.0, 4.0);
         b.select(clip);
         return clip != nullptr;
     }},
    {"a loop played four times",
     [](Builder& b, const varnel::test::TempDir&) {
         ClipController* clip = b.midi(b.piano(), {note(0.0, 0.5, 64), note(1.0, 1.5, 67)}, 2.0, 8.0);
         b.select(clip);
         return clip != nullptr;
     }},
    {"groups of clips",
     [](Builder& b, const varnel::test::TempDir&) {
         const QString bass = b.instrument(kBass);
         ClipController* song = b.clip("SongClip", 8.0, 8.0);
         ClipController* group = song ? b.clip("MultiClip", 8.0, 8.0, song) : nullptr;
         if (bass.isEmpty() || !group)
             return false;
         b.midi(b.piano(), line(67, 4), 4.0, 4.0, group, 0.0, 0);
         b.midi(b.piano(), line(72, 4), 4.0, 4.0, group, 4.0, 0);
         b.midi(bass, {note(0.0, 3.5, 36), note(4.0, 7.5, 43)}, 8.0, 8.0, group, 0.0, 1);
         b.select(song);
         return true;
     }},
    {"an audio clip",
     [](Builder& b, const varnel::test::TempDir& dir) {
         const QString take = soxSine(dir, "take.wav", 330.0, 1.5);
         return !take.isEmpty() && b.importAudio(take);
     }},
    {"an insert effect",
     [](Builder& b, const varnel::test::TempDir&) {
         ClipController* clip = b.midi(b.piano(), line(60, 3, 0.3), 4.0, 4.0);
         controllers::setText(b.state("/Client/Arranger/EditClip"), QString::fromStdString(clip->name()));
         b.insertEffect(kEcho);
         b.select(clip);
         return !controllers::text(b.state("/Client/Mixer/" + b.channelOf(b.piano()) + "/Instrument2")).isEmpty();
     }},
    {"sends to the reverb",
     [](Builder& b, const varnel::test::TempDir&) {
         const QString reverb = controllers::text(b.state("/Client/Mixer/AUX1/Instrument1"));
         auto* mix = qobject_cast<QvParamTranslator*>(b.state("/Client/Instruments/" + reverb + "/DSP/Mix")->translator());
         if (reverb.isEmpty() || !mix)
             return false;
         mix->setValue(0.8f);
         controllers::setNormalized(b.state("/Client/Mixer/" + b.channelOf(b.piano()) + "/AUX1-1"), 0.5f);
         ClipController* clip = b.midi(b.piano(), line(62, 3, 0.4), 4.0, 4.0);
         b.select(clip);
         return clip != nullptr;
     }},
    {"mute and solo",
     [](Builder& b, const varnel::test::TempDir&) {
         const QString bass = b.instrument(kBass);
         const QString pad = b.instrument(kPad);
         ClipController* song = b.clip("SongClip", 4.0, 4.0);
         ClipController* group = song ? b.clip("MultiClip", 4.0, 4.0, song) : nullptr;
         if (bass.isEmpty() || pad.isEmpty() || !group)
             return false;
         b.midi(b.piano(), line(60, 4), 4.0, 4.0, group, 0.0, 0);
         b.midi(bass, {note(0.0, 3.5, 40)}, 4.0, 4.0, group, 0.0, 1);
         b.midi(pad, {note(0.0, 3.5, 64)}, 4.0, 4.0, group, 0.0, 2);
         b.setChannel(bass, "Mute", true);
         b.setChannel(pad, "Solo", true);
         b.setChannel(b.piano(), "Solo", true);
         b.select(song);
         return true;
     }},
    {"its own tempo and signature",
     [](Builder& b, const varnel::test::TempDir&) {
         b.setSignature("6/8");
         b.setTempo(92.0);
         ClipController* clip = b.midi(b.piano(), line(57, 6, 0.4), 6.0, 6.0);
         b.select(clip);
         return clip != nullptr;
     }},
};

/// Bounces the open session, saves it into a new package, opens the saved
/// file and bounces again: the two files hold the same samples.
void expectTheSameAfterTheRoundTrip(Program& program, const varnel::test::TempDir& dir)
{
    const QString before = dir.filePath("before.wav"), after = dir.filePath("after.wav");
    ASSERT_GT(program.bounce(before), 0.0) << program.text("/Client/BounceController/ProgressText").toStdString();
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->saveSession(dir.filePath("Saved.vns")));
    const QString file = session->sessionFileName();
    waitForMedia(program);
    program.open(file);
    ASSERT_TRUE(session->loaded()) << program.answers.shown.join("\n").toStdString();
    EXPECT_TRUE(program.answers.shown.isEmpty()) << program.answers.shown.join("\n").toStdString();
    ASSERT_GT(program.bounce(after), 0.0) << program.text("/Client/BounceController/ProgressText").toStdString();

    const std::vector<float> first = deviceTestSupport::soxSamples(before);
    const std::vector<float> second = deviceTestSupport::soxSamples(after);
    double energy = 0.0;
    for (float sample : first)
        energy += double(sample) * sample;
    EXPECT_GT(std::sqrt(energy / std::max<size_t>(first.size(), 1)), 0.001) << "the session sounds";
    EXPECT_EQ(first.size(), second.size()) << "frames (both channels)";
    const auto differ = std::mismatch(first.begin(), first.end(), second.begin(), second.end());
    EXPECT_TRUE(differ.first == first.end() && differ.second == second.end())
        << "first differing frame " << (differ.first - first.begin()) / 2;
}

class RoundTrip : public ::testing::TestWithParam<Row>
{
};

TEST_P(RoundTrip, ReopensAndSoundsTheSame)
{
    varnel::test::TempDir dir;
    Program program(dir);
    Builder builder(program);
    ASSERT_TRUE(GetParam().build(builder, dir));
    expectTheSameAfterTheRoundTrip(program, dir);
}

INSTANTIATE_TEST_SUITE_P(Sessions, RoundTrip, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

} // namespace roundtriptest
