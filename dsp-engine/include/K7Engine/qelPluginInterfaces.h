#pragma once
// The three interfaces through which a host drives a module: data messages
// between a module and its containing node, stream format, block processing
// and parameters, and MIDI input. The order of the operations is shared with
// the plug-ins and fixed.

#include <cstdint>

struct ParameterDescriptor;

namespace qelPlugin {

class IDSPInterface;
class IStreamInfoInterface;

/// Data messages and notifications between a module and the node holding it.
class IDSPParentInterface
{
public:
    virtual ~IDSPParentInterface();
    /// Delivers a data block. id is the index of a 'text' parameter (data is
    /// the text with its terminating zero, length counts the zero) or a
    /// four-character message code. False when refused.
    virtual bool setData(int id, const void* data, int length) = 0;
    /// Fetches a data block the module keeps; valid until the module changes
    /// that data. Null with length 0 when refused.
    virtual const void* getData(int id, int& length) = 0;
    /// Reserved; answers 0.
    virtual int reservedData(int) = 0;
    /// A child module reports a parameter change.
    virtual void childParameterChanged(IDSPInterface* child, int index, float value) = 0;
    /// Reserved for child events; nothing calls it.
    virtual void childNotify(IDSPInterface* child, int code) = 0;
};

/// Process flags word, in and out.
enum ProcessFlags : unsigned {
    /// The input is silent.
    InputSilent = 1u << 0,
    /// The output is silent: set by a module that produced silence, cleared
    /// by one that produced sound.
    OutputSilent = 1u << 1,
    /// The outputs still have to be cleared: a module that leaves its outputs
    /// untouched clears this bit and zeroes them when it finds it set.
    ClearOutputs = 1u << 2,
    /// Channel layout of a surround stream, read in this order: none set is
    /// two channels, then eight, six, five, four.
    Layout4 = 0x100000u,
    Layout5 = 0x200000u,
    Layout6 = 0x400000u,
    Layout8 = 0x800000u,
};

/// Transport flags of streamInfoChanged, as the conductor derives them.
enum StreamFlags : int {
    TransportStopped = 0x2,
    TransportStarted = 0x4,
    PositionJumped = 0x8, // value: the jump in beats
    TempoChanged = 0x20,
    SignatureChanged = 0x40,
};

/// Channels of the stream the layout bits of a flags word describe.
inline int channelsOfLayout(unsigned flags)
{
    if (!(flags & (Layout4 | Layout5 | Layout6 | Layout8)))
        return 2;
    if (flags & Layout8)
        return 8;
    if (flags & Layout6)
        return 6;
    return (flags & Layout5) ? 5 : 4;
}

/// Stream format, block processing and parameters. Parameter values are
/// normalised to 0..1 on every crossing.
class IDSPInterface : public IDSPParentInterface
{
public:
    /// Tells the listener (kind 0) and destroys the module.
    virtual void release() = 0;
    /// Prepares with the argument when it is stream information of this
    /// engine; anything else keeps the previous one.
    virtual bool setStreamInfo(IStreamInfoInterface* info) = 0;
    /// The stream or the transport changed; flags are StreamFlags.
    virtual void streamInfoChanged(int flags, double value) = 0;
    /// Processes frames starting at frame offset of every channel buffer
    /// (in and out may be the same buffers). Audio thread.
    virtual void process(float** in, float** out, int frames, unsigned* flags, int offset) = 0;
    /// The total count when all, else the automatable count.
    virtual int getParameterCount(bool all) const = 0;
    virtual void setParameter(int index, float value) = 0;
    virtual float getParameter(int index) const = 0;
    /// The table row, or null. Rows may change their type with other
    /// parameters: fetch again after a kind-2 notice instead of caching.
    virtual const ParameterDescriptor* getParameterDescriptor(int index) const = 0;
    /// Reserved: sets out to 0 and answers 0.
    virtual float reservedParameter(int index, int& out) = 0;
};

/// MIDI input and idle work.
class IMIDIInterface
{
public:
    virtual ~IMIDIInterface();
    /// The base hands the event to receiveMidi.
    virtual bool receiveMidiOnBus(const uint8_t* event, int bus, bool flag) = 0;
    /// A three-byte MIDI message; true when consumed. Audio thread.
    virtual bool receiveMidi(const uint8_t* event) = 0;
    /// Housekeeping on the main thread.
    virtual void idle() = 0;
};

} // namespace qelPlugin
