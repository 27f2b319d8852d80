#pragma once
// What decoding a picture from elsewhere costs, known before a pixel is
// decoded. Qt's decoders do work that the picture's size in pixels does not
// bound in three of the kinds this program shows:
//  - JPEG: a progressive picture is decoded scan by scan, each scan over
//    every block of the picture, and nothing bounds how many scans a file
//    holds but its bytes (a few bytes a scan: 200,000 scans fit in 4 MB).
//    The scans are counted by walking the file's markers as the decoder
//    does.
//  - GIF: a code of the first frame may stand for a run of up to 4,096
//    pixels, and the decoder goes through all of them whether the frame
//    holds them or not. The frame's codes are gone through as the decoder
//    does, counting the pixels they stand for.
//  - PNG: the decoder inflates the rows' stream to its end, past the rows
//    the picture holds, and inflates every compressed text (up to 8 MB
//    each). The stream is inflated up to one byte more than the rows need;
//    the compressed texts are taken out, as nothing shows them.
// BMP's work is bounded by its pixels and bytes. Every other kind is left
// out: its decoder's work is not known here.
//
// Any thread; each call works on its own data only.

#include <QByteArray>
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

/// Why decoding `bytes`, a picture of `format`, would cost more than its
/// pixels; empty when it does not. A GIF's first frame may be at most
/// `largestSide` pixels wide and high.
QString beyondItsPixels(const QByteArray& format, const QByteArray& bytes, int largestSide);

} // namespace picturecost
