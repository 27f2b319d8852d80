#pragma once
// An audio device over one pro-audio driver of the driver list. start()
// checks the driver out of process, opens and initialises it, creates the
// driver's double buffers for all its channels and starts it; the driver then
// calls back on its own thread, where each buffer is converted in place
// between the driver's 32-bit integers and the engine's floats around one
// call of the host's qelDeviceCallback::process. stop() stops the driver
// before its buffers are disposed and closes it.
//
// The driver's callbacks carry no context, so they act on the one current
// device (the one that started last): one driver-list device streams at a
// time.
//
// Threads: every operation on the GUI thread, except sampleRate(), which the
// device thread reads too. The buffer path allocates nothing and takes no
// lock.

#include "qelDeviceManager/qelDevice.h"

#include <memory>

class AsioDriverList;
class ASIODevicePrivate;

class ASIODevice : public qelAudioDevice
{
public:
    ASIODevice(const std::string& identifier, std::shared_ptr<AsioDriverList> list);
    ~ASIODevice() override;

    /// The identifier.
    std::string name() const override;
    /// 0 until the driver has been initialised once.
    int numInputChannels() const override;
    int numOutputChannels() const override;
    /// The offered candidates the open driver can clock; empty while closed.
    std::vector<int> sampleRates() const override;
    /// Minimum, preferred, maximum and the powers of two in between; empty
    /// until the driver reported its sizes.
    std::vector<int> bufferSizes() const override;
    /// False without an open driver or when the driver refuses.
    bool setSampleRate(int rate) override;
    /// False outside the driver's minimum..maximum; a running device
    /// restarts with the size, a stopped one uses it at the next start.
    bool setBufferSize(int frames) override;
    /// -1 until the driver has been initialised once.
    int sampleRate() const override;
    int bufferSize() const override;

    bool start(qelDeviceCallback* callback) override;
    /// Starts with the callback of the last successful start; false when
    /// stop or a failed start cleared it.
    bool restart() override;
    void stop() override;

private:
    std::unique_ptr<ASIODevicePrivate> d;
};
