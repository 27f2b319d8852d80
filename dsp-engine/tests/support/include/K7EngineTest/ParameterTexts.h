#pragma once
// The parameter-text check every module family's contract suite runs: each
// typed row's text, at its default and at 0, 0.05, ... 1, reads back to a
// value that shows the same text. Header only, for test programs (it uses
// GoogleTest's assertions).

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvParameterType.h"

#include <gtest/gtest.h>

#include <vector>

namespace k7test {

/// Failures name the row, the value and `where` (the locale, say).
inline void expectParameterTextsReadBack(qvDSP& module, const char* where = "")
{
    char text[qvParameterType::TextSize];
    char back[qvParameterType::TextSize];
    for (int p = 0; p < module.getParameterCount(true); ++p) {
        const ParameterDescriptor* d = module.getParameterDescriptor(p);
        if (!d || !d->type)
            continue;
        std::vector<float> values = {d->defaultValue};
        for (int i = 0; i <= 20; ++i)
            values.push_back(float(i) / 20.0f);
        for (float x : values) {
            d->type->formatWithUnit(text, x);
            // A text that does not read keeps `current`, whose own text differs.
            const float current = x < 0.5f ? 1.0f : 0.0f;
            const float read = d->type->parse(text, current);
            d->type->formatWithUnit(back, read);
            EXPECT_STREQ(back, text) << (d->identifier ? d->identifier : "?") << " at " << x << " " << where;
        }
    }
}

} // namespace k7test
