/*
 * Turns an instance's master settings into a small XML document and applies such a document back
 * to the instance. Both directions take element names from the parameter descriptors, so reader
 * and writer agree without a name list of their own. The reader accepts any master parameter it
 * finds by identifier, while the writer emits just the values in kWrittenValues and the view group
 * names that are not null.
 */
#include "K7Instance/K7InstanceDocument.h"

#include "K7Instance/K7Instance.h"
#include "K7Engine/K7Xml.h"
#include "K7Engine/k7CLocale.h"

#include <memory>

namespace {

namespace IP = K7InstanceParameter;

/// The values the document carries, in their order.
constexpr int kWrittenValues[] = {IP::MasterVolume, IP::MasterFineTune, IP::MasterTranspose,
                                  IP::MaxPolyphony, IP::MaxCPUUsage};

/// The master parameter an element names; -1 when none.
int instanceDocumentParameter(const K7Instance& instance, const K7XmlNode& element)
{
    for (int i = 0; i < IP::Count; ++i) {
        const ParameterDescriptor* row = instance.masterDescriptor(i);
        if (row && row->identifier && element.is(row->identifier))
            return i;
    }
    return -1;
}

} // namespace

K7InstanceDocument::K7InstanceDocument(K7Instance& instance) : m_instance(instance) {}

// Returns false, with the instance untouched, when the text is null, does not parse or has another
// root. Parameters with no element in the document keep their current values.
bool K7InstanceDocument::read(const char* text, int length)
{
    if (!text)
        return false;
    std::unique_ptr<K7XmlNode> root(k7XmlParse(text, length));
    if (!root || !root->is("K7Instance"))
        return false;
    for (const K7XmlNode* element = root->firstChild(); element; element = element->next()) {
        if (element->isAttribute())
            continue;
        const int index = instanceDocumentParameter(m_instance, *element);
        if (index < 0)
            continue;
        // ViewGroupName3 sits two rows after ViewGroupName1, so it sets group 2. The length passed
        // on counts the terminating zero.
        if (index >= IP::ViewGroupName1) {
            const char* name = element->text() ? element->text() : "";
            m_instance.setViewGroupName(index - IP::ViewGroupName1, name, int(std::string(name).size()) + 1);
        } else {
            const ParameterDescriptor* row = m_instance.masterDescriptor(index);
            m_instance.setMasterParameter(index, element->floatValue(row->defaultValue));
        }
    }
    return true;
}

// The result points into m_written, so the next write() replaces it. The length leaves out the
// terminating zero.
const char* K7InstanceDocument::write(int* length)
{
    K7XmlNode root("K7Instance", nullptr, false);
    for (int index : kWrittenValues) {
        char value[32];
        k7FormatC(value, sizeof value, "%.4f", double(m_instance.masterParameter(index)));
        root.add(K7XmlNode::LastChild, m_instance.masterDescriptor(index)->identifier, value);
    }
    for (int group = 0; group < IP::ViewGroupCount; ++group) {
        if (const char* name = m_instance.viewGroupName(group))
            root.add(K7XmlNode::LastChild, m_instance.masterDescriptor(IP::ViewGroupName1 + group)->identifier,
                     name);
    }
    m_written = root.toText(nullptr);
    if (length)
        *length = int(m_written.size());
    return m_written.c_str();
}
