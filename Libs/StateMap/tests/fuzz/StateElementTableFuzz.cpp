// libFuzzer target comparing the element table's two readers: whatever the
// bytes, the scanner (handing over to QXmlStreamReader where it is unsure)
// and QXmlStreamReader alone build the same table, or refuse with the same
// message; the scanner reading in place builds that table too, or gives up
// exactly where the scanner hands over. Any difference aborts.
//
//   bin/StateElementTableFuzz -max_total_time=60 -dict=<this folder>/StateElementTableFuzz.dict \
//       <new corpus folder> <this folder>/corpus/StateElementTableFuzz
#include "StateElementTable.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

/// A shallow bound, so that the fuzzer reaches it.
constexpr int kDepth = 12;

bool sameElement(const StateElementTable& tableA, const StateElementTable& tableB, int e)
{
    const StateElementTable::Element& a = tableA.at(e);
    const StateElementTable::Element& b = tableB.at(e);
    return tableA.name(e) == tableB.name(e) && tableA.type(e) == tableB.type(e) &&
           tableA.size(e) == tableB.size(e) && a.end == b.end &&
           a.nextSibling == b.nextSibling && a.tag == b.tag && a.hasType == b.hasType && a.hasSize == b.hasSize &&
           (a.nameId == StateElementTable::kNone) == (b.nameId == StateElementTable::kNone);
}

[[noreturn]] void differ(const char* what, int element)
{
    std::fprintf(stderr, "the readers differ: %s at element %d\n", what, element);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray xml(reinterpret_cast<const char*>(data), int(size));
    StateElementTable scanned;
    StateElementTable streamed;
    QString scannedError;
    QString streamedError;
    const bool scannedOk = scanned.read(xml, kDepth, &scannedError, StateElementTable::Reader::Scanner);
    const bool streamedOk = streamed.read(xml, kDepth, &streamedError, StateElementTable::Reader::StreamReader);
    if (scannedOk != streamedOk || scannedError != streamedError)
        differ("taken or refused", -1);
    if (scanned.isEmpty() != streamed.isEmpty() || scanned.rootTag() != streamed.rootTag() ||
        scanned.rootRev() != streamed.rootRev())
        differ("root", 0);
    StateElementTable inPlace;
    const bool inPlaceOk = inPlace.readInPlace(QByteArray(xml.constData(), xml.size()), kDepth);
    if (inPlaceOk != (scannedOk && scanned.lastReader() == StateElementTable::Reader::Scanner) ||
        (!inPlaceOk && !inPlace.isEmpty()))
        differ("read in place or given up", -1);
    if (inPlaceOk && (inPlace.rootTag() != scanned.rootTag() || inPlace.rootRev() != scanned.rootRev()))
        differ("root in place", 0);
    if (scanned.isEmpty())
        return 0;
    const int count = scanned.at(0).end;
    if (count != streamed.at(0).end || (inPlaceOk && count != inPlace.at(0).end))
        differ("element count", 0);
    for (int e = 0; e < count; ++e) {
        if (!sameElement(scanned, streamed, e))
            differ("fields", e);
        if (scanned.textOf(e) != streamed.textOf(e))
            differ("text", e);
        if (inPlaceOk && (!sameElement(scanned, inPlace, e) || scanned.textOf(e) != inPlace.textOf(e)))
            differ("in place", e);
        for (int c = scanned.firstChild(e); c != StateElementTable::kNone; c = scanned.nextSibling(c)) {
            const QString& name = scanned.name(c);
            if (scanned.child(e, name) != streamed.child(e, name) ||
                (inPlaceOk && scanned.child(e, name) != inPlace.child(e, name)))
                differ("child lookup", e);
        }
    }
    return 0;
}
