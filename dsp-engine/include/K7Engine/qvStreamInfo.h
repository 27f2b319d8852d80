#pragma once
// The stream format and transport state every module reads: one live object,
// owned by the conductor, written by the audio thread at block boundaries and
// read by modules during the block (modules never write it).
//
// Modules hold the live object and also read it from the control thread (a
// constructor or setParameter deriving a note-length delay from the tempo, a
// processor prepared before its first block). Each field is therefore one
// relaxed atomic word (K7Relaxed): such a reader gets a whole value, the old
// one or the new one, never a torn one and never a data race. A reader that
// needs several figures of one block together reads the owner's published
// copy instead (the conductor's publishedStream).
//
// The field order of qvStreamInfo is binding: plug-in DSP objects read the
// sample rate and the block size by their place in this layout. Fields other
// pieces of the program need were added after the original ones, never
// between them.

#include "K7Engine/K7Relaxed.h"

#include <cstdint>

namespace qel {

/// A minimal component with an identity; the base of qvStreamInfo.
class CInterfaceComponent
{
public:
    explicit CInterfaceComponent(unsigned identifier = 0);
    virtual ~CInterfaceComponent();

    /// This component when id is its identifier, else null.
    virtual CInterfaceComponent* queryInterface(const unsigned& id);
    /// Reserved; answers 0.
    virtual int reservedQuery(int);
    /// Reserved; answer false.
    virtual bool reservedTest1(int);
    virtual bool reservedTest2(int);
    virtual void setOuter(CInterfaceComponent* outer);
    /// True without an outer component or when the outer one is this one.
    virtual bool isOutermost() const;
    virtual unsigned identifier() const;
    virtual void setIdentifier(int identifier);

private:
    CInterfaceComponent* m_outer = nullptr;
    unsigned m_identifier;
};

} // namespace qel

namespace qelPlugin {

/// The stream information as plug-ins see it. Setters take their value by
/// const reference; only setTempo and setSampleRate recompute the derived
/// beats per sample and samples per beat.
class IStreamInfoInterface
{
public:
    virtual ~IStreamInfoInterface();
    /// Stores the tempo and recomputes the derived values; true when the
    /// tempo differs from the previous one.
    virtual bool setTempo(const double& bpm) = 0;
    /// position += frames x beats per sample.
    virtual void advance(const int& frames) = 0;
    virtual float getSampleRate() const = 0;
    /// Stores the rate, then setTempo(current tempo) so the derived values follow.
    virtual void setSampleRate(const float& rate) = 0;
    virtual int getBlockSize() const = 0;
    virtual void setBlockSize(const int& frames) = 0;
    virtual int getInputChannels() const = 0;
    virtual void setInputChannels(const int& n) = 0;
    virtual int getOutputChannels() const = 0;
    virtual void setOutputChannels(const int& n) = 0;
    virtual double getPosition() const = 0;
    virtual void setPosition(const double& beats) = 0;
    virtual double getBarOrigin() const = 0;
    virtual void setBarOrigin(const double& beats) = 0;
    virtual double getBeatsPerBar() const = 0;
    virtual void setBeatsPerBar(const double& beats) = 0;
    virtual double getTempo() const = 0;
    /// Raw store: the derived values stay as they are.
    virtual void setTempoValue(const double& bpm) = 0;
    virtual double getBeatsPerSample() const = 0;
    virtual void setBeatsPerSample(const double& v) = 0;
    virtual double getSamplesPerBeat() const = 0;
    virtual void setSamplesPerBeat(const double& v) = 0;
    virtual bool isPlaying() const = 0;
    virtual void setPlaying(const bool& playing) = 0;
    virtual const void* getAuxiliaryBuffer1() const = 0;
    virtual const void* getAuxiliaryBuffer2() const = 0;
    virtual bool getAuxiliaryFlag() const = 0;
    virtual void setAuxiliaryFlag(const bool& flag) = 0;
};

} // namespace qelPlugin

class qvStreamInfo : public qel::CInterfaceComponent, public qelPlugin::IStreamInfoInterface
{
public:
    /// The component identifier of stream information.
    static constexpr unsigned Identifier = 1;

    /// 44100 Hz, blocks of up to 1024 frames, 2 in, 2 out, 120 BPM in 4/4
    /// (22050 samples per beat), position 0, stopped.
    qvStreamInfo();
    ~qvStreamInfo() override;
    qvStreamInfo(const qvStreamInfo&) = delete;
    qvStreamInfo& operator=(const qvStreamInfo&) = delete;

