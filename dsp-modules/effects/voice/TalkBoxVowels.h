#pragma once
// The talk box's vowel table: 42 entries of a gain and 20 reflection
// coefficients (TalkBoxVowels.cpp says how they were made).

constexpr int TalkBoxVowelEntries = 42;
constexpr int TalkBoxVowelOrder = 20;
constexpr int TalkBoxVowelValues = TalkBoxVowelOrder + 1;

extern const float kTalkBoxVowels[TalkBoxVowelEntries][TalkBoxVowelValues];
