#include "StateMap/StateDeSerializer.h"

#include "LogExcerpt.h"
#include "StateElementTable.h"
#include "StateXmlScanner.h"

#include "StateMap/MeteredIdleStateMap.h"
#include "StateMap/StatePath.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/StateValidation.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"
#include "qelBase/BoundedFile.h"

#include <QCoreApplication>
#include <QDomElement>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QXmlStreamReader>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

QEL_PAUSE_HOOK_DEFINE(StateDeSerializerPausePoint);

namespace {

using statemap::excerpt;

/// A path, name or text from a file as a warning prints it.
#define EXCERPT(text) excerpt(text).constData()

const QString kStateXml = QStringLiteral("StateXML");
const QString kSubset = QStringLiteral("subset");
const QString kNode = QStringLiteral("node");
const QString kState = QStringLiteral("state");
const QString kName = QStringLiteral("name");
const QString kType = QStringLiteral("type");
const QString kSize = QStringLiteral("size");

/// A name from a file must name one entry: a "/" in it would address
/// states of other nodes.
bool usableName(const QString& name, const char* what, const QString& where)
{
    if (!name.contains(QLatin1Char('/')))
        return true;
    qWarning("StateDeSerializer: %s name \"%s\" below %s contains \"/\"; skipped", what,
             qUtf8Printable(excerpt(name)), qUtf8Printable(excerpt(where)));
    return false;
}

/// Decimal attribute value; `fallback` when missing, nullopt-like false when
/// present but not a number.
bool intAttribute(const QDomElement& e, const QString& key, int fallback, int* out)
{
    if (!e.hasAttribute(key)) {
        *out = fallback;
        return true;
    }
    bool ok = false;
    *out = e.attribute(key).toInt(&ok, 10);
    return ok;
}

/// The length Base64 text in its plain form (a multiple of 4 characters
/// of the alphabet, with "=" only as the last one or two) decodes to, or
/// -1 for any other text.
int plainBase64Length(std::string_view text)
{
    const size_t n = text.size();
    if (n == 0 || n % 4 != 0 || n > size_t(std::numeric_limits<int>::max()))
        return -1;
    const int padding = text[n - 1] != '=' ? 0 : text[n - 2] == '=' ? 2 : 1;
    return int(n / 4 * 3) - padding;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VARNEL_BASE64_BLOCKS 1
/// Sixteen characters of the alphabet to twelve bytes at `out`; false when
/// one is outside it. Each character's high and low nibble select a bit
/// set of the places that nibble is valid in; a character is valid when
/// the two sets meet. Its value is the character plus an offset chosen by
/// the high nibble ("/" shares "+"'s and takes 3 less).
__attribute__((target("ssse3"))) bool decodeBase64Block(const uint8_t* in, char* out)
{
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
    const __m128i low = _mm_and_si128(text, nibble);
    // High nibble 2 ("+", "/"): 1; 3 (digits): 2; 4 and 6 (letters A-O,
    // a-o): 4; 5 and 7 (P-Z, p-z): 8; any other: none.
    const __m128i highBits = _mm_setr_epi8(0, 0, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
    // Low nibble 0: digit, P, p; 1-9: digit and letters; A: letters; B and
    // F: "+" or "/", and letters A-O; C-E: letters A-O.
    const __m128i lowBits =
        _mm_setr_epi8(0x0a, 0x0e, 0x0e, 0x0e, 0x0e, 0x0e, 0x0e, 0x0e, 0x0e, 0x0e, 0x0c, 0x05, 0x04, 0x04, 0x04, 0x05);
    const __m128i valid = _mm_and_si128(_mm_shuffle_epi8(highBits, high), _mm_shuffle_epi8(lowBits, low));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(valid, _mm_setzero_si128())) != 0)
        return false;
    const __m128i offsets = _mm_setr_epi8(0, 0, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i slash = _mm_and_si128(_mm_cmpeq_epi8(text, _mm_set1_epi8('/')), _mm_set1_epi8(-3));
    const __m128i values = _mm_add_epi8(_mm_add_epi8(text, _mm_shuffle_epi8(offsets, high)), slash);
    // Pairs of 6 bits to 12, pairs of 12 to 24, then each group's three
    // bytes first to last.
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes =
        _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    alignas(16) char block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), bytes);
    std::memcpy(out, block, 12);
    return true;
}

bool hasBase64Blocks()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

/// Decodes plain Base64 (see plainBase64Length) into `out`, which holds
/// that many bytes; false at a character outside the alphabet. Files hold
/// one payload per state, and this is several times faster than the general
/// decoder, which still judges every other text.
bool decodePlainBase64(std::string_view text, char* out, int length)
{
    static const auto table = [] {
        std::array<int8_t, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[uint8_t(alphabet[i])] = int8_t(i);
        return t;
    }();
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    const int characters = int(text.size()) - (int(text.size()) / 4 * 3 - length);
    int written = 0;
    int i = 0;
#ifdef VARNEL_BASE64_BLOCKS
    // Sixteen characters at a time while they are whole groups.
    if (hasBase64Blocks()) {
        for (; i + 16 <= characters && written + 12 <= length; i += 16, written += 12) {
            if (!decodeBase64Block(in + i, out + written))
                return false;
        }
        // The rest (under sixteen characters, the last group's without its
        // padding) as one more block filled with "A" (zero bits): its
        // first bytes are what the groups and bits below would give.
        const int rest = characters - i;
        if (rest > 0 && rest < 16) {
            uint8_t block[16];
            std::memset(block, 'A', sizeof block);
            std::memcpy(block, in + i, size_t(rest));
            char bytes[12];
            if (!decodeBase64Block(block, bytes))
                return false;
            std::memcpy(out + written, bytes, size_t(length - written));
            return true;
        }
    }
#endif
    // Whole groups of four characters to three bytes; the last group, when
    // padded, bit by bit below.
    for (; i + 4 <= characters && written + 3 <= length; i += 4) {
        const int8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
        if ((a | b | c | d) < 0)
            return false;
        const uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        out[written++] = char(group >> 16);
        out[written++] = char((group >> 8) & 0xff);
        out[written++] = char(group & 0xff);
    }
    uint32_t bits = 0;
    int held = 0;
    for (; i < characters; ++i) {
        const int8_t value = table[in[i]];
        if (value < 0)
            return false;
        bits = (bits << 6) | uint32_t(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            if (written < length)
                out[written++] = char((bits >> held) & 0xff);
        }
    }
    return written == length;
}