    bool setTempo(const double& bpm) override;
    void advance(const int& frames) override;
    float getSampleRate() const override { return m_sampleRate; }
    void setSampleRate(const float& rate) override;
    int getBlockSize() const override { return m_blockSize; }
    void setBlockSize(const int& frames) override { m_blockSize = frames; }
    int getInputChannels() const override { return m_inputChannels; }
    void setInputChannels(const int& n) override { m_inputChannels = n; }
    int getOutputChannels() const override { return m_outputChannels; }
    void setOutputChannels(const int& n) override { m_outputChannels = n; }
    double getPosition() const override { return m_position; }
    void setPosition(const double& beats) override { m_position = beats; }
    double getBarOrigin() const override { return m_barOrigin; }
    void setBarOrigin(const double& beats) override { m_barOrigin = beats; }
    double getBeatsPerBar() const override { return m_beatsPerBar; }
    void setBeatsPerBar(const double& beats) override { m_beatsPerBar = beats; }
    double getTempo() const override { return m_tempo; }
    void setTempoValue(const double& bpm) override { m_tempo = bpm; }
    double getBeatsPerSample() const override { return m_beatsPerSample; }
    void setBeatsPerSample(const double& v) override { m_beatsPerSample = v; }
    double getSamplesPerBeat() const override { return m_samplesPerBeat; }
    void setSamplesPerBeat(const double& v) override { m_samplesPerBeat = v; }
    bool isPlaying() const override { return m_playing; }
    void setPlaying(const bool& playing) override { m_playing = playing; }
    const void* getAuxiliaryBuffer1() const override { return m_auxiliaryBuffer1; }
    const void* getAuxiliaryBuffer2() const override { return m_auxiliaryBuffer2; }
    bool getAuxiliaryFlag() const override { return m_auxiliaryFlag; }
    void setAuxiliaryFlag(const bool& flag) override { m_auxiliaryFlag = flag; }

    // The names the playback engine, the controllers and the plug-ins use
    // for the same fields. barLength is beats per bar, beatOrigin the bar
    // origin.
    float sampleRate() const { return m_sampleRate; }
    int blockSize() const { return m_blockSize; }
    int numInputs() const { return m_inputChannels; }
    int numOutputs() const { return m_outputChannels; }
    void setNumInputs(int n) { m_inputChannels = n; }
    void setNumOutputs(int n) { m_outputChannels = n; }
    double position() const { return m_position; }
    double beatOrigin() const { return m_barOrigin; }
    void setBeatOrigin(double beats) { m_barOrigin = beats; }
    double barLength() const { return m_beatsPerBar; }
    void setBarLength(double beats) { m_beatsPerBar = beats; }
    double tempo() const { return m_tempo; }
    double beatsPerSample() const { return m_beatsPerSample; }
    double samplesPerBeat() const { return m_samplesPerBeat; }

    /// The time signature behind beats per bar, as the conductor mirrors it
    /// (0 until the conductor sets a signature).
    double signatureNumerator() const { return m_signatureNumerator; }
    double signatureDenominator() const { return m_signatureDenominator; }
    void setSignatureNumerator(double n) { m_signatureNumerator = n; }
    void setSignatureDenominator(double d) { m_signatureDenominator = d; }

private:
    // Each word has the size and alignment of the plain type it replaced,
    // so the layout is unchanged (see the static assertions in the source).
    K7Relaxed<float> m_sampleRate{44100.0f};
    K7Relaxed<int32_t> m_blockSize{1024};
    K7Relaxed<int32_t> m_inputChannels{2};
    K7Relaxed<int32_t> m_outputChannels{2};
    K7Relaxed<double> m_position{0.0};
    K7Relaxed<double> m_barOrigin{0.0};
    K7Relaxed<double> m_beatsPerBar{4.0};
    K7Relaxed<double> m_tempo{120.0};
    K7Relaxed<double> m_beatsPerSample{0.0};
    K7Relaxed<double> m_samplesPerBeat{0.0};
    K7Relaxed<bool> m_playing{false};
    K7Relaxed<bool> m_auxiliaryFlag{false};
    // Owned arrays that nothing in the program fills; kept for the layout.
    char* m_auxiliaryBuffer1 = nullptr;
    char* m_auxiliaryBuffer2 = nullptr;
    // Added after the original layout.
    K7Relaxed<double> m_signatureNumerator{0.0};
    K7Relaxed<double> m_signatureDenominator{0.0};
};
