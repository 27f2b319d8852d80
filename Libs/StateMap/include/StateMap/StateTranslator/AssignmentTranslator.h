#pragma once
// Assignments of hardware controls to state paths (type 15): the assigned
// path, up to four conditions (a control state and the value it must have),
// whether the conditions are joined by "or", and a deck switch. Builds the
// menus a QML editor needs from the control states published under
// "/Engine/ControlStates/"; evaluating the conditions is not its task.
//
// Record, at recordOffset in the payload (offsets relative to the record):
//   0 char[25] condName1..4 (at 0, 25, 50, 75)
//   100 char[25] condState1..4 (at 100, 125, 150, 175)
//       text fields: UTF-8, NUL-terminated, at most 24 bytes of text
//   200 uint8 orCondition   204 int32 autoDeckSwitch   208 uint8 spare flag
//   212 int32 controlStateListIndex (0 "/Engine/ControlStates/children",
//       1 "/Engine/ControlStatesForFaders/children", else none)
//   216 the assigned path, UTF-8, ending with one NUL at the State's end
// Modifications:
//   1038 (0) clears the four scalars   1039 (path + NUL) replaces the path
//   1040..1047 (25) text field 1..8   1048 (4) autoDeckSwitch
//   1049 (1) orCondition   1050 (1) spare flag   1051 (4) controlStateListIndex
//
// Owner thread only: the index writers read the new name back right after
// submitting it, which the map has applied by then on its owner thread.

#include "StateMap/Property.h"
#include "StateMap/Translator.h"

#include "qelBase/Refcounted.h"

#include <QStringList>

class AssignmentTranslator;
class ExternalControllerTranslator;

/// One-shot watcher of the assigned Property: tells its translator once that
/// the Property got a State.
class AssignmentTranslatorHelper : public Property::Observer, public qel::refcounted
{
public:
    AssignmentTranslatorHelper(AssignmentTranslator* owner, Property* property);
    ~AssignmentTranslatorHelper() override;

    /// Watches `property` (armed) unless it already does so armed.
    void watch(AssignmentTranslator* owner, Property* property);
    /// Stops watching once it has fired; while armed it keeps watching.
    void stopWatching();
    /// Armed and the Property holds a State: refreshes the owner and disarms.
    void translatorChanged(Property* property, Translator* translator) override;

    bool isArmed() const { return armed; }

private:
    qel::weakptr<AssignmentTranslator> owner;
    bool armed = true;
    qel::weakptr<Property> watched;
};

class AssignmentTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY changed)
    Q_PROPERTY(QString condName1 READ condName1 WRITE setCondName1 NOTIFY changed)
    Q_PROPERTY(QString condName2 READ condName2 WRITE setCondName2 NOTIFY changed)
    Q_PROPERTY(QString condName3 READ condName3 WRITE setCondName3 NOTIFY changed)
    Q_PROPERTY(QString condName4 READ condName4 WRITE setCondName4 NOTIFY changed)
    Q_PROPERTY(QString condState1 READ condState1 WRITE setCondState1 NOTIFY changed)
    Q_PROPERTY(QString condState2 READ condState2 WRITE setCondState2 NOTIFY changed)
    Q_PROPERTY(QString condState3 READ condState3 WRITE setCondState3 NOTIFY changed)
    Q_PROPERTY(QString condState4 READ condState4 WRITE setCondState4 NOTIFY changed)
    Q_PROPERTY(int condition1_index READ condition1_index WRITE setCondition1_index NOTIFY condMenusChanged)
    Q_PROPERTY(int condition2_index READ condition2_index WRITE setCondition2_index NOTIFY condMenusChanged)
    Q_PROPERTY(int condition3_index READ condition3_index WRITE setCondition3_index NOTIFY condMenusChanged)
    Q_PROPERTY(int condition4_index READ condition4_index WRITE setCondition4_index NOTIFY condMenusChanged)
    Q_PROPERTY(int condState1_index READ condState1_index WRITE setCondState1_index NOTIFY condMenusChanged)
    Q_PROPERTY(int condState2_index READ condState2_index WRITE setCondState2_index NOTIFY condMenusChanged)
    Q_PROPERTY(int condState3_index READ condState3_index WRITE setCondState3_index NOTIFY condMenusChanged)
    Q_PROPERTY(int condState4_index READ condState4_index WRITE setCondState4_index NOTIFY condMenusChanged)
    Q_PROPERTY(QStringList entriesCondState1 READ entriesCondState1 NOTIFY condMenusChanged)
    Q_PROPERTY(QStringList entriesCondState2 READ entriesCondState2 NOTIFY condMenusChanged)
    Q_PROPERTY(QStringList entriesCondState3 READ entriesCondState3 NOTIFY condMenusChanged)
    Q_PROPERTY(QStringList entriesCondState4 READ entriesCondState4 NOTIFY condMenusChanged)
    Q_PROPERTY(bool orCondition READ orCondition WRITE setOrCondition NOTIFY changed)
    Q_PROPERTY(int autoDeckSwitch READ autoDeckSwitch WRITE setAutoDeckSwitch NOTIFY changed)
    Q_PROPERTY(QStringList entriesDeckSwitch READ entriesDeckSwitch NOTIFY changed)
    Q_PROPERTY(bool show_deckSwitch READ show_deckSwitch NOTIFY changed)
    Q_PROPERTY(int controlStateListIndex READ controlStateListIndex NOTIFY changed)
