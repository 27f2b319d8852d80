#pragma once
// The vocal synth's 43 phonemes: name, consonant length, onset glide, and
// the vocal-tract filter (gain and 20 reflection coefficients) of the
// voiced ones. Fixed in the program.

struct Phoneme
{
    const char* name;
    /// Milliseconds of consonant; 0 for vowels and voiced continuants.
    int length;
    /// 0 none, 120 a glide from "oo", -120 a glide from "y".
    int onset;
    /// 0: the phoneme keeps the filter where it is.
    float gain;
    /// Phonemes::Order coefficients; null without a filter.
    const float* coefficients;
};

namespace Phonemes {

constexpr int Count = 43;
constexpr int Order = 20;
constexpr int Stop = 0;
constexpr int Oo = 2;
constexpr int Y = 14;
constexpr int FirstVowel = 2;
constexpr int LastVowel = 13;
constexpr int M = 15;
constexpr int L = 17;
constexpr int R = 18;
constexpr int Ng = 19;
constexpr int Start = 42;
/// The glide of an onset from "oo" and from "y".
constexpr int OnsetFromOo = 120;
constexpr int OnsetFromY = -120;

const Phoneme& at(int index);
/// The index of the phoneme named by the `length` characters at `name`;
/// Stop for a name that is none.
int find(const char* name, int length);

} // namespace Phonemes
