/*
 * Cuts a text at each '|' in one pass; an empty text gives one empty field, "a|" gives two.
 */
#include "headset/host/fields.h"

std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    const auto bar = text.find('|', start);
    if (bar == std::string::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}
