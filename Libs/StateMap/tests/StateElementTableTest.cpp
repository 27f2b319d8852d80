// The element table read by its own scanner against the same table read by
// QXmlStreamReader: every construct the scanner knows gives the same table,
// everything else goes to the stream reader whole (and is refused as it
// refuses it). The child index answers as a walk over the children would.
#include "StateElementTable.h"
#include "StateXmlScanner.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <string>

namespace {

constexpr int kDepth = 256;

/// Everything the table holds, element by element, and what each child
/// lookup finds.
std::string describe(const StateElementTable& table)
{
    if (table.isEmpty())
        return "(empty)";
    QString out = QStringLiteral("root %1 rev [%2]\n").arg(table.rootTag(), table.rootRev());
    for (int e = 0; e < table.at(0).end; ++e) {
        const StateElementTable::Element& element = table.at(e);
        out += QStringLiteral("%1 tag %2 name [%3] type %4[%5] size %6[%7] end %8 next %9 text [%10]\n")
                   .arg(e)
                   .arg(int(element.tag))
                   .arg(table.name(e))
                   .arg(element.hasType)
                   .arg(table.type(e))
                   .arg(element.hasSize)
                   .arg(table.size(e))
                   .arg(element.end)
                   .arg(element.nextSibling)
                   .arg(QString::fromLatin1(table.textOf(e).toHex()));
        for (int c = table.firstChild(e); c != StateElementTable::kNone; c = table.nextSibling(c))
            out += QStringLiteral("  child [%1] -> %2\n").arg(table.name(c)).arg(table.child(e, table.name(c)));
    }
    return out.toStdString();
}

struct Reading
{
    bool ok;
    QString error;
    std::string table;
    StateElementTable::Reader reader;
};

Reading readWith(const QByteArray& xml, StateElementTable::Reader first)
{
    StateElementTable table;
    Reading reading;
    reading.ok = table.read(xml, kDepth, &reading.error, first);
    reading.table = describe(table);
    reading.reader = table.lastReader();
    return reading;
}

/// Reads `xml` both ways; they must agree. Returns the scanner's reading.
Reading readBothWays(const QByteArray& xml)
{
    const Reading scanned = readWith(xml, StateElementTable::Reader::Scanner);
    const Reading streamed = readWith(xml, StateElementTable::Reader::StreamReader);
    EXPECT_EQ(scanned.ok, streamed.ok) << xml.toStdString();
    EXPECT_EQ(scanned.error, streamed.error) << xml.toStdString();
    EXPECT_EQ(scanned.table, streamed.table) << xml.toStdString();
    // In place: the same table where the scanner is sure of it, else nothing
    // (the caller reads the original again).
    StateElementTable inPlace;
    QByteArray bytes(xml.constData(), xml.size());
    if (inPlace.readInPlace(std::move(bytes), kDepth)) {
        EXPECT_TRUE(scanned.ok && scanned.reader == StateElementTable::Reader::Scanner) << xml.toStdString();
        EXPECT_EQ(describe(inPlace), scanned.table) << xml.toStdString();
    } else {
        EXPECT_TRUE(!scanned.ok || scanned.reader == StateElementTable::Reader::StreamReader) << xml.toStdString();
        EXPECT_TRUE(inPlace.isEmpty());
    }
    return scanned;
}

QByteArray nested(int depth)
{
    return QByteArray("<a>").repeated(depth) + "x" + QByteArray("</a>").repeated(depth);
}

struct Case
{
    const char* what;
    QByteArray xml;
};

TEST(StateElementTableTest, TheScannerBuildsTheTableTheStreamReaderBuilds)
{
    const Case cases[] = {
        {"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StateXML rev=\"1.4.1.0\"/>"},
        {"declaration, single quotes, standalone",
         "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\r\n<a/>"},
        {"declaration, version only", "<?xml version = \"1.0\"?><a/>"},
        {"no declaration", "<a></a>"},
        {"comments everywhere", "<!-- one --><!----><a><!-- two - x --><b/><!--\xc3\xa9--></a>  <!-- three -->\n"},
        {"blanks between elements", "\n\t<a>\r\n  <b name=\"x\" type=\"1\" size=\"2\">  \r\n</b>\n\t</a>\n\n"},
        {"attribute quotes", "<a name='say \"hi\"' type=\"it's\" size = '3' other=\">\"/>"},
        {"attribute entities", "<a name=\"&amp;&lt;&gt;&quot;&apos;\" type=\"&#65;&#x42;&#x20ac;&#128512;\"/>"},
        {"attribute blanks", "<a name=\"a\tb\nc\r\nd\re\" type=\"&#10;&#13;&#9;\" size=\" \"/>"},
        {"attribute beyond ASCII", "<a name=\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\" rev=\"\xc3\xa9\"/>"},
        {"root attributes", "<StateXML rev=\"1.&#50;\" name=\"root\" type=\"t\" size=\"s\"><state name=\"a\"/></StateXML>"},
        {"text entities", "<a><state> x &amp; &lt;y&gt; &quot;&apos; &#65;&#x42;</state></a>"},
        {"text beyond Latin-1", "<a>\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 &#xe9;&#x20ac;&#x1f600; \x7f\xc2\x85</a>"},
        {"text line breaks", "<a>x\r\ny\rz\n\r</a>"},
        {"a reference is never blank", "<a>  &#32;  </a>"},
        {"a blank run beside a comment", "<a>  <!-- c -->  x  <b/>\t</a>"},
        {"CDATA", "<a><![CDATA[ <&> ]] ]>]]><![CDATA[]]><![CDATA[  ]]>x<![CDATA[y\r\nz]]>w</a>"},
        {"CDATA beyond ASCII", "<a><![CDATA[\xc3\xa9\xe2\x82\xac]]></a>"},
        {"closing brackets in text", "<a>]] ] ]]x</a>"},
        {"greater-than in text", "<a>a > b</a>"},
        {"empty elements", "<a><b/><c /><d></d><e name=\"x\"/></a >"},
        {"tags", "<StateXML><subset name=\"s\"><node name=\"n\"><state name=\"v\">1</state></node></subset>"
                 "<other name=\"o\"/><State name=\"S\"/></StateXML>"},
        {"names", "<a.b-c_d e_f.g-h=\"1\" _x=\"2\"/>"},
        {"duplicate and empty names",
         "<r><n name=\"x\">1</n><n name=\"\">2</n><n name=\"x\">3</n><n>4</n><n name=\"y\"/><n name=\"x\"/></r>"},
        {"names that differ by a byte", "<r><n name=\"ab\"/><n name=\"a\"/><n name=\"abc\"/><n name=\"aB\"/></r>"},
        {"same names under other parents",
         "<r><p name=\"p\"><c name=\"c\">1</c></p><q name=\"q\"><c name=\"c\">2</c><c name=\"c\">3</c></q></r>"},
        {"text around children", "<r>a<b>b</b>c<d>d<e/>e</d>f</r>"},
        {"nested as deep as allowed", nested(kDepth)},
        {"long runs", "<a>" + QByteArray(100000, ' ') + QByteArray(70000, 'x') + "&amp;" + QByteArray(50000, ' ') +
                          "<b>" + QByteArray(30000, 'y') + QByteArray("\r\n").repeated(40000) + "</b>" +
                          QByteArray("\r\n").repeated(40000) + "</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reading reading = readBothWays(c.xml);
        EXPECT_TRUE(reading.ok) << reading.error.toStdString();
        EXPECT_EQ(reading.reader, StateElementTable::Reader::Scanner);
    }
}

TEST(StateElementTableTest, WhatTheScannerDoesNotKnowGoesToTheStreamReaderWhole)
{
    struct Refusal
    {
        const char* what;
        QByteArray xml;
        /// What the stream reader makes of it.
        bool taken;
    };
    const Refusal cases[] = {
        {"a DOCTYPE", "<!DOCTYPE a><a>x</a>", true},
        {"a processing instruction", "<a><?pi x?>y</a>", true},
        {"a processing instruction first", "<?xml-stylesheet href=\"x\"?><a/>", true},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xc3\xa9</a>", true},
        {"a byte-order mark", "\xef\xbb\xbf<a>x</a>", true},
        {"a byte-order mark inside",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StateXML rev=\"1.4.1.0\">\n    <subset name=\"Client\" "
         "type=\"\">\n        <state name=\"A\" type=\"2\" size=\"4\"><![CDATA[AAAAAA==]]></state>\n     #  "
         "<node name=\"\xef\xbb\xbf" "er\" type=\"Node\">\n    \n        </node>\n    </subset>\n</StateXML>\n",
         true},
        {"a prefixed name", "<a x:y=\"1\"/>", true},
        {"a name beyond ASCII", "<\xc3\xa9/>", true},
        {"many digits in a reference", "<a>&#00000065;</a>", true},
        {"a declaration not first", " <?xml version=\"1.0\"?><a/>", false},
        {"version 1.1", "<?xml version=\"1.1\"?><a/>", false},
        {"bytes that are not UTF-8", "<a>\xc3\x28</a>", false},
        {"a lone continuation byte", "<a name=\"\x80\"/>", false},
        {"a surrogate in UTF-8", "<a>\xed\xa0\x80</a>", false},
        {"a control character", "<a>\x01</a>", false},
        {"a control character in a value", "<a name=\"\x02\"/>", false},
        {"a non-character", "<a>\xef\xbf\xbe</a>", false},
        {"an unknown entity", "<a>&nbsp;</a>", false},
        {"an upper-case X", "<a>&#X41;</a>", false},
        {"an unterminated reference", "<a>&#65</a>", false},
        {"a reference to nothing", "<a>&#0;</a>", false},
        {"a reference to a surrogate", "<a name=\"&#xD800;\"/>", false},
        {"a bare ampersand", "<a>a & b</a>", false},
        {"end of CDATA in text", "<a>x]]>y</a>", false},
        {"two dashes in a comment", "<a><!-- a -- b --></a>", false},
        {"a comment ending in three dashes", "<a><!-- a ---></a>", false},
        {"an unterminated comment", "<a><!-- a </a>", false},
        {"CDATA outside the root", "<![CDATA[x]]><a/>", false},
        {"unterminated CDATA", "<a><![CDATA[x</a>", false},
        {"a mismatched end tag", "<a><b></a></b>", false},
        {"an end tag that only starts the name", "<ab></a>", false},
        {"an unclosed element", "<a><b></b>", false},
        {"a stray end tag", "</a>", false},
        {"two roots", "<a/><b/>", false},
        {"text after the root", "<a/>x", false},
        {"text before the root", "x<a/>", false},
        {"an entity outside the root", "<a/>&amp;", false},
        {"nothing", "", false},
        {"only blanks", " \n ", false},
        {"only a declaration", "<?xml version=\"1.0\"?>", false},
        {"a duplicate attribute", "<a b=\"1\" b=\"2\"/>", false},
        {"attributes without a blank between", "<a b=\"1\"c=\"2\"/>", false},
        {"a value without quotes", "<a b=1/>", false},
        {"a less-than in a value", "<a b=\"<\"/>", false},
        {"an unterminated value", "<a b=\"x/>", false},
        {"a blank in an empty-element tag", "<a/ >", false},
        {"a blank after the less-than", "< a/>", false},
        {"a blank in an end tag", "<a></ a>", false},
        {"a name starting with a digit", "<1a/>", false},
        {"nested one deeper than allowed", nested(kDepth + 1), false},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Reading reading = readBothWays(c.xml);
        EXPECT_EQ(reading.reader, StateElementTable::Reader::StreamReader);
        EXPECT_EQ(reading.ok, c.taken) << reading.error.toStdString();
        if (!reading.ok) {
            EXPECT_FALSE(reading.error.isEmpty());
            EXPECT_EQ(reading.table, "(empty)");
        }
    }
}

TEST(StateElementTableTest, DepthIsRefusedWithItsMessage)
{
    StateElementTable table;
    QString error;
    EXPECT_FALSE(table.read(nested(kDepth + 1), kDepth, &error));
    EXPECT_EQ(error, QStringLiteral("elements nested deeper than 256 levels"));
    EXPECT_TRUE(table.isEmpty());
}

/// What the readers make of `xml` where its text is too long to describe:
/// whether it is taken, and the message. The scanner, the stream reader and
/// the scanner in place must agree.
Reading takenOrRefused(const QByteArray& xml)
{
    Reading readings[2];
    const StateElementTable::Reader readers[] = {StateElementTable::Reader::Scanner,
                                                 StateElementTable::Reader::StreamReader};
    for (int i = 0; i < 2; ++i) {
        StateElementTable table;
        readings[i].ok = table.read(xml, kDepth, &readings[i].error, readers[i]);
        readings[i].reader = table.lastReader();
        EXPECT_EQ(table.isEmpty(), !readings[i].ok);
    }
    EXPECT_EQ(readings[0].ok, readings[1].ok);
    EXPECT_EQ(readings[0].error, readings[1].error);
    StateElementTable inPlace;
    EXPECT_EQ(inPlace.readInPlace(QByteArray(xml.constData(), xml.size()), kDepth),
              readings[0].ok && readings[0].reader == StateElementTable::Reader::Scanner);
    return readings[0];
}

TEST(StateElementTableTest, APieceBeyondItsBoundIsRefusedAlikeByBothReadersWithWhatItIs)
{
    using Scanner = StateXmlScanner;
    const auto attributes = [](int count) {
        QByteArray xml = "<a";
        for (int i = 0; i < count; ++i)
            xml += " a" + QByteArray::number(i) + "=''";
        return xml + "/>";
    };
    const auto nodes = [](int lastName) {
        const QByteArray name(1024, 'n');
        return "<r name=\"" + name + "\"><n name=\"" + name + "\"><n name=\"" + name + "\"><n name=\"" +
               QByteArray(lastName, 'm') + "\"/></n></n></r>";
    };
    // The most empty elements a file of them may hold: one for each
    // kBytesPerElement of its bytes, and kElementsOfAnyFile more.
    const auto empties = [](int count) { return "<r>" + QByteArray("<a/>").repeated(count) + "</r>"; };
    int most = 0;
    while (size_t(most + 2) <= size_t(empties(most + 1).size()) / StateElementTable::kBytesPerElement +
                                   StateElementTable::kElementsOfAnyFile)
        ++most;
    const QByteArray text(Scanner::kMaxTextBytes, 'x');
    const QByteArray half(StateElementTable::kMaxStateTextBytes / 2, 'x');
    struct Bound
    {
        const char* what;
        /// At the bound, and one byte (or one more) beyond it.
        QByteArray within;
        QByteArray beyond;
        QString message;
    };
    const Bound bounds[] = {
        {"a value", "<a name=\"" + QByteArray(1024, 'v') + "\"/>", "<a type='" + QByteArray(1025, 'v') + "'/>",
         "an attribute value longer than 1024 bytes"},
        {"attributes", attributes(64), attributes(65), "an element of more than 64 attributes"},
        {"a tag", "<a" + QByteArray(Scanner::kMaxTagBytes - 4, ' ') + "/>",
         "<a><b" + QByteArray(Scanner::kMaxTagBytes - 3, ' ') + "/></a>", "a tag longer than 131072 bytes"},
        {"an end tag", "<a></a" + QByteArray(Scanner::kMaxTagBytes - 4, ' ') + ">",
         "<a></a" + QByteArray(Scanner::kMaxTagBytes - 3, ' ') + ">", "a tag longer than 131072 bytes"},
        {"a text", "<a>" + text + "</a>", "<a>" + text + "x</a>", "a text longer than 67108864 bytes"},
        {"a comment", "<a><!--" + text + "--></a>", "<a><!--x" + text + "--></a>",
         "a comment longer than 67108864 bytes"},
        {"a path of names", nodes(1021), nodes(1022), "a path of names longer than 4096 bytes"},
        {"the text of a state", "<r><state><![CDATA[" + half + "]]><![CDATA[" + half + "]]></state></r>",
         "<r><state><![CDATA[" + half + "]]><![CDATA[x" + half + "]]></state></r>",
         "the text of a state longer than 67108864 bytes"},
        {"elements", empties(most), empties(most + 1), "more elements than one in 16 bytes"},
        {"a document type declaration", "<!DOCTYPE a SYSTEM \"[\"><a/>",
         "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "a document type declaration with declarations of its own"},
    };
    for (const Bound& bound : bounds) {
        SCOPED_TRACE(bound.what);
        const Reading within = takenOrRefused(bound.within);
        EXPECT_TRUE(within.ok) << within.error.toStdString();
        const Reading beyond = takenOrRefused(bound.beyond);
        EXPECT_FALSE(beyond.ok);
        EXPECT_TRUE(beyond.error.startsWith("line ") && beyond.error.endsWith(": " + bound.message))
            << beyond.error.toStdString();
    }
}

TEST(StateElementTableTest, AFaultBeforeAPieceBeyondABoundIsToldFirst)
{
    // Read up to the long piece, not past it, and not only to its start.
    const QByteArray long_(StateXmlScanner::kMaxTextBytes + 1, 'x');
    const Case cases[] = {
        {"a stray end tag before a long text", "<a></b>" + long_ + "</a>"},
        {"a character no XML has, starting a long text", "<a>\x01" + long_ + "</a>"},
        {"a long run of zeros", QByteArray(StateXmlScanner::kMaxTextBytes + 1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reading reading = takenOrRefused(c.xml);
        EXPECT_FALSE(reading.ok);
        EXPECT_FALSE(reading.error.contains("longer than")) << reading.error.toStdString();
        EXPECT_TRUE(reading.error.startsWith("line 1: ")) << reading.error.toStdString();
    }
}

TEST(StateElementTableTest, TheDemoSessionsReadTheSameBothWays)
{
    QStringList files;
    QDirIterator it(QStringLiteral(VARNEL_DEMO_SONGS), {QStringLiteral("*.vns")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const Reading reading = readBothWays(file.readAll());
        EXPECT_TRUE(reading.ok);
        EXPECT_EQ(reading.reader, StateElementTable::Reader::Scanner);
    }
}

TEST(StateElementTableTest, AChildIsTheFirstOfItsNameAsAWalkFindsIt)
{
    // Many children under one parent and the same names under many parents:
    // the index grows and its slots collide. Parents of few children (walked)
    // and of many (indexed), names repeated under one parent.
    QByteArray xml = "<r>";
    for (int p = 0; p < 300; ++p) {
        xml += "<p name=\"p" + QByteArray::number(p) + "\">";
        const int children = p % 4 == 0 ? 40 : p % 70;
        for (int c = 0; c < children; ++c)
            xml += "<c name=\"c" + QByteArray::number((c * 7 + p) % 30) + "\"/>";
        xml += "</p>";
    }
    xml += "</r>";
    StateElementTable table;
    QString error;
    ASSERT_TRUE(table.read(xml, kDepth, &error));
    const QStringList probes = {QStringLiteral("c0"), QStringLiteral("c29"), QStringLiteral("c30"),
                                QStringLiteral("p0"), QStringLiteral("p299"), QString(), QString(QChar(0xe9)),
                                QString(QChar(0xd800))};
    for (int e = 0; e < table.at(0).end; ++e) {
        for (const QString& name : probes) {
            int expected = StateElementTable::kNone;
            for (int c = table.firstChild(e); c != StateElementTable::kNone; c = table.nextSibling(c)) {
                if (!name.isEmpty() && table.name(c) == name) {
                    expected = c;
                    break;
                }
            }
            ASSERT_EQ(table.child(e, name), expected) << e << " " << name.toStdString();
            ASSERT_EQ(table.childNamed(e, table.stringId(QStringView(name))), expected) << e;
            // From any sibling on, near or far from the one asked for: what
            // the near siblings give is what the index gives.
            const QByteArray bytes = name.toLatin1();
            if (name.isEmpty() || bytes != name.toUtf8())
                continue;
            int distance = 0;
            for (int after = table.firstChild(e); after != StateElementTable::kNone;
                 after = table.nextSibling(after)) {
                const int near = table.nextNamed(after, std::string_view(bytes.constData(), size_t(bytes.size())));
                ASSERT_TRUE(near == StateElementTable::kNone || near == expected) << e << " " << after;
                if (expected != StateElementTable::kNone && after < expected) {
                    distance = 0;
                    for (int c = after; c != expected; c = table.nextSibling(c))
                        ++distance;
                    if (distance <= StateElementTable::kNearSiblings) {
                        ASSERT_EQ(near, expected) << e << " " << after;
                    }
                }
            }
        }
    }
    EXPECT_EQ(table.child(0, QStringLiteral("p299")), table.at(0).end - 1 - 299 % 70);
}

TEST(StateElementTableTest, ANameIsKeptOnceWithItsBytes)
{
    const QByteArray xml = QString::fromUtf8("<r name=\"r\"><a name=\"Gain\"/><b name=\"Gain\"/>"
                                             "<c name=\"caf\u00e9\"/><d name=\"\"/><e/></r>")
                               .toUtf8();
    StateElementTable table;
    QString error;
    ASSERT_TRUE(table.read(xml, kDepth, &error)) << error.toStdString();
    EXPECT_EQ(table.nameBytes(1), "Gain");
    EXPECT_EQ(table.at(1).nameId, table.at(2).nameId);
    EXPECT_EQ(table.nameBytes(3), std::string(QString::fromUtf8("caf\u00e9").toUtf8().constData()));
    EXPECT_EQ(table.nameBytes(4), "");
    EXPECT_EQ(table.nameBytes(5), "");
    struct Case
    {
        QString text;
        int id;
    };
    const Case cases[] = {
        {QStringLiteral("Gain"), table.at(1).nameId},
        {QString::fromUtf8("caf\u00e9"), table.at(3).nameId},
        {QStringLiteral("r"), table.at(0).nameId},
        {QStringLiteral("Gai"), StateElementTable::kNone},
        {QStringLiteral("cafe"), StateElementTable::kNone},
        {QString(QChar(0xd800)), StateElementTable::kNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.stringId(QStringView(c.text)), c.id) << c.text.toStdString();
        const QByteArray utf8 = c.text.toUtf8();
        if (c.text.toLatin1() == utf8) {
            EXPECT_EQ(table.stringId(std::string_view(utf8.constData(), size_t(utf8.size()))), c.id);
        }
    }
    // An empty name names no child, however it is asked for.
    EXPECT_NE(table.stringId(std::string_view()), StateElementTable::kNone);
    EXPECT_EQ(table.childNamed(0, table.stringId(std::string_view())), StateElementTable::kNone);
    EXPECT_EQ(table.child(0, QString()), StateElementTable::kNone);
    EXPECT_EQ(table.childNamed(0, table.stringId(std::string_view("Gain"))), 1);
    EXPECT_NE(table.at(1).nameId, StateElementTable::kNone);
    EXPECT_TRUE(table.at(1).firstOfName);
    EXPECT_FALSE(table.at(2).firstOfName);
}

} // namespace