ChildListTranslator* childListOf(Property* list)
{
    return list ? qobject_cast<ChildListTranslator*>(list->translator()) : nullptr;
}

/// A state the map holds a value of that its node does not list is one no
/// file was written with: a request, a trigger, a live value. Such a state
/// acts when written, so a file never writes it (it may come from anyone).
bool refusedFromFile(StateMap* map, const std::string& path, bool listed)
{
    if (listed)
        return false;
    if (!map->hasProperty(path.c_str()) || map->getProperty(path.c_str())->state()._type == StateType::Empty)
        return false;
    qWarning("StateDeSerializer: %s is not a saved state; its value in the file is ignored", EXCERPT(path));
    return true;
}

bool refusedFromFile(StateMap* map, const QString& path, bool listed)
{
    return !listed && refusedFromFile(map, path.toStdString(), listed);
}

/// The largest payload a node's pass compares with what its property holds
/// before storing it again (see StateDeSerializer::storedValueStands): a
/// clip's values are far smaller, and a larger one is stored as before.
constexpr int kComparedBytes = 256;

/// Stores into `map` are seen by the values' holders alone: no peer gets
/// their messages and no meter counts them.
bool storesAreQuiet(StateMap* map)
{
    return map && !map->peer() && !dynamic_cast<MeteredIdleStateMap*>(map);
}

/// The id restoreNode gives an empty name (which the table has none for).
constexpr int kEmptyName = -2;

/// The table's id of a name from a child list (UTF-8 up to its NUL, read
/// as QString::fromUtf8 reads it), kEmptyName for "", or kNone when the
/// document has no such name.
int idOfListedName(const StateElementTable& table, const char* name)
{
    const std::string_view bytes(name);
    if (bytes.empty())
        return kEmptyName;
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; }))
        return table.stringId(bytes);
    return table.stringId(QString::fromUtf8(name));
}

/// A set of ids (not kNone, nor below kEmptyName) for one node's restore:
/// open addressing in one block, where a set of strings allocates a node
/// per name.
class IdSet
{
public:
    explicit IdSet(size_t expected)
    {
        size_t size = 16;
        while (size < expected * 2)
            size *= 2;
        m_slots.assign(size, kFree);
    }
    bool contains(int id) const
    {
        const size_t mask = m_slots.size() - 1;
        for (size_t i = slotOf(id);; i = (i + 1) & mask) {
            if (m_slots[i] == id)
                return true;
            if (m_slots[i] == kFree)
                return false;
        }
    }
    /// False when it was there already.
    bool insert(int id)
    {
        if ((m_count + 1) * 2 > m_slots.size())
            grow();
        const size_t mask = m_slots.size() - 1;
        for (size_t i = slotOf(id);; i = (i + 1) & mask) {
            if (m_slots[i] == id)
                return false;
            if (m_slots[i] == kFree) {
                m_slots[i] = id;
                ++m_count;
                return true;
            }
        }
    }

private:
    static constexpr int kFree = std::numeric_limits<int>::min();
    size_t slotOf(int id) const { return size_t(uint32_t(id) * 0x9e3779b9u) & (m_slots.size() - 1); }
    void grow()
    {
        std::vector<int> old(m_slots.size() * 2, kFree);
        old.swap(m_slots);
        m_count = 0;
        for (const int id : old) {
            if (id != kFree)
                insert(id);
        }
    }

    std::vector<int> m_slots;
    size_t m_count = 0;
};

} // namespace

// ------------------------------------------------------------- LoadScope

void StateDeSerializer::LoadScope::finish(LoadProgress* progress)
{
    if (!m_reader)
        return;
    qel::refptr<StateDeSerializer> reader = std::move(m_reader);
    m_reader.reset();
    if (!reader->isRegistered())
        return;
    qel::refptr<StateMap> map(reader->map());
    map->setDeserializer(nullptr);
    map->refreshAll(progress);
}

// ------------------------------------------------------------- construction

StateDeSerializer::StateDeSerializer() : m_elements(new StateElementTable) {}

/// What readFile made: the table, or why there is none.
class StateDeSerializer::FileRead
{
public:
    QString fileName;
    std::unique_ptr<StateElementTable> elements = std::make_unique<StateElementTable>();
    /// Read whole (within the bound), parsed or not.
    bool read = false;
    qint64 fileBytes = 0;
    bool parsed = false;
    QString error;
};

