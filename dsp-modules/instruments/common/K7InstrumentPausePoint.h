#pragma once
// The instrument modules' pause points (see qelBase/PausePoint.h): a test
// holds the audio thread inside a hand-over from the control thread. One
// process-wide hook.

#include "qelBase/PausePoint.h"

enum class K7InstrumentPausePoint : int {
    /// K7Synth, a voice's block update (audio thread): the synth's change
    /// count has been taken, the synth's values not yet copied. Object: the
    /// synth.
    SynthValuesCopy,
    /// BreakpointCurveReader::valueAt (audio thread): the curve's block has
    /// been taken, its points not yet read. Object: the reader.
    CurveRead,
    /// RealtimeBufferCache::pop (audio thread): the free list was found
    /// empty, the waiting chain not taken yet. Object: the cache.
    BufferChainTake,
    /// Sampler, a note's start (audio thread): the current map has been
    /// taken, no voice plays from it yet. Object: the sampler.
    MapTaken,
    /// SlicePlayer, a note's start (audio thread): the slice table has been
    /// taken, the slice not read yet. Object: the player.
    SliceTableTaken,
    /// DrumLayerVoice, a hit's start (audio thread): the layer's sample has
    /// been taken, the voice does not read it yet. Object: the layer voice.
    DrumSampleTaken,
    /// TonewheelOrgan::render (audio thread): the content has been taken,
    /// its tables not read yet. Object: the organ.
    ToneContentTaken,
    /// Scratcher::render (audio thread): the slots' table has been taken,
    /// the playing pattern's curves not read yet. Object: the scratcher.
    ScratchCurvesTaken,
    /// VocalSynth, a word's start (audio thread): the phoneme sequence has
    /// been taken, its entries not read yet. Object: the synth.
    PhonemeSequenceTaken,
};

QEL_PAUSE_HOOK_DECLARE(K7InstrumentPausePoint);
