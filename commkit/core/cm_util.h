// Utility functions shared by the parts of the networking library: the
// CRC-16 of the connection service's packets, Base64, the library's own
// folder and a reverse case-insensitive substring search; and the texts the
// library builds at load.
#ifndef COMMKIT_CORE_CM_UTIL_H_
#define COMMKIT_CORE_CM_UTIL_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"

class CCmMessageBlock;

// CRC-16/ARC arithmetic (reflected polynomial 0x8005, no final XOR) continued
// from `crc` over the bytes; stores the new value in `crc` and returns it.
// Start from 0 for CRC-16/ARC. A null `data` changes nothing and returns 0.
CM_EXPORT uint16_t CalcCRC16(uint16_t& crc, const unsigned char* data, uint32_t length);
// The same over the first `length` readable bytes of a chain, block after
// block, stopping at the end of the chain. Each block's readable length is
// counted modulo 65536, as peers computing the same CRC do.
CM_EXPORT uint16_t CalcCRC16_m(uint16_t& crc, CCmMessageBlock& block, uint32_t length);
// Builds the CRC tables (done on first use; the tables are a singleton of the
// clean-up list).
CM_EXPORT void GenerateCRCTable();

// Standard Base64 (RFC 4648 alphabet, '=' padding) of the bytes into `out`.
CM_EXPORT void CM_Base64Encode(const char* data, unsigned int length, CCmString& out);
// Skips leading spaces and tabs and decodes the following Base64 characters,
// up to the first character outside the alphabet ('=', the end, any byte
// from 128 up). A final group of two characters gives one byte, of three two
// bytes; a single trailing character gives nothing.
CM_EXPORT void CM_Base64Decode(const char* text, CCmString& out);

// The folder of the library's own file, ending with '/'; empty (with an
// error trace) when it cannot be found.
CM_EXPORT CCmString GetModuelPath();

// The last position in `text` where `pattern` occurs, ignoring case; null
// when either is null or empty or there is no occurrence.
CM_EXPORT const char* CM_strcaserstr(const char* text, const char* pattern);

// Texts built at load.
CM_EXPORT extern const CCmString g_strCmDefaultUserAgent;  // "halvix", HTTP User-Agent until the host sets another
CM_EXPORT extern const CCmString g_strCmAuthBasic;         // "Basic"
CM_EXPORT extern const CCmString g_strCmAuthDigest;        // "Digest"
CM_EXPORT extern const CCmString g_strCmAuthNtlm;          // "NTLM"
CM_EXPORT extern const CCmString g_strCmProxyDirect;       // "DIRECT"
CM_EXPORT extern const CCmString g_strCmProxyProxy;        // "PROXY"
CM_EXPORT extern const CCmString g_strCmProxySocks;        // "SOCKS"
CM_EXPORT extern const CCmString g_strCmProxyAny;          // "ANY", the host name standing for every host
CM_EXPORT extern const CCmString g_strCmConfigFileName;    // "sarnet.cfg"
CM_EXPORT extern const CCmString g_strCmDefaultCipherList; // built-in TLS cipher list

#endif  // COMMKIT_CORE_CM_UTIL_H_
