// Cutting messages and the command line into fields, and the field encodings
// of the pipe messages.
#ifndef HEADSET_HOST_FIELDS_H_
#define HEADSET_HOST_FIELDS_H_

#include <string>
#include <vector>

// Cuts at every '|': n delimiters give n + 1 fields, empty ones kept.
std::vector<std::string> SplitFields(const std::string& text);

#endif  // HEADSET_HOST_FIELDS_H_