std::shared_ptr<StateDeSerializer::FileRead> StateDeSerializer::readFile(const QString& fileName)
{
    auto read = std::make_shared<FileRead>();
    read->fileName = fileName;
    qel::PauseHook<StateDeSerializerPausePoint>::pass(StateDeSerializerPausePoint::ReadStarted, read.get());
    // A song comes from anywhere: its name may lead to a FIFO, a device or
    // a file larger than any the program writes. Held open, it is read
    // again from the file read first, whatever the name leads to by then.
    QFile file(fileName);
    QByteArray bytes;
    if (!qel::openForReading(file, QIODevice::ReadOnly, &read->error)
        || !qel::readOpenedFile(file, kMaxFileBytes, &bytes, &read->error))
        return read;
    read->read = true;
    read->fileBytes = bytes.size();
    // One pass into the table: no document tree, and the depth bound holds
    // before anything deeper is kept. The file's bytes take its text as they
    // are read; what the scanner leaves to the stream reader is read again
    // from the file, untouched.
    read->parsed = read->elements->readInPlace(std::move(bytes), kMaxDepth);
    if (!read->parsed) {
        qel::PauseHook<StateDeSerializerPausePoint>::pass(StateDeSerializerPausePoint::QuickReadGivenUp, read.get());
        if (qel::readOpenedFile(file, kMaxFileBytes, &bytes, &read->error))
            read->parsed =
                read->elements->read(bytes, kMaxDepth, &read->error, StateElementTable::Reader::StreamReader);
    }
    if (!read->parsed) {
        // The reader's message may quote the file (an entity's name).
        read->error = excerpt(read->error);
        qWarning("StateDeSerializer: %s not read: %s", qUtf8Printable(fileName), qUtf8Printable(read->error));
    }
    return read;
}

StateDeSerializer::StateDeSerializer(const QString& fileName, StateMap* map, const QString& appVersion,
                                     const QString&, const QString& prefix, int flags)
    : StateDeSerializer(readFile(fileName), map, appVersion, prefix, flags)
{
}

StateDeSerializer::StateDeSerializer(const std::shared_ptr<FileRead>& read, StateMap* map,
                                     const QString& appVersion, const QString& prefix, int flags)
    : m_map(map), m_elements(new StateElementTable), m_prefix(prefix), m_appVersion(appVersion),
      m_merge((flags & Merge) != 0)
{
    m_error = read->error;
    if (!read->read)
        return;
    if (!m_prefix.endsWith(QLatin1Char('/')))
        m_prefix += QLatin1Char('/');
    m_prefixUtf8 = m_prefix.toStdString();
    if (!read->parsed)
        return;
    m_elements = std::move(read->elements);
    const QString& fileName = read->fileName;
    const qint64 fileBytes = read->fileBytes;
    m_fileName = fileName;

    const bool isStateXml = m_elements->rootTag() == kStateXml;
    bool accept = true;
    if (flags & CheckVersion) {
        const QString rev = m_elements->rootRev();
        accept = isStateXml && rev == appVersion;
        if (accept) {
            m_fileVersion = rev;
        } else {
            qWarning("StateSerializer denied the File due to version mismatch. FileName: %s",
                     qUtf8Printable(fileName));
            qWarning("File Version: %s", qUtf8Printable(excerpt(rev)));
            qWarning("Application Version: %s", qUtf8Printable(appVersion));
        }
    } else if (isStateXml) {
        m_fileVersion = m_elements->rootRev();
    }
    if (accept && m_map) {
        m_map->setDeserializer(this);
        // About a property for every element: the registry is sized once.
        // Not beyond a state for every 64 bytes (the program's own take more):
        // the room is made, and filled, whatever the file then holds.
        m_map->reserveProperties(std::min(size_t(m_elements->at(m_elements->root()).end), size_t(fileBytes / 64)));
    }
    m_quietStores = storesAreQuiet(m_map.get());
    m_compatible = compareVersions(m_appVersion, m_fileVersion) < 1;
    // One text for both: every state read compares them.
    if (m_fileVersion == m_appVersion)
        m_fileVersion = m_appVersion;
}

StateDeSerializer::StateDeSerializer(QDomDocument* document, StateMap* map, const QString& prefix, bool merge)
    : m_map(map), m_elements(new StateElementTable), m_document(document ? *document : QDomDocument()),
      m_prefix(prefix), m_merge(merge)
{
    m_prefixUtf8 = m_prefix.toStdString();
    m_elements->take(m_document);
    if (m_map)
        m_map->setDeserializer(this);
    m_quietStores = storesAreQuiet(m_map.get());
}

StateDeSerializer::~StateDeSerializer() = default;

const QDomDocument& StateDeSerializer::document() const
{
    if (m_document.isNull() && hasDocument() && !m_fileName.isEmpty()) {
        QByteArray bytes;
        QString error;
        if (qel::readRegularFile(m_fileName, kMaxFileBytes, &bytes, &error))
            parseDocument(bytes, &m_document);
    }
    return m_document;
}

bool StateDeSerializer::hasDocument() const
{
    return m_elements && !m_elements->isEmpty();
}

bool StateDeSerializer::isRegistered() const
{
    return m_map && m_map->deserializer() == this;
}

// ------------------------------------------------------------- restoring

