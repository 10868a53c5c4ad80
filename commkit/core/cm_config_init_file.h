// The library's configuration file: "conf/sarnet.cfg" below the process's
// current directory, an INI-style text file.
//
// Syntax: a line whose first non-blank character is '#' is a comment; a line
// holding both '[' and ']' is a section header (the name between the first
// '[' and the first ']', trimmed); inside a section a line holding '=' is an
// entry (key before the first '=', value after it, both trimmed; a value in
// matching single or double quotes loses them). Blanks are space, tab, CR
// and LF. Section names and keys compare without regard to case. Only the
// first section of a name is searched, and its first entry of a key wins; a
// value ending in ';' loses that character. Lines longer than 2047
// characters are ignored.
//
// The file is opened, searched and closed for every value read; nothing is
// cached. A missing file, section or key gives the default, silently.
#ifndef COMMKIT_CORE_CM_CONFIG_INIT_FILE_H_
#define COMMKIT_CORE_CM_CONFIG_INIT_FILE_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"

// Copies the value (at most outSize - 1 characters, terminated) into `out`;
// 1 when a non-empty value was found, else 0 (also for a null `out`).
CM_EXPORT int get_string_param(const char* section, const char* key, char* out, uint32_t outSize);
// 1 for "TRUE" in any case, 0 for another non-empty value, else the default.
CM_EXPORT unsigned char get_bool_param(const char* section, const char* key, unsigned char defaultValue);
// The value as a decimal number; 0 when missing or not starting with one.
CM_EXPORT int get_int_param(const char* section, const char* key);
CM_EXPORT uint16_t get_uint16_param(const char* section, const char* key);
CM_EXPORT uint32_t get_uint32_param(const char* section, const char* key);
// The current directory of the process (at most 511 characters); the text
// belongs to the calling thread and stays valid until its next call.
CM_EXPORT const char* get_sarnet_home_dir();
// Stored only; nothing reads them.
CM_EXPORT void set_sarnet_home_env(const char* name);
CM_EXPORT void init_config(const char* name);

// Test support: the environment-variable name and configuration file name
// stored by the setters above.
CM_EXPORT CCmString CmGetSarnetHomeEnvName();
CM_EXPORT CCmString CmGetSarnetConfigFileName();

class CM_EXPORT CCmConfigInitFile {
 public:
  CCmConfigInitFile() = default;
  ~CCmConfigInitFile() = default;

  int GetBoolParam(const CCmString& aSection, const CCmString& aKey, int aDefault);
  int GetIntParam(const CCmString& aSection, const CCmString& aKey, int aDefault);
  uint32_t GetDwordParam(const CCmString& aSection, const CCmString& aKey, uint32_t aDefault);
  uint16_t GetWordParam(const CCmString& aSection, const CCmString& aKey, uint16_t aDefault);
  CCmString GetStringParam(const CCmString& aSection, const CCmString& aKey, CCmString aDefault);

  static CCmString GetSarnetHomeDir();
  CmResult InitWithFileName(const CCmString& aName);
  // Stores the name and has the trace re-read its settings; the file that
  // is read stays "conf/sarnet.cfg".
  static void SetSarnetConfigFileName(const CCmString& aName);
  static void SetSarnetHomeEnv(const CCmString& aName);
};

// Called by SetSarnetConfigFileName so that the trace re-reads its settings;
// installed by the trace when it is made.
using CmConfigChangedHook = void (*)();
CM_EXPORT void CmSetConfigChangedHook(CmConfigChangedHook aHook);

#endif  // COMMKIT_CORE_CM_CONFIG_INIT_FILE_H_
