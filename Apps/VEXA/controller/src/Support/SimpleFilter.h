#pragma once
// A filter with one fixed answer: made with false, it refuses every change
// of the property it is attached to, so the state keeps the value it was
// created (or restored) with.
//
// Owner thread of the state map, like every filter.

#include "StateMap/Property.h"

class SimpleFilter : public Property::Filter
{
public:
    explicit SimpleFilter(bool answer) : m_answer(answer) {}
    bool filter(int, const State&) override { return m_answer; }

private:
    const bool m_answer;
};