bool StateDeSerializer::restoreNode(StateNode* node, bool recursive, StateNode::ProgressHandler* handler)
{
    if (!node || !m_map)
        return false;
    const std::string nodePathUtf8 = node->path();
    const QString nodePath = QString::fromStdString(nodePathUtf8);
    // Through the index: a search from the root for each of a node's n
    // children walks its n siblings each time.
    const int element = indexedElement(nodePathUtf8);
    if (element == StateElementTable::kNone)
        return false;
    const StateElementTable& elements = *m_elements;

    StateMap* map = m_map.get();
    // Long work inside a step (a factory making the nodes of a long list)
    // reports to the same handler.
    const StateMap::LoadProgressScope reporting(map, handler);
    if (handler && handler->stopped())
        return false;
    qel::refptr<Property> children(map->property(nodePathUtf8 + "/children"));
    // The list as it stands, in a copy of its own: restoring changes the list.
    State listCopy;
    std::vector<ChildListTranslator::Entry> listedBefore;
    if (children->state()._type == StateType::ChildList) {
        listCopy = children->state().deepCopy();
        if (!ChildListTranslator::parseEntries(listCopy, listedBefore))
            listedBefore.clear();
    }
    // Names are compared as the table's string ids: a name of the list the
    // document does not hold (kNone) matches no element.
    std::vector<int> listedIds;
    listedIds.reserve(listedBefore.size());
    for (const ChildListTranslator::Entry& entry : listedBefore)
        listedIds.push_back(idOfListedName(elements, entry.name));
    // The names the list holds as this function leaves it, and those the
    // document mentions: sets, as a node may have thousands.
    IdSet listedNames(listedIds.size() + 16);
    for (const int id : listedIds) {
        if (id != StateElementTable::kNone)
            listedNames.insert(id);
    }
    IdSet matched(listedIds.size() + 16);

    // First the node's own states are read and every name the list lacks is
    // collected; then the list takes all of them in one change (a node of n
    // children would otherwise copy its list n times); then the child nodes
    // are restored in document order.
    std::vector<QByteArray> newNames;
    std::vector<QByteArray> newTypes;
    auto addToList = [&](const QString& name, int id, const QString& type) {
        newNames.push_back(name.toUtf8());
        newTypes.push_back(type.toUtf8());
        listedNames.insert(id);
    };
    // Held until their names are listed: a child factory watching the list
    // (a StateMapper learning its sets) then finds each restored property
    // alive with its value.
    std::vector<qel::refptr<Property>> held;
    std::vector<int> nodeElements;
    IdSet restoredNodes(16);

    // The node's own states, in the order it made them, which is the order
    // its file lists them in: most of its states are found there, without
    // the registry (a live property is the one the registry holds for its path).
    std::vector<qel::refptr<Property>> ownStates;
    if (node->stateMap() == map)
        ownStates = node->states();
    size_t nextOwn = 0;
    auto ownState = [&](const std::string& path) -> const qel::refptr<Property>* {
        // A few ahead at most: the states it made but does not list lie
        // between those the file holds.
        const size_t end = std::min(ownStates.size(), nextOwn + 8);
        for (size_t i = nextOwn; i < end; ++i) {
            if (ownStates[i] && ownStates[i]->path() == path) {
                nextOwn = i + 1;
                return &ownStates[i];
            }
        }
        return nullptr;
    };
    // The path of each state, built in one buffer: the node's path, "/",
    // the name and, for the probe, "Proxy".
    std::string path = nodePathUtf8;
    path += '/';
    const size_t nameAt = path.size();

    for (int e = elements.firstChild(element); e != StateElementTable::kNone; e = elements.nextSibling(e)) {
        const StateElementTable::Element& entry = elements.at(e);
        const QString& name = elements.name(e);
        const int id = entry.nameId == StateElementTable::kNone ? kEmptyName : entry.nameId;
        const std::string_view bytes = elements.nameBytes(e);
        const bool slash = bytes.find('/') != std::string_view::npos;
        if (entry.tag == StateElementTable::Tag::Node) {
            if (slash && !usableName(name, "node", nodePath))
                continue;
            if (!listedNames.contains(id))
                addToList(name, id, elements.type(e));
            // A node named twice is restored once, from its first element
            // (the one every lookup of its states finds).
            if (restoredNodes.insert(id))
                nodeElements.push_back(e);
            matched.insert(id);
        } else if (entry.tag == StateElementTable::Tag::State) {
            if (name.isEmpty() || (slash && !usableName(name, "state", nodePath))) {
                qWarning("StateDeSerializer: a state without a name below %s; skipped",
                         qUtf8Printable(excerpt(nodePath)));
                continue;
            }
            const bool listed = listedNames.contains(id);
            path.resize(nameAt);
            // The table keeps a name's UTF-8; other than ASCII, as the
            // name's own conversion gives it.
            if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; }))
                path.append(bytes.data(), bytes.size());
            else
                path += name.toStdString();
            const size_t directSize = path.size();
            path += "Proxy";
            const bool proxy = map->hasProperty(path.c_str());
            if (!listed) {
                const std::string direct = path.substr(0, directSize);
                if (refusedFromFile(map, direct, listed) || (proxy && refusedFromFile(map, path, listed)))
                    continue;
            }
            if (!proxy)
                path.resize(directSize);
            if (const qel::refptr<Property>* own = ownState(path))
                held.push_back(*own);
            else
                held.push_back(map->property(path));
            readTableStateAgain(e, held.back().get());
            matched.insert(id);
            if (!listed)
                addToList(name, id, QStringLiteral("Property"));
        }
    }
    if (!newNames.empty()) {
        if (ChildListTranslator* list = childListOf(children.get())) {
            std::vector<ChildListTranslator::Addition> additions;
            additions.reserve(newNames.size());
            for (size_t i = 0; i < newNames.size(); ++i)
                additions.push_back({newNames[i].constData(), newTypes[i].constData()});
            list->addChildren(additions);
        }
    }
    held.clear();
    ownStates.clear();
    // The list's factory may have been stopped half-way through its names.
    if (handler && handler->stopped())
        return false;

    if (handler && !handler->isActive() && !nodeElements.empty()) {
        handler->setPosition(0.0f);
        handler->setTotal(float(elements.countNodes(element)));
    }
    // The progress text's translation is looked up once for all the node's
    // children: a session's clips are a hundred thousand children of one node.
    QString reading;
    for (const int e : nodeElements) {
        const QString& name = elements.name(e);
        if (handler && handler->isActive()) {
            if (reading.isNull())
                reading = QCoreApplication::translate("StateDeSerializer", "Reading %1...",
                                                      "Progress in state de-serializer");
            handler->progress(1.0f / handler->total(), reading.arg(name));
            if (handler->stopped())
                return false;
        }
        auto* child = dynamic_cast<StateNode*>(node->child(name.toStdString()));
        if (!child) {
            qWarning("StateDeSerializer: nothing below %s makes the node %s (type %s); its states are skipped",
                     qUtf8Printable(excerpt(nodePath)), qUtf8Printable(excerpt(name)),
                     qUtf8Printable(excerpt(elements.type(e))));
        } else if (recursive) {
            child->deserialize(recursive, handler);
        }
    }
    if (handler && handler->stopped())
        return false;

    if (!m_merge) {
        // What the file does not name goes, except the fixed nodes, which
        // nothing would bring back; all in one change of the list. A name
        // listed k times takes up to k of its children, first to last, up to
        // the first fixed one.
        QHash<QString, int> unmatched;
        QStringList order;
        for (size_t i = 0; i < listedBefore.size(); ++i) {
            if (listedIds[i] != StateElementTable::kNone && matched.contains(listedIds[i]))
                continue;
            const QString name = QString::fromUtf8(listedBefore[i].name);
            if (unmatched[name]++ == 0)
                order << name;
        }
        std::vector<qel::INode*> gone;
        for (const QString& name : order) {
            const std::string key = name.toStdString();
            const int times = unmatched.value(name);
            if (times == 1 || node->countChildren(key) <= 1) {
                auto* child = dynamic_cast<StateNode*>(node->child(key));
                if (child && !child->isFixed())
                    gone.push_back(child);
                continue;
            }
            int taken = 0;
            for (qel::INode* c : node->children(key)) {
                auto* child = dynamic_cast<StateNode*>(c);
                if (taken == times || !child || child->isFixed())
                    break;
                gone.push_back(child);
                ++taken;
            }
        }
        if (!gone.empty())
            node->removeChildNodes(gone);
    }
    return true;
}