public:
    enum Layout : int {
        TextFieldSize = 25,
        CondNames = 0,
        CondStates = 100,
        OrCondition = 200,
        AutoDeckSwitch = 204,
        SpareFlag = 208,
        ControlStateListIndex = 212,
        Path = 216,
        RecordSize = 216,
        TextFieldsSize = 200,
    };
    enum Modification : int32_t {
        ClearScalars = 1038,
        SetPath = 1039,
        SetTextField1 = 1040, // ..1047: text field 1..8
        SetAutoDeckSwitch = 1048,
        SetOrCondition = 1049,
        SetSpareFlag = 1050,
        SetControlStateListIndex = 1051,
    };

    /// The factory passes recordOffset 0.
    explicit AssignmentTranslator(Property* property, int recordOffset = 0);
    AssignmentTranslator();
    ~AssignmentTranslator() override;

    /// Type 15, recordOffset + 217 bytes: empty texts, zero scalars, empty path.
    static State createInitialState(int recordOffset);
    /// For a record at offset 0: the record's size and the path's NUL.
    static bool isValidPayload(const char* data, int32_t size, QString* reason);
    /// Modification 1039 + k for text field k (1..8): the UTF-8 text cut to
    /// 24 bytes at a character boundary, zero-padded to 25.
    static State textFieldModification(int field, const QString& text);

    State modifyState(State current, const State& modification) override;
    /// Emits pathChanged, changed, stateChanged.
    void onStateChanged() override;
    /// Emits pathChanged, changed, condMenusChanged.
    virtual void refresh();

    QString path();
    void setPath(const QString& path);

    // Condition n is 1..4.
    QString condName(int n);
    /// Also emits condMenusChanged.
    void setCondName(int n, const QString& name);
    QString condState(int n);
    void setCondState(int n, const QString& value);
    /// The index of condName n among the control-state names; -1 without a
    /// list, for an empty name or a name not listed.
    int conditionIndex(int n);
    /// Names control state i (-1: none) in condition n; a changed name resets
    /// condState n to the first value of the new control state, when it has
    /// one. Nothing without a list or for an index past its end.
    void setConditionIndex(int n, int index);
    /// The index of condState n among the values of control state condName n;
    /// 0 when it is not there.
    int condStateIndex(int n);
    /// Sets condState n to value i of its control state, when it has one.
    void setCondStateIndex(int n, int index);
    /// The values of control state condName n, or "--" when it has none.
    QStringList entriesCondState(int n);

    bool orCondition();
    void setOrCondition(bool on);
    int autoDeckSwitch();
    void setAutoDeckSwitch(int index);
    QStringList entriesDeckSwitch() const;
    /// True for a path with "/Deck" after its start and without "DeckSwitch".
    bool show_deckSwitch();
    int controlStateListIndex();
    void setControlStateListIndex(int index);
    bool spareFlag();
    void setSpareFlag(bool on);
    void clearScalars();

    /// qHash (seed 0) of the 200 bytes of text fields.
    uint conditionsHash();

    /// The Property at the path, created when missing; null for an empty path.
    /// While it has no State a one-shot watcher calls refresh() once it gets one.
    /// The translator holds the Property it returns until the next call (or
    /// its own end), so the pointer stays valid even when nothing else holds it.
    Property* assignedProperty();
    /// The assigned Property's translator when it is an ExternalControllerTranslator.
    ExternalControllerTranslator* assignedTranslator();

#define VARNEL_ASSIGNMENT_CONDITION(n)                                                        \
    QString condName##n() { return condName(n); }                                             \
    void setCondName##n(const QString& v) { setCondName(n, v); }                              \
    QString condState##n() { return condState(n); }                                           \
    void setCondState##n(const QString& v) { setCondState(n, v); }                            \
    int condition##n##_index() { return conditionIndex(n); }                                  \
    void setCondition##n##_index(int i) { setConditionIndex(n, i); }                          \
    int condState##n##_index() { return condStateIndex(n); }                                  \
    void setCondState##n##_index(int i) { setCondStateIndex(n, i); }                          \
    QStringList entriesCondState##n() { return entriesCondState(n); }
    VARNEL_ASSIGNMENT_CONDITION(1)
    VARNEL_ASSIGNMENT_CONDITION(2)
    VARNEL_ASSIGNMENT_CONDITION(3)
    VARNEL_ASSIGNMENT_CONDITION(4)
#undef VARNEL_ASSIGNMENT_CONDITION

signals:
    void pathChanged();
    void changed();
    void condMenusChanged();

private:
    /// A copy of the current State when its record can be read, else empty.
    bool currentRecord(State* out) const;
    QString textField(int field);
    /// The control-state names of the list the record selects; false when
    /// it selects none or the list is not a child list.
    bool controlStateNames(QStringList* names);
    /// The values of control state `name`; false when it is not a string list.
    bool controlStateValues(const QString& name, QStringList* values);
    void submitInt32(int32_t code, int32_t value);

    int32_t recordOffset;
    qel::refptr<AssignmentTranslatorHelper> assignedWatcher;
    qel::refptr<Property> lastAssigned;
};
