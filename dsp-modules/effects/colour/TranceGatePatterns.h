#pragma once
// TranceGate's factory patterns: 32 texts of 322 hexadecimal digits, one
// 161-byte pattern each, in the order of the factory names.

constexpr int TranceGateFactoryCount = 32;
extern const char* const kTranceGateFactoryPatterns[TranceGateFactoryCount];
