#pragma once
// The randomizer models of the four instruments that randomise their sound
// (AbstractRandomizerModel.h): which parameters each keeps, its groups,
// how much a call blends, and the rules that keep switches, lists and
// intervals meaningful. The parameter numbers are the instruments' own.
//
// An instrument wires its model in three places: it creates it with
// itself as owner, answers getData "rand" with it (the object, its size as
// the length), and calls clearFirstSnapshot after each parameter change it
// is given.

#include "randomizer/AbstractRandomizerModel.h"

class qvParameterType;

/// VintageBassline: parameters 0..12.
class VintageBasslineRandomizer final : public AbstractRandomizerModel
{
public:
    explicit VintageBasslineRandomizer(qvDSP& owner);

protected:
    float drawAmount() override;
    float shape(int index, float r, float amount, float old) override;
};

/// ElectricPianoModel: parameters 0..32 (32 is kept, never randomised).
class ElectricPianoRandomizer final : public AbstractRandomizerModel
{
public:
    explicit ElectricPianoRandomizer(qvDSP& owner);

protected:
    float drawAmount() override;
    float shape(int index, float r, float amount, float old) override;

private:
    /// The call's second draw: above 0.7 the bell is tuned to steps.
    float m_bellSteps = 0.0f;
};

/// AnaloguePoly: parameters 0..67 (8 is kept, never randomised).
class AnalogueRandomizer final : public AbstractRandomizerModel
{
public:
    explicit AnalogueRandomizer(qvDSP& owner);

protected:
    float drawAmount() override;
    float shape(int index, float r, float amount, float old) override;

private:
    /// A list parameter: the blend onto one of its entries.
    float listEntry(int index, float blend) const;
    const qvParameterType* typeOf(int index) const;
};

/// DrumModule: parameters 5..1300 and the text rows 1301..1540 (the pads'
/// samples and names). "Presets" and "Parameters" exclude each other; the
/// pad groups choose whose sections "Parameters" blends. A randomisation
/// is recorded when the module commits it (commitSnapshot).
class DrumModuleRandomizer final : public AbstractRandomizerModel
{
public:
    static constexpr int FirstTextRow = 1301;
    static constexpr int TextRows = 240;
    static constexpr int TextRowBytes = 256;
    /// Group indices.
    enum : int { Presets = 0, Parameters = 1, FirstPad = 2, Pads = 12 };

    explicit DrumModuleRandomizer(qvDSP& owner);

    void commitSnapshot() override;
    void setGroupState(int index, int state) override;
    void setAllGroups(bool enabled) override;

protected:
    float drawAmount() override;
    bool randomizes(int index, float amount) const override;
    bool recordsItsResults() const override { return false; }
    void captureExtra(uint8_t* out) const override;
    void restoreExtra(const uint8_t* in) override;
};
