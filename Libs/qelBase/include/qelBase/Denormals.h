#pragma once
// Floating-point numbers below the normal range (denormals) take the
// processor's slow path: on x86 an operation that reads or makes one costs
// tens of times a normal one. A decay that rounds down into that range
// (a filter's state, an envelope multiplied on and on) would make a block
// many times dearer than its neighbours. The audio thread therefore renders
// each block with the SSE unit set to flush such results to zero and to
// read such operands as zero, and gives the thread its own setting back
// afterwards:
//
//     const qel::DenormalsAreZero scope;   // for one block
//
// Only the calling thread's control register changes, so a scope belongs
// to one thread and one stretch of its work. On processors without SSE the
// scope does nothing.

#include <cstdint>

#if defined(__SSE2__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define QEL_DENORMALS_SSE 1
#else
#define QEL_DENORMALS_SSE 0
#endif

namespace qel {

class DenormalsAreZero
{
public:
#if QEL_DENORMALS_SSE
    /// Flush-to-zero (bit 15) and denormals-are-zero (bit 6) of MXCSR.
    static constexpr unsigned Bits = 0x8040u;

    DenormalsAreZero() : m_saved(_mm_getcsr()) { _mm_setcsr(m_saved | Bits); }
    ~DenormalsAreZero() { _mm_setcsr(m_saved); }

    /// Whether the calling thread computes with denormals as zero now.
    static bool active() { return (_mm_getcsr() & Bits) == Bits; }
#else
    static bool active() { return false; }
#endif

    DenormalsAreZero(const DenormalsAreZero&) = delete;
    DenormalsAreZero& operator=(const DenormalsAreZero&) = delete;

private:
#if QEL_DENORMALS_SSE
    unsigned m_saved;
#endif
};

/// The processor's sticky record of denormals met by the calling thread
/// (an operand read, or a result too small and rounded): for tests and
/// benchmarks that count blocks that took the slow path. clear() forgets
/// what came before; seen() answers whether any operation since met one.
/// Reads nothing (always false) without SSE.
class DenormalWatch
{
public:
    DenormalWatch() { clear(); }
#if QEL_DENORMALS_SSE
    /// Denormal operand (bit 1) and underflow (bit 4) of MXCSR.
    static constexpr unsigned Flags = 0x0012u;
    void clear() { _mm_setcsr(_mm_getcsr() & ~Flags); }
    bool seen() const { return (_mm_getcsr() & Flags) != 0; }
#else
    void clear() {}
    bool seen() const { return false; }
#endif
};

} // namespace qel
