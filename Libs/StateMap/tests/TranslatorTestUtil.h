#pragma once
// Fixtures for the translator tests: payload bytes built from the layout
// tables and a real map with the real factory; warnings are caught by
// MessageCapture, included here for every translator test.

#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include "qelBase/ByteOrder.h"

#include "TestSupport/MessageCapture.h"

#include <QString>
#include <QStringList>
#include <cstring>
#include <string>
#include <vector>

namespace varnel::test {

/// A payload written field by field at the offsets of a layout table.
class Bytes
{
public:
    explicit Bytes(size_t size) : m_bytes(size, 0) {}
    Bytes& i32(size_t offset, int32_t v) { qel::le::store<int32_t>(&m_bytes.at(offset + 3) - 3, v); return *this; }
    Bytes& f32(size_t offset, float v) { qel::le::store<float>(&m_bytes.at(offset + 3) - 3, v); return *this; }
    Bytes& f64(size_t offset, double v) { qel::le::store<double>(&m_bytes.at(offset + 7) - 7, v); return *this; }
    Bytes& u8(size_t offset, uint8_t v) { m_bytes.at(offset) = v; return *this; }
    Bytes& text(size_t offset, const std::string& s)
    {
        for (size_t i = 0; i < s.size(); ++i)
            m_bytes.at(offset + i) = static_cast<unsigned char>(s[i]);
        return *this;
    }
    State state(int32_t type) const
    {
        return State(type, static_cast<int32_t>(m_bytes.size()), m_bytes.data());
    }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<unsigned char> m_bytes;
};

inline std::string hex(const char* data, int size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
        if (i % 4 == 3 && i + 1 < size)
            out += ' ';
    }
    return out;
}
inline std::string hex(const State& s) { return std::to_string(s._type) + ":" + hex(s.data(), s._size); }

/// A real map with the real factory: translators as the program gets them.
struct TranslatorFixture
{
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};

    qel::refptr<Property> make(const std::string& path, const State& initial)
    {
        return map->createProperty(path, initial, true);
    }
    template <class T>
    static T* as(const qel::refptr<Property>& p)
    {
        return qobject_cast<T*>(p->translator());
    }
};

} // namespace varnel::test