bool StateDeSerializer::deserializeInto(const QString& path)
{
    if (!m_map)
        return false;
    // As restorePath, through the index: every listed state a restored node
    // creates asks here, and a search from the root for each would cost the
    // square of a session's size.
    const QByteArray key = path.toUtf8();
    const int element = elementOfPath(std::string_view(key.constData(), size_t(key.size())));
    if (element == StateElementTable::kNone)
        return false;
    // A malformed or untyped element leaves the map as it was: no property
    // is made for it.
    int type = StateType::Empty;
    int size = 0;
    if (!m_elements->typeAndSize(element, StateType::Empty, &type, &size)) {
        qWarning("StateDeSerializer: %s has a malformed type or size; skipped",
                 EXCERPT(std::string_view(key.constData(), size_t(key.size()))));
        return false;
    }
    if (type == StateType::Empty)
        return false;
    qel::refptr<Property> property(m_map->getProperty(key.constData()));
    return applyEncodedState(m_map.get(), property.get(), type, size, m_elements->textView(element), m_fileVersion,
                             m_appVersion);
}

bool StateDeSerializer::restoreProperty(Property* property)
{
    if (!m_map || !property)
        return false;
    const int element = elementOfPath(property->path());
    if (element == StateElementTable::kNone)
        return false;
    return readTableState(element, property);
}

bool StateDeSerializer::holdsValueFor(const Property* property)
{
    if (!m_map || !property)
        return false;
    const int element = elementOfPath(property->path());
    if (element == StateElementTable::kNone)
        return false;
    int type = StateType::Empty;
    int size = 0;
    if (!m_elements->typeAndSize(element, StateType::Empty, &type, &size) || type == StateType::Empty)
        return false;
    const int32_t held = property->state()._type;
    if (held != StateType::Empty && held != type)
        return false;
    // A payload a store took as it decodes passes the checks again.
    if (m_elements->at(element).storedAsRead)
        return true;
    State state;
    return decodeState(property, type, size, m_elements->textView(element), m_fileVersion, m_appVersion, &state);
}

int StateDeSerializer::elementOfPath(std::string_view path) const
{
    // The part after the first occurrence of the prefix (UTF-8 finds the
    // same place in bytes as in characters).
    std::string_view lookup = path;
    if (!path.empty()) {
        const size_t at = path.find(m_prefixUtf8);
        if (at != std::string_view::npos)
            lookup = path.substr(at + m_prefixUtf8.size());
    }
    return indexedElement(lookup);
}

QStringView StateDeSerializer::widened(std::string_view name) const
{
    // A state name is nearly always ASCII: widened in place, no allocation.
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return uchar(c) < 0x80; });
    if (!ascii) {
        m_lookup = QString::fromUtf8(name.data(), int(name.size()));
        return m_lookup;
    }
    m_lookup.resize(int(name.size()));
    QChar* out = m_lookup.data();
    for (size_t i = 0; i < name.size(); ++i)
        out[i] = QLatin1Char(name[i]);
    return m_lookup;
}

int StateDeSerializer::childOf(int parent, std::string_view name) const
{
    // An ASCII name's bytes are the table's form of it: found by its string
    // id, not converted.
    if (std::all_of(name.begin(), name.end(), [](char c) { return uchar(c) < 0x80; }))
        return m_elements->childNamed(parent, m_elements->stringId(name));
    return m_elements->child(parent, widened(name));
}

