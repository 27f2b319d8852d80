#pragma once
// Instrument files: one XML element `instrument` describes an instrument or
// an insert effect. Written in this order:
//
//   <instrument name="DisplayName">
//       <dsp type="DSPType">
//           <content path="ContentPath"/>     instruments only
//           <patch name="PatchName"/>         instruments only
//       </dsp>
//       <vfs name="Vfsb" url=""/>
//       <attribute name="a">b=c</attribute>   one per Attributes entry "a=b=c"
//       <dspProperties><![CDATA[...]]></dspProperties>   effects only
//   </instrument>
//
// `dspProperties` holds the effect's DSP states (the StateXML of the subtree
// "<node>/DSP/") as UTF-8 in Base64. An attribute "InstrumentType" with the
// text "Effect" marks an effect. Read, the element becomes named texts:
// "displayName", "dspType", "contentPath", "patch", "vfsb", "attribute-<name>",
// "dspProperties" (decoded) and "iconPath". An effect needs "dspType" and
// "displayName", an instrument also "contentPath" and "patch". Only element
// names count, not their nesting; a later element replaces an earlier one,
// and reading stops at the first end of an `instrument` element.
//
// The instrument library lies below "vfs:/Instrument/Patches/" in family
// folders: the folder above an instrument file's own folder. It holds the
// family icon (its first "*.png" by name) and may hold an entry "fc_RRGGBB"
// naming the family colour.
//
// GUI thread (the file-engine handler serves "vfs:" names to Qt's file
// classes).

#include <QString>
#include <QtGlobal>

/// How large an instrument or channel file may be: the library's are a few
/// kilobytes, an effect's states some more. A session names them, so a
/// larger file (or one that is no regular file) is refused unread.
constexpr qint64 kMaxInstrumentFileBytes = qint64(4) << 20;

class QByteArray;

/// Reads the instrument or channel file `path` whole: a regular file of at
/// most kMaxInstrumentFileBytes whose every piece (a name, an attribute, a
/// tag) stays within a state file's bounds, since the XML reader compares
/// every attribute of an element with every other. False with `refusal` set
/// when not.
bool readInstrumentFile(const QString& path, QByteArray* bytes, QString* refusal);

/// The family icon of the instrument file `path` ("vfs:/" written
/// "vfs://"), or "" when the family folder has no picture.
QString findInstrumentIcon(const QString& path);
/// "#RRGGBB" from the family folder's "fc_" entry; "" outside the instrument
/// library or without such an entry.
QString patchFamilyColor(const QString& path);
/// Whether the instrument file `path` lies in the library's drums family
/// (a top folder "Drums" below "vfs:/Instrument/Patches/", its number
/// before it: "01 Drums/01 Kits/Standard Kit.xml"), whose kits and
/// percussion are keyed on the General MIDI drum map.
bool isDrumFamilyFile(const QString& path);
