#pragma once
// Playing a patch of a content folder as the plug-in plays it: the content
// opened at the folder (its output gain the plug-in's 0.5), a fresh engine
// for every take, the patch's data loaded before the first note, and its
// output through the plug-in's DC blocker (an offset the engine plays is
// not heard, and a level that counts it is not the one heard). The
// generator sets each patch's level by it; the tests measure the library
// with it.
//
// Main thread (it stands in for the audio thread too).

#include <QByteArray>

#include <memory>
#include <string>
#include <vector>

class QVPlexa;
class QVPlexaContent;

namespace plexafactory {

struct Take
{
    std::vector<float> left;
    std::vector<float> right;
};

class PatchPlayer
{
public:
    /// The content at `folder` (a folder of kind folders, ending in '/').
    explicit PatchPlayer(const std::string& folder, float rate = 48000.0f);
    ~PatchPlayer();
    PatchPlayer(const PatchPlayer&) = delete;
    PatchPlayer& operator=(const PatchPlayer&) = delete;

    bool opened() const { return m_opened; }
    float rate() const { return m_rate; }
    QVPlexaContent& content() { return *m_content; }

    /// The patch the takes play, its knobs where it leaves them; false when
    /// the engine refuses it.
    bool setPatch(const QByteArray& block);
    /// Performance knob `knob` (1..6) turned to `value` (0..1) in every
    /// engine from now on, as a player turns it once the patch is loaded.
    void turnKnob(int knob, float value);
    /// Patch `program` of patch bank 0.
    bool setProgram(int program);

    /// One note at `velocity`, held `hold` seconds, in a take `seconds`
    /// long, from a fresh engine. Empty when no patch is set.
    Take play(int note, int velocity, double hold, double seconds);
    /// The same with every note of `notes` struck together.
    Take play(const std::vector<int>& notes, int velocity, double hold, double seconds);
    /// The level (dB) of the mix of both sides of `note` at `velocity`, held
    /// through a take `seconds` long: that of play()'s take, measured block
    /// by block without keeping it (a sweep of fresh engines spent half its
    /// time on its takes' memory).
    double levelDb(int note, int velocity, double seconds);
    /// A fresh engine with the patch loaded, for a caller's own playing
    /// (its output before the DC blocker).
    std::unique_ptr<QVPlexa> engine(int block = 256);

    /// `note` struck at every velocity from 1 to 127 on one engine, each
    /// held `seconds` and silenced before the next (the patch's effects would
    /// carry one note's tail into the next: a sweep is for a patch without
    /// them). Indexed by velocity, 0 unused.
    struct Sweep
    {
        /// The level (dB) of each note's `seconds`.
        std::vector<double> levelDb;
        /// The user sample its first sample voice plays, by its number in
        /// its bank (0: none): where it changes, one zone gives way to the
        /// next.
        std::vector<int> sample;
    };
    Sweep sweep(int note, double seconds);

private:
    float m_rate;
    std::unique_ptr<QVPlexaContent> m_content;
    bool m_opened = false;
    QByteArray m_patch;
    /// levelDb's block of each side.
    std::vector<float> m_block[2];
    /// Knobs turned, by knob; below 0 where the patch leaves it.
    float m_knobs[6] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
};

} // namespace plexafactory
