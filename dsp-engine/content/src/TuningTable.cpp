#include "K7ContentManager/TuningTable.h"

#include "K7Base/k7Debug.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// MIDI note 0 lies at 8.1758 Hz; 1 / 8.1758 is the factor that turns a base
// frequency into its ratio to note 0.
constexpr double kNoteZeroFactor = 0.122312196;
// A ".tun" note further from its equal-tempered pitch than this is refused.
constexpr double kTunMaxDeviation = 100.0;
// Digits read of one number: beyond them a value only loses meaning.
constexpr int kMaxDigits = 18;

/// The text's lines, without line ends (a carriage return before the line
/// feed is dropped too).
std::vector<std::string> splitLines(const char* bytes, int size)
{
    std::vector<std::string> lines;
    const char* p = bytes;
    const char* end = bytes + size;
    while (p < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (!lineEnd)
            lineEnd = end;
        std::string line(p, lineEnd);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        p = lineEnd + 1;
    }
    return lines;
}

bool isBlank(const std::string& line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return uint8_t(c) <= ' '; });
}

const char* skipSpaces(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

/// Unsigned decimal digits at p; false when there are none. Digits past
/// kMaxDigits are read over but not taken; *cut (when given) tells whether
/// that happened.
bool readDigits(const char*& p, double* value, bool* cut = nullptr)
{
    double v = 0.0;
    int n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (n++ < kMaxDigits)
            v = v * 10.0 + (*p - '0');
    }
    if (n == 0)
        return false;
    *value = v;
    if (cut)
        *cut = n > kMaxDigits;
    return true;
}

/// A decimal number in the C locale: optional sign, digits, optional
/// fraction. *hasPoint tells whether it had a decimal point; *cut (when
/// given) whether its whole part had more digits than are read.
bool readDecimal(const char*& p, double* value, bool* hasPoint, bool* cut = nullptr)
{
    const char* q = p;
    const bool negative = *q == '-';
    if (*q == '-' || *q == '+')
        ++q;
    double whole = 0.0;
    const bool hasWhole = readDigits(q, &whole, cut);
    double fraction = 0.0;
    bool point = false;
    bool hasFraction = false;
    if (*q == '.') {
        point = true;
        ++q;
        double place = 1.0;
        for (; *q >= '0' && *q <= '9'; ++q) {
            place *= 0.1;
            fraction += (*q - '0') * place;
            hasFraction = true;
        }
    }
    if (!hasWhole && !hasFraction)
        return false;
    p = q;
    *value = negative ? -(whole + fraction) : whole + fraction;
    if (hasPoint)
        *hasPoint = point;
    return true;
}

void setName(char* name, const std::string& text)
{
    const size_t n = std::min(text.size(), size_t(127));
    std::memcpy(name, text.data(), n);
    name[n] = 0;
}

/// Takes over the table as the answer.
char* answer(std::unique_ptr<K7TuningTable> table, int* size)
{
    *size = int(sizeof(K7TuningTable));
    auto* bytes = new char[sizeof(K7TuningTable)];
    std::memcpy(bytes, table.get(), sizeof(K7TuningTable));
    return bytes;
}

// --- Scala -----------------------------------------------------------------

enum class ScalaLine { Pitch, NoPitch, Refused };

/// A letter that continues a number ("1e999", "2E3"): an exponent the
/// format does not have.
bool continuesNumber(char c)
{
    return c == 'e' || c == 'E';
}

/// One degree's pitch in semitones: cents when the value has a decimal point,
/// else a ratio "a/b" or a whole number "a" (a/1). Text after it is ignored.
/// Refused: a number that would be read as another one (more digits than
/// are read, or an exponent), so a scale never silently plays a wrong pitch.
ScalaLine readScalaPitch(const std::string& line, double* semitones)
{
    const char* p = skipSpaces(line.c_str());
    const char* start = p;
    double value = 0.0;
    bool hasPoint = false;
    bool cut = false;
    if (!readDecimal(p, &value, &hasPoint, &cut))
        return ScalaLine::NoPitch;
    if (cut || continuesNumber(*p))
        return ScalaLine::Refused;
    if (hasPoint) {
        *semitones = value * 0.01;
        return std::isfinite(*semitones) ? ScalaLine::Pitch : ScalaLine::NoPitch;
    }
    // A ratio of positive whole numbers.
    if (*start == '-' || *start == '+')
        return ScalaLine::NoPitch;
    double denominator = 1.0;
    if (*p == '/') {
        ++p;
        if (!readDigits(p, &denominator, &cut))
            return ScalaLine::NoPitch;
        if (cut || continuesNumber(*p))
            return ScalaLine::Refused;
    }
    if (!(value > 0.0) || !(denominator > 0.0))
        return ScalaLine::NoPitch;
    *semitones = 12.0 * std::log2(value / denominator);
    return std::isfinite(*semitones) ? ScalaLine::Pitch : ScalaLine::NoPitch;
}

/// The degree count; text after the number is ignored.
bool readScalaCount(const std::string& line, int* count)
{
    const char* p = skipSpaces(line.c_str());
    double value = 0.0;
    if (!readDigits(p, &value) || (*p != 0 && uint8_t(*p) > ' '))
        return false;
    *count = value > 1e9 ? 1000000000 : int(value);
    return true;
}

