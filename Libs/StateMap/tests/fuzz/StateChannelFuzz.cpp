// libFuzzer target on the receiving side of the state channel: the bytes a
// peer sends, framed by their length prefix, cut into bodies by a message
// handler and applied by the channel's decoder to a map with the real
// translators, whose text accessor then reads every state that got through.
//
// The same bytes go to two maps: one receives them whole, the other in pieces
// whose size the first input byte picks, processing after each piece. Both
// must apply the same calls in the same order, end with the same states and
// send the same replies.
//
// Run: bin/StateChannelFuzz -max_total_time=60 [corpus folder]
#include "StateMapTestUtil.h"

#include "StateMap/MessageHandler.h"
#include "StateMap/StateChannel.h"
#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

void quiet(QtMsgType type, const QMessageLogContext&, const QString&)
{
    if (type == QtFatalMsg)
        abort();
}

/// Keeps every reply the map sends (answers to requests).
class RecordingPeer : public StateChannelPeer
{
public:
    int deliver(const char* data, int length) override
    {
        replies.emplace_back(data, size_t(length));
        return 1;
    }
    std::vector<std::string> replies;
};

/// The program's map, logging each call the decoder makes before it runs.
class LoggingMap : public StateMap
{
public:
    LoggingMap(TranslatorFactory* factory, StateChannelPeer* peer) : StateMap(factory, peer) {}

    bool channelSetState(const char* path, const State& state) override
    {
        note('S', path, state);
        return StateMap::channelSetState(path, state);
    }
    void channelModifyState(const char* path, const State& delta) override
    {
        note('M', path, delta);
        StateMap::channelModifyState(path, delta);
    }
    void channelReadState(const char* path, State& out) override
    {
        note('R', path, State());
        StateMap::channelReadState(path, out);
    }
    void channelAssignState(const char* path, const State& state) override
    {
        note('A', path, state);
        StateMap::channelAssignState(path, state);
    }

    std::vector<std::string> calls;
    /// Every path a call named, held as a node would hold its states, so
    /// that later messages find the value earlier ones left.
    std::map<std::string, qel::refptr<Property>> held;

private:
    void note(char kind, const char* path, const State& state)
    {
        std::string entry(1, kind);
        entry += path;
        entry += '|' + std::to_string(state._type) + '|';
        if (state._size > 0 && state.data())
            entry.append(state.data(), size_t(state._size));
        calls.push_back(entry);
        if (!held.count(path))
            held.emplace(path, property(path));
    }
};

/// One receiving side: map, peer and handler.
struct Receiver
{
    Receiver() : map(new LoggingMap(factory.get(), &peer))
    {
        handler.setReader(new varnel::test::LengthPrefixReader);
        map->addMessageHandler(&handler);
    }
    ~Receiver() { map->removeMessageHandler(&handler); }

    void receive(const uint8_t* data, size_t size, size_t piece)
    {
        for (size_t at = 0; at < size; at += piece) {
            handler.write(reinterpret_cast<const char*>(data) + at, qint64(std::min(piece, size - at)));
            map->processMessages();
        }
    }

    /// The state and its text of every path a call named.
    std::vector<std::string> outcome()
    {
        std::vector<std::string> result;
        for (const auto& [path, property] : map->held) {
            const State state = property->copyState();
            std::string entry = path + '|' + std::to_string(state._type) + '|';
            if (state._size > 0 && state.data())
                entry.append(state.data(), size_t(state._size));
            if (Translator* translator = property->translator())
                entry += '|' + translator->string().toStdString();
            result.push_back(entry);
        }
        return result;
    }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    RecordingPeer peer;
    qel::refptr<LoggingMap> map;
    MessageHandler handler;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;

    Receiver whole, pieces;
    whole.receive(data, size, size > 0 ? size : 1);
    pieces.receive(data, size, piece);
    if (whole.map->calls != pieces.map->calls || whole.peer.replies != pieces.peer.replies
        || whole.outcome() != pieces.outcome())
        __builtin_trap();
    return 0;
}
