#pragma once
// The spring's impulse response, about 16.6 ms long, at a third of 48 kHz
// (266 taps) and of 44.1 kHz (244 taps): a swelling oscillation near 1 kHz
// with its deepest trough about 1.1 ms in, then a dispersive tail whose
// period lengthens as it decays.

/// At 16 kHz; coefficient 0 meets the newest sample.
extern const float kSpringResponse266[266];
/// At 14.7 kHz.
extern const float kSpringResponse244[244];
