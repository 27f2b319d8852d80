#pragma once
// A filter with one answer for every change: made with false, it refuses
// every change of the property it is attached to, so the state keeps the
// value it was created (or restored) with. The answer can be switched (a
// lock held while a take is recorded).
//
// Owner thread of the state map, like every filter.

#include "StateMap/Property.h"

class SimpleFilter : public Property::Filter
{
public:
    explicit SimpleFilter(bool answer) : m_answer(answer) {}
    bool filter(int, const State&) override { return m_answer; }
    void setAnswer(bool answer) { m_answer = answer; }
    bool answer() const { return m_answer; }

private:
    bool m_answer;
};
