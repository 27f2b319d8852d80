#pragma once
// Where ConvolutionLeslie gets its impulse set: the decoded content file
// "tonewheels/leslie760.wav", reached through a source that the program
// installs once at start (an adapter over its content manager, which loads
// the file shared and hands out the sample's data). The module only reads
// what the source answers and checks it before use; without a source, or
// when the source finds nothing usable, the module passes its input.
//
// The source is process-wide: installed before modules are created. A
// module gives its handle back to the source that answered it, even when
// that source has been removed or replaced since, so a source lives as long
// as the handles it gave out. acquire and release run on the control thread
// (module construction and destruction).

/// What the module reads of the decoded file.
struct K7ImpulseSet
{
    /// Interleaved sample data, `channels` values per frame.
    const float* data = nullptr;
    int frames = 0;
    int channels = 0;
    /// Bits per sample value of `data`: 32 is float. (A 16-bit file is
    /// held as 16-bit integers and cannot be read as floats.)
    int bits = 0;
    /// The sample's loop length in frames: one impulse's length.
    int loopLength = 0;
};

class K7ImpulseSource
{
public:
    virtual ~K7ImpulseSource();
    /// Loads (or shares) the content at `path` and describes it in `set`.
    /// Answers a handle the caller gives back to release, or null when
    /// nothing was loaded (`set` is then left empty).
    virtual void* acquire(const char* path, K7ImpulseSet& set) = 0;
    /// Gives back one acquired handle.
    virtual void release(void* handle) = 0;
};

/// Installs the source (null removes it); answers the previous one.
K7ImpulseSource* k7SetImpulseSource(K7ImpulseSource* source);
K7ImpulseSource* k7ImpulseSource();
