#pragma once
// What decoding a picture from elsewhere costs, known before a pixel is
// decoded: the image its decoder makes, and work that image does not bound.
//
// The image: each of Qt's decoders makes it by sizes of its own, which are
// not always the size one header field says (nor QImageReader::size()):
//  - PNG: the header's width and height (its first chunk).
//  - JPEG: the first frame header's (SOFn) width and height.
//  - GIF: the logical screen, whatever its frames' sizes; a side of the
//    screen that is 0 is taken from the first frame, its position plus its
//    size. Qt's size scan reports the first frame instead when the screen
//    is more than ten times larger, and the decoder does not.
//  - BMP: the width and the height without its sign (a negative height is
//    a picture stored top row first), 32 bits each in the headers of 40,
//    64, 108 or 124 bytes and 16 bits each in any other.
// The work:
//  - JPEG: a progressive picture is decoded scan by scan, each scan over
//    every block of the picture, and nothing bounds how many scans a file
//    holds but its bytes (a few bytes a scan: 200,000 scans fit in 4 MB).
//    The scans are counted by walking the file's markers as the decoder
//    does.
//  - GIF: a code of the first frame may stand for a run of up to 4,096
//    pixels, and the decoder goes through all of them whether the frame
//    holds them or not. The frame's codes are gone through as the decoder
//    does, counting the pixels they stand for. Every frame, the later ones
//    too, must lie within the bound, position and size.
//  - PNG: the decoder inflates the rows' stream to its end, past the rows
//    the picture holds, and inflates every compressed text (up to 8 MB
//    each). The stream is inflated up to one byte more than the rows need;
//    the compressed texts are taken out, as nothing shows them.
// BMP's work is bounded by its pixels and bytes. Every other kind is left
// out: its decoder's work is not known here.
//
// Any thread; each call works on its own data only.

#include <QByteArray>
#include <QSize>
#include <QString>

namespace picturecost {

/// More scans than any camera or editor writes: the usual progression
/// has 10 for a colour picture, and libjpeg's own default has at most 60
/// (6 a component). Scans past the bound would each cost the whole picture.
constexpr int kMostJpegScans = 100;

/// The kind of picture `bytes` hold, by their first bytes, as Qt names its
/// decoder ("png", "jpeg", "gif", "bmp"); null for any other.
QByteArray formatOf(const QByteArray& bytes);

/// A PNG's bytes without the compressed texts (zTXt, iTXt) the decoder
/// would inflate; any other picture's as they are.
QByteArray withoutCompressedTexts(const QByteArray& format, const QByteArray& bytes);

/// Why decoding `bytes`, a picture of `format`, would cost more than a
/// picture of `largestSide` x `largestSide` pixels: an image it makes (by
/// any of the sizes above) or a frame larger than that, or work beyond its
/// pixels. Empty when it does not, with `made` the size of the image the
/// decoder makes (invalid when it makes none: a GIF without a frame).
QString beyondBound(const QByteArray& format, const QByteArray& bytes, int largestSide, QSize* made);

} // namespace picturecost