int StateDeSerializer::indexedElement(std::string_view lookup) const
{
    const StateElementTable& elements = *m_elements;
    const int root = elements.root();
    if (root == StateElementTable::kNone)
        return StateElementTable::kNone;
    // A plain path ("A/B/C", with or without one "/" before and after) is
    // split where it stands, without a string per component: every state a
    // session creates asks here.
    std::string_view path = lookup;
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const size_t last = path.rfind('/');
    const bool nested = last != std::string_view::npos && last > 0;
    // The states of one node ask one after the other: its element is kept
    // for the next. m_lastParentPath is plain (no "//", no "/" at either
    // end), so a path of it, "/" and a name without "/" is plain too.
    if (nested && last + 1 < path.size() && m_lastParent != StateElementTable::kNone &&
        path.substr(0, last) == m_lastParentPath) {
        const std::string_view name = path.substr(last + 1);
        int found = StateElementTable::kNone;
        if (m_lastFound != StateElementTable::kNone &&
            std::all_of(name.begin(), name.end(), [](char c) { return uchar(c) < 0x80; }))
            found = elements.nextNamed(m_lastFound, name);
        if (found == StateElementTable::kNone)
            found = childOf(m_lastParent, name);
        if (found != StateElementTable::kNone)
            m_lastFound = found;
        return found;
    }
    if (!path.empty() && path.front() != '/' && path.back() != '/' && path.find("//") == std::string_view::npos) {
        const std::string_view whole = path;
        int element = root;
        int parent = root;
        while (element != StateElementTable::kNone) {
            const size_t slash = path.find('/');
            parent = element;
            element = childOf(element, path.substr(0, slash));
            if (slash == std::string_view::npos)
                break;
            path.remove_prefix(slash + 1);
        }
        if (element != StateElementTable::kNone && nested) {
            m_lastParentPath.assign(whole.substr(0, last));
            m_lastParent = parent;
            m_lastFound = element;
        }
        return element;
    }
    // Else the components findElement matches, level by level, each the
    // first child of its name.
    int element = root;
    const QString whole = QString::fromUtf8(lookup.data(), int(lookup.size()));
    QString remainder = whole;
    while (true) {
        const QString first = qel::statepath::firstComponent(remainder);
        // An empty component matches in ways of its own: the plain search.
        if (first.isEmpty())
            return elements.find(root, whole);
        element = elements.child(element, first);
        if (element == StateElementTable::kNone || remainder.isEmpty())
            return element;
    }
}

bool StateDeSerializer::readTableState(int index, Property* property)
{
    int type = StateType::Empty;
    int size = 0;
    if (!m_elements->typeAndSize(index, StateType::Empty, &type, &size)) {
        qWarning("StateDeSerializer: %s has a malformed type or size; skipped", EXCERPT(property->path()));
        return false;
    }
    if (type == StateType::Empty)
        return false;
    // The payload read where the table keeps it, without a copy.
    State state;
    if (!decodeState(property, type, size, m_elements->textView(index), m_fileVersion, m_appVersion, &state))
        return false;
    // Whether the store keeps the payload as it decodes (a file of this
    // version, no transient field reset, no filter's change): a node's pass
    // over the same element may then find it standing (storedValueStands).
    // Kept before the store, which resets fields in the buffer it stores.
    char decoded[kComparedBytes];
    const bool compared = state._size > 0 && state._size <= kComparedBytes && state._size == size &&
                          (m_fileVersion.isSharedWith(m_appVersion) || m_fileVersion == m_appVersion);
    if (compared)
        std::memcpy(decoded, state.data(), size_t(size));
    if (!storeState(m_map.get(), property, std::move(state)))
        return false;
    if (compared) {
        const State& stored = property->state();
        if (stored._type == type && stored._size == size && std::memcmp(stored.data(), decoded, size_t(size)) == 0)
            m_elements->at(index).storedAsRead = true;
    }
    return true;
}

bool StateDeSerializer::storedValueStands(int index, const Property* property) const
{
    // Storing the same bytes again would replace the buffer with an equal
    // one and tell: the filters (none here), the observers (silent while a
    // reader is registered), the peer and the meter (none: m_quietStores).
    // The translator's reset of transient fields, which the store also asks
    // for, leaves them as they are: the first store kept the payload as it
    // decodes, and the reset depends on the type and the bytes alone.
    // A value changed in the meantime, even in place in its buffer, differs
    // from the payload and is stored afresh.
    if (!m_quietStores || !m_elements->at(index).storedAsRead || !m_map->hasDeserializer() ||
        property->hasLocalFilters())
        return false;
    int type = StateType::Empty;
    int size = 0;
    if (!m_elements->typeAndSize(index, StateType::Empty, &type, &size))
        return false;
    const State& held = property->state();
    if (held._type != type || held._size != size || size <= 0 || size > kComparedBytes || !held.data())
        return false;
    const std::string_view text = m_elements->textView(index);
    if (plainBase64Length(text) != size)
        return false;
    char decoded[kComparedBytes];
    return decodePlainBase64(text, decoded, size) && std::memcmp(decoded, held.data(), size_t(size)) == 0;
}

bool StateDeSerializer::readTableStateAgain(int index, Property* property)
{
    return storedValueStands(index, property) || readTableState(index, property);
}

bool StateDeSerializer::restorePath(StateMap* map, const QDomDocument& document, const QString& prefix,
                                    const QString& path, const QString& fileVersion, const QString& appVersion)
{
    QString lookup = path;
    if (!path.isEmpty()) {
        const int at = path.indexOf(prefix);
        if (at >= 0)
            lookup = path.mid(at + prefix.size());
    }
    const QDomNode element = findElement(document.documentElement(), lookup);
    if (element.isNull())
        return false;
    return readStateElement(map, element, path, fileVersion, appVersion);
}

bool StateDeSerializer::readNode(StateMap* map, const QDomNode& node, const QString& prefix,
                                 const QString& fileVersion, const QString& appVersion)
{
    if (!node.isElement())
        return true;
    const QDomElement element = node.toElement();
    const QString tag = element.tagName();
    const bool container = tag == kStateXml || tag == kNode || tag == kSubset;
    if (container) {
        qel::refptr<Property> list(map->property((prefix + QStringLiteral("children")).toStdString()));
        const int32_t type = list->state()._type;
        if (type != StateType::ChildList && type != StateType::Empty)
            return false;
        const QStringList names = type == StateType::ChildList ? ChildListTranslator::namesOf(list->state())
                                                                : QStringList();
        const QSet<QString> listedBefore(names.begin(), names.end());
        list->setState(ChildListTranslator::createInitialState(), true);
        ChildListTranslator* translator = childListOf(list.get());
        for (QDomElement c = element.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
            const QString name = c.attribute(kName);
            if (!usableName(name, "element", prefix))
                continue;
            if (c.tagName() == kState && !name.isEmpty() &&
                refusedFromFile(map, prefix + name, listedBefore.contains(name)))
                continue;
            if (translator)
                translator->addChild(name.toUtf8().constData(), nullptr);
            const QString childTag = c.tagName();
            const bool childContainer = childTag == kStateXml || childTag == kNode || childTag == kSubset;
            readNode(map, c, childContainer ? prefix + name + QLatin1Char('/') : prefix, fileVersion,
                     appVersion);
        }
        return true;
    }
    if (tag == kState) {
        const QString name = element.attribute(kName);
        if (name.isEmpty() || !usableName(name, "state", prefix))
            return false;
        return readStateElement(map, element, prefix + name, fileVersion, appVersion);
    }
    return true;
}

