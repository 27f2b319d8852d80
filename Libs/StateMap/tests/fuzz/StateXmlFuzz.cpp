// libFuzzer target over StateXML text, StateXML files and StateMapper blobs.
// The first byte picks the input kind (odd: a mapper blob; else with bit 3 a
// file, bit 1 checking its version, bit 2 merging; else a parsed document);
// the rest is the input. A small tree
// with listed states of several types, a child factory and a mapper takes the
// load, so restoring, child creation, the proxy redirect and the fragment
// reader are all reached; files go through the readers the program loads
// sessions and subtrees with.
//
// Random bytes seldom make well-formed XML: start from the seeds beside this
// file, with its dictionary:
//   bin/StateXmlFuzz -max_total_time=60 -dict=<this folder>/StateXmlFuzz.dict \
//       <new corpus folder> <this folder>/corpus/StateXmlFuzz
#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateMapper.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDomDocument>
#include <QXmlStreamReader>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

void quiet(QtMsgType type, const QMessageLogContext&, const QString&)
{
    if (type == QtFatalMsg)
        abort();
}

class Channel : public StateNode
{
public:
    Channel(StateNode* parent, const std::string& name) : StateNode(parent, name, parent->stateMap(), true)
    {
        states.push_back(addState("Gain", DoubleTranslator::createInitialState(0.5), Observe | Listed));
        states.push_back(addState("Label", StringTranslator::createInitialState("x", false), Listed));
        states.push_back(addState("Mute", TwoStateTranslator::createInitialState(false, false, "Off", "On"), Listed));
    }
    std::vector<qel::refptr<Property>> states;
};

class ChannelFactory : public ChildListTranslator::ChildFactory
{
public:
    explicit ChannelFactory(StateNode* mixer) : ChildFactory(mixer->childrenProperty()), m_mixer(mixer) {}
    State createChild(const char* name, const char* type) override
    {
        // Bounded: a file may name any number of children.
        if (std::string(type) == "Channel" && channels.size() < 16)
            channels.push_back(std::make_unique<Channel>(m_mixer, name));
        return State();
    }
    std::vector<std::unique_ptr<Channel>> channels;

private:
    StateNode* m_mixer;
};

/// The tree a document is restored into.
struct Session
{
    explicit Session(StateMap* map)
        : client(nullptr, "Client", map, false), mixer(&client, "Mixer", map, true),
          gain(mixer.addState("Gain", DoubleTranslator::createInitialState(0.5), StateNode::Listed)),
          proxy(mixer.addState("VolumeProxy", DoubleTranslator::createInitialState(0.5), 0)),
          request(mixer.addState("Request", StringTranslator::createInitialState("", false), 0)),
          channels(new ChannelFactory(&mixer)), mapper(new StateMapper(&client, "Mapper", map, true))
    {
        mapper->addMappedState(gain.get());
    }
    ~Session()
    {
        // A request state is never taken from a file, whatever it names.
        if (request->state() != StringTranslator::createInitialState("", false))
            abort();
        channels->removeFromProperty();
        channels->channels.clear();
    }

    StateNode client;
    StateNode mixer;
    qel::refptr<Property> gain;
    qel::refptr<Property> proxy;
    qel::refptr<Property> request;
    qel::refptr<ChannelFactory> channels;
    qel::refptr<StateMapper> mapper;
};

/// The input as a file that the readers open by name, as they open any file;
/// an anonymous in-memory file leaves nothing on disk.
class InputFile
{
public:
    InputFile() : m_fd(memfd_create("StateXmlFuzz", 0)), m_name(QStringLiteral("/proc/self/fd/%1").arg(m_fd)) {}
    bool write(const QByteArray& bytes) const
    {
        return m_fd >= 0 && ftruncate(m_fd, 0) == 0
               && pwrite(m_fd, bytes.constData(), size_t(bytes.size()), 0) == bytes.size();
    }
    const QString& name() const { return m_name; }

private:
    int m_fd;
    QString m_name;
};

void loadXml(const QByteArray& text)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    Session session(map.get());
    QDomDocument document;
    if (StateDeSerializer::parseDocument(text, &document)) {
        qel::refptr<StateDeSerializer> reader(new StateDeSerializer(&document, map.get(), "/", false));
        StateDeSerializer::LoadScope scope(reader.get());
        session.client.deserialize(true, nullptr);
        reader->deserializeInto("/Client/Mixer/Gain");
        session.mapper->selectMapping("A", false);
        StateDeSerializer::readNode(map.get(), document.documentElement(), "/Fragment/", "1.0", "1.4.1.0");
    }
    QXmlStreamReader stream(text);
    for (int i = 0; i < 64 && stream.readNextStartElement(); ++i) {
        if (stream.name() == QLatin1String("state"))
            StateDeSerializer::readState(map.get(), stream, "/Stream/");
    }
}

/// A session file loaded as the program loads one (the version checked or
/// not, merged or not), then a subtree of it read by file name and as text.
void loadFile(const QByteArray& text, uint8_t mode)
{
    static const InputFile file;
    if (!file.write(text))
        return;
    const bool checkVersion = mode & 2;
    const bool merge = mode & 4;
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    Session session(map.get());
    qel::refptr<StateDeSerializer> reader(new StateDeSerializer(file.name(), map.get(), QStringLiteral("1.4.1.0"),
                                                                QString(), QStringLiteral("/"),
                                                                (checkVersion ? StateDeSerializer::CheckVersion : 0) |
                                                                    (merge ? StateDeSerializer::Merge : 0)));
    {
        StateDeSerializer::LoadScope scope(reader.get());
        if (reader->isRegistered())
            session.client.deserialize(true, nullptr);
    }
    reader->readFile(file.name(), QStringLiteral("/Client/Mixer"), QStringLiteral("/Copy/"));
    reader->readString(QString::fromUtf8(text), QStringLiteral("/Client"), QStringLiteral("/Text/"));
}

void unpackBlob(const QByteArray& bytes)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    StateNode client(nullptr, "Client", map.get(), false);
    auto a = client.addState("A", State(StateType::ByteArray, 4), StateNode::Listed);
    auto b = client.addState("B", DoubleTranslator::createInitialState(0.5), StateNode::Listed);
    qel::refptr<StateMapper> mapper(new StateMapper(&client, "Mapper", map.get(), true));
    mapper->addMappedState(a.get());
    mapper->addMappedState(b.get());
    mapper->selectMapping("Start", false);
    qel::refptr<Property> blob(map->property("/Client/Mapper/state_Fuzz"));
    blob->setState(State(StateType::Buffer, bytes.size(), bytes.constData()), true);
    mapper->childList()->addChild("state_Fuzz", "Property");
    mapper->selectMapping("Fuzz", false);
}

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
    const QByteArray input(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    if (data[0] & 1)
        unpackBlob(input);
    else if (data[0] & 8)
        loadFile(input, data[0]);
    else
        loadXml(input);
    return 0;
}
