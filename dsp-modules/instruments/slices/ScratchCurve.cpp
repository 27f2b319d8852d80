/*
 * Converts scratch curves between a list of points and a text that holds the point count on its
 * first line and then x, y and c for each point. parse reads the numbers one after another with
 * readNumber and ends in fromPoints, which refuses an empty list or one longer than MaxPoints.
 */
#include "slices/ScratchCurve.h"

#include "K7Engine/k7CLocale.h"

#include <cmath>
#include <cstring>

namespace {

// "%.4f" in the C locale with up to three trailing zeros removed.
void appendNumber(std::string& out, float v)
{
    char text[64];
    k7FormatC(text, sizeof text, "%.4f", double(v));
    std::size_t n = std::strlen(text);
    // At most three of the four decimals go, so 0.5000 becomes 0.5 and 1.0000 becomes 1.0, never a
    // bare point.
    for (int i = 0; i < 3 && n > 0 && text[n - 1] == '0'; ++i)
        --n;
    out.append(text, n);
}

// One number of a curve text from `pos` on; `pos` moves past it and past
// the separators after it.
float readNumber(const char* text, int length, int& pos)
{
    char token[32];
    int n = 0;
    while (pos < length && text[pos] != ',' && text[pos] != '\n' && text[pos] != '\0') {
        // Characters beyond the 31st are dropped but still stepped over, so the next number starts
        // in the right place.
        if (n < 31)
            token[n++] = text[pos];
        ++pos;
    }
    token[n] = '\0';
    float v = 0.0f;
    // A bad number becomes 0: within a point it is kept, but as the count it makes parse return
    // null.
    if (!k7ReadFloat(token, v) || !std::isfinite(v))
        v = 0.0f;
    while (pos < length && (text[pos] == '\n' || text[pos] == ' ' || text[pos] == ',' || text[pos] == 't'))
        ++pos;
    return v;
}

} // namespace

std::unique_ptr<ScratchCurve> ScratchCurve::fromPoints(const ScratchPoint* points, int count)
{
    if (!points || count < 1 || count > MaxPoints)
        return nullptr;
    auto curve = std::make_unique<ScratchCurve>();
    curve->m_points.assign(points, points + count);
    return curve;
}

std::unique_ptr<ScratchCurve> ScratchCurve::parse(const char* text, int length)
{
    if (!text || length <= 0)
        return nullptr;
    int pos = 0;
    const float first = readNumber(text, length, pos);
    // Limits the value before lround and the cast to int, which a huge number would overflow.
    if (!(std::fabs(first) <= float(MaxPoints) + 1.0f))
        return nullptr;
    const int count = int(std::lround(first));
    if (count < 1 || count > MaxPoints)
        return nullptr;
    std::vector<ScratchPoint> points(std::size_t(count), ScratchPoint{0.0f, 0.0f, 0.0f});
    for (ScratchPoint& p : points) {
        p.x = readNumber(text, length, pos);
        p.y = readNumber(text, length, pos);
        p.c = readNumber(text, length, pos);
    }
    return fromPoints(points.data(), count);
}

std::string ScratchCurve::text() const
{
    std::string out = std::to_string(count());
    out += '\n';
    for (int i = 0; i < count(); ++i) {
        if (i > 0)
            out += "\r\n";
        const ScratchPoint& p = m_points[std::size_t(i)];
        appendNumber(out, p.x);
        out += ", ";
        appendNumber(out, p.y);
        out += ", ";
        appendNumber(out, p.c);
    }
    return out;
}
