#pragma once
// A choice among a list of texts (type 4): menus of modes, device lists, the
// entries of a selector. Controllers see the list as a value normalised to
// 0..1 and step through it.
//
// Payload, 29 + 4n + L + n bytes (n entries, L bytes of UTF-8 in all):
//   0 int32 lastChangeType   4 int32 mode   9 uint8 editable
//   12 int32 count   16 int32 defaultIndex   20 int32 currentIndex (-1: none)
//   24 int32 storedIndex   28 n x int32 offsets (from the payload start)
//   then each entry's text with a NUL, then one spare byte.
// An empty payload (size 0) reads as an empty list with no current entry.

#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/Translator.h"

#include <QStringList>
#include <functional>
#include <string>
#include <string_view>

/// A string-list State of the entries of `joined` cut at each ",": an empty
/// text gives no entries, two commas in a row an empty entry, a trailing
/// comma none. Header {0, 0, 0, 1, 0, 0}, storedIndex 0.
State encodeStringListState(int currentIndex, int defaultIndex, const std::string& joined);

class StringListTranslator : public Translator, public ExternalControllerTranslator
{
    Q_OBJECT
    Q_INTERFACES(ExternalControllerTranslator)
    Q_PROPERTY(float value READ value WRITE setValueFromQml NOTIFY valueChanged)
    Q_PROPERTY(bool editable READ editable NOTIFY editableChanged)
    Q_PROPERTY(int index READ currentIdx WRITE setCurrentIdx NOTIFY valueChanged)
    Q_PROPERTY(int defaultIndex READ defaultIndex NOTIFY valueChanged)
    Q_PROPERTY(int numEntries READ numStrings NOTIFY stringChanged)
    Q_PROPERTY(QStringList entries READ getQStringList WRITE setEntries NOTIFY stringChanged)
    Q_PROPERTY(QStringList translatedEntries READ getTranslatedQStringList NOTIFY stringChanged)
    Q_PROPERTY(QString string READ string NOTIFY stringChanged)
    Q_PROPERTY(QString translatedString READ translatedString NOTIFY stringChanged)
    Q_PROPERTY(bool state READ state WRITE setState NOTIFY toggled)
public:
    ExternalControllerTranslator* controllerFace() override { return this; }
    enum Layout : int {
        Count = 12,
        DefaultIndex = 16,
        CurrentIndex = 20,
        StoredIndex = 24,
        Offsets = 28,
        EmptyListSize = 29,
    };
    enum Modification : int32_t {
        Select = 1035,      // 12: int32 index, int32 mode, int32 changeType (mode -1 keeps the header)
        Store = 1036,       // 4: int32 index
        SetEditable = 1037, // 1
    };

    explicit StringListTranslator(Property* property);
    StringListTranslator();

    /// The entries as UTF-8 joined with ",", then encodeStringListState.
    /// Pass -1 as currentIndex for a list with no current entry.
    static State createInitialState(int currentIndex, int defaultIndex, const QStringList& entries);
    /// In place: lastChangeType 0 and mode 0. The State must own its buffer;
    /// an empty payload is left alone.
    static void resetNonValueRelated(State& state);
    static bool isValidPayload(const char* data, int32_t size, QString* reason);
    /// The entries of a readable string-list payload, as UTF-8 bytes.
    static std::vector<std::string> entriesOf(const State& state);
    /// Calls `visit` with each entry of a readable payload in order, as a
    /// view into the state's bytes (nothing copied), until it returns false.
    static void visitEntries(const State& state, const std::function<bool(std::string_view)>& visit);

    State modifyState(State current, const State& modification) override;
    /// The current entry; empty when no entry is current.
    QString string() override;
    void onStateChanged() override;

    virtual QString getStringList();
    virtual QStringList getQStringList();
    virtual QStringList getTranslatedQStringList();
    /// Submits a new list with current, default and stored index 0.
    virtual void setEntries(const QStringList& entries);
    /// Selects the last entry when on, the first when off.
    virtual void setState(bool on);
    /// True when the current index is not 0.
    virtual bool state();

    int numStrings();
    int currentIdx();
    int defaultIndex();
    /// The first index whose text equals `text` byte for byte, -1 when none
    /// does, and 0 for an empty payload.
    int indexOf(const char* text);
    /// Selects an entry (change type -1); an index outside the list does nothing.
    void setCurrentIdx(int index);
    QString translatedString();

    // ExternalControllerTranslator
    void setValue(float value, unsigned int mode, unsigned int changeType) override;
    float value() override;
    float defaultValue() override;
    void setValueToDefault() override;
    void storeState() override;
    void restoreState() override;
    void forceCatch() override;
    const char* valueKind() override;
    QString text() override;
    int lastChangeType() override;
    bool flashing() override;
    void setFlashing(bool on) override;
    bool editable() override;
    void setEditable(bool on) override;
    void setShowSoft(bool on) override;
    float unnormalized() override;

public slots:
    /// Moves one entry per call up to (n - 1) x limit; past it, wraps to
    /// (n - 1) x lowLimit with roundRobin, else stays.
    void incValue(float diff, float limit, float lowLimit, bool roundRobin) override;
    void decValue(float diff, float limit, float highLimit, bool roundRobin) override;

signals:
    void valueChanged();
    void stringChanged();
    void flashChanged();
    void toggled();
    void editableChanged();

protected:
    /// The current State when it is a readable string list (possibly empty);
    /// a State of another type ends the program. Unreadable payloads come
    /// back as an empty payload of type 4.
    State listState();
    void submitSelect(int32_t index, int32_t mode, int32_t changeType);

private:
    void setValueFromQml(float v) { setValue(v, 0, 0); }
    int32_t field(int offset, int32_t emptyValue);
};
