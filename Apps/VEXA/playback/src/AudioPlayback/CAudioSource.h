#pragma once
// A source over one opened audio-file reader: the disk side of the
// streaming buffer, and the source wherever a whole file is read in one
// pass. Only mono and stereo files are read.
//
// A reader reads from one position at a time, so read holds the source's
// mutex throughout: readers on several threads (the streaming thread, a
// whole-file pass) take turns. The audio thread never reads a source.

#include "AudioPlayback/AudioSource.h"

#include <mutex>

class qelAudioFormatReader;

class CAudioSource : public AudioSource
{
public:
    /// Raw reads go in steps of this many interleaved samples.
    static constexpr int RawStep = 512;

    /// A null reader makes a source of no frames that must not be read.
    explicit CAudioSource(qelAudioFormatReader* reader);
    ~CAudioSource() override;

    /// Stereo: the frames delivered; frames after them are zeros in both
    /// arrays. Mono: the frames delivered, copied to the right channel.
    /// Another channel count: 0, nothing written.
    int read(int pos, int count, float* left, float* right) override;
    /// The reader's frames; 0 without a reader.
    int length() override;
    virtual int channels();
    /// 44100 without a reader.
    virtual int sampleRate();
    /// The reader's interleaved read: `count` samples from sample `first`
    /// into `buffer`; answers the samples delivered. Without a reader,
    /// zeros and 0. The caller serialises it with read.
    virtual int readRaw(float* buffer, int first, int count);

    qelAudioFormatReader* reader() const { return m_reader.get(); }

protected:
    /// For a derived source that opens its reader later.
    void setReader(qelAudioFormatReader* reader);

private:
    qel::refptr<qelAudioFormatReader> m_reader;
    std::mutex m_mutex;
};
