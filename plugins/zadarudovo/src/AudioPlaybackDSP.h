#pragma once
// The DSP of the instruments that play audio clips ("AudioPlayback"). It
// makes no sound of its own: the instrument's audio clips hand it their
// rendered audio for the current block (addAudio), and process adds that
// audio to the instrument's output. While "InputMonitoring" is on and the
// arranger's edit clip belongs to this instrument, the live input goes
// through to the output as well, so a musician hears what they record.
// "RecordingThreshold" is the linear level the program's recorder starts
// at (shown in dB); it is locked while the arranger records.
//
// Collecting a block (audio thread): addAudio adds a clip's span into two
// buffers at the span's frame within the block; process plays the frames
// [offset, offset + frames) of what was collected, the segment it renders,
// and zeroes them. A block that the event sequencer splits into segments
// thus plays each collected frame once, in its place. The first addAudio
// after a process begins the next block's collection and drops what the
// previous block left unplayed (frames outside every segment), so nothing
// reaches a later block. The buffers hold the block size of the largest
// prepare; nothing outside them is read or written: a span that does not
// fit is dropped, a segment that does not fit is cut at the end of the
// buffers (and the program's log says so once, from idle).
//
// Threads: construction, stateChanged and idle on the GUI thread; prepare,
// addAudio and process on the audio thread. The GUI thread hands the audio
// thread two flags (monitoring, edit instrument), each a relaxed atomic
// read once per process: a change is heard from the next block, and no
// other data travels with it. The audio thread tells idle that it had to
// cut a segment through a third one: only a log line depends on it.

#include "vexaDSPAPI/vexaDSP.h"

#include <atomic>
#include <vector>

class AudioPlaybackDSP : public vexaDSP
{
public:
    /// Creates "RecordingThreshold" and "InputMonitoring", then observes
    /// "/Client/Arranger/Record" and "/Client/Arranger/EditClip" (each
    /// evaluated at once when it has a value).
    AudioPlaybackDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName,
                     qvStreamInfo* info);
    ~AudioPlaybackDSP() override;

    /// Audio thread. Grows the buffers to the stream's block size; they never
    /// shrink. False without stream information.
    bool prepare(qvStreamInfo* info) override;
    void streamInfoChanged(int flags, double value) override;
    /// Audio thread: monitored input (1 input: to both sides; 2: each to its
    /// side, the left one for a missing right one; any other count: none),
    /// then the collected frames of this segment. Out[0] is the left side,
    /// out[1] the right.
    void process(int nIn, float** in, int nOut, float** out, int frames, unsigned* flags, int offset) override;
    /// Audio thread: adds buffers[0] (left) and buffers[1] (right; the left
    /// one for a single channel) at frame `offset` of the block. A span with
    /// negative frames or offset, or past the buffers, is dropped.
    void addAudio(int channels, float** buffers, int frames, int* flags, int offset) override;
    bool midi(const unsigned char* message) override;
    /// The patch state stays as it is: this DSP has no patches.
    void setPatch(const QString& patch) override;

    /// GUI thread: warns once when the audio thread had to cut a segment.
    void idle() override;
    /// GUI thread: the arranger's record switch, the monitoring switch, the
    /// edit clip and its instrument id.
    void stateChanged(Property* property) override;

private:
    enum Side { Left = 0, Right = 1, Sides = 2 };

    void onRecordChanged();
    void onEditClipChanged();
    void onEditClipInstrumentChanged();
    /// Drops what an earlier block left unplayed.
    void dropUnplayed();

    // Audio thread.
    std::vector<float> m_collected[Sides];
    int m_capacity = 0;
    /// The frames that may still hold unplayed audio: [begin, end), empty
    /// when equal.
    int m_unplayedBegin = 0;
    int m_unplayedEnd = 0;
    /// A segment was played since the last addAudio: the next addAudio
    /// belongs to a new block.
    bool m_playedSinceAdd = false;

    // GUI thread to audio thread.
    std::atomic<bool> m_monitoring{false};
    std::atomic<bool> m_isEditInstrument{false};
    // Audio thread to GUI thread: a segment did not fit.
    std::atomic<bool> m_segmentCut{false};

    // GUI thread.
    bool m_cutWarned = false;
    qel::refptr<Property> m_threshold;
    qel::refptr<Property> m_inputMonitoring;
    qel::refptr<Property> m_record;
    qel::refptr<Property> m_editClip;
    /// "InstrumentId" of the current edit clip; null until one is known.
    qel::refptr<Property> m_editClipInstrument;
};
