#pragma once
// Finds the onsets of a mono signal fed one sample at a time, and afterwards
// guesses its tempo from them.
//
// Onsets: the signal is split into 8 bands (0 = above 8 kHz ... 7 = below
// 125 Hz) by a cascade of low-passes, each band's high part delayed so the
// bands stay aligned. Per band a short window of squared values (about
// 12 ms) is compared with the 30 ms window just before it; the weighted
// excess of short over long energy, low bands weighing most, is the
// detection value. A rise above 9 becomes a candidate, a candidate that
// stays on top for 25 ms is held, and a held onset is reported once 50 ms
// have passed without a stronger one nearby, so clicks closer than 50 ms
// give one onset (the stronger). Each onset keeps its 8 short band energies
// as its fingerprint.
//
// Tempo: bar lengths of 1.333 to 4 s are tried against the onsets: a drum
// model (a low onset on the downbeat, higher ones on beats 2 and 4), grid
// fits at 8, 12, 16 and 24 steps per bar, a subdivision search, and a bonus
// for bars whose fingerprints repeat a bar later. The best bar gives the
// beats per second (4 beats per bar).
//
// One detector serves one analysis on one thread: setup sizes its rings
// (some hundred kilobytes, allocated there), process allocates nothing.

#include <cstdint>
#include <vector>

class OnsetDetector
{
public:
    static constexpr int Bands = 8;
    /// Onsets kept for the tempo estimate; later ones are still reported.
    static constexpr int MaxOnsets = 128;
    /// Bar hypotheses kept by the tempo search.
    static constexpr int MaxTempoCandidates = 16;

    struct Onset
    {
        int32_t position;
        float strength;
        /// The short-window energies of the 8 bands when it was found.
        float fingerprint[Bands];
    };

    struct Tempo
    {
        double barStart = 0.0;
        double beatsPerSecond = 0.0;
        int numerator = 4;
        int denominator = 4;
        double confidence = 0.0;
    };

    OnsetDetector();
    ~OnsetDetector();
    OnsetDetector(const OnsetDetector&) = delete;
    OnsetDetector& operator=(const OnsetDetector&) = delete;

    /// Rate in Hz (a rate under 1000 Hz is taken as 1000). bands is not
    /// read: the detector always has 8. With finalCheck, the flush
    /// (process with final) reports an onset only when it lies more than
    /// the minimum gap before the end. Sizes the rings, then resets.
    void setup(double sampleRate, int bands, bool finalCheck);
    /// Empties the rings and the onset list; the sample counter restarts.
    void reset();
    /// Feeds one sample; the last call (input 0) has final set. True when an
    /// onset is reported by this call, with its position (frames) and
    /// strength (0 ... 1).
    bool process(float sample, int* position, float* strength, bool final);
    /// The bar that fits the onsets best (see the note above).
    Tempo estimateTempo();

    const std::vector<Onset>& onsets() const { return m_onsets; }
    /// The sum of an onset's band energies for a time: the onset nearest t
    /// (the later on ties), faded out linearly over 80 ms; all 0 when none
    /// lies that close. Answers whether one did.
    bool fingerprintAt(double t, float out[Bands]) const;
    double detectionValue() const { return m_detection; }

    /// The strength reported for a detection value.
    static float strengthOf(double value);

private:
    struct Splitter
    {
        double c0 = 0, c7 = 0, c14 = 0, c21 = 0, c28 = 0, c35 = 0, c42 = 0, c49 = 0;
        double x1 = 0, x2 = 0, u1 = 0, u2 = 0, uPrevious = 0, vPrevious = 0;
        std::vector<double> delay;
        int delayPosition = 0;
    };
    struct Tracker
    {
        std::vector<float> shortRing;
        std::vector<float> longRing;
        int shortPosition = 0;
        double shortSum = 0.0;
        double longSum = 0.0;
        double offset = 0.0;
        double weight = 0.0;
    };
    struct Peak
    {
        int32_t position = 0;
        double value = 0.0;
        float fingerprint[Bands] = {};
    };
    struct Candidate
    {
        double length;
        double score;
        double weight;
        double key;
    };

    void split(double x, double bands[Bands]);
    void track(const double bands[Bands]);
    void decide(bool final);
    bool report(const Peak& held);

    // Tempo search.
    double barScore(double start, double length) const;
    double gridFit(double start, double step, int last) const;
    void addCandidate(double length, double score, double weight, double key);
    void gridCandidate(double start, double length, double weight, int last);
    double fourOnTheFloorWeight(double start, double length) const;
    int firstOnsetAtOrAfter(double position) const;
    int nearestOnset(double position) const;
    void sourcesFromTheFirstOnset(double span);
    void drumModelSearch(double span);
    void subdivisionSearch(double span);
    void repetitionBonus(double span);
    void flamPenalty();

    double m_rate = 44100.0;
    int32_t m_counter = 0;
    bool m_finalCheck = false;
    Splitter m_splitters[Bands - 1];
    Tracker m_trackers[Bands];
    int m_longLength = 1;
    int m_longPosition = 0;
    double m_detection = 0.0;

    int m_state = 0;
    bool m_hasCandidate = false;
    bool m_hasHeld = false;
    Peak m_candidate;
    Peak m_held;
    int32_t m_lastEmitted = 0;
    bool m_reported = false;
    int32_t m_reportedPosition = 0;
    float m_reportedStrength = 0.0f;

    int m_confirmation = 0;
    int m_minimumGap = 0;
    int m_fadeIn = 1;
    int m_startSnap = 0;
    int m_reach = 1;

    std::vector<Onset> m_onsets;
    std::vector<Candidate> m_candidates;
    double m_A = 0.0; // shortest bar tried (frames)
    double m_B = 0.0; // longest bar tried (frames)
};
