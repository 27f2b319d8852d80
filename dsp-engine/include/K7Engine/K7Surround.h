#pragma once
// The engine's channel order and the map from a device layout to it.
//
// Engine order: L, R, Ls, Rs, C, LFE, then two extra channels. A layout of
// n channels (1..8) lists its channels in the device's order; channelPointers
// puts the given buffers into engine order by this table (spare = the spare
// buffer):
//
//   1: 0            5: 0, 2, 3, 4, 1
//   2: 0, 1         6: 0, 2, 3, 4, 1, 5
//   3: 0, 2, spare, spare, 1
//   4: 0, 1, 2, 3   7: 0, 4, 5, 6, 2, spare, 1, 3
//                   8: 0, 4, 5, 6, 2, 7, 1, 3
//
// The number of pointers is the length of the row (5 for three channels, 8
// for seven). Audio thread; nothing here allocates.

class K7Surround
{
public:
    static constexpr int MaxChannels = 8;
    enum Channel { L = 0, R, Ls, Rs, C, LFE, Extra1, Extra2 };

    /// A stereo layout without buffers.
    K7Surround();
    virtual ~K7Surround();

    /// 1..8 (limited).
    void setLayout(int channels);
    int layoutChannels() const { return m_layout; }

    /// The buffers of the current block in the device's order (`count` of
    /// them) and the spare buffer for the slots the layout does not feed.
    /// The arrays are not copied: they must outlive their use.
    void setChannelBuffers(float** buffers, int count, float* spare);

    /// The channel pointers of the current layout in engine order; count
    /// receives their number. A slot whose buffer was not given (index at or
    /// beyond the count given, or a null buffer) gets the spare buffer.
    float** channelPointers(int& count);

private:
    int m_layout = 2;
    float** m_buffers = nullptr;
    int m_bufferCount = 0;
    float* m_spare = nullptr;
    float* m_pointers[MaxChannels] = {};
};
