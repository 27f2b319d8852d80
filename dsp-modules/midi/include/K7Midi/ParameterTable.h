#pragma once
// A MIDI module's parameter table, built once on first use and kept for the
// life of the program: the fixed rows put at their indexes, then the rows a
// module makes in loops (one per pattern, lane or variation), whose
// identifier and label texts the table keeps beside the rows.
//
// Built in place by the function given to the constructor, and neither
// copied nor moved: the rows point into the kept texts. Read-only once
// built, so any thread may read it.

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>

template <int Count>
class ParameterTable
{
public:
    /// Runs `build(*this)`: place() and add() fill the rows.
    template <class Build>
    explicit ParameterTable(Build&& build)
    {
        build(*this);
    }
    ParameterTable(const ParameterTable&) = delete;
    ParameterTable& operator=(const ParameterTable&) = delete;

    /// Rows given whole, each at its own index.
    void place(std::initializer_list<ParameterDescriptor> rows)
    {
        for (const ParameterDescriptor& row : rows)
            m_rows[std::size_t(row.index)] = row;
    }

    /// A made row at `index`. A Text row has no label: a text is no value
    /// to show.
    void add(int index, std::string identifier, std::string label, uint32_t kind = ParameterDescriptor::Ordinary,
             float defaultValue = 0.0f, const qvParameterType* type = nullptr, int32_t flags = 0)
    {
        // A deque keeps the texts where they are as it grows.
        const std::string& id = m_texts.emplace_back(std::move(identifier));
        const std::string& shown = m_texts.emplace_back(std::move(label));
        m_rows[std::size_t(index)] = {index,
                                      id.c_str(),
                                      kind,
                                      defaultValue,
                                      kind == ParameterDescriptor::Text ? nullptr : shown.c_str(),
                                      type,
                                      nullptr,
                                      flags};
    }

    const ParameterDescriptor* rows() const { return m_rows.data(); }
    const ParameterDescriptor& operator[](int index) const { return m_rows[std::size_t(index)]; }

    /// The step `value` stands for on row `index`'s type; 0 for a row
    /// without a type.
    int stepOf(int index, float value) const
    {
        const ParameterDescriptor& row = m_rows[std::size_t(index)];
        return row.type ? row.type->toStep(value) : 0;
    }

private:
    std::array<ParameterDescriptor, Count> m_rows{};
    std::deque<std::string> m_texts;
};
