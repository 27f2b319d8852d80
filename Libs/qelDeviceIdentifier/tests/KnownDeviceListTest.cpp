// Reading the known-device list: numbers, names, kinds and the rules that
// merge and drop properties, and the warnings for a list that is missing,
// empty or malformed.
#include "IdentifierTestBackends.h"

#include "qelDeviceIdentifier/KnownDeviceList.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

namespace knownListTest {

using Descriptions = std::vector<qel::refptr<qelDeviceDescription>>;
using Set = qelDeviceDescription::PropertySet;

// Wraps the given elements in the XML declaration, document type and root element, so a test
// writes only what it is about. The temporary directory is local to this call, while the
// descriptions are used after it returns.
Descriptions readDevices(const QByteArray& devices)
{
    varnel::test::TempDir dir;
    // The declaration says UTF-8 and the elements arrive as raw bytes, which the non-ASCII name in
    // a later test depends on.
    const QString path = dir.writeFile("KnownDevices.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                           "<!DOCTYPE KnownDevices>\n<KnownDevices>\n"
                                                               + devices + "\n</KnownDevices>\n");
    return qelKnownDeviceList::read(path.toStdString());
}

TEST(KnownDeviceList, AFirewireDeviceIdHoldsBothNumbersWhateverTheCaseOfItsType)
{
    // The deviceId 0x0000000A0000000B is 64 bits wide: upper half 0xA, lower half 0xB. The first
    // two elements carry identical numbers, so only the type can make their results differ.
    const Descriptions d = readDevices(
        R"(<Device type=" FireWire " vendorId="0x99" deviceId="0x0000000A0000000B" realName="Fw"/>
           <Device type="usb" vendorId="0x99" deviceId="0x0000000A0000000B" realName="Usb"/>
           <Device type="PCI" vendorId="1f" deviceId="zz" realName="Pci"/>
           <Device type="bluetooth" vendorId="0x1FFFFFFFF" realName="Other"/>)");
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0]->type(), qelDeviceDescription::Firewire);
    // For FireWire the lower half becomes the vendor number and replaces the vendorId attribute,
    // so 0x99 must not show up here.
    EXPECT_EQ(d[0]->vendorId(), 0xBu);
    EXPECT_EQ(d[0]->deviceId(), 0xAu);
    EXPECT_EQ(d[1]->type(), qelDeviceDescription::Usb);
    EXPECT_EQ(d[1]->vendorId(), 0x99u);
    // Other types keep the vendorId attribute and take only the lower 32 bits of deviceId; the 0xA
    // above them is dropped.
    EXPECT_EQ(d[1]->deviceId(), 0xBu);
    EXPECT_EQ(d[2]->type(), qelDeviceDescription::Pci);
    EXPECT_EQ(d[2]->vendorId(), 0x1Fu) << "digits without 0x";
    EXPECT_EQ(d[2]->deviceId(), 0u) << "unreadable";
    EXPECT_EQ(d[3]->type(), qelDeviceDescription::UnknownType);
    // 0x1FFFFFFFF needs 33 bits. An oversized vendor number reads as 0 and is not cut down to
    // 0xFFFFFFFF, unlike the wide device number of the USB entry.
    EXPECT_EQ(d[3]->vendorId(), 0u) << "too wide for 32 bits";
}

TEST(KnownDeviceList, OnlyTheExactTrueHasAKeyboardAndAMissingNameReadsUnknown)
{
    const Descriptions d = readDevices(R"(<Device hasMidiKeyboard="true" realName="Ünïcode Keys"/>
                                          <Device hasMidiKeyboard="True"/>
                                          <Device hasMidiKeyboard="1"/>
                                          <NotADevice realName="skipped"/>)");
    // Four elements go in and three come out, because an element with another tag is passed over
    // without ending the read. The assertion also guards the indexing below.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_TRUE(d[0]->hasMidiKeyboard());
    EXPECT_EQ(d[0]->realName(), "Ünïcode Keys");
    // The comparison is case-sensitive and knows no numeric form, so "True" and "1" both count as
    // no keyboard.
    EXPECT_FALSE(d[1]->hasMidiKeyboard());
    EXPECT_FALSE(d[2]->hasMidiKeyboard());
    EXPECT_EQ(d[1]->realName(), "Unknown");
}

