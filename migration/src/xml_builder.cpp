/*
 * Assembles XML elements as plain strings. Two private helpers append to a caller's buffer, one
 * escaping text and the other writing a tag up to its closing bracket, and the public functions
 * combine them. Only attribute values and, on request, content are escaped; element and attribute
 * names are copied as given, so callers must pass valid ones.
 */
#include "migration/src/xml_builder.h"

namespace migration {
namespace {

void appendEscaped(std::string& out, const std::string& text) {
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
        break;
    }
  }
}

// Leaves the tag unfinished so that the caller can end it with ">" or "/>".
void appendTag(std::string& out, const std::string& name, const XmlAttributes& attributes) {
  out += '<';
  out += name;
  for (const auto& [key, value] : attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    appendEscaped(out, value);
    out += '"';
  }
}

}  // namespace

std::string escapeXml(const std::string& text) {
  std::string out;
  // Room for some growth, 900 bytes for 800 characters; a longer result just reallocates.
  out.reserve(text.size() + text.size() / 8);
  appendEscaped(out, text);
  return out;
}

std::string makeElement(const std::string& name, const std::string& value, bool escape) {
  if (value.empty()) return "<" + name + "/>";
  std::string out;
  // The 5 covers the brackets and slash of "<", ">", "</" and ">", so the size is exact when
  // nothing is escaped.
  out.reserve(2 * name.size() + value.size() + 5);
  out += '<';
  out += name;
  out += '>';
  if (escape) {
    appendEscaped(out, value);
  } else {
    // Unescaped content is meant for markup that is already built, such as nested elements.
    out += value;
  }
  out += makeCloseTag(name);
  return out;
}

std::string makeOpenTag(const std::string& name, const XmlAttributes& attributes) {
  std::string out;
  appendTag(out, name, attributes);
  out += '>';
  return out;
}

std::string makeEmptyElement(const std::string& name, const XmlAttributes& attributes) {
  std::string out;
  appendTag(out, name, attributes);
  out += "/>";
  return out;
}

std::string makeCloseTag(const std::string& name) { return "</" + name + ">"; }

std::string makeElementWithAttributes(const std::string& name, const XmlAttributes& attributes,
                                      const std::string& content, bool escape) {
  if (content.empty()) return makeEmptyElement(name, attributes);
  std::string out = makeOpenTag(name, attributes);
  out.reserve(out.size() + content.size() + name.size() + 3);
  if (escape) {
    appendEscaped(out, content);
  } else {
    out += content;
  }
  out += makeCloseTag(name);
  return out;
}

}  // namespace migration
