// The element builders of the migration document. The document is XML
// without declaration, whitespace between elements or byte-order mark; values
// are copied byte for byte except for the five characters escapeXml replaces
// (control bytes and invalid UTF-8 pass unchanged: the reader of the document
// expects the client's bytes as they are).
//
// Attributes are kept in a std::map, so they come out in ascending byte order
// of their names. All builders are pure and safe from any thread.
#ifndef MIGRATION_SRC_XML_BUILDER_H_
#define MIGRATION_SRC_XML_BUILDER_H_

#include <map>
#include <string>

namespace migration {

using XmlAttributes = std::map<std::string, std::string>;

// '"' &quot;  '&' &amp;  '\'' &apos;  '<' &lt;  '>' &gt;  (once: "&amp;" becomes "&amp;amp;").
std::string escapeXml(const std::string& text);
// "<name/>" for an empty value, else "<name>value</name>".
std::string makeElement(const std::string& name, const std::string& value, bool escape);
std::string makeOpenTag(const std::string& name, const XmlAttributes& attributes);
std::string makeEmptyElement(const std::string& name, const XmlAttributes& attributes);
std::string makeCloseTag(const std::string& name);
// makeEmptyElement for empty content, else open tag, content, close tag.
std::string makeElementWithAttributes(const std::string& name, const XmlAttributes& attributes,
                                      const std::string& content, bool escape);

}  // namespace migration

#endif  // MIGRATION_SRC_XML_BUILDER_H_