bool StateDeSerializer::readState(StateMap* map, QXmlStreamReader& reader, const QString& prefix)
{
    const QXmlStreamAttributes attributes = reader.attributes();
    if (!attributes.hasAttribute(kName) || !attributes.hasAttribute(kType) || !attributes.hasAttribute(kSize))
        return false;
    const QString name = attributes.value(kName).toString();
    bool typeOk = false;
    bool sizeOk = false;
    const int type = attributes.value(kType).toInt(&typeOk, 10);
    const int size = attributes.value(kSize).toInt(&sizeOk, 10);
    const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
    if (!typeOk || !sizeOk || name.isEmpty() || !usableName(name, "state", prefix)) {
        qWarning("StateDeSerializer: state \"%s\" below %s has a malformed type or size; skipped",
                 qUtf8Printable(excerpt(name)), qUtf8Printable(excerpt(prefix)));
        return false;
    }
    return applyState(map, QStringLiteral("%1%2").arg(prefix, name), type, size, text, QString(), QString());
}

bool StateDeSerializer::readStateElement(StateMap* map, const QDomNode& node, const QString& path,
                                         const QString& fileVersion, const QString& appVersion)
{
    if (!node.isElement())
        return false;
    const QDomElement element = node.toElement();
    int type = StateType::Empty;
    int size = 0;
    if (!intAttribute(element, kType, StateType::Empty, &type) || !intAttribute(element, kSize, 0, &size)) {
        qWarning("StateDeSerializer: %s has a malformed type or size; skipped", qUtf8Printable(excerpt(path)));
        return false;
    }
    return applyState(map, path, type, size, element.text(), fileVersion, appVersion);
}

bool StateDeSerializer::applyState(StateMap* map, const QString& path, int type, int size, const QString& text,
                                   const QString& fileVersion, const QString& appVersion)
{
    if (type == StateType::Empty)
        return false;
    return applyEncodedState(map, path, type, size, text.toLatin1(), fileVersion, appVersion);
}

bool StateDeSerializer::applyEncodedState(StateMap* map, const QString& path, int type, int size,
                                          QByteArray encoded, const QString& fileVersion,
                                          const QString& appVersion)
{
    if (type == StateType::Empty)
        return false;
    const QByteArray key = path.toUtf8();
    qel::refptr<Property> property(map->getProperty(key.constData()));
    return applyEncodedState(map, property.get(), type, size,
                             std::string_view(encoded.constData(), size_t(encoded.size())), fileVersion, appVersion);
}

bool StateDeSerializer::applyEncodedState(StateMap* map, Property* property, int type, int size,
                                          std::string_view encoded, const QString& fileVersion,
                                          const QString& appVersion)
{
    State state;
    return decodeState(property, type, size, encoded, fileVersion, appVersion, &state) &&
           storeState(map, property, std::move(state));
}

