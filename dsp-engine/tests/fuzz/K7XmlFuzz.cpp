// libFuzzer target on the engine's XML tree: parse arbitrary text, write the
// tree, parse the text written: the same tree must come back, and writing it
// again must give the same text.
//
// "The same" allows for the things the document format itself does not
// carry, fixed by its rules rather than by the reader or the writer:
// - an empty text is written as "<a></a>", which reads as no text;
// - names are written as they are, so a name holding a character that ends
//   a name (blanks, "/", quotes, "=", "<", ">"), an "&" that could start an
//   entity, or no character at all, cannot come back; the program's names
//   never do. Trees with such a name are parsed and written, not compared.
// The value readers run on every node on the way.
//
// Run, from the seeds and with the dictionary beside this file:
//   bin/K7XmlFuzz -max_total_time=60 -dict=<this folder>/K7XmlFuzz.dict \
//       <new corpus folder> <this folder>/corpus/K7XmlFuzz
#include "K7Engine/K7Xml.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool writableName(const char* name)
{
    return *name && !std::strpbrk(name, " \t\r\n/\"'=<>&");
}

/// The text, with an empty one taken as none: "<a></a>" reads as no text.
const char* textOf(const K7XmlNode* node)
{
    return node->text() && *node->text() ? node->text() : nullptr;
}

/// Whether every name in the tree can be written and read back, and whether
/// its text comes back as written: no empty element text.
void survey(const K7XmlNode* node, bool& writable, bool& rewritesSame)
{
    for (; node; node = node->next()) {
        writable = writable && writableName(node->name());
        const bool emptyText = node->text() && !*node->text();
        rewritesSame = rewritesSame && !(emptyText && !node->isAttribute());
        survey(node->firstChild(), writable, rewritesSame);
    }
}

bool sameText(const char* a, const char* b)
{
    return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}

/// `read` is `written` after a write and a read. Text beside element
/// children stands on a line of its own when written; the line end and the
/// indent after it are layout, and read back as nothing.
bool sameTree(const K7XmlNode* written, const K7XmlNode* read)
{
    for (; written && read; written = written->next(), read = read->next()) {
        if (std::strcmp(written->name(), read->name()) != 0 || written->isAttribute() != read->isAttribute())
            return false;
        if (!sameText(textOf(written), textOf(read)))
            return false;
        if (!sameTree(written->firstChild(), read->firstChild()))
            return false;
    }
    return !written && !read;
}

/// Runs every value reader and lookup of the node and its subtree.
void readValues(const K7XmlNode* node)
{
    for (; node; node = node->next()) {
        node->boolValue(false);
        node->intValue(0);
        node->floatValue(0.0f);
        const std::vector<uint8_t> bytes = node->binaryValue();
        check(bytes.size() == (node->text() ? std::strlen(node->text()) / 2 : 0));
        check(k7HexEncode(bytes.data(), int(bytes.size())).size() == bytes.size() * 2);
        node->attribute("Type");
        node->find("K7Part", true);
        readValues(node->firstChild());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 20)
        return 0;
    const std::unique_ptr<K7XmlNode> tree(k7XmlParse(reinterpret_cast<const char*>(data), int(size)));
    if (!tree)
        return 0;
    readValues(tree.get());

    const std::string written = tree->toText("UTF-8");
    const std::unique_ptr<K7XmlNode> again(k7XmlParse(written.c_str(), int(written.size())));
    bool writable = true, rewritesSame = true;
    survey(tree.get(), writable, rewritesSame);
    if (!writable)
        return 0;
    check(again && sameTree(tree.get(), again.get()));
    if (rewritesSame)
        check(again->toText("UTF-8") == written);
    return 0;
}