TEST(KnownDeviceList, ClassesMergeTheirKindsAndKeepTheFirstNonEmptySetOfEachKind)
{
    // Class names are matched after trimming and without regard to case, so " MIDI " and "Audio"
    // count. The three audio elements test, in turn, an empty set, the set that is kept and one
    // that comes too late.
    const Descriptions d = readDevices(R"(
        <Device realName="A">
          <class name=" MIDI "><property name="driverNamePattern" value="A"/></class>
          <class name="audio"/>
          <class name="Audio">
            <property name="Inputs" value=""/>
            <property name="Inputs" value="4"/>
            <property name="Inputs" value="8"/>
            <property name="" value="nameless"/>
          </class>
          <class name="audio"><property name="Outputs" value="2"/></class>
          <class name="usb"><property name="Bus" value="2.0"/></class>
          <info><property name="Maker" value="Acme"/></info>
          <info><property name="Year" value="2009"/><property name="Maker" value="Other"/></info>
        </Device>)");
    ASSERT_EQ(d.size(), 1u);
    // The usb class adds no bit of its own here, although its properties are kept under Other
    // below.
    EXPECT_EQ(d[0]->classes(), uint32_t(qelDeviceDescription::Midi | qelDeviceDescription::Audio));
    // Audio keeps one whole set: the empty element does not claim the place, the next one does,
    // and Outputs from the third is not merged in. Within the kept set the empty value and the
    // nameless property are dropped, then "4" is taken and the later "8" ignored.
    EXPECT_EQ(d[0]->classProperties(),
              (qelDeviceDescription::ClassPropertySets{{qelDeviceDescription::Other, {{"Bus", "2.0"}}},
                                                       {qelDeviceDescription::Midi, {{"driverNamePattern", "A"}}},
                                                       {qelDeviceDescription::Audio, {{"Inputs", "4"}}}}));
    // Unlike class sets, info elements are merged property by property: Year is added from the
    // second element, while Maker keeps its first value.
    EXPECT_EQ(d[0]->info(), (Set{{"Maker", "Acme"}, {"Year", "2009"}}));
}

TEST(KnownDeviceList, AMissingEmptyOrMalformedListWarnsAndGivesNoDevices)
{
    varnel::test::TempDir dir;
    const QString empty = dir.writeFile("empty.xml", "");
    // The Device is never closed, so a parse error must also discard what was read before it.
    const QString broken = dir.writeFile("broken.xml", "<KnownDevices><Device realName=\"A\">");
    const QString missing = dir.filePath("missing.xml");
    const struct
    {
        QString path;
        // Both the texts and their number matter: a missing file has to give exactly two warnings,
        // first for opening and then for loading.
        QStringList expectedStarts;
    } cases[] = {
        {"", {"Device Identifier ( Line: %1 ): Can't find file: "}},
        {missing,
         {"Device Identifier ( Line: %1 ): Couldn't open " + missing,
          "Device Identifier ( Line: %1 ): Failed to load " + missing + " error: "}},
        {empty, {"Device Identifier ( Line: %1 ): Failed to load " + empty + " error: "}},
        {broken, {"Device Identifier ( Line: %1 ): Failed to load " + broken + " error: "}},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the warnings of one list from being counted for the
        // next.
        identifierTest::WarningCapture capture;
        EXPECT_TRUE(qelKnownDeviceList::read(c.path.toStdString()).empty()) << c.path.toStdString();
        // Equal counts are required before the loop uses the same index for both lists.
        ASSERT_EQ(capture.warnings().size(), c.expectedStarts.size()) << capture.warnings().join("\n").toStdString();
        for (int i = 0; i < capture.warnings().size(); ++i) {
            // The line number is the source's; only its place is checked.
            QString line = capture.warnings()[i];
            // The expected texts contain a literal %1 that is never filled in, so the actual
            // number is turned into that placeholder. Only the start is compared, which leaves the
            // wording of the error reason open.
            line.replace(QRegularExpression(R"(\( Line: \d+ \))"), "( Line: %1 )");
            EXPECT_TRUE(line.startsWith(c.expectedStarts[i])) << line.toStdString();
        }
    }
}

} // namespace knownListTest
