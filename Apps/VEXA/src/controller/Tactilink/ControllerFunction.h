#pragma once
// A controller function names, for each position of a personality's control
// or control group, the state a hardware control drives: the value's path,
// where its name comes from and the path of its display text. The scripted
// controller asks a function for the three lists whenever it (re)binds, and
// binds what they name; functions only read the state tree, keep no
// observers and hold nothing but their bank window.
//
// The lists are index-aligned (entry k is the group's member k; a single
// Control uses entry 0). An empty entry, or a position beyond a list's end,
// leaves that control unassigned. A name entry that begins with
// StaticTextMarker carries the literal name to show instead of a path.
//
// The bank window (qelBankingAspect) is the positions from bankPosition()
// up to, not including, bankPosition() + bankSize(). Only the mixer-channel
// window functions read it. A bank size of 0 or less is an empty window:
// the position stays 0 whatever is asked, and nothing is divided by it.
//
// GUI thread (the state map's owner): made and asked there, no locks.

#include "qelBase/Refcounted.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class Property;
class StateMap;

class qelBankingAspect
{
public:
    explicit qelBankingAspect(int32_t bankSize) : m_bankSize(bankSize) {}

    int32_t bankSize() const { return m_bankSize; }
    int32_t bankPosition() const { return m_bankPosition; }
    /// The largest multiple of the bank size not above `position`; 0 for a
    /// bank size of 0 or less.
    void setBankPosition(int32_t position);
    /// Follows the bank position all controllers share: when it differs
    /// from this window's, the window snaps to it. True when the caller must
    /// write bankPosition() back as the shared position because snapping
    /// moved it; never for an empty window, which must not drag every other
    /// controller back to 0.
    bool followSharedPosition(int32_t shared);

private:
    int32_t m_bankSize;
    int32_t m_bankPosition = 0;
};

class qelMidiControllerFunction : public virtual qel::refcounted, public qelBankingAspect
{
public:
    using Paths = std::vector<std::string>;

    /// Marks a name entry that is the name itself, not a path.
    static constexpr char StaticTextMarker[] = "$STATIC_TEXT$";

    /// `map` is not owned and must outlive the function.
    qelMidiControllerFunction(StateMap* map, int32_t bankSize);
    ~qelMidiControllerFunction() override;

    /// Each call reads the current state; none changes anything.
    virtual Paths propertyPaths() const = 0;
    virtual Paths namePaths() const = 0;
    virtual Paths textPaths() const = 0;

    /// A name entry showing `name` as it is.
    static std::string staticText(const QString& name);

protected:
    StateMap* stateMap() const { return m_map; }
    /// The property at `path` when it holds a value (has a translator),
    /// else null.
    Property* valued(const std::string& path, qel::refptr<Property>& holder) const;
    /// Whether the property at `path` holds a value; its text then goes to
    /// `text` (UTF-8).
    bool readString(const std::string& path, std::string* text) const;
    /// Whether the property at `path` holds a value whose text is
    /// `expected`.
    bool stringEquals(const std::string& path, const std::string& expected) const;
    /// The text of the property at `path`; empty when it holds no value.
    std::string stringAt(const std::string& path) const;
    /// Whether the property at `path` holds a string list; its entries
    /// (UTF-8, in stored order) then go to `entries`.
    bool readList(const char* path, std::vector<std::string>* entries) const;
    /// The entries of the string list at `path`, in order and uncopied, to
    /// `visit` until it returns false; false when `path` is no string list.
    bool walkList(const char* path, const std::function<bool(std::string_view)>& visit) const;

private:
    StateMap* m_map;
};