// --- Tuning tables ---------------------------------------------------------

/// Whether line starts with word (in any case, after spaces); *p is the
/// first character after it and the spaces that follow.
bool startsWithWord(const std::string& line, const char* word, const char** p)
{
    const char* q = skipSpaces(line.c_str());
    for (; *word; ++word, ++q) {
        if (std::tolower(uint8_t(*q)) != *word)
            return false;
    }
    *p = skipSpaces(q);
    return true;
}

/// "basefreq=F": the offset of the table in semitones above note 0.
bool readBaseFrequency(const std::string& line, double* offset)
{
    const char* p = nullptr;
    double frequency = 0.0;
    if (!startsWithWord(line, "basefreq", &p) || *p != '=')
        return false;
    p = skipSpaces(p + 1);
    if (!readDecimal(p, &frequency, nullptr) || !(frequency > 0.0))
        return false;
    *offset = 12.0 * std::log2(frequency * kNoteZeroFactor);
    return std::isfinite(*offset);
}

/// "note N=C": note N and its pitch in cents above note 0.
bool readTunNote(const std::string& line, int* note, double* cents)
{
    const char* p = nullptr;
    double n = 0.0;
    if (!startsWithWord(line, "note", &p))
        return false;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    if (!readDigits(p, &n))
        return false;
    p = skipSpaces(p);
    if (*p != '=')
        return false;
    p = skipSpaces(p + 1);
    if (!readDecimal(p, cents, nullptr))
        return false;
    *note = negative ? -int(std::min(n, 1e9)) : int(std::min(n, 1e9));
    return true;
}

} // namespace

char* k7ReadScala(char* bytes, int* size)
{
    const std::unique_ptr<char[]> owned(bytes);
    const int length = size ? *size : 0;
    if (size)
        *size = 0;
    if (!bytes || length <= 0 || !size)
        return nullptr;

    auto table = std::make_unique<K7TuningTable>();
    std::memset(table.get(), 0, sizeof(K7TuningTable));
    enum class Expect { Description, Count, Degrees } expect = Expect::Description;
    bool blankDescription = false;
    int degree = 0;
    for (const std::string& line : splitLines(bytes, length)) {
        if (!line.empty() && line[0] == '!')
            continue;
        if (expect == Expect::Description) {
            // The description may be empty; its line still counts.
            setName(table->name, line);
            blankDescription = isBlank(line);
            expect = Expect::Count;
            continue;
        }
        if (isBlank(line))
            continue;
        if (expect == Expect::Count) {
            int count = 0;
            if (!readScalaCount(line, &count)) {
                // A blank line before the description was taken for it.
                if (!blankDescription)
                    return nullptr;
                setName(table->name, line);
                blankDescription = false;
                continue;
            }
            if (count < 1 || count > K7TuningTable::kMaxDegrees)
                return nullptr;
            table->count = count;
            expect = Expect::Degrees;
            continue;
        }
        double semitones = 0.0;
        const ScalaLine read = readScalaPitch(line, &semitones);
        if (read == ScalaLine::Refused)
            k7DebugPrint(K7DebugAlways, "Scala scale: degree line refused, its number cannot be read exactly: %s",
                         line.c_str());
        if (read != ScalaLine::Pitch)
            continue;
        ++degree;
        table->entries[degree] = float(semitones - degree);
        if (degree == table->count)
            break;
    }
    if (expect != Expect::Degrees)
        return nullptr;
    return answer(std::move(table), size);
}

char* k7ReadTun(char* bytes, int* size)
{
    const std::unique_ptr<char[]> owned(bytes);
    const int length = size ? *size : 0;
    if (size)
        *size = 0;
    if (!bytes || length <= 0 || !size)
        return nullptr;

    auto table = std::make_unique<K7TuningTable>();
    std::memset(table.get(), 0, sizeof(K7TuningTable));
    table->count = 128;
    // The name is the first long comment; a short comment line (a separator)
    // lets one more long comment replace it.
    int nameState = 0;
    double baseOffset = 0.0;
    int highest = -1;
    for (const std::string& line : splitLines(bytes, length)) {
        if (line.empty())
            continue;
        if (line[0] == ';') {
            if (line.size() < 4) {
                if (nameState < 3)
                    nameState = 2;
            } else if (nameState == 0 || nameState == 2) {
                setName(table->name, line.substr(1));
                ++nameState;
            }
            continue;
        }
        if (readBaseFrequency(line, &baseOffset))
            continue;
        int note = 0;
        double cents = 0.0;
        if (!readTunNote(line, &note, &cents))
            continue;
        const double deviation = cents * 0.01 - note;
        if (note < 0 || note > 127 || !(deviation > -kTunMaxDeviation && deviation < kTunMaxDeviation))
            continue;
        table->entries[note] = float(deviation + baseOffset);
        highest = std::max(highest, note);
    }
    if (highest <= 0)
        return nullptr; // no note, or note 0 alone: no period to repeat
    if (highest == 127) {
        table->count = 127;
    } else {
        for (int n = highest; n < 128 && highest > 0; ++n)
            table->entries[n] = table->entries[n - highest];
        table->count = highest;
    }
    return answer(std::move(table), size);
}
