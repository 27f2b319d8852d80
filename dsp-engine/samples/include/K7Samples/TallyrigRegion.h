#pragma once
// A sample assembled from the regions of a DAW session: file segments, each
// placed at a frame position, mixed into one float buffer.
//
// The description is text: byte 0x01, the sample rate, a space and the
// region's name on the first line; then one line per segment, "position
// start end", a tab and the segment file's path. Segment files are mono, one
// per channel: a path ending in ".L.xxx" or ".Ls.xxx" is the left channel,
// ".R.xxx" or ".Rs.xxx" the right; an unmarked line with the same numbers as
// the line before it takes the other channel of that line. The result is
// stereo when both channels were found.
//
// Built on the control thread; afterwards an ordinary Sample.

#include "K7Samples/Sample.h"

#include <string>

class TallyrigRegion : public Sample
{
public:
    /// Lowest and highest rates a region may have. Sessions run at 44.1 kHz
    /// and above; 384 kHz is the highest rate audio interfaces offer.
    static constexpr int kMinRate = 40000;
    static constexpr int kMaxRate = 384000;
    /// The longest region in seconds.
    static constexpr int kMaxSeconds = 1000;

    /// owner: the content manager. A description that is null, malformed,
    /// with a rate outside kMinRate..kMaxRate, without segments or longer than
    /// kMaxSeconds (or the memory limit of decoded samples) leaves a sample
    /// without data. Missing segment files add silence.
    TallyrigRegion(K7ContentOwner* owner, const char* description);
};

/// The file name a rendered region is saved under: the region's name from the
/// description's first line, with every character that could lead out of the
/// session folder ('/', '\\', ':') replaced by '_'. Empty when the
/// description has no name, or the name is only dots (".", "..").
std::string k7RegionFileName(const char* description);