bool StateDeSerializer::decodeState(const Property* property, int type, int size, std::string_view encoded,
                                    const QString& fileVersion, const QString& appVersion, State* out)
{
    if (type == StateType::Empty)
        return false;

    // Only stored values belong in a file: no modification or internal type.
    if (type < 0 || isModificationType(type)) {
        qWarning("StateDeSerializer: %s has type %d, which no stored state has; skipped", EXCERPT(property->path()), type);
        return false;
    }
    State read;
    const auto decodePlain = [&](std::string_view text) {
        if (size > 0 && plainBase64Length(text) == size) {
            read = State(type, size);
            if (!decodePlainBase64(text, read.mutableData(), size))
                read = State();
        }
    };
    // The writer's form as it stands first: no copy, and no pass over the
    // text for white space, which only a hand-edited file wraps it in.
    decodePlain(encoded);
    if (read.isEmpty()) {
        QByteArray text(encoded.data(), int(encoded.size()));
        const auto kept = std::remove_if(text.begin(), text.end(),
                                         [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
        text.truncate(int(kept - text.begin()));
        decodePlain(std::string_view(text.constData(), size_t(text.size())));
        if (read.isEmpty()) {
            const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
                text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded || decoded.decoded.size() != size) {
                qWarning("StateDeSerializer: %s holds %d bytes of payload where its size says %d; skipped",
                         EXCERPT(property->path()), decoded ? decoded.decoded.size() : -1, size);
                return false;
            }
            read = State(type, size, decoded.decoded.constData());
        }
    }

    // A file of this program's version needs no upgrade, nor the path as text
    // (the reader shares the one text when they are equal).
    State state = fileVersion.isSharedWith(appVersion) || fileVersion == appVersion
                      ? std::move(read)
                      : upgradeState(fileVersion, appVersion, QString::fromUtf8(property->path().data(), int(property->path().size())), read);
    if (state.isEmpty())
        return false;
    QString reason;
    std::vector<ChildListTranslator::Entry> entries;
    if (state._type == StateType::ChildList && !ChildListTranslator::parseEntries(state, entries))
        reason = QStringLiteral("a malformed child list");
    if (!reason.isEmpty() || !validateState(state, &reason)) {
        qWarning("StateDeSerializer: %s: %s; skipped", EXCERPT(property->path()), qUtf8Printable(reason));
        return false;
    }
    *out = std::move(state);
    return true;
}

bool StateDeSerializer::storeState(StateMap* map, Property* property, State state)
{
    const int32_t held = property->state()._type;
    if (held != StateType::Empty && held != state._type) {
        qWarning("StateDeSerializer: %s holds type %d, the file type %d; skipped", EXCERPT(property->path()), held,
                 state._type);
        return false;
    }

    if (TranslatorFactory* factory = map->factory())
        factory->resetNonValueRelated(state);
    property->setState(state, true);
    property->resetTranslatorTransients();
    return true;
}

State StateDeSerializer::upgradeState(const QString& fileVersion, const QString& appVersion, const QString& path,
                                      State state)
{
    // The same text first: a session's every state asks, and splitting both
    // versions each time is a measurable part of an open.
    if (fileVersion == appVersion || compareVersions(fileVersion, appVersion) == 0)
        return state;
    auto olderThan = [](const QString& a, const QString& b) { return compareVersions(a, b) == 1; };
    QString version = fileVersion;
    if (olderThan(version, QStringLiteral("1.0.2")) && path.contains(QStringLiteral("QualityLevelMp3")))
        state = State();
    if (olderThan(version, QStringLiteral("1.1"))) {
        if (path.contains(QStringLiteral("QualityLevelWav")))
            state = State();
        if (path.contains(QStringLiteral("ContentX")) || path.contains(QStringLiteral("ContentY")))
            state = State();
    }
    if (compareVersions(version, QStringLiteral("2.0.0")) == 0) {
        if (path.contains(QStringLiteral("DoubleInstanceTarget")) && state._type == StateType::StringList)
            state = State();
        version = QStringLiteral("2.1.0");
    }
    if (isNewerVersion(version, appVersion))
        return State();
    return state;
}

// ------------------------------------------------------------- sub-trees

bool StateDeSerializer::readSubtree(QDomDocument* document, const QString& path, const QString& prefix)
{
    if (!document || !m_map)
        return false;
    const QDomNode element = findElement(document->documentElement(), path);
    if (element.isNull())
        return false;
    return readNode(m_map.get(), element, prefix, m_fileVersion, m_appVersion);
}

bool StateDeSerializer::readFile(const QString& fileName, const QString& path, const QString& prefix)
{
    QByteArray bytes;
    QString error;
    if (!qel::readRegularFile(fileName, kMaxFileBytes, &bytes, &error))
        return false;
    QDomDocument document;
    if (!parseDocument(bytes, &document))
        return false;
    return readSubtree(&document, path, prefix);
}

bool StateDeSerializer::readString(const QString& xml, const QString& path, const QString& prefix)
{
    QDomDocument document;
    if (!parseDocument(xml.toUtf8(), &document))
        return false;
    return readSubtree(&document, path, prefix);
}

bool StateDeSerializer::withinBounds(const QByteArray& xml, QString* why)
{
    int cut = 0;
    return !StateXmlScanner::findOverrun(xml, &cut, why);
}

bool StateDeSerializer::parseDocument(const QByteArray& xml, QDomDocument* document, QString* error)
{
    // Nothing beyond the element table's bounds: the parsers keep each piece
    // whole and compare every attribute of an element with every other.
    QString overrun;
    if (!withinBounds(xml, &overrun)) {
        if (error)
            *error = overrun;
        return false;
    }
    // A first pass that keeps no tree and takes no stack per level: the
    // depth is known before the recursive parser sees the text.
    QXmlStreamReader scan(xml);
    int depth = 0;
    while (!scan.atEnd()) {
        const QXmlStreamReader::TokenType token = scan.readNext();
        if (token == QXmlStreamReader::StartElement && ++depth > kMaxDepth) {
            if (error)
                *error = QStringLiteral("elements nested deeper than %1 levels").arg(kMaxDepth);
            return false;
        }
        if (token == QXmlStreamReader::EndElement)
            --depth;
    }
    if (scan.hasError() && scan.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(scan.lineNumber()).arg(scan.errorString());
        return false;
    }
    QString message;
    int line = 0;
    if (!document->setContent(xml, false, &message, &line)) {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(line).arg(message);
        return false;
    }
    return true;
}

// ------------------------------------------------------------- lookups

QDomNode StateDeSerializer::findElement(const QDomNode& parent, const QString& path)
{
    QString remainder = path;
    QString first = qel::statepath::firstComponent(remainder);
    if (first.isEmpty())
        first = path;
    for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.attribute(kName) != first)
            continue;
        if (!remainder.isEmpty())
            return findElement(e, remainder);
        return e;
    }
    return QDomNode();
}

int StateDeSerializer::countNodes(const QDomNode& element)
{
    // Depth first without recursion: a file's nesting is not bounded.
    int count = 0;
    QDomElement e = element.firstChildElement();
    while (!e.isNull()) {
        if (e.tagName() == kNode)
            ++count;
        QDomElement next = e.firstChildElement();
        if (next.isNull()) {
            for (QDomNode up = e; next.isNull() && up != element; up = up.parentNode())
                next = up.nextSiblingElement();
        }
        e = next;
    }
    return count;
}

int StateDeSerializer::compareVersions(const QString& a, const QString& b)
{
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    const int n = qMax(pa.size(), pb.size());
    for (int i = 0; i < n; ++i) {
        // toInt gives 0 for a part that is not a number.
        const int va = i < pa.size() ? pa[i].toInt(nullptr, 10) : 0;
        const int vb = i < pb.size() ? pb[i].toInt(nullptr, 10) : 0;
        if (va < vb)
            return 1;
        if (va > vb)
            return -1;
    }
    return 0;
}

bool StateDeSerializer::isNewerVersion(const QString& a, const QString& b)
{
    return compareVersions(a, b) < 0;
}
